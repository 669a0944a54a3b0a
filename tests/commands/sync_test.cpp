// Saving and uploading, and downloading, through the page's commands.
#include <gtest/gtest.h>

#include <thread>

#include "git/operations.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

const Json kNoConflicts = Json::array();

TEST(SyncCommands, SaveUploadsRecordsRefreshesAndAnnouncesOnce) {
    CommandWorld world;
    world.git().write("nuevo.txt", "hola\n");

    auto answer = world.call("save_and_push", Json{{"id", "equipo/web"}, {"message", "  Primer cambio  "}});
    ASSERT_TRUE(answer.ok) << answer.body;
    const Json result = answer_value(answer);
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message", "conflicts"}));
    EXPECT_TRUE(result["ok"].get<bool>());
    EXPECT_EQ(result["conflicts"], kNoConflicts);

    // The commit reached the server with the message as typed, trimmed by the operation.
    EXPECT_EQ(GitFixture::plain_git(world.gitea().root() / "equipo" / "web.git", {"log", "-1", "--format=%s", "main"}),
              "Primer cambio\n");
    auto changed = world.host().events_named("projects-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload[0]["status"]["light"], "verde");
    EXPECT_EQ(world.host().tray_updates().size(), 1u);

    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tipo"], "subir");
    EXPECT_EQ(events[0]["ok"], true);
    EXPECT_EQ(events[0]["proyecto"], "equipo/web");
    EXPECT_EQ(events[0]["mensaje"], "Primer cambio");
    EXPECT_EQ(events[0]["usuario"], "ana");
}

TEST(SyncCommands, FailuresAreRecordedAndAnsweredAsText) {
    CommandWorld world;
    auto unknown = world.call("update_project", Json{{"id", "equipo/otro"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "No se encuentra el proyecto.");

    // Without a session nothing runs and nothing is refreshed.
    {
        std::lock_guard lock(world.state()->config_lock);
        world.state()->config.server.reset();
    }
    auto signed_out = world.call("save_and_push", Json{{"id", "equipo/web"}, {"message", ""}});
    EXPECT_FALSE(signed_out.ok);
    EXPECT_EQ(signed_out.body, "No has iniciado sesión.");
    EXPECT_TRUE(world.host().events().empty());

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
        world.state()->config.server = Server{world.gitea().base_url(), "ana", "Ana Prueba", "ana@example.com"};
    }
    world.gitea().stop_listening();
    auto offline = world.call("update_project", Json{{"id", "equipo/web"}});
    EXPECT_FALSE(offline.ok);
    EXPECT_FALSE(offline.body.empty());
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 1u);
    EXPECT_EQ(world.queued_events().back()["error"], offline.body);
}

TEST(SyncCommands, DownloadThatCollidesAnswersTheFilesAndRecordsTheCollisionFirst) {
    CommandWorld world;
    world.server_commit("README.md", "del servidor\n");
    world.git().write("README.md", "mío\n");
    world.git().commit_all("mi cambio");

    const Json result = answer_value(world.call("update_project", Json{{"id", "equipo/web"}}));
    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_EQ(result["message"], kConflictMessage);
    EXPECT_EQ(result["conflicts"], Json::array({"README.md"}));
    auto changed = world.host().events_named("projects-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload[0]["status"]["light"], "rojo");

    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["tipo"], "conflicto");
    EXPECT_EQ(events[0]["detalle"], (Json{{"al", "al descargar"}, {"archivos", 1}}));
    EXPECT_EQ(events[1]["tipo"], "descargar");
    EXPECT_EQ(events[1]["ok"], false);
    EXPECT_EQ(events[1]["error"], kConflictMessage);
}

TEST(SyncCommands, SavesOnOneProjectWaitForTheGitLockAndEachAnswers) {
    CommandWorld world;
    world.git().write("a.txt", "a\n");
    // Held here, the lock stops both saves before their operation.
    std::unique_lock git(world.state()->git_lock);
    auto first = world.start("save_and_push", Json{{"id", "equipo/web"}, {"message", "uno"}});
    auto second = world.start("save_and_push", Json{{"id", "equipo/web"}, {"message", "dos"}});
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    git.unlock();
    const Json one = answer_value(first.get());
    const Json two = answer_value(second.get());
    EXPECT_TRUE(one["ok"].get<bool>());
    EXPECT_TRUE(two["ok"].get<bool>());
    EXPECT_TRUE(world.host().wait_for_events("projects-changed", 2));
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 2u);
    EXPECT_EQ(world.event_kinds(), (std::vector<std::string>{"subir", "subir"}));
}

}  // namespace
}  // namespace nimbrel::test
