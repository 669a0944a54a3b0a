// Searching the server and adding a project through the page's commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "git/history.h"
#include "support/command_world.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// No project is configured, so add_project starts from an empty list.
CommandWorldOptions without_project() {
    CommandWorldOptions options;
    options.with_project = false;
    return options;
}

// Builds the arguments as one search hit would give them: full name, owner, repo, the server's
// clone address and the parent folder. The project lands in parent/repo.
Json add_args(CommandWorld& world, const fs::path& parent, const std::string& repo = "docs") {
    return Json{{"fullName", "equipo/" + repo},
                {"owner", "equipo"},
                {"repo", repo},
                {"cloneUrl", world.gitea().clone_url("equipo", repo)},
                {"parent", parent.string()}};
}

// Creates any missing folders first, then writes the content, replacing an existing file.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

TEST(AddProjectCommands, SearchSendsTheTrimmedQueryAndReadsTheHits) {
    CommandWorld world(without_project());
    world.gitea().create_repo("equipo", "docs");
    // The query has spaces around it, and the request that is sent must carry the trimmed text.
    const Json hits = answer_value(world.call("list_remote_repos", Json{{"query", "  docs  "}}));
    ASSERT_EQ(hits.size(), 1u) << hits;
    EXPECT_EQ(hits[0]["fullName"], "equipo/docs");
    EXPECT_EQ(hits[0]["owner"], "equipo");
    EXPECT_EQ(hits[0]["cloneUrl"], world.gitea().clone_url("equipo", "docs"));
    auto sent = world.gitea().requests_matching("GET", "/repos/search");
    ASSERT_EQ(sent.size(), 1u);
    // The search asks for at most 50 hits, sorted alphabetically in ascending order. Only this
    // substring of the path is required.
    EXPECT_NE(sent[0].path.find("q=docs&limit=50&sort=alpha&order=asc"), std::string::npos) << sent[0].path;
}

TEST(AddProjectCommands, ClonesIntoANewFolderAndListsTheProjectLast) {
    CommandWorld world(without_project());
    world.gitea().create_repo("equipo", "docs");
    const fs::path parent = world.env().home() / "Proyectos" / "nuevos";

    // The parent folder does not exist yet. add_project clones into parent/docs and answers the
    // whole project list.
    const Json views = answer_value(world.call("add_project", add_args(world, parent)));
    ASSERT_EQ(views.size(), 1u) << views;
    EXPECT_EQ(views[0]["id"], "equipo/docs");
    EXPECT_EQ(views[0]["path"], (parent / "docs").string());
    EXPECT_EQ(views[0]["status"]["light"], "verde");
    EXPECT_TRUE(fs::exists(parent / "docs" / "README.md"));
    // The working folder has no .git: the git directory is kept apart in the history folder.
    EXPECT_FALSE(fs::exists(parent / "docs" / ".git"));
    // The list change is announced exactly once.
    EXPECT_EQ(world.host().events_named("projects-changed").size(), 1u);

    // Adding the same id again is refused. Both attempts are queued, the second with ok false and
    // the refusal text.
    auto again = world.call("add_project", add_args(world, parent));
    EXPECT_EQ(again.body, "Ese proyecto ya está en tu lista.");
    auto events = world.queued_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["tipo"], "proyecto_anadido");
    EXPECT_EQ(events[0]["ok"], true);
    EXPECT_EQ(events[0]["proyecto"], "equipo/docs");
    EXPECT_EQ(events[1]["ok"], false);
    EXPECT_EQ(events[1]["error"], "Ese proyecto ya está en tu lista.");
}

TEST(AddProjectCommands, AFolderWithFilesAsksFirstThenKeepsTheFiles) {
    CommandWorld world(without_project());
    world.gitea().create_repo("equipo", "docs");
    const fs::path parent = world.env().home() / "Proyectos";
    // The target folder already holds README.md, but with content different from the server's
    // copy.
    write_file(parent / "docs" / "README.md", "mi versión\n");

    auto asked = world.call("add_project", add_args(world, parent));
    EXPECT_FALSE(asked.ok);
    // Without reuse the call answers a marker prefix plus the folder path, which the page reads in
    // order to ask the user. Nothing is recorded for this question.
    EXPECT_EQ(asked.body, "CARPETA_CON_ARCHIVOS:" + (parent / "docs").string());
    EXPECT_TRUE(world.queued_events().empty());

    Json args = add_args(world, parent);
    // With reuse the local files stay. The light is amarillo because the kept README differs from
    // the server's.
    args["reuse"] = true;
    const Json views = answer_value(world.call("add_project", args));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]["status"]["light"], "amarillo") << views;
    std::ifstream kept(parent / "docs" / "README.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mi versión\n");
    // The temporary folder beside the project, named after the process id, must be gone once
    // linking ends.
    EXPECT_FALSE(fs::exists(parent / ("docs/../.nimbrel-enlazar-" + std::to_string(::getpid()))));
}

TEST(AddProjectCommands, RefusesForeignAddressesAndFolderNamesThatLeaveTheParent) {
    CommandWorld world(without_project());
    world.gitea().create_repo("equipo", "docs");
    const fs::path parent = world.env().home() / "Proyectos";
    // Each case changes one argument: a clone address on another host, an option instead of an
    // address, or a repo name that would leave the parent folder.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"cloneUrl", "http://127.0.0.2:1/equipo/docs.git"}}, "La dirección del proyecto no es de tu servidor."},
        {Json{{"cloneUrl", "--upload-pack=touch /tmp/x"}}, "La dirección del proyecto no es de tu servidor."},
        {Json{{"repo", ".."}}, "La carpeta de destino no es válida."},
        {Json{{"repo", "a/b"}}, "La carpeta de destino no es válida."},
    };
    for (const auto& [change, text] : cases) {
        Json args = add_args(world, parent);
        args.update(change);
        auto answer = world.call("add_project", args);
        EXPECT_FALSE(answer.ok) << change;
        EXPECT_EQ(answer.body, text) << change;
    }
    // Every refusal comes before any folder is created, and nothing is added to the list.
    EXPECT_FALSE(fs::exists(parent));
    EXPECT_TRUE(answer_value(world.call("list_projects")).empty());
}

TEST(AddProjectCommands, AHistoryLeftByARemovedProjectIsNotTrustedBlindly) {
    CommandWorld world(without_project());
    world.gitea().create_repo("equipo", "docs");
    const fs::path parent = world.env().home() / "Proyectos";
    // Adding and then removing leaves the history folder behind, as the check below shows.
    ASSERT_TRUE(world.call("add_project", add_args(world, parent)).ok);
    ASSERT_TRUE(world.call("remove_project", Json{{"id", "equipo/docs"}}).ok);
    // The user empties the folder and adds the project again: its files come
    // back from the server instead of being taken for deletions.
    fs::remove_all(parent / "docs");
    fs::create_directories(parent / "docs");
    // The stale history is still there when the same project is added into the emptied folder.
    ASSERT_TRUE(fs::exists(history_dir((parent / "docs").string())));

    const Json views = answer_value(world.call("add_project", add_args(world, parent)));
    ASSERT_EQ(views.size(), 1u);
    // A green light with README.md back means the old history was not taken as is: the files were
    // restored from the server.
    EXPECT_EQ(views[0]["status"]["light"], "verde") << views;
    EXPECT_TRUE(fs::exists(parent / "docs" / "README.md"));
}

}  // namespace
}  // namespace nimbrel::test
