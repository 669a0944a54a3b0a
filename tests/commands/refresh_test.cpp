// The refresh cycle and the commands that start it or choose a folder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "git/runner.h"
#include "services/refresh.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

using Notification = RecordingHost::Notification;

std::string light_of(const Json& views) { return views[0]["status"]["light"].get<std::string>(); }

// The project has no cached status until the first refresh, so cached_status answers with the
// still-checking text instead of a light.
TEST(Refresh, NotifiesOnlyWhenAStoredLightChanges) {
    CommandWorld world;
    EXPECT_EQ(cached_status(*world.state(), "equipo/web").error(),
              "Aún se está comprobando el proyecto. Inténtalo en unos segundos.");

    // The first status announces nothing, whatever the light.
    world.server_commit("nuevo.txt", "x\n");
    // The server is now one commit ahead, so the light is azul. Nothing is notified because the
    // first stored light has no earlier light to differ from.
    EXPECT_EQ(light_of(answer_value(world.call("refresh_now"))), "azul");
    EXPECT_TRUE(world.host().notifications().empty());
    EXPECT_EQ(cached_status(*world.state(), "equipo/web")->light, StatusLight::Azul);

    // The user's own download recomputes without notifying; verde is never announced.
    ASSERT_TRUE(answer_value(world.call("update_project", Json{{"id", "equipo/web"}}))["ok"].get<bool>());
    // After the download the local copy matches the server and the light turns verde, which is not
    // announced even though it differs from the stored azul.
    EXPECT_EQ(light_of(answer_value(world.call("refresh_now"))), "verde");
    EXPECT_TRUE(world.host().notifications().empty());

    world.server_commit("README.md", "servidor\n");
    // Going from the stored verde to azul is a change, so this refresh adds the first
    // notification. The next refresh keeps azul and adds none.
    EXPECT_EQ(light_of(answer_value(world.call("refresh_now"))), "azul");
    EXPECT_EQ(light_of(answer_value(world.call("refresh_now"))), "azul");
    world.git().write("README.md", "mío\n");
    world.git().commit_all();
    // A local commit on top of an unpulled server commit leaves the copy diverged, so the light is
    // rojo. This change from azul adds the second, attention-needed notification.
    EXPECT_EQ(light_of(answer_value(world.call("refresh_now"))), "rojo");
    EXPECT_EQ(world.host().notifications(),
              (std::vector<Notification>{{"web", "Hay novedades en el servidor."},
                                         {"web", "Este proyecto necesita tu atención."}}));
    // Every refresh told the window twice (the project list, then the reviews).
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 5u * 2 + 1);
}

TEST(Refresh, SignedOutRunsNoGitAndSendsNothing) {
    CommandWorld world;
    {
        std::lock_guard lock(world.state()->status_lock);
        // A cached status is planted so the answer can be shown to come from the cache. Each field
        // is written under its own lock: status_lock here, config_lock below.
        world.state()->status_cache["equipo/web"] = unavailable_status("antes");
    }
    {
        std::lock_guard lock(world.state()->config_lock);
        // Removing the server record is what signs the world out for this test.
        world.state()->config.server.reset();
    }
    std::atomic<int> git_runs{0};
    // The observer counts every git invocation. It is cleared right after the call because it
    // captures the local counter by reference.
    set_git_observer([&](const std::string&, const std::vector<std::string>&) { ++git_runs; });
    const Json views = answer_value(world.call("refresh_now"));
    set_git_observer(nullptr);
    EXPECT_EQ(git_runs.load(), 0);
    EXPECT_EQ(views[0]["status"]["summary"], "antes");
    // When signed out, refresh_now sends the window no event at all, not even projects-changed.
    EXPECT_TRUE(world.host().events().empty());
}

TEST(Refresh, WithoutProjectsStillAnnouncesTwice) {
    CommandWorldOptions options;
    options.with_project = false;
    CommandWorld world(options);
    // With no projects the answer is an empty array, yet the refresh still sends its two
    // projects-changed events. The second of them carries an empty array.
    EXPECT_EQ(world.call("refresh_now").body, "[]");
    auto changed = world.host().events_named("projects-changed");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1].payload, Json::array());
}

TEST(Refresh, LoopReadsTheIntervalAtEveryWakeUp) {
    CommandWorldOptions options;
    options.with_project = false;
    CommandWorld world(options);
    // An interval of 0 minutes turns automatic refreshes off.
    ASSERT_TRUE(world.call("set_settings", Json{{"refreshMinutes", 0}}).ok);

    // One "minute" of this loop lasts 400 ms; it wakes every 10 ms.
    RefreshLoopTiming timing{std::chrono::milliseconds(10), std::chrono::milliseconds(400),
                             std::make_shared<std::atomic<bool>>(false)};
    // The flag is set only after refresh_loop returns, so the test can see that the stop request
    // really ended the loop.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The coroutine takes its arguments by value, so the state and the flag stay alive for as long
    // as the spawned task runs.
    auto loop = [](std::shared_ptr<AppState> state, RefreshLoopTiming t,
                   std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
        co_await refresh_loop(std::move(state), std::move(t));
        *done = true;
    };
    Runtime::instance().spawn(loop(world.state(), timing, ended));
    // The loop announces twice at its start even with the interval at 0.
    ASSERT_TRUE(world.host().wait_for_events("projects-changed", 2));
    // 0: no automatic refresh, however long it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // 800 ms is two of this loop's 400 ms "minutes", and no further events arrived.
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 2u);

    // A new interval takes effect at the next wake-up, without a restart.
    ASSERT_TRUE(world.call("set_settings", Json{{"refreshMinutes", 1}}).ok);
    // With a 1-minute (400 ms) interval, two more refreshes at two events each bring the total
    // from 2 to 6.
    EXPECT_TRUE(world.host().wait_for_events("projects-changed", 6));
    // The stop flag is read at the next 10 ms wake-up, after which refresh_loop returns.
    timing.stop->store(true);
    EXPECT_TRUE(world.host().wait_until([&] { return ended->load(); }));
}

TEST(FolderChoice, AnswersThePathOrNullAndLeavesOtherCommandsFree) {
    CommandWorldOptions options;
    options.with_project = false;
    options.signed_in = false;
    CommandWorld world(options);
    // Scripted answers are used in order: a path first, then a cancelled chooser (nullopt).
    world.host().script_folder(std::string("/home/ana/Proyectos ñ"));
    world.host().script_folder(std::nullopt);
    EXPECT_EQ(answer_value(world.call("pick_folder")), "/home/ana/Proyectos ñ");
    // A cancelled chooser answers a JSON null rather than an error.
    EXPECT_EQ(world.call("pick_folder").body, "null");
    // Each pick_folder call opens the chooser once, with the same title.
    EXPECT_EQ(world.host().folder_titles(),
              (std::vector<std::string>{"¿Dónde quieres guardar tus proyectos?", "¿Dónde quieres guardar tus proyectos?"}));

    // While the chooser is open the program goes on answering.
    auto open = world.start("pick_folder");
    // The chooser is left open and unanswered so the test can check that other commands are still
    // handled.
    ASSERT_TRUE(world.host().wait_until([&] { return world.host().folder_open(); }));
    EXPECT_TRUE(world.call("get_settings").ok);
    // pick_folder itself is still waiting for the user's choice.
    EXPECT_EQ(open.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(world.host().answer_folder(std::string("/tmp/x")));
    // The body is the chosen path encoded as a JSON string, quotes included.
    EXPECT_EQ(open.get().body, "\"/tmp/x\"");
}

}  // namespace
}  // namespace nimbrel::test
