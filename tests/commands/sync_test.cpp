// Saving and uploading, and downloading, through the page's commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "git/operations.h"
#include "git/runner.h"
#include "support/command_world.h"
#include "support/temp_env.h"

namespace nimbrel::test {
namespace {

const Json kNoConflicts = Json::array();

// A single save gives exactly one page broadcast, one tray update and one recorded event, so each
// side effect is checked by count and not only by presence.
TEST(SyncCommands, SaveUploadsRecordsRefreshesAndAnnouncesOnce) {
    CommandWorld world;
    world.git().write("nuevo.txt", "hola\n");

    // The message is sent with spaces around it; both the server commit subject and the event's
    // "mensaje" are later expected without them.
    auto answer = world.call("save_and_push", Json{{"id", "equipo/web"}, {"message", "  Primer cambio  "}});
    ASSERT_TRUE(answer.ok) << answer.body;
    const Json result = answer_value(answer);
    std::vector<std::string> keys;
    // The keys are collected in iteration order, so the comparison below fixes the order the
    // result lists them in (ok, message, conflicts) as well as which keys are present.
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message", "conflicts"}));
    EXPECT_TRUE(result["ok"].get<bool>());
    // A successful save answers an empty array for "conflicts", not null and not a missing key.
    EXPECT_EQ(result["conflicts"], kNoConflicts);

    // The commit reached the server with the message as typed, trimmed by the operation.
    EXPECT_EQ(GitFixture::plain_git(world.gitea().root() / "equipo" / "web.git", {"log", "-1", "--format=%s", "main"}),
              "Primer cambio\n");
    // payload[0] is the first project in the broadcast list; after a clean push its status light
    // is "verde".
    auto changed = world.host().events_named("projects-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload[0]["status"]["light"], "verde");
    EXPECT_EQ(world.host().tray_updates().size(), 1u);

    // queued_events reads the recorded history entries; the save adds one "subir" entry carrying
    // the project id, the trimmed message and the user name.
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tipo"], "subir");
    EXPECT_EQ(events[0]["ok"], true);
    EXPECT_EQ(events[0]["proyecto"], "equipo/web");
    EXPECT_EQ(events[0]["mensaje"], "Primer cambio");
    EXPECT_EQ(events[0]["usuario"], "ana");
}

// Three failure paths: an unknown project, no session and a git failure. Each is answered with ok
// false and the message as the body, and each is also recorded as an event.
TEST(SyncCommands, FailuresAreRecordedAndAnsweredAsText) {
    CommandWorld world;
    // "equipo/otro" is not among the world's projects, so the command fails before any git work.
    auto unknown = world.call("update_project", Json{{"id", "equipo/otro"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "No se encuentra el proyecto.");

    // Without a session nothing runs and nothing is refreshed.
    {
        // The config is changed under config_lock; clearing the server entry is what the commands
        // treat as having no session.
        std::lock_guard lock(world.state()->config_lock);
        world.state()->config.server.reset();
    }
    auto signed_out = world.call("save_and_push", Json{{"id", "equipo/web"}, {"message", ""}});
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.body, "No has iniciado sesión.");
    // At this point the host has received no events at all, so neither the unknown-project failure
    // nor the signed-out save broadcast anything.
    EXPECT_TRUE(world.host().events().empty());

    // Both failures are recorded in call order: update_project as "descargar", then save_and_push
    // as "subir". Each "error" field holds the exact text that was answered.
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["tipo"], "descargar");
    EXPECT_EQ(events[0]["ok"], false);
    EXPECT_EQ(events[0]["error"], "No se encuentra el proyecto.");
    EXPECT_EQ(events[1]["tipo"], "subir");
    EXPECT_EQ(events[1]["error"], "No has iniciado sesión.");

    // A git failure: the server is gone. The status and the page are refreshed all the same.
    {
        std::lock_guard lock(world.state()->config_lock);
        // A server entry pointing at the test server's base URL is put back, so a session exists
        // again before the offline case.
        world.state()->config.server = Server{world.gitea().base_url(), "ana", "Ana Prueba", "ana@example.com"};
    }
    // With the server no longer listening, the network step of the update fails inside git.
    world.gitea().stop_listening();
    auto offline = world.call("update_project", Json{{"id", "equipo/web"}});
    EXPECT_FALSE(offline.ok);
    EXPECT_FALSE(offline.body.empty());
    // Even though the update failed, exactly one projects-changed broadcast goes out.
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 1u);
    // The last recorded event carries the same error text the caller got, whatever git reported.
    EXPECT_EQ(world.queued_events().back()["error"], offline.body);
}

// A download that collides is still a successful call: the value has ok false, the conflict
// message and the list of colliding paths.
TEST(SyncCommands, DownloadThatCollidesAnswersTheFilesAndRecordsTheCollisionFirst) {
    CommandWorld world;
    // The server and a local commit both change README.md, so pulling the server's commit collides
    // on that one file.
    world.server_commit("README.md", "del servidor\n");
    world.git().write("README.md", "mío\n");
    world.git().commit_all("mi cambio");

    const Json result = answer_value(world.call("update_project", Json{{"id", "equipo/web"}}));
    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_EQ(result["message"], kConflictMessage);
    EXPECT_EQ(result["conflicts"], Json::array({"README.md"}));
    auto changed = world.host().events_named("projects-changed");
    ASSERT_EQ(changed.size(), 1u);
    // After the collision, the broadcast status shows the "rojo" light.
    EXPECT_EQ(changed[0].payload[0]["status"]["light"], "rojo");

    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["tipo"], "conflicto");
    // The "conflicto" event comes before the "descargar" one. Its detalle names the step ("al
    // descargar") and counts the colliding files (1 here) instead of listing them.
    EXPECT_EQ(events[0]["detalle"], (Json{{"al", "al descargar"}, {"archivos", 1}}));
    EXPECT_EQ(events[1]["tipo"], "descargar");
    EXPECT_EQ(events[1]["ok"], false);
    EXPECT_EQ(events[1]["error"], kConflictMessage);
}

TEST(SyncCommands, SavesOnOneProjectWaitForTheWorkingCopyAndEachAnswers) {
    CommandWorld world;
    world.git().write("a.txt", "a\n");
    // A save of the project is running: both new saves wait before their
    // operation, so neither starts git in the working copy meanwhile.
    const std::string folder = world.web_project().path;
    // This takes the folder's entry in git_lock the way a running save would; it stays held until
    // running.release() below.
    auto running = world.state()->git_lock.hold(folder);
    std::atomic<int> git_runs{0};
    // The observer adds one for each git run whose working directory is the project folder (the
    // bool converts to 0 or 1), so any git started by the queued saves would be counted.
    set_git_observer([&](const std::string& in, const std::vector<std::string>&) { git_runs += in == folder; });
    auto first = world.start("save_and_push", Json{{"id", "equipo/web"}, {"message", "uno"}});
    auto second = world.start("save_and_push", Json{{"id", "equipo/web"}, {"message", "dos"}});
    // After 300 ms with the lock held, the first save has still not finished.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The observer is removed before the lock is released, so the count covers only the time the
    // saves were blocked; zero shows they waited before starting git.
    set_git_observer(nullptr);
    EXPECT_EQ(git_runs.load(), 0);
    running.release();
    // Once the lock is free, both saves finish and both succeed; the test does not check which one
    // ran first.
    const Json one = answer_value(first.get());
    const Json two = answer_value(second.get());
    EXPECT_TRUE(one["ok"].get<bool>());
    EXPECT_TRUE(two["ok"].get<bool>());
    // The test waits until both projects-changed broadcasts have arrived before counting them.
    EXPECT_TRUE(world.host().wait_for_events("projects-changed", 2));
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 2u);
    EXPECT_EQ(world.event_kinds(), (std::vector<std::string>{"subir", "subir"}));
}

// The refresh's fetch is stuck on a server that accepts the connection and
// then says nothing. A save of that project started meanwhile ends with it,
// without a second wait of its own; another project is not held at all.
TEST(SyncCommands, SaveBehindARefreshStuckOnASilentServerEndsWithIt) {
    using Clock = std::chrono::steady_clock;
    // kFloor is exported through NIMBREL_GIT_LOW_SPEED_TIME for this test, and the time limits
    // below come from it: the other project must be ready within kFloor/2 = 2.5 s, and the save
    // must end within kFloor*8/5 = 8 s.
    constexpr auto kFloor = std::chrono::seconds(5);
    ScopedEnv floor("NIMBREL_GIT_LOW_SPEED_TIME", std::to_string(kFloor.count()));
    CommandWorld world;
    // A second project, "otro", is added, so a save that holds no claim on the web project can be
    // timed next to the stuck one.
    world.set_projects({world.web_project(), world.missing_project("otro")});
    world.git().write("a.txt", "a\n");
    // The escaped dot makes the pattern match only the web repository's refs path; the script
    // applies to requests on that path.
    const char* kWebGit = "/equipo/web\\.git/info/refs";
    world.gitea().script("", kWebGit, 0, "", 600000, 0);

    // The refresh runs in the background; the loop polls every 20 ms, for at most 20 s, until the
    // stuck fetch's GET has reached the server.
    auto refresh = world.start("refresh_now");
    const auto fetch_seen_by = Clock::now() + std::chrono::seconds(20);
    while (world.gitea().requests_matching("GET", kWebGit).empty() && Clock::now() < fetch_seen_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly one GET shows that the refresh's fetch is the one hanging before the saves start.
    ASSERT_EQ(world.gitea().requests_matching("GET", kWebGit).size(), 1u);

    // Timing starts before either save is launched, so `took` includes any wait on the web
    // project.
    const auto started = Clock::now();
    auto save = world.start("save_and_push", Json{{"id", "equipo/web"}, {"message", "uno"}});
    auto other = world.start("save_and_push", Json{{"id", "equipo/otro"}, {"message", "dos"}});
    // "otro" must finish well inside the fetch's floor; waiting behind the web project's stuck
    // fetch would take longer.
    EXPECT_EQ(other.wait_for(kFloor / 2), std::future_status::ready) << "held by another project's fetch";
    const CommandAnswer answer = save.get();
    const auto took = Clock::now() - started;
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, kServerSilentMessage);
    // The save ends with the refresh's failure in under 8 s, and the server still saw one GET, so
    // it took the stuck fetch's outcome instead of fetching again.
    EXPECT_LT(took, kFloor * 8 / 5);
    EXPECT_EQ(world.gitea().requests_matching("GET", kWebGit).size(), 1u) << "the save waited for the server again";
    // The window learns that the server is lost, also from the status the save recomputed.
    const auto changed = world.host().events_named("projects-changed");
    ASSERT_FALSE(changed.empty());
    // The newest broadcast reports the project as offline.
    EXPECT_EQ(changed.back().payload[0]["status"]["online"], false);
    (void)refresh.get();
    (void)other.get();

    // Once the server answers again, the project is free and connected.
    world.gitea().clear_scripts();
    // With the scripts cleared, the same save succeeds on the same project and the broadcast
    // status turns online again.
    EXPECT_TRUE(answer_value(world.call("save_and_push", Json{{"id", "equipo/web"}, {"message", "uno"}}))["ok"]);
    EXPECT_EQ(world.host().events_named("projects-changed").back().payload[0]["status"]["online"], true);
}

}  // namespace
}  // namespace nimbrel::test
