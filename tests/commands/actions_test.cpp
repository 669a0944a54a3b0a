// The actions panel's commands and the run watcher, through the page's calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/bodies.h"
#include "git/runner.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

// Watchers poll every few milliseconds in these tests.
const bool kShortPolls = [] { return setenv("NIMBREL_WATCH_POLL_MS", "30", 1) == 0; }();

// Seeds the server repository with three workflow files and an annotated tag, then pulls with tags
// so the local clone has v1.0 too. The three workflows are one dispatchable action with a required
// input, one that only runs on push, and one dispatchable action whose file name holds a space and
// a non-ASCII letter.
void prepare_actions(GitFixture& git) {
    git.server_commit(".gitea/workflows/publicar.yml",
                      "name: Publicar\n"
                      "on:\n"
                      "  workflow_dispatch:\n"
                      "    inputs:\n"
                      "      entorno:\n"
                      "        required: true\n"
                      "jobs:\n"
                      "  todo:\n"
                      "    runs-on: ubuntu-latest\n"
                      "    steps:\n"
                      "      - run: echo hola\n",
                      "Acción publicar");
    // This workflow has no workflow_dispatch trigger, so list_actions leaves it out and answers
    // two actions, not three.
    git.server_commit(".gitea/workflows/solo push.yml", "on: push\njobs: {}\n", "Solo al subir");
    // git quotes this name in a plain listing.
    git.server_commit(".gitea/workflows/limpieza ñ.yml", "name: Limpiar\non: workflow_dispatch\njobs: {}\n",
                      "Acción limpiar");
    // The tag is pushed to origin and then pulled with --tags, so the version named by launch_args
    // exists on both sides.
    git.server_git({"tag", "-a", "v1.0", "-m", "Versión v1.0"});
    git.server_git({"push", "--quiet", "origin", "v1.0"});
    git.git_out({"pull", "--quiet", "--tags", "origin", "main"});
}

// The prepare hook runs prepare_actions while the world is built, so every test here starts with
// the workflows and the tag in place.
CommandWorldOptions with_actions() {
    CommandWorldOptions options;
    options.prepare = prepare_actions;
    return options;
}

// These are run_action's arguments: project id, workflow file, shown name, version tag and a value
// for the required input entorno. The refusal test reuses them for every reading command.
Json launch_args() {
    return {{"id", "equipo/web"}, {"file", "publicar.yml"}, {"name", "Publicar"}, {"version", "v1.0"},
            {"inputs", {{"entorno", "pro"}}}};
}

// Each case pairs a raw log line with the text clean_log_line must return.
TEST(ActionCommands, CleanLogLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The cases pin these rules. A full timestamp ending in Z followed by a space is stripped only
    // at the line's start, and a date-only prefix stays. Escape sequences starting ESC '[' are
    // removed, even an unterminated one at the end. An ESC not followed by '[', or alone at the
    // end, is kept. Every CR is dropped, and empty input stays empty.
    const std::vector<Case> cases = {
        {"2026-03-01T09:05:33.1234567Z Hola mundo", "Hola mundo"},
        {"2026-03-01Z Hola", "2026-03-01Z Hola"},
        {"paso 2026-03-01T09:05:33.1234567Z hecho", "paso 2026-03-01T09:05:33.1234567Z hecho"},
        {"\x1b[32mverde\x1b[0m", "verde"},
        {"antes \x1b[123", "antes "},
        {"a\x1b(b", "a\x1b(b"},
        {"fin\x1b", "fin\x1b"},
        {"con\rretorno\r", "conretorno"},
        {"", ""},
    };
    // The input line is streamed with a failure so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(cmd::clean_log_line(c.in), c.out) << c.in;
}

TEST(ActionCommands, ListsActionsRunsJobsAndALog) {
    CommandWorld w(with_actions());
    Json actions = answer_value(w.call("list_actions", {{"id", "equipo/web"}}));
    // Two of the three workflows come back, in file-name order. The quoted file name is returned
    // unquoted, and each name is read from the file's name: key.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["file"], "limpieza ñ.yml");
    EXPECT_EQ(actions[0]["name"], "Limpiar");
    EXPECT_EQ(actions[1]["file"], "publicar.yml");
    EXPECT_EQ(actions[1]["name"], "Publicar");

    // With no runs yet the answer is an empty array, not a failure.
    EXPECT_EQ(answer_value(w.call("list_runs", {{"id", "equipo/web"}})), Json::array());

    // The server's control call adds a run directly. A plan with the single state in_progress
    // keeps it running, and the returned id is what list_runs must echo.
    Json run = w.gitea().control("add_run", {{"owner", "equipo"}, {"name", "web"}, {"workflow", "publicar.yml"}, {"ref", "refs/tags/v1.0"},
                                              {"run_plan", {"in_progress"}}});
    Json runs = answer_value(w.call("list_runs", {{"id", "equipo/web"}}));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["id"], run["id"]);
    EXPECT_EQ(runs[0]["workflow"], "publicar.yml");

    // The single build job with three steps is the shape the server gives a run added this way.
    // Its id feeds the log calls below.
    Json jobs = answer_value(w.call("run_jobs", {{"id", "equipo/web"}, {"run", run["id"]}}));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["name"], "build");
    EXPECT_EQ(jobs[0]["steps"].size(), 3u);

    // 401 lines ending in CR LF: the first is dropped, the rest come back cleaned.
    std::string log;
    // Builds 401 numbered lines, 0 to 400, each with a timestamp prefix and a CR LF ending.
    for (int i = 0; i <= 400; ++i) log += "2026-03-01T09:05:33.1234567Z línea " + std::to_string(i) + "\r\n";
    const std::int64_t job_id = jobs[0]["id"].get<std::int64_t>();
    w.gitea().control("set_job", {{"owner", "equipo"}, {"name", "web"}, {"id", job_id}, {"log", log}});
    Json cut = answer_value(w.call("job_log", {{"id", "equipo/web"}, {"job", job_id}}));
    EXPECT_EQ(cut["truncated"], true);
    std::string text = cut["text"];
    // "línea 1" is eight bytes because í takes two in UTF-8, so substr(0, 8) matches it exactly.
    EXPECT_EQ(text.substr(0, 8), "línea 1");
    // The last ten bytes are "línea 400" with no newline after it, so the cleaned lines are joined
    // without a final newline.
    EXPECT_EQ(text.substr(text.size() - 10), "línea 400");
    EXPECT_EQ(text.find('\r'), std::string::npos);

    log = log.substr(log.find('\n') + 1);  // exactly 400 lines
    w.gitea().control("set_job", {{"owner", "equipo"}, {"name", "web"}, {"id", job_id}, {"log", log}});
    Json whole = answer_value(w.call("job_log", {{"id", "equipo/web"}, {"job", job_id}}));
    EXPECT_EQ(whole["truncated"], false);
    // The 400-line log comes back whole and identical to the truncated answer, which confirms that
    // truncation keeps the last lines.
    EXPECT_EQ(whole["text"], cut["text"]);
}

TEST(ActionCommands, RefusalsOfTheReadingCommands) {
    CommandWorld w(with_actions());
    // Each command that names a project refuses an unknown id with the same text. run and job are
    // set so that no command fails first on a missing key.
    for (const char* name : {"list_actions", "list_runs", "job_log", "run_jobs", "run_action"}) {
        Json args = launch_args();
        args["id"] = "equipo/nada";
        args["run"] = 1;
        args["job"] = 1;
        auto answer = w.call(name, args);
        ASSERT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.body, "No se encuentra el proyecto.") << name;
    }
    // A scripted 404 for every job log makes job_log fail even for a known project.
    w.gitea().script("GET", "/actions/jobs/.*/logs", 404, R"({"message":"no"})");
    EXPECT_FALSE(w.call("job_log", {{"id", "equipo/web"}, {"job", 77}}).ok);
    // None of these refusals queues an event, run_action's included: an unknown project is refused
    // before anything is recorded.
    EXPECT_TRUE(w.event_kinds().empty());
}

// Right after start the project's git directory may still be in its folder,
// and the start-up status pass moves it into the history folder while the
// panel asks for the actions.
TEST(ActionCommands, ListsActionsWhileTheGitDirectoryIsAdopted) {
    CommandWorld w(with_actions());
    // Moving the history folder back into the project as .git recreates the state before adoption.
    std::filesystem::rename(w.git().history(), w.git().project() / ".git");
    // The overriding git program performs the adoption while list_actions runs. It is cleared
    // right after so later calls use the normal program.
    set_git_program_override(GitFixture::adopting_git(w.git().root(), w.git().folder()));
    Json actions = answer_value(w.call("list_actions", {{"id", "equipo/web"}}));
    set_git_program_override(std::nullopt);
    // After the call the history folder exists again, and the listing still holds both actions.
    EXPECT_TRUE(std::filesystem::is_directory(w.git().history()));
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[1]["name"], "Publicar");
}

TEST(ActionCommands, SignedOutTheActionsAreNotListed) {
    CommandWorldOptions options = with_actions();
    options.signed_in = false;
    // Signed out, list_actions fails. Only a non-empty refusal text is required, not its wording.
    CommandWorld w(options);
    auto answer = w.call("list_actions", {{"id", "equipo/web"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(answer.body.empty());
}

TEST(RunWatcher, FollowsALaunchToSuccessAndToFailure) {
    CommandWorld w(with_actions());
    // set_defaults gives each new run this sequence of states, advancing as the watcher polls. The
    // watcher follows the run until it reaches success.
    w.gitea().control("set_defaults", {{"run_plan", {"queued", "in_progress", "success"}}});
    auto answer = w.call("run_action", launch_args());
    ASSERT_TRUE(answer.ok) << answer.body;
    // run_action answers null at once. The outcome arrives later as a notification from the
    // watcher.
    EXPECT_EQ(answer.body, "null");
    ASSERT_TRUE(w.host().wait_until([&] { return w.host().notifications().size() == 1; }));
    auto note = w.host().notifications()[0];
    EXPECT_EQ(note.title, "web");
    // The notification's title is the repository name, and its body names the action and the
    // version.
    EXPECT_EQ(note.body, "«Publicar» (v1.0) ha terminado correctamente.");
    EXPECT_FALSE(w.host().events_named("runs-changed").empty());
    // runs-changed carries the project id, telling the page which project's runs to reload.
    EXPECT_EQ(w.host().events_named("runs-changed")[0].payload, Json("equipo/web"));

    w.gitea().control("set_defaults", {{"run_plan", {"queued", "failure"}}});
    ASSERT_TRUE(w.call("run_action", launch_args()).ok);
    ASSERT_TRUE(w.host().wait_until([&] { return w.host().notifications().size() == 2; }));
    EXPECT_EQ(w.host().notifications()[1].body, "«Publicar» (v1.0) ha terminado con errores.");

    // Two launches yield four queued events, each launch followed by its end, in call order.
    ASSERT_TRUE(w.host().wait_until([&] { return w.event_kinds().size() == 4; }));
    auto events = w.queued_events();
    EXPECT_EQ(events[0]["tipo"], "accion_lanzada");
    EXPECT_EQ(events[0]["detalle"], Json({{"nombre", "Publicar"}, {"version", "v1.0"}}));
    EXPECT_EQ(events[1]["tipo"], "accion_terminada");
    EXPECT_EQ(events[1]["ok"], true);
    EXPECT_EQ(events[3]["tipo"], "accion_terminada");
    EXPECT_EQ(events[3]["ok"], false);
    // A failed run is recorded with ok false and a fixed error text.
    EXPECT_EQ(events[3]["error"], "La acción ha terminado con errores.");
}

// Without the runs from before the launch, an ended older run of the same
// action is not announced as the launched one.
TEST(RunWatcher, NeverAnnouncesAnEarlierRun) {
    CommandWorld w(with_actions());
    // This older run of the same workflow and ref has already succeeded and is dated long before
    // the launch.
    Json old = w.gitea().control("add_run", {{"owner", "equipo"}, {"name", "web"}, {"workflow", "publicar.yml"}, {"ref", "refs/tags/v1.0"},
                                              {"run_plan", {"success"}}, {"created_at", "2020-01-01T00:00:00Z"}});
    // A 500 on the runs listing leaves the watcher only the runs it reads later. The expected
    // notification reports failure, the new run's end, not the old run's success.
    w.gitea().script("GET", "/actions/runs", 500, R"({"message":"roto"})");
    w.gitea().control("set_defaults", {{"run_plan", {"queued", "in_progress", "failure"}}});
    ASSERT_TRUE(w.call("run_action", launch_args()).ok);
    ASSERT_TRUE(w.host().wait_until([&] { return !w.host().notifications().empty(); }));
    EXPECT_EQ(w.host().notifications()[0].body, "«Publicar» (v1.0) ha terminado con errores.");
}

TEST(RunWatcher, TwoLaunchesAnnounceTwoRuns) {
    CommandWorld w(with_actions());
    // Three queued polls before success keep both runs active together, so two watchers run at
    // once.
    w.gitea().control("set_defaults", {{"run_plan", {"queued", "queued", "queued", "success"}}});
    ASSERT_TRUE(w.call("run_action", launch_args()).ok);
    ASSERT_TRUE(w.call("run_action", launch_args()).ok);
    ASSERT_TRUE(w.host().wait_until([&] { return w.host().notifications().size() == 2; }));
    ASSERT_TRUE(w.host().wait_until([&] { return w.event_kinds().size() == 4; }));
    int ended = 0;
    // Two end events are required: each launch is announced for its own run, not one run twice.
    for (const auto& kind : w.event_kinds()) ended += kind == "accion_terminada";
    EXPECT_EQ(ended, 2);
}

TEST(RunWatcher, ARefusedLaunchIsRecordedAndNotWatched) {
    CommandWorld w(with_actions());
    // Disabling the workflow makes the server refuse the dispatch, and run_action passes that on
    // as the permission text.
    w.gitea().control("set_repo", {{"owner", "equipo"}, {"name", "web"}, {"disabled_workflows", {"publicar.yml"}}});
    auto answer = w.call("run_action", launch_args());
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "No tienes permiso para hacer esto en este proyecto.");
    // The refused launch is recorded once, with ok false and the answer's text. No watcher starts,
    // so no end event follows.
    auto events = w.queued_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["tipo"], "accion_lanzada");
    EXPECT_EQ(events[0]["ok"], false);
    EXPECT_EQ(events[0]["error"], answer.body);
}

}  // namespace
}  // namespace nimbrel::test
