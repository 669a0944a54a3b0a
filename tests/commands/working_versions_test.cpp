// Working versions, colliding changes and published versions through the
// page's commands.
#include <gtest/gtest.h>

#include "git/status.h"
#include "lib/session.h"
#include "services/refresh.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

// kProject is the project id used by every call in these tests.
const std::string kProject = "equipo/web";

// Caches the project's status the way a refresh does, without notifications.
void cache_status(CommandWorld& world) {
    // This stops the test if there is no session, since the status update needs the session's git
    // identity.
    auto session = require_session(*world.state());
    ASSERT_TRUE(session.ok()) << session.error();
    // This fills the status cache that delete_branch and publish_version read; without it they
    // answer "Aún se está comprobando el proyecto…".
    update_project_status(*world.state(), git_identity(*session), world.web_project(), true, false);
}

// This keeps only each entry's "name", in the order the list was answered.
std::vector<std::string> branch_names(const Json& list) {
    std::vector<std::string> names;
    for (const auto& branch : list) names.push_back(branch["name"].get<std::string>());
    return names;
}

TEST(WorkingVersionCommands, CreateSwitchListAndDeleteRecordTheirEvents) {
    CommandWorld world;
    // The status is cached first so that the commands which read it do not answer the
    // still-checking text.
    cache_status(world);

    // The name is trimmed for git, kept as typed in the event.
    const Json created = answer_value(world.call("create_branch", Json{{"id", kProject}, {"name", "  informe  "}}));
    // The name is padded with spaces; the listing below shows the branch as "informe".
    EXPECT_TRUE(created["ok"].get<bool>()) << created;
    const Json listed = answer_value(world.call("list_branches", Json{{"id", kProject}}));
    // The new branch is listed before main, in the order list_branches answers.
    EXPECT_EQ(branch_names(listed), (std::vector<std::string>{"informe", "main"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
    // Each list row has the keys name, local, remote and unmerged, in that order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "local", "remote", "unmerged"}));

    const Json back = answer_value(world.call("switch_branch", Json{{"id", kProject}, {"name", "main"}}));
    EXPECT_TRUE(back["ok"].get<bool>()) << back;
    // The cache is filled again after the switch so the delete reads a status taken on main.
    cache_status(world);
    const Json deleted = answer_value(world.call("delete_branch", Json{{"id", kProject}, {"name", "informe"}}));
    EXPECT_TRUE(deleted["ok"].get<bool>()) << deleted;
    EXPECT_EQ(branch_names(answer_value(world.call("list_branches", Json{{"id", kProject}}))),
              (std::vector<std::string>{"main"}));

    auto events = world.queued_events();
    // There are only three events: list_branches records nothing, while create, switch and delete
    // each record one with ok true.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["tipo"], "version_trabajo_creada");
    // The event keeps the name exactly as typed, spaces included.
    EXPECT_EQ(events[0]["versionTrabajo"], "  informe  ");
    EXPECT_EQ(events[1]["tipo"], "version_trabajo_cambiada");
    EXPECT_EQ(events[2]["tipo"], "version_trabajo_borrada");
    for (const auto& event : events) EXPECT_EQ(event["ok"], true) << event;
    // Each changing job sends the list; the switch sends it once more after its review refresh.
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 4u);
}

// Each refusal here leaves the branch in place, records no event and broadcasts nothing.
TEST(WorkingVersionCommands, DeletionFailsClosedAroundReviewRequests) {
    CommandWorld world;
    ASSERT_TRUE(answer_value(world.call("create_branch", Json{{"id", kProject}, {"name", "informe"}}))["ok"]);
    // The test switches back to main first, so a deletion is not refused only because informe is
    // the current branch.
    world.call("switch_branch", Json{{"id", kProject}, {"name", "main"}});
    // Host events are cleared and the event count is noted, so the checks at the end cover only
    // the three refused deletions.
    world.host().clear();
    const size_t events_before = world.queued_events().size();

    // No status known yet: nothing is deleted.
    {
        // Emptying status_cache under status_lock puts the project back in the never-checked
        // state.
        std::lock_guard lock(world.state()->status_lock);
        world.state()->status_cache.clear();
    }
    auto unknown = world.call("delete_branch", Json{{"id", kProject}, {"name", "informe"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "Aún se está comprobando el proyecto. Inténtalo en unos segundos.");

    // An open request on the version, even behind a later-updated closed one.
    cache_status(world);
    // This puts a commit on the server's informe branch, so the branch exists on the server for
    // the review requests below.
    world.server_commit("informe.txt", "del informe\n", "informe", "informe");
    const Json repo{{"owner", "equipo"}, {"name", "web"}};
    // `pull` opens a review request from informe into main with the given title, through the test
    // server's control call.
    auto pull = [&](const std::string& title) {
        Json args = repo;
        args.update(Json{{"author", "ana"}, {"head", "informe"}, {"base", "main"}, {"title", title}});
        world.gitea().control("create_pull", args);
    };
    // `set_pull` changes fields of the review request with the given number.
    auto set_pull = [&](int number, const Json& fields) {
        Json args = repo;
        args["number"] = number;
        args.update(fields);
        world.gitea().control("set_pull", args);
    };
    // Request 1 ("Viejo") is closed, then given a later updated_at than the open request 2
    // ("Informe anual"). Picking only the most recently updated request would find the closed one;
    // the answer must still name the open one's title.
    pull("Viejo");
    set_pull(1, {{"state", "closed"}});
    pull("Informe anual");
    set_pull(1, {{"updated_at", "2030-01-01T00:00:00Z"}});
    auto open = world.call("delete_branch", Json{{"id", kProject}, {"name", "informe"}});
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.body,
              "«informe» tiene una solicitud de revisión abierta («Informe anual»). Intégrala o pide que la cierren "
              "antes de borrarla.");

    // The server cannot say: nothing is deleted either.
    world.gitea().script("GET", "/pulls", 500, R"({"message":"caído"})");
    auto broken = world.call("delete_branch", Json{{"id", kProject}, {"name", "informe"}});
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.body,
              "No se pudo comprobar si «informe» tiene una solicitud de revisión abierta (El servidor respondió 500: "
              "caído). No se ha borrado nada.");

    // None of the three refusals recorded an event or broadcast, and both branches are still
    // listed.
    EXPECT_EQ(world.queued_events().size(), events_before);
    EXPECT_TRUE(world.host().events_named("projects-changed").empty());
    EXPECT_EQ(branch_names(answer_value(world.call("list_branches", Json{{"id", kProject}}))),
              (std::vector<std::string>{"informe", "main"}));
}

TEST(WorkingVersionCommands, UnknownProjectOrNoSessionAnswerTheirTexts) {
    CommandWorld world;
    // Each of the seven commands is called with an id that matches no project.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"list_branches", Json{{"id", "equipo/otro"}}},
        {"create_branch", Json{{"id", "equipo/otro"}, {"name", "x"}}},
        {"delete_branch", Json{{"id", "equipo/otro"}, {"name", "x"}}},
        {"switch_branch", Json{{"id", "equipo/otro"}, {"name", "x"}}},
        {"bring_base", Json{{"id", "equipo/otro"}}},
        {"conflict_preview", Json{{"id", "equipo/otro"}}},
        {"resolve_conflicts", Json{{"id", "equipo/otro"}, {"choices", Json::object()}}},
    };
    for (const auto& [name, args] : calls) {
        auto answer = world.call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.body, "No se encuentra el proyecto.") << name;
    }
    // No event is recorded for an unknown project, whichever command was called.
    EXPECT_TRUE(world.queued_events().empty());

    {
        std::lock_guard lock(world.state()->config_lock);
        world.state()->config.server.reset();
    }
    // Without a session, create and switch answer the session text and are recorded with it as
    // "error".
    for (const char* name : {"create_branch", "switch_branch"}) {
        auto answer = world.call(name, Json{{"id", kProject}, {"name", "x"}});
        EXPECT_EQ(answer.body, "No has iniciado sesión.") << name;
    }
    // list_branches gives the same text but records nothing, so the recorded kinds are only those
    // of create and switch.
    EXPECT_EQ(world.call("list_branches", Json{{"id", kProject}}).body, "No has iniciado sesión.");
    EXPECT_EQ(world.event_kinds(), (std::vector<std::string>{"version_trabajo_creada", "version_trabajo_cambiada"}));
    for (const auto& event : world.queued_events()) EXPECT_EQ(event["error"], "No has iniciado sesión.");
}

TEST(ConflictCommands, PreviewAndSettleFileByFile) {
    CommandWorld world;
    // Nothing collides: the status and the page are refreshed all the same.
    auto nothing = world.call("conflict_preview", Json{{"id", kProject}});
    EXPECT_FALSE(nothing.ok);
    EXPECT_EQ(nothing.body, "Ahora mismo no hay nada que juntar: el proyecto ya no tiene cambios que choquen.");
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 1u);

    // Both files are first committed on the server and downloaded, so both sides share a base
    // version of a.txt and b.txt.
    world.server_commit("a.txt", "base\n");
    world.server_commit("b.txt", "base\n");
    ASSERT_TRUE(answer_value(world.call("update_project", Json{{"id", kProject}}))["ok"]);
    // The server and a local commit then change both files, so each one collides.
    world.server_commit("a.txt", "suyo\n");
    world.server_commit("b.txt", "suyo\n");
    world.git().write("a.txt", "mío\n");
    world.git().write("b.txt", "mío\n");
    world.git().commit_all("mis cambios");

    const Json preview = answer_value(world.call("conflict_preview", Json{{"id", kProject}}));
    // The preview lists both files, a.txt first, with the local text as "mine" and the server's as
    // "theirs".
    ASSERT_EQ(preview["files"].size(), 2u) << preview;
    EXPECT_EQ(preview["files"][0]["path"], "a.txt");
    EXPECT_EQ(preview["files"][0]["mine"], "mío\n");
    EXPECT_EQ(preview["files"][0]["theirs"], "suyo\n");

    // a.txt keeps the local side and b.txt takes the server's; the server's main then holds "mío"
    // and "suyo" respectively.
    const Json settled = answer_value(world.call(
        "resolve_conflicts", Json{{"id", kProject}, {"choices", {{"a.txt", "mine"}, {"b.txt", "theirs"}}}}));
    EXPECT_TRUE(settled["ok"].get<bool>()) << settled;
    EXPECT_EQ(GitFixture::plain_git(world.gitea().root() / "equipo" / "web.git", {"show", "main:a.txt"}), "mío\n");
    EXPECT_EQ(GitFixture::plain_git(world.gitea().root() / "equipo" / "web.git", {"show", "main:b.txt"}), "suyo\n");

    auto events = world.queued_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["tipo"], "conflicto_resuelto");
    EXPECT_EQ(events.back()["ok"], true);
    // The event's detalle counts the choices per side: one "mine" (mios) and one "theirs" (suyos).
    EXPECT_EQ(events.back()["detalle"], (Json{{"mios", 1}, {"suyos", 1}}));
}

TEST(ConflictCommands, ChoiceCountsOnlyNameExactSides) {
    CommandWorld world;
    // Nothing collides here; the counts are recorded whatever the outcome.
    world.call("resolve_conflicts",
               Json{{"id", kProject}, {"choices", {{"a", "mine"}, {"b", "mine"}, {"c", "theirs"}, {"d", "Theirs"}}}});
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["detalle"], (Json{{"mios", 2}, {"suyos", 1}}));
    // A choice that is not text is an argument error: nothing runs, nothing is recorded.
    auto bad = world.call("resolve_conflicts", Json{{"id", kProject}, {"choices", {{"a", 1}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.body.rfind("invalid args `choices` for command `resolve_conflicts`: ", 0), 0u) << bad.body;
    // No second event: the rejected call never reached the point where choices are recorded.
    EXPECT_EQ(world.queued_events().size(), 1u);
}

TEST(VersionCommands, PublishNeedsAGreenDefaultBranchThenTagsTheServer) {
    CommandWorld world;
    // The version and the notes are padded with spaces; the events keep the version as typed and
    // the notes trimmed as "mensaje".
    const Json args{{"id", kProject}, {"version", " v1.2.0 "}, {"notes", "  Primera  "}};
    // No status has been cached yet, so the first attempt answers the still-checking text.
    auto early = world.call("publish_version", args);
    EXPECT_EQ(early.body, "Aún se está comprobando el proyecto. Inténtalo en unos segundos.");

    // An unsaved file keeps the project from being green, so the second attempt is refused.
    world.git().write("x.txt", "sin subir\n");
    cache_status(world);
    EXPECT_EQ(world.call("publish_version", args).body,
              "El proyecto tiene que estar al día (en verde) para publicar una versión.");
    // Removing the file and caching again makes the status green.
    world.git().remove("x.txt");
    cache_status(world);

    const Json none = answer_value(world.call("version_proposal", Json{{"id", kProject}}));
    // With no published versions, "latest" is null and the proposals are the first patch, minor
    // and major numbers.
    EXPECT_EQ(none, (Json{{"latest", nullptr}, {"patch", "v0.0.1"}, {"minor", "v0.1.0"}, {"major", "v1.0.0"}}));
    EXPECT_EQ(answer_value(world.call("list_versions", Json{{"id", kProject}})), Json::array());

    const Json published = answer_value(world.call("publish_version", args));
    EXPECT_TRUE(published["ok"].get<bool>()) << published;
    EXPECT_EQ(published["message"], "Versión v1.2.0 publicada.");
    // After publishing, the tag is listed without the spaces, and the next patch proposal is
    // computed from it: v1.2.0 gives v1.2.1.
    EXPECT_EQ(answer_value(world.call("list_versions", Json{{"id", kProject}})), Json::array({"v1.2.0"}));
    EXPECT_EQ(answer_value(world.call("version_proposal", Json{{"id", kProject}}))["patch"], "v1.2.1");

    auto events = world.queued_events();
    // All three attempts are recorded as "version_publicada": the two refusals with ok false, then
    // the success with ok true.
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        EXPECT_EQ(event["tipo"], "version_publicada");
        EXPECT_EQ(event["detalle"], (Json{{"version", " v1.2.0 "}}));
        EXPECT_EQ(event["mensaje"], "Primera");
    }
    EXPECT_EQ(events[0]["ok"], false);
    EXPECT_EQ(events[1]["ok"], false);
    EXPECT_EQ(events[2]["ok"], true);
}

TEST(VersionCommands, PublishingFromAWorkingVersionIsRefused) {
    CommandWorld world;
    // Creating informe also switches to it, so the cached status shows a working version rather
    // than the default branch.
    ASSERT_TRUE(answer_value(world.call("create_branch", Json{{"id", kProject}, {"name", "informe"}}))["ok"]);
    cache_status(world);
    EXPECT_EQ(world.call("publish_version", Json{{"id", kProject}, {"version", "v1"}, {"notes", ""}}).body,
              "Las versiones se publican desde la versión principal.");
}

}  // namespace
}  // namespace nimbrel::test
