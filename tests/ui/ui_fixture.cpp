/*
 * Implements the window-test fixture: start() sets the environment that the desktop script, the
 * driver and the program inherit, starts desktop_session.py, reads the display, bus and driver
 * address from its first line, and opens a WebDriver session, beginning it again if the inspector
 * port was taken. Later calls go through driver_ for page scripts and element steps, through files
 * in record_dir() (pid, stderr, exit) for the program's state, and through desktop_request() for
 * JSON requests to the desktop script. start() must come first, since it creates driver_ and fills
 * program_env_; window_id_ caches the window's X id until discard_attempt() clears it.
 */
#include "ui/ui_fixture.h"

#include <sys/types.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/text.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// Where nothing listens: servers a test does not start stay unreachable.
constexpr const char* kClosedPort = "http://127.0.0.1:9";

// A missing file gives an empty string, because the failed stream inserts nothing; callers read an
// empty record as "not written yet".
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives "Suite.Name" during a test and "ui" outside one; screenshot() uses it as its file prefix.
std::string test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "ui";
}

}  // namespace

UiTest::UiTest() = default;

UiTest::~UiTest() {
    // No polite session end: taking the desktop down ends the driver, and the
    // program with its display; the session's end then fails at once, unheard.
    desktop_.stop();
    driver_.reset();
}

// Created on first use, so a test can add users before start(), and start() can take its address
// for NIMBREL_GITEA_URL.
TestGitea& UiTest::gitea() {
    if (!gitea_) gitea_ = std::make_unique<TestGitea>();
    return *gitea_;
}

void UiTest::start(UiOptions options) {
    // With SIGPIPE ignored, a write to a pipe whose reader has ended fails with an error instead
    // of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(record_dir());
    std::map<std::string, std::string> vars = {
        {"NIMBREL_GITEA_URL", gitea().base_url()},
        {"NIMBREL_CONSOLE_URL", kClosedPort},
        {"NIMBREL_UPDATE_URL", std::string(kClosedPort) + "/nimbrel.json"},
        {"XDG_CONFIG_HOME", (env_.home() / ".config").string()},
        {"XDG_CACHE_HOME", (env_.home() / ".cache").string()},
        {"NIMBREL_UI_PROGRAM", NIMBREL_PROGRAM_PATH},
        {"NIMBREL_UI_RECORD", record_dir().string()},
        {"LANG", "C.UTF-8"},
    };
    // Options override the defaults; for example, a test's NIMBREL_UPDATE_URL replaces the
    // closed-port one.
    for (const auto& [k, v] : options.env) vars[k] = v;
    // The desktop script, the driver and the program inherit this process's
    // environment; each test case runs in a process of its own.
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    // These are removed so that no child started from here inherits the Wayland display or runtime
    // folder of the session running the tests.
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("WAYLAND_DISPLAY");

    std::vector<std::string> desktop_args = {"--work", record_dir().string()};
    if (!options.tray_host) desktop_args.push_back("--no-tray-host");
    if (!options.tray_watcher) desktop_args.push_back("--no-tray-watcher");
    // Any nonzero count is passed as it stands, so -1 becomes "--refuse-tray-items -1".
    if (options.tray_refusals != 0) {
        desktop_args.push_back("--refuse-tray-items");
        desktop_args.push_back(std::to_string(options.tray_refusals));
    }
    if (options.tray_answer_delay.count() > 0) {
        desktop_args.push_back("--tray-answer-delay");
        // The delay is sent in seconds: 1500 ms becomes "1.500000", the six decimals
        // std::to_string gives a double.
        desktop_args.push_back(std::to_string(std::chrono::duration<double>(options.tray_answer_delay).count()));
    }
    if (options.tray_lists_when_answered) desktop_args.push_back("--tray-lists-when-answered");
    if (options.notification_markup) desktop_args.push_back("--notification-markup");
    if (options.silent_notifications) desktop_args.push_back("--silent-notifications");
    const std::string line = desktop_.start("desktop_session.py", desktop_args, 90s);
    const auto ready = json_parse(line);
    // The ready line must be JSON with a "driver" key; otherwise the driver log is added to the
    // error to show why.
    if (!ready || !ready->contains("driver")) {
        throw std::runtime_error("the test desktop did not start: " + line + "\n" +
                                 read_text(record_dir() / "driver.log"));
    }
    // This copy, plus the desktop's display and bus, is the environment used for xdotool,
    // xwininfo, import and run_nimbrel.
    program_env_ = vars;
    program_env_["DISPLAY"] = (*ready)["display"].get<std::string>();
    program_env_["DBUS_SESSION_BUS_ADDRESS"] = (*ready)["bus"].get<std::string>();
    program_env_["GDK_BACKEND"] = "x11";
    program_env_["NO_AT_BRIDGE"] = "1";
    program_env_["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    program_env_["NIMBREL_AUTOMATION"] = "1";

    driver_ = std::make_unique<WebDriver>((*ready)["driver"].get<std::string>());
    // Without a window the desktop and driver are up but no session exists, so page steps have
    // nothing to act on.
    if (!options.open_window) return;
    open_session();
    if (!wait_for("return document.readyState === 'complete' && !!window.nimbrel", 60s)) {
        throw std::runtime_error("the page did not load\n" + program_stderr());
    }
}

// The driver picks the port the program's inspector listens on by finding
// one free, and another socket of a busy machine can take it before the
// program does: the program says so at once, but the driver waits on for
// good, or its session request fails. Such a session is begun again with a
// new driver, as long as the program has done nothing a test could see (no
// request to the test server).
void UiTest::open_session() {
    // requests_before lets a retry be refused once the program has reached the test server.
    constexpr int kAttempts = 3;
    const std::size_t requests_before = gitea().requests().size();
    const auto port_taken = [this] {
        return program_stderr().find("Failed to start remote inspector") != std::string::npos;
    };
    for (int attempt = 1;; ++attempt) {
        // The session request can block indefinitely, so it runs on its own thread while this
        // thread checks the program's stderr every 100 ms.
        auto session = std::async(std::launch::async, [this] {
            driver_->new_session(std::string(NIMBREL_TEST_SUPPORT_DIR) + "/nimbrel_under_driver.sh");
        });
        while (session.wait_for(100ms) != std::future_status::ready && !port_taken()) {
        }
        // Not answered means the loop left because the port was taken while the request was still
        // pending.
        const bool answered = session.wait_for(0ms) == std::future_status::ready;
        if (answered) {
            try {
                session.get();
                return;
            } catch (const std::exception& e) {
                // A failure without the port message is a real one and is raised with the
                // program's stderr.
                if (!port_taken()) {
                    throw std::runtime_error(std::string(e.what()) + "\nprogram stderr:\n" + program_stderr());
                }
            }
        }
        // stderr is read before discard_attempt() renames the file to its ".attemptN" name.
        const std::string stderr_text = program_stderr();
        discard_attempt(attempt);
        // The session request fails as its driver ends.
        const std::string driver_url = desktop_request({{"op", "restart_driver"}}).get<std::string>();
        // The restart ended the old driver, so the pending request has failed by now; get() waits
        // for it and its error is dropped.
        if (!answered) {
            try {
                session.get();
            } catch (const std::exception&) {
            }
        }
        // Three attempts at most, and none once the test server has seen a request, since a new
        // program would then repeat something a test can observe.
        if (attempt == kAttempts || gitea().requests().size() != requests_before) {
            throw std::runtime_error("the driver's session never came (attempt " + std::to_string(attempt) +
                                     ")\nprogram stderr:\n" + stderr_text);
        }
        driver_ = std::make_unique<WebDriver>(driver_url);
    }
}

void UiTest::discard_attempt(int attempt) {
    const pid_t pid = program_pid();
    ::kill(pid, SIGTERM);
    // SIGTERM first, then SIGKILL if no exit code is recorded within the default 20 s; the second
    // wait's result is not needed.
    if (!program_exit_code()) {
        ::kill(pid, SIGKILL);
        program_exit_code();
    }
    // A socket the rig made hold the port (NIMBREL_UI_TAKE_INSPECTOR_PORT)
    // has served its turn; it would otherwise outlive the test.
    const std::string holder = trim(read_text(record_dir() / "inspector-port-holder"));
    if (!holder.empty()) ::kill(std::stoi(holder), SIGTERM);
    const std::string suffix = ".attempt" + std::to_string(attempt);
    // Missing files are skipped through the error_code, and the next program writes fresh records
    // under the plain names.
    for (const char* name : {"pid", "exit", "stderr", "inspector-port-holder"}) {
        std::error_code ec;
        std::filesystem::rename(record_dir() / name, record_dir() / (std::string(name) + suffix), ec);
    }
    // The cached id belonged to the ended program's window.
    window_id_ = 0;
}

Json UiTest::run_script(const std::string& body, const Json& args) { return driver_->execute(body, args); }

Json UiTest::run_async(const std::string& body, const Json& args) {
    // `done` is bound to the last argument, the callback that asynchronous execution appends after
    // the given ones.
    return driver_->execute_async("const done = arguments[arguments.length - 1];\n" + body, args);
}

InvokeResult UiTest::invoke(const std::string& cmd, const Json& args) {
    // The promise is turned into plain JSON: undefined becomes null, and a rejection that is not a
    // string is marked "not a string: " followed by its text.
    const Json answer = run_async(
        "window.nimbrel.invoke(arguments[0], arguments[1]).then("
        "  (value) => done({ok: true, value: value === undefined ? null : value}),"
        "  (error) => done({ok: false, error: typeof error === 'string' ? error : 'not a string: ' + String(error)}));",
        Json::array({cmd, args}));
    InvokeResult r;
    // An answer without "ok" counts as a failure.
    r.ok = answer.value("ok", false);
    if (r.ok) r.value = answer["value"];
    else r.error = answer.value("error", "");
    return r;
}

bool UiTest::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        try {
            // Only JSON true ends the wait, so a truthy 1 or "yes" does not; the do-while checks
            // at least once, even with a zero timeout.
            if (driver_->execute(condition) == Json(true)) return true;
        } catch (const WebDriverError&) {
            // A page that is loading again answers nothing yet.
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

namespace {

// The page redraws a whole view at once (an event may arrive at any moment),
// so the element found may be replaced before the step acts on it; the driver
// then refuses the step without doing it, and it is taken again on the new one.
template <class Step>
auto on_fresh_element(Step step) {
    // find() runs inside the step, so each retry looks the selector up again; after the fifth
    // stale failure, or on any other error, the error is raised.
    for (int attempt = 1;; ++attempt) {
        try {
            return step();
        } catch (const WebDriverError& e) {
            if (attempt == 5 || std::string(e.what()).find("stale element reference") == std::string::npos) throw;
        }
    }
}

}  // namespace

void UiTest::click(const std::string& css) {
    on_fresh_element([&] { driver_->click(driver_->find(css)); });
}
void UiTest::hover(const std::string& css) {
    on_fresh_element([&] { driver_->move_pointer_to(driver_->find(css)); });
}
void UiTest::type(const std::string& css, const std::string& text) {
    on_fresh_element([&] { driver_->send_keys(driver_->find(css), text); });
}
void UiTest::keys(const std::string& text) {
    // The focused element is looked up on every try, so a repaint that moves the focus is
    // followed.
    on_fresh_element([&] { driver_->send_keys(driver_->active(), text); });
}
std::string UiTest::text(const std::string& css) {
    return on_fresh_element([&] { return driver_->text(driver_->find(css)); });
}

// The pid file is polled every 50 ms for up to 20 s; an empty or missing file means the program
// has not started yet.
int UiTest::program_pid() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string pid = trim(read_text(record_dir() / "pid"));
        if (!pid.empty()) return std::stoi(pid);
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the program did not start");
}

std::string UiTest::program_stderr() { return read_text(record_dir() / "stderr"); }

// With a 0 ms timeout the exit file is still read once.
std::optional<int> UiTest::program_exit_code(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const std::string code = trim(read_text(record_dir() / "exit"));
        if (!code.empty()) return std::stoi(code);
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// This is true also before the program has written anything, because an empty exit record counts
// as running.
bool UiTest::program_running() { return trim(read_text(record_dir() / "exit")).empty(); }

unsigned long UiTest::window_id() {
    // A cached 0 means unknown, so a lookup runs until a window is found.
    if (window_id_) return window_id_;
    const std::string pid = std::to_string(program_pid());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = run_process({"xdotool", "search", "--onlyvisible", "--pid", pid}, "", program_env_);
        // Only the first window id of xdotool's output is used; a failed search or empty output is
        // tried again every 100 ms for up to 20 s.
        const std::string first = trim(r.out.substr(0, r.out.find('\n')));
        if (r.status == 0 && !first.empty()) return window_id_ = std::stoul(first);
        std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("no visible window of the program");
}

std::string UiTest::window_info() {
    return run_process({"xwininfo", "-id", std::to_string(window_id())}, "", program_env_).out;
}

std::string UiTest::window_properties() {
    return run_process({"xprop", "-id", std::to_string(window_id())}, "", program_env_).out;
}

void UiTest::close_window() { desktop_request({{"op", "close_window"}, {"xid", window_id()}}); }

std::filesystem::path UiTest::screenshot(const std::string& name) {
    const char* dir = std::getenv("NIMBREL_UI_SCREENSHOTS");
    // A set, non-empty NIMBREL_UI_SCREENSHOTS wins; otherwise ui-screenshots under the current
    // folder, e.g. "SignInFormTest.X-name.png".
    const std::filesystem::path folder = dir && *dir ? dir : std::filesystem::current_path() / "ui-screenshots";
    std::filesystem::create_directories(folder);
    const auto file = folder / (test_name() + "-" + name + ".png");
    const auto r = run_process({"import", "-display", program_env_.at("DISPLAY"), "-window",
                                std::to_string(window_id()), file.string()},
                               "", program_env_);
    if (r.status != 0) throw std::runtime_error("import failed: " + r.err);
    return file;
}

Json UiTest::desktop_request(const Json& request) {
    const std::string line = desktop_.request(json_dump(request), 60s);
    const auto answer = json_parse(line);
    // An answer that is not JSON or lacks "ok": true raises its "error" text, or the raw line when
    // there is none.
    if (!answer || !answer->value("ok", false)) {
        throw std::runtime_error("test desktop: " + (answer ? answer->value("error", line) : line));
    }
    return (*answer)["result"];
}

Json UiTest::tray() { return desktop_request({{"op", "tray"}}); }

bool UiTest::tray_click(const std::string& label) {
    return desktop_request({{"op", "tray_click"}, {"label", label}}) == Json(true);
}

void UiTest::set_tray_host(bool registered) { desktop_request({{"op", "tray_host"}, {"registered", registered}}); }

void UiTest::set_tray_watcher(bool owned) { desktop_request({{"op", "tray_watcher"}, {"owned", owned}}); }

void UiTest::replace_tray_watcher() { desktop_request({{"op", "tray_watcher_replace"}}); }

int UiTest::tray_host_reads() { return desktop_request({{"op", "tray_host_reads"}}).get<int>(); }

int UiTest::tray_item_reads() { return desktop_request({{"op", "tray_item_reads"}}).get<int>(); }

void UiTest::set_tray_refusals(int count) { desktop_request({{"op", "tray_refuse"}, {"count", count}}); }

Json UiTest::tray_attempts() { return desktop_request({{"op", "tray_attempts"}}); }

int UiTest::tray_refused() {
    int refused = 0;
    // A bool adds as 0 or 1, and attempts without "refused" count as not refused.
    for (const auto& attempt : tray_attempts()) refused += attempt.value("refused", false);
    return refused;
}

Json UiTest::tray_statuses() {
    Json statuses = Json::array();
    // Each heard entry is reduced to its "status" value, in the desktop's order.
    for (const auto& heard : desktop_request({{"op", "tray_statuses"}})) statuses.push_back(heard["status"]);
    return statuses;
}

Json UiTest::notifications() { return desktop_request({{"op", "notifications"}}); }

Json UiTest::unanswered_notification_calls() { return desktop_request({{"op", "unanswered"}}); }

Json UiTest::minimise_requests() { return desktop_request({{"op", "minimised"}}); }

ProcessResult UiTest::run_nimbrel(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& extra_env) {
    std::vector<std::string> argv = {NIMBREL_PROGRAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // extra_env overrides a copy, so program_env_ stays unchanged for later calls.
    auto vars = program_env_;
    for (const auto& [k, v] : extra_env) vars[k] = v;
    return run_process(argv, "", vars);
}

}  // namespace nimbrel::test
