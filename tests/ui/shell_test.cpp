// The desktop web-view layer through the real program: bridge, events, page
// policy, storage, window rules, single instance and the command-line switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "shell/gtk_host.h"
#include "shell/shell.h"
#include "ui/ui_fixture.h"
#include "util/text.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// A process that runs (a zombie no longer does).
bool process_alive(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

// xwininfo's "Map State: IsViewable" / "IsUnMapped".
bool window_viewable(const std::string& info) { return info.find("IsViewable") != std::string::npos; }

class ShellTest : public UiTest {
protected:
    // Waits until the program has read the watcher's host flag (more than
    // `reads_before` times) and its tray item is registered; the item read
    // goes through the program's main loop, so both answers were taken
    // before it came back.
    void wait_until_tray_host_known(int reads_before = 0) {
        // Generous: on a busy machine the indicator registers its item late.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!(tray_host_reads() > reads_before && !tray().is_null())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the program never asked the tray watcher: " << tray_host_reads() << " reads, tray "
                << tray().dump() << "\n"
                << program_stderr();
            std::this_thread::sleep_for(100ms);
        }
    }

    // The tray's "Abrir Nimbrel" shows the window minimised earlier (`xid`);
    // closing it then hides it, asking for no second minimise.
    void open_from_the_tray_then_close_hides(unsigned long xid) {
        ASSERT_TRUE(tray_click("Abrir Nimbrel"));
        ASSERT_TRUE(wait_for("return document.visibilityState === 'visible'")) << window_info();
        close_window();
        ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
        EXPECT_FALSE(window_viewable(window_info()));
        EXPECT_EQ(minimise_requests(), Json::array({xid}));
    }

    // Closing hides the window behind the tray, asking for no minimise.
    void closing_hides() {
        close_window();
        ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
        EXPECT_FALSE(window_viewable(window_info()));
        EXPECT_EQ(minimise_requests(), Json::array());
    }

    // The watcher's registrations and the makes of our item that lost the
    // indicator library's start-up race: those ask nothing and leave the
    // library's complaint in the program's output.
    std::size_t makes_heard() {
        const std::string err = program_stderr();
        std::size_t lost = 0;
        for (auto at = err.find(kLostRace); at != std::string::npos; at = err.find(kLostRace, at + 1)) ++lost;
        return tray_attempts().size() + lost;
    }
    static constexpr const char* kLostRace = "G_IS_DBUS_CONNECTION (connection)";

    // A watcher that refuses every item appears once the window is up, so
    // the test knows when it appeared; the item waits kFirstRemake first.
    void start_then_a_refusing_watcher() {
        UiOptions options;
        options.tray_watcher = false;
        options.tray_refusals = -1;
        options.env["NIMBREL_TRAY_REMAKE_MS"] = std::to_string(kFirstRemake.count());
        start(options);
        set_tray_watcher(true);
    }
    static constexpr auto kFirstRemake = 2000ms;

    bool wait_until_viewable() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!window_viewable(window_info())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

TEST_F(ShellTest, BridgeAnswersKnownAndUnknownCommands) {
    start();
    const auto listed = invoke("list_projects");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.value, Json::array());

    const auto unknown = invoke("no_such_command", {{"x", 1}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "Command no_such_command not found");
}

TEST_F(ShellTest, EventsArriveIntactAndInOrder) {
    start();
    const Json payloads = Json::array({
        "comillas \" y ' y `plantilla ${x}`",
        "</script><script>window.__pwned = 1</script>",
        "separadores \u2028 y \u2029, barra \\ y nulo \\u0000",
        Json{{"clave", Json::array({1, 2.5, true, nullptr, "ñandú «»"})}},
        42,
    });
    // "a", an invalid byte, "b" and a cut-off two-byte sequence.
    const Json answer = run_async(R"JS(
        const got = [];
        window.nimbrel.listen('prueba', (p) => got.push(p)).then(() =>
          window.nimbrel.invoke('automation_emit', {event: 'prueba', payloads: arguments[0], rawStrings: ['61ff62c3']}))
        .then(() => {
          const check = () => got.length >= 6 ? done({got, pwned: window.__pwned === 1}) : setTimeout(check, 20);
          check();
        }, (e) => done({error: e}));
    )JS",
                                  Json::array({payloads}));
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    Json expected = payloads;
    expected.push_back("a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(answer["got"], expected);
    EXPECT_EQ(answer["pwned"], false);
}

TEST_F(ShellTest, UnlistenStopsDelivery) {
    start();
    const Json answer = run_async(R"JS(
        const got = [];
        window.nimbrel.listen('uno', (p) => got.push(p)).then((unlisten) =>
          window.nimbrel.invoke('automation_emit', {event: 'uno', payloads: [1]})
            .then(() => unlisten())
            .then(() => window.nimbrel.invoke('automation_emit', {event: 'uno', payloads: [2]}))
            .then(() => window.nimbrel.invoke('automation_emit', {event: 'otro', payloads: [3]}))
            .then(() => setTimeout(() => done(got), 300)));
    )JS");
    EXPECT_EQ(answer, Json::array({1}));
}

TEST_F(ShellTest, PolicyRefusesInlineScriptsForeignNavigationAndWindows) {
    start();
    const Json inline_run = run_async(R"JS(
        const s = document.createElement('script');
        s.textContent = 'window.__inline = 1';
        document.head.appendChild(s);
        const d = document.createElement('div');
        d.setAttribute('style', 'width: 123px');
        document.body.appendChild(d);
        const data = new Image();
        data.onload = () => {
          const missing = new Image();
          missing.onerror = () => done({inline: window.__inline === 1, styled: d.offsetWidth, data: true, missing: 'error'});
          missing.onload = () => done({missing: 'loaded'});
          missing.src = '/no-existe.png';
        };
        data.onerror = () => done({data: false});
        data.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    )JS");
    EXPECT_EQ(inline_run["inline"], false);
    EXPECT_EQ(inline_run["styled"], 123);
    EXPECT_EQ(inline_run["data"], true);
    EXPECT_EQ(inline_run["missing"], "error");

    EXPECT_EQ(run_script("return window.open('" + gitea().base_url() + "/') === null"), true);
    run_script("window.__stay = 'sí'; location.href = arguments[0];", Json::array({gitea().base_url() + "/"}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run_script("return [location.href, window.__stay]"),
              Json::array({"nimbrel://localhost/index.html", "sí"}));
    EXPECT_TRUE(gitea().requests_matching("GET", "^/$").empty());
}

TEST_F(ShellTest, ReloadKeepsWebStorage) {
    start();
    run_script("localStorage.setItem('nm.theme', 'oscuro'); location.reload();");
    ASSERT_TRUE(wait_for("return document.readyState === 'complete' && !!window.nimbrel && "
                         "localStorage.getItem('nm.theme') !== null"));
    EXPECT_EQ(run_script("return localStorage.getItem('nm.theme')"), "oscuro");
    EXPECT_TRUE(std::filesystem::exists(env().nimbrel_data() / "webview"));
}

TEST_F(ShellTest, WindowOpensCentredWithTitleAndMinimumSize) {
    start();
    const std::string info = window_info();
    EXPECT_TRUE(window_viewable(info)) << info;
    EXPECT_NE(info.find("Width: 940"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 680"), std::string::npos) << info;
    // Xvfb's screen is 1280 x 1024.
    EXPECT_NE(info.find("Absolute upper-left X:  170"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  172"), std::string::npos) << info;
    const std::string props = window_properties();
    EXPECT_NE(props.find("program specified minimum size: 720 by 520"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Nimbrel · Preproducción\""), std::string::npos) << props;
    EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << props;
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"nimbrel\", \"Nimbrel\""), std::string::npos) << props;
    screenshot("inicio");
}

TEST_F(ShellTest, ClosingHidesAndKeepsThePageUntilShownAgain) {
    start();
    run_script("const i = document.createElement('input'); i.id = 'mensaje'; document.body.appendChild(i);");
    type("#mensaje", "Cambios a medias");
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known());
    close_window();
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
    EXPECT_FALSE(window_viewable(window_info()));
    EXPECT_TRUE(program_running());
    // The tray brings it back: hidden, not minimised.
    EXPECT_EQ(minimise_requests(), Json::array());

    // A second start without arguments hands over and ends with 0.
    const auto second = run_nimbrel({});
    EXPECT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(wait_for("return document.visibilityState === 'visible'")) << window_info();
    EXPECT_TRUE(window_viewable(window_info()));
    EXPECT_EQ(run_script("return document.querySelector('#mensaje').value"), "Cambios a medias");
    EXPECT_TRUE(program_running());
}

TEST_F(ShellTest, WithoutAnyTrayClosingMinimisesAndASecondStartBringsItBack) {
    UiOptions options;
    options.tray_watcher = false;
    start(options);
    const unsigned long xid = window_id();
    close_window();
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
    EXPECT_EQ(minimise_requests(), Json::array({xid}));
    EXPECT_TRUE(program_running());
    EXPECT_TRUE(invoke("list_projects").ok);

    const auto second = run_nimbrel({});
    EXPECT_EQ(second.status, 0) << second.err;
    ASSERT_TRUE(wait_for("return document.visibilityState === 'visible'")) << window_info();
    EXPECT_TRUE(window_viewable(window_info()));
    EXPECT_TRUE(program_running());
}

// The watcher's name is owned while no panel shows icons (a watcher in the
// background, a panel still starting): closing minimises until a host registers.
TEST_F(ShellTest, AWatcherWithoutAHostMinimisesUntilAHostRegisters) {
    UiOptions options;
    options.tray_host = false;
    start(options);
    // Its icon registered, the program has met the watcher.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tray().is_null() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    const unsigned long xid = window_id();
    close_window();
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
    EXPECT_EQ(minimise_requests(), Json::array({xid}));

    set_tray_host(true);
    // Sent after the host's signal, the click reaches the program after it.
    ASSERT_NO_FATAL_FAILURE(open_from_the_tray_then_close_hides(xid));
}

// A host is registered but the watcher refuses our item: no icon of ours
// shows, so closing minimises until the item is registered.
TEST_F(ShellTest, AWatcherThatRefusesOurItemLeavesClosingToMinimise) {
    UiOptions options;
    options.tray_refusals = -1;
    start(options);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(tray_host_reads() > 0 && tray_refused() > 0)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << program_stderr();
        std::this_thread::sleep_for(100ms);
    }
    // Through the program's main loop: the watcher's answers are taken.
    ASSERT_TRUE(invoke("list_projects").ok);
    const unsigned long xid = window_id();
    close_window();
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
    EXPECT_EQ(minimise_requests(), Json::array({xid}));
    EXPECT_TRUE(tray().is_null());

    // A watcher that comes back taking items gets ours; closing then hides.
    const int reads = tray_host_reads();
    set_tray_refusals(0);
    set_tray_watcher(false);
    set_tray_watcher(true);
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known(reads));
    ASSERT_NO_FATAL_FAILURE(open_from_the_tray_then_close_hides(xid));
}

// An item the watcher did not take (as when the indicator library misses the
// watcher at start-up) is made again while the watcher stays.
TEST_F(ShellTest, AnItemTheWatcherDidNotTakeIsMadeAgain) {
    UiOptions options;
    options.tray_refusals = 1;
    start(options);
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known());
    EXPECT_EQ(tray_refused(), 1);
    ASSERT_NO_FATAL_FAILURE(closing_hides());
    // The icon made again brings it back.
    ASSERT_TRUE(tray_click("Abrir Nimbrel"));
    ASSERT_TRUE(wait_for("return document.visibilityState === 'visible'")) << window_info();
}

// A watcher that refuses every item is asked for it by the item it met
// and by the item made again 1, 3 and 9 first waits after it appeared, and
// then no more while it stays.
TEST_F(ShellTest, AWatcherThatRefusesEveryItemIsAskedFourTimesAtGrowingGaps) {
    ASSERT_NO_FATAL_FAILURE(start_then_a_refusing_watcher());
    // Three more first waits after the last remake was due.
    std::this_thread::sleep_for(kFirstRemake * 12);
    const Json attempts = tray_attempts();
    EXPECT_EQ(makes_heard(), 4u) << attempts.dump() << "\n" << program_stderr();
    // Each ask falls between its make's due time and the next one's: never
    // early, one per make (a make that lost the race leaves its gap empty).
    const double first = std::chrono::duration<double>(kFirstRemake).count();
    const std::vector<double> due = {0, first, 3 * first, 9 * first, 12 * first};
    std::vector<long> gaps;
    for (const auto& attempt : attempts) {
        EXPECT_TRUE(attempt["refused"]);
        gaps.push_back(std::upper_bound(due.begin(), due.end(), attempt["at"].get<double>()) - due.begin() - 1);
    }
    EXPECT_TRUE(std::adjacent_find(gaps.begin(), gaps.end(), std::greater_equal<>()) == gaps.end() &&
                (gaps.empty() || gaps.back() < 4))
        << attempts.dump();
}

// The watcher turns down the item it met and the first remake (or the
// library's race loses them), then takes items: closing minimises until a
// later remake is registered, and then the tray brings the window back and
// closing hides it.
TEST_F(ShellTest, AnItemTheWatcherTakesOnALaterMakeLetsClosingHide) {
    ASSERT_NO_FATAL_FAILURE(start_then_a_refusing_watcher());
    const auto deadline = std::chrono::steady_clock::now() + kFirstRemake * 8;
    while (makes_heard() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tray_attempts().dump() << "\n" << program_stderr();
        std::this_thread::sleep_for(50ms);
    }
    const unsigned long xid = window_id();
    close_window();
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
    EXPECT_EQ(minimise_requests(), Json::array({xid}));

    set_tray_refusals(0);
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known());
    ASSERT_NO_FATAL_FAILURE(open_from_the_tray_then_close_hides(xid));
}

// A watcher that takes our item at once but answers only later (a panel busy
// at login), listing it at once (false) or only once it has answered (true),
// while the item's remakes fall due 1, 3 and 9 seconds after the program met
// it: whatever order the answers and the remakes come in, the item is shown
// in the end, and when closing hides the window the host's last word on our
// item is "Active", not the "Passive" of an item thrown away. An item the
// watcher lists is never thrown away: that host hears no "Passive" at all.
class LateWatcherTest : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateWatcherTest, ClosingHidesOnlyWhileTheHostLastHeardOurItemActive) {
    UiOptions options;
    options.tray_answer_delay = 2s;
    options.tray_lists_when_answered = GetParam();
    options.env["NIMBREL_TRAY_REMAKE_MS"] = "1000";
    start(options);
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known());
    // Past the last remake and its answer.
    std::this_thread::sleep_for(9s + options.tray_answer_delay + 1s);
    ASSERT_NO_FATAL_FAILURE(closing_hides());
    // A status announced just before the window hid may still be on its way
    // to the host; a "Passive" last word stays.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Json heard = tray_statuses();
    while ((heard.empty() || heard.back() != "Active") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        heard = tray_statuses();
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), Json("Active")) << heard.dump() << "\n" << program_stderr();
    if (!GetParam()) {
        EXPECT_EQ(std::count(heard.begin(), heard.end(), Json("Passive")), 0) << heard.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Trays, LateWatcherTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "ListsWhenAnswered" : "ListsAtOnce");
});

// A watcher replaced in one step (a new owner takes its name, as a watcher
// started with --replace does) is a new watcher. The first one here takes
// our item at once but answers only once the second has taken over, and the
// second refuses our item: that late answer is no word of the new watcher,
// so closing minimises. The remakes start again from the new watcher's
// appearance, and once it takes one the tray brings the window back,
// closing hides it, and the remade item's «Salir» ends the program.
TEST_F(ShellTest, AWatcherReplacedInOneStepIsANewWatcher) {
    UiOptions options;
    // Within the first wait (5 s): no remake throws the item away first.
    options.tray_answer_delay = 4s;
    start(options);
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known());
    const std::size_t taken = tray_attempts().size() - 1;
    const int reads = tray_host_reads();
    set_tray_refusals(-1);
    replace_tray_watcher();
    // The first watcher's answer is out, and the program asked the new one
    // about its items since (a program that asks nothing is given the same
    // time to take the answer).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Json answered = tray_attempts()[taken]["answered_after_reads"];
        if (answered.is_number() && tray_item_reads() > answered.get<int>() && tray_host_reads() > reads) break;
        std::this_thread::sleep_for(100ms);
    }
    const unsigned long xid = window_id();
    close_window();
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
    EXPECT_EQ(minimise_requests(), Json::array({xid})) << tray_attempts().dump();

    set_tray_refusals(0);
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known(reads));
    ASSERT_NO_FATAL_FAILURE(open_from_the_tray_then_close_hides(xid));
    ASSERT_TRUE(tray_click("Salir"));
    EXPECT_EQ(program_exit_code(), std::optional<int>(0)) << program_stderr();
}

// The window is hidden behind the tray, then the tray goes: its host
// unregisters (false) or the watcher leaves the bus (true).
class TrayGoneTest : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TrayGoneTest, AWindowHiddenBehindTheTrayComesBack) {
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_tray_host_known());
    const unsigned long xid = window_id();
    close_window();
    ASSERT_TRUE(wait_for("return document.visibilityState === 'hidden'")) << window_info();
    ASSERT_EQ(minimise_requests(), Json::array());

    if (GetParam()) {
        set_tray_watcher(false);
    } else {
        set_tray_host(false);
    }
    ASSERT_TRUE(wait_until_viewable()) << window_info();
    // Back minimised: a window manager would list it without putting it in front.
    EXPECT_NE(window_properties().find("Initial state is Iconic State."), std::string::npos) << window_properties();
    EXPECT_TRUE(program_running());

    // With no tray left, closing again minimises.
    close_window();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (minimise_requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(minimise_requests(), Json::array({xid}));
}

INSTANTIATE_TEST_SUITE_P(Trays, TrayGoneTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WatcherLeaves" : "HostUnregisters");
});

TEST_F(ShellTest, ASilentNotificationServiceNeverHoldsUpTheWindow) {
    UiOptions options;
    options.silent_notifications = true;
    start(options);
    for (const char* body : {"Uno", "Dos", "Tres"}) {
        const auto sent = invoke("automation_notify", {{"title", "Nimbrel"}, {"body", body}});
        ASSERT_TRUE(sent.ok) << sent.error;
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (unanswered_notification_calls().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(unanswered_notification_calls().size(), 3u) << unanswered_notification_calls().dump();

    // Each call waits on the bus for an answer that never comes.
    const auto asked = std::chrono::steady_clock::now();
    const auto listed = invoke("list_projects");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

// The body as the notification service gets it, by whether it reads markup.
class NotificationTest : public UiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NotificationTest, BodyEscapedOnlyForAServiceThatReadsMarkup) {
    UiOptions options;
    options.notification_markup = GetParam();
    start(options);
    const auto sent = invoke("automation_notify", {{"title", "web <pruebas>"}, {"body", "<b>a & b</b> «x»"}});
    ASSERT_TRUE(sent.ok) << sent.error;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Json got = notifications();
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        got = notifications();
    }
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got[0]["app"], "Nimbrel");
    EXPECT_EQ(got[0]["summary"], "web <pruebas>");
    EXPECT_EQ(got[0]["body"], GetParam() ? "&lt;b&gt;a &amp; b&lt;/b&gt; «x»" : "<b>a & b</b> «x»");
    EXPECT_EQ(got[0]["hints"], Json::array({"desktop-entry", "sender-pid"}));
}

INSTANTIATE_TEST_SUITE_P(Services, NotificationTest, ::testing::Bool());

// Another socket takes the inspector port the driver handed out before the
// program can: the session is begun again, well before a session request
// would give up (120 s).
TEST_F(ShellTest, SessionBegunAgainWhenTheInspectorPortWasTaken) {
    UiOptions options;
    options.env["NIMBREL_UI_TAKE_INSPECTOR_PORT"] = "1";
    const auto began = std::chrono::steady_clock::now();
    start(options);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 90s);
    const std::string first = read_file(env().root() / "ui" / "stderr.attempt1");
    EXPECT_NE(first.find("Failed to start remote inspector server"), std::string::npos) << first;
    EXPECT_TRUE(invoke("list_projects").ok);
    // The socket that held the port ended with the attempt set aside.
    const std::string holder = trim(read_file(env().root() / "ui" / "inspector-port-holder.attempt1"));
    ASSERT_FALSE(holder.empty());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process_alive(std::stoi(holder)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(process_alive(std::stoi(holder)));
}

TEST_F(ShellTest, AnyArgumentRunsTheCommandLineWithoutDisplayOrBus) {
    UiOptions options;
    options.open_window = false;
    start(options);
    const std::vector<std::vector<std::string>> cases = {{""}, {"--version"}, {"estado"}, {"ayuda"}};
    for (const auto& args : cases) {
        std::vector<std::string> bare = {"env", "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"};
        auto desktop_args = bare;
        desktop_args.push_back(NIMBREL_PROGRAM_PATH);
        desktop_args.insert(desktop_args.end(), args.begin(), args.end());
        auto cli_args = bare;
        cli_args.push_back(NIMBREL_CLI_PATH);
        cli_args.insert(cli_args.end(), args.begin(), args.end());
        const auto desktop = run_process(desktop_args);
        const auto cli = run_process(cli_args);
        const std::string shown = args.front();
        EXPECT_EQ(desktop.status, cli.status) << shown << ": " << desktop.err;
        EXPECT_EQ(desktop.out, cli.out) << shown;
        EXPECT_EQ(desktop.err, cli.err) << shown;
    }
    const auto version = run_process({"env", "-u", "DISPLAY", NIMBREL_PROGRAM_PATH, "--version"});
    EXPECT_EQ(version.out, "Nimbrel 1.0.12\n");
}

TEST(ShellUnit, WindowWithoutADisplayIsAStartUpFailure) {
    TempEnv env;
    const auto r = run_process({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", NIMBREL_PROGRAM_PATH});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err.rfind("error al arrancar Nimbrel: ", 0), 0u) << r.err;
}

TEST(ShellUnit, ContentTypesByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/index.html", "text/html"},    {"/main.js", "text/javascript"}, {"/styles.css", "text/css"},
        {"/logo.svg", "image/svg+xml"},  {"/holv-negro.png", "image/png"}, {"/LOGO.PNG", "image/png"},
        {"/datos.json", "application/json"}, {"/sin-extension", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(shell::content_type_for(path), type) << path;
}

TEST(ShellUnit, NotificationBodyEscapedOnlyForMarkupServers) {
    EXPECT_EQ(shell::notification_body("<b>a & b</b>", true), "&lt;b&gt;a &amp; b&lt;/b&gt;");
    EXPECT_EQ(shell::notification_body("<b>a & b</b>", false), "<b>a & b</b>");
}

}  // namespace
}  // namespace nimbrel::test
