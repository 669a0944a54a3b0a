#pragma once
// The fixture of the window tests: the real `nimbrel` of this build, driven
// through WebKitWebDriver on a private desktop.
//
// start() brings up, for this test alone: a temporary HOME/XDG_DATA_HOME
// (TempEnv, set at construction, so a test can prepare the store first), the
// test Gitea server (NIMBREL_GITEA_URL points at it), and through
// tests/support/desktop_session.py an Xvfb display, a private D-Bus session
// bus with an unlocked keyring, a stub notification service and a stub tray
// host (StatusNotifierWatcher) (UiOptions changes both), a stub window
// manager that only minimises, and WebKitWebDriver; then a WebDriver session
// whose "binary" is tests/support/nimbrel_under_driver.sh, which starts the
// program with no arguments and NIMBREL_AUTOMATION=1 and records its pid,
// stderr and exit code. A session whose program could not open the inspector
// port the driver gave it (another socket took it), whether the session
// request waits on or fails, is begun again with a new driver, the first
// attempt's records kept as "<name>.attempt1" (and a socket the rig itself
// made take the port ended). Everything ends with the test, also when it dies.
//
//   class PageTest : public UiTest {};
//   TEST_F(PageTest, Example) {
//       start();
//       auto r = invoke("list_projects");          // through window.nimbrel
//       ASSERT_TRUE(r.ok) << r.error;
//       run_script("document.body.append(Object.assign(document.createElement('input'), {id: 'x'}))");
//       type("#x", "hola");
//       EXPECT_TRUE(wait_for("return document.querySelector('#x').value === 'hola'"));
//       screenshot("example");                     // <build>/tests/ui-screenshots/PageTest.Example-example.png
//   }
//
// Scripts are function bodies: `return` gives the answer; async scripts call
// `done`, bound to the callback. Server addresses not given in UiOptions::env
// point at closed loopback ports, so nothing leaves the machine.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/gitea_server.h"
#include "support/script_server.h"
#include "support/temp_env.h"
#include "support/webdriver.h"
#include "util/json.h"

namespace nimbrel::test {

struct UiOptions {
    // Extra environment of the program (for example NIMBREL_UPDATE_URL).
    std::map<std::string, std::string> env;
    // Open the window (a WebDriver session); false starts only the desktop.
    bool open_window = true;
    // The stub StatusNotifierWatcher owns its name; false is a desktop with
    // no tray at all.
    bool tray_watcher = true;
    // The watcher says a tray host is registered; false is a desktop where
    // the watcher runs but no tray icon shows.
    bool tray_host = true;
    // The watcher answers this many registrations of a tray item with an
    // error (-1: every one), while it still reports its host.
    int tray_refusals = 0;
    // The watcher takes each item at once (its host shows it) but answers
    // the registration this much later; with `tray_lists_when_answered` it
    // lists an item among its registered ones only once it has answered.
    std::chrono::milliseconds tray_answer_delay{0};
    bool tray_lists_when_answered = false;
    // The notification service reads markup in bodies.
    bool notification_markup = false;
    // The notification service takes every call and never answers.
    bool silent_notifications = false;
};

struct InvokeResult {
    bool ok = false;
    Json value;         // the resolved value
    std::string error;  // the rejection text
};

class UiTest : public ::testing::Test {
protected:
    UiTest();
    ~UiTest() override;

    void start(UiOptions options = {});

    TempEnv& env() { return env_; }
    TestGitea& gitea();
    WebDriver& driver() { return *driver_; }

    // Scripts in the page.
    Json run_script(const std::string& body, const Json& args = Json::array());
    Json run_async(const std::string& body, const Json& args = Json::array());
    // window.nimbrel.invoke(cmd, args), waited for.
    InvokeResult invoke(const std::string& cmd, const Json& args = Json::object());
    // Polls `condition` (a script body answering true or false) until true.
    bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Elements by CSS selector.
    void click(const std::string& css);
    void hover(const std::string& css);
    void type(const std::string& css, const std::string& text);
    // Keys pressed on whatever has the focus, as the keyboard sends them: WebDriver's key codes such as
    // kTab, kEnter, kEscape, and kShift before a key for the two together.
    void keys(const std::string& text);
    static constexpr const char* kTab = "\uE004";
    static constexpr const char* kEnter = "\uE007";
    static constexpr const char* kEscape = "\uE00C";
    static constexpr const char* kShift = "\uE008";
    std::string text(const std::string& css);

    // The window as X shows it, saved with ImageMagick `import`; answers the file.
    std::filesystem::path screenshot(const std::string& name);

    // The program started by the driver.
    int program_pid();
    std::string program_stderr();
    // Its exit code once it has ended within `timeout`.
    std::optional<int> program_exit_code(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool program_running();
    // The X id of the main window (it may be hidden).
    unsigned long window_id();
    // What X reports of the main window, e.g. "map_state"; xwininfo's and xprop's text.
    std::string window_info();
    std::string window_properties();
    // A close request as a window manager sends it (WM_DELETE_WINDOW).
    void close_window();

    // The stub tray host's view of the tray item: "Title", "IconName",
    // "IconThemePath", ..., and "menu" [{id, label, enabled}]; null before one registered.
    Json tray();
    bool tray_click(const std::string& label);
    // The stub watcher says from now on that a host is (not) registered, and
    // sends the signal that says so.
    void set_tray_host(bool registered);
    // The stub watcher takes or gives up its bus name.
    void set_tray_watcher(bool owned);
    // A new watcher takes the name from the present one in one step (no
    // moment without an owner); it knows no item.
    void replace_tray_watcher();
    // How often the watcher was asked whether a host is registered, and for
    // the items it holds.
    int tray_host_reads();
    int tray_item_reads();
    // The watcher refuses the next `count` item registrations (-1: every one).
    void set_tray_refusals(int count);
    // Every item registration the watcher received, oldest first:
    // {"at": seconds after it last took its name, "refused": bool,
    // "answered_after_reads": tray_item_reads() when it was answered, null before}.
    Json tray_attempts();
    // How many item registrations the watcher refused.
    int tray_refused();
    // Every status the host heard from the items the watcher held, oldest
    // first: the one read when an item was taken, then each it announced.
    Json tray_statuses();
    // Notify calls received: [{app, summary, body, hints}].
    Json notifications();
    // The method names of the calls a silent notification service holds unanswered.
    Json unanswered_notification_calls();
    // The X ids of the windows that asked the desktop to minimise them, oldest first.
    Json minimise_requests();

    // Runs `nimbrel` with `args` in the window's environment (display, bus, HOME).
    ProcessResult run_nimbrel(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& extra_env = {});
    // The environment the program runs with.
    std::map<std::string, std::string> program_env() const { return program_env_; }

private:
    Json desktop_request(const Json& request);
    void open_session();
    // Ends the program of a session that never came and sets its records aside.
    void discard_attempt(int attempt);
    std::filesystem::path record_dir() const { return env_.root() / "ui"; }

    TempEnv env_;
    std::unique_ptr<TestGitea> gitea_;
    ScriptServer desktop_;
    std::unique_ptr<WebDriver> driver_;
    std::map<std::string, std::string> program_env_;
    unsigned long window_id_ = 0;
};

}  // namespace nimbrel::test
