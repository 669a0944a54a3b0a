/*
 * Tests how the status of a project copy is worked out: its light (verde, amarillo, azul, rojo,
 * gris), its Spanish summary, its branch and version fields, and their JSON form. Each test builds
 * a GitFixture, a working copy with a server repository behind it, moves one side with git
 * commands, then reads the record through compute_status. Fetching happens only where a test
 * passes true, so tests that expect server news after server commits ask for it. One helper
 * recomputes after clearing files under the history's info directory, so kept and from-scratch
 * results must agree. branch_place, list_refs and default_branch are checked on the same fixtures.
 */
#include <gtest/gtest.h>

#include "git/history.h"
#include "git/refs.h"
#include "git/status.h"
#include "support/git_fixture.h"
#include "support/temp_env.h"
#include "util/text.h"

namespace nimbrel {
namespace {

using test::GitFixture;
using test::TempEnv;
namespace fs = std::filesystem;

// Fetch defaults to false, so most checks read only local state; with it off, online still comes
// back true, as the check after the first edit shows.
RepoStatus status_of(GitFixture& fx, bool fetch = false) { return compute_status(fx.identity(), fx.folder(), fetch); }

// Light names are compared as strings so a failure prints readable names, and the summary rides
// along to show which phrase came with the wrong light.
void expect_light(const RepoStatus& s, StatusLight light, const std::string& summary) {
    EXPECT_EQ(light_name(s.light), std::string(light_name(light))) << s.summary;
    EXPECT_EQ(s.summary, summary);
}

TEST(GitStatusRecord, JsonKeysAndPhrases) {
    RepoStatus s = unavailable_status("No hay");
    s.base_ahead = 3;
    const Json j = to_json(s);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Order is part of the check: keys must come out of the Json in exactly this sequence, not
    // merely be present.
    EXPECT_EQ(keys, (std::vector<std::string>{"light", "branch", "ahead", "behind", "changes", "published", "online",
                                              "summary", "defaultBranch", "onDefault", "baseAhead", "baseBehind",
                                              "version", "sinceVersion"}));
    // unavailable_status leaves every field empty, zero or false except onDefault (true) and the
    // summary; baseAhead, set to 3 afterwards, is serialized as set.
    EXPECT_EQ(json_dump(j),
              R"({"light":"gris","branch":"","ahead":0,"behind":0,"changes":0,"published":false,"online":false,)"
              R"("summary":"No hay","defaultBranch":"","onDefault":true,"baseAhead":3,"baseBehind":0,)"
              R"("version":"","sinceVersion":0})");

    const std::pair<StatusLight, const char*> names[] = {{StatusLight::Verde, "verde"}, {StatusLight::Amarillo, "amarillo"},
                                                         {StatusLight::Azul, "azul"}, {StatusLight::Rojo, "rojo"},
                                                         {StatusLight::Gris, "gris"}};
    for (auto [light, name] : names) EXPECT_STREQ(light_name(light), name);

    // Only a count of exactly 1 takes the singular; 0 takes the plural, giving "0 novedades".
    EXPECT_EQ(count_phrase(0, "novedad", "novedades"), "0 novedades");
    EXPECT_EQ(count_phrase(1, "novedad", "novedades"), "1 novedad");
    EXPECT_EQ(count_phrase(12, "novedad", "novedades"), "12 novedades");
}

TEST(GitComputeStatus, MissingProjectAndUnreadableCopy) {
    TempEnv env;
    const std::string folder = (env.root() / "no-hay").string();
    GitIdentity id{"Ana", "a@x", std::nullopt, ""};
    RepoStatus s = compute_status(id, folder, true);
    // A folder that does not exist gives exactly the unavailable record with the path in its
    // summary, even with fetch asked.
    EXPECT_EQ(s, unavailable_status("No se encuentra el proyecto en " + folder));
    EXPECT_TRUE(s.on_default);

    // A history directory that is not a repository: the status listing fails.
    fs::create_directories(history_dir(folder));
    // With an empty history directory the status listing fails, so the light falls to gris with
    // the generic failure phrase rather than the missing-project one.
    fs::create_directories(folder);
    s = compute_status(id, folder, false);
    EXPECT_EQ(s.light, StatusLight::Gris);
    EXPECT_FALSE(s.online);
    EXPECT_TRUE(starts_with(s.summary, "La operación no se pudo completar: ")) << s.summary;
}

TEST(GitComputeStatus, UpToDateAndOwnChanges) {
    GitFixture fx;
    RepoStatus s = status_of(fx, true);
    expect_light(s, StatusLight::Verde, "Todo al día");
    EXPECT_EQ(s.branch, "main");
    EXPECT_TRUE(s.published);
    EXPECT_TRUE(s.online);
    EXPECT_EQ(s.default_branch, "main");
    EXPECT_TRUE(s.on_default);
    EXPECT_EQ(s.version, "");
    EXPECT_EQ(s.since_version, 0u);

    fx.write("README.md", "cambiado\n");
    s = status_of(fx);
    // One edited tracked file counts as one change, in the singular phrase.
    expect_light(s, StatusLight::Amarillo, "1 archivo modificado sin subir");
    EXPECT_TRUE(s.online);  // no fetch asked

    fx.write("nuevo/a b.txt", "x");
    fx.write("ñandú \"raro\".txt", "x");
    s = status_of(fx);
    // A file in a new subfolder and one whose name holds a space, an ñ and quotes each count once,
    // so the total is 3, not more or fewer.
    expect_light(s, StatusLight::Amarillo, "3 archivos modificados sin subir");
    EXPECT_EQ(s.changes, 3u);

    fx.commit_all();
    s = status_of(fx);
    // Once committed but not pushed, changes give way to ahead = 1 and a different amarillo
    // phrase.
    expect_light(s, StatusLight::Amarillo, "Cambios guardados pendientes de subir");
    EXPECT_EQ(s.ahead, 1u);

    fx.git_out({"switch", "--quiet", "-c", "mi-version"});
    s = status_of(fx);
    // On a new branch with no upstream, the unpublished phrase is shown instead of the
    // pending-commit one.
    expect_light(s, StatusLight::Amarillo, "Versión de trabajo sin publicar");
    EXPECT_FALSE(s.published);
    EXPECT_FALSE(s.on_default);
    EXPECT_EQ(s.branch, "mi-version");
}

TEST(GitComputeStatus, NewsOnTheServerAndChangesOnBothSides) {
    GitFixture fx;
    fx.server_commit("a.txt", "1\n");
    fx.server_git({"commit", "--quiet", "--allow-empty", "-m", "otra"});
    fx.server_git({"push", "--quiet", "origin", "main"});
    RepoStatus s = status_of(fx, true);
    // Two server commits, fetched, give behind = 2 and azul with the plural phrase.
    expect_light(s, StatusLight::Azul, "2 novedades en el servidor");
    EXPECT_EQ(s.behind, 2u);

    fx.write("local.txt", "mío\n");
    s = status_of(fx);
    // No fetch here, so behind still comes from the remote refs of the last fetch; a local edit on
    // top of those news turns the light rojo.
    expect_light(s, StatusLight::Rojo, "Tienes cambios y el servidor también: hay que integrarlos");

    fx.remove("local.txt");
    fx.git_out({"merge", "--quiet", "--ff-only", "origin/main"});
    fx.server_commit("c.txt", "3\n");
    // After the fast-forward, one new server commit gives the singular phrase.
    expect_light(status_of(fx, true), StatusLight::Azul, "1 novedad en el servidor");
}

TEST(GitComputeStatus, MergeInProgressAndUnreachableServer) {
    GitFixture fx;
    fx.server_commit("README.md", "del servidor\n");
    fx.write("README.md", "mío\n");
    fx.commit_all();
    fx.git_out({"fetch", "--quiet", "origin"});
    // Both sides edited README.md, so the merge stops; MERGE_HEAD confirms the merge is in
    // progress.
    ASSERT_FALSE(fx.git({"merge", "origin/main"}).ok());
    ASSERT_TRUE(fs::exists(fx.history() / "MERGE_HEAD"));

    RepoStatus s = status_of(fx);
    expect_light(s, StatusLight::Rojo, "Hay cambios que chocan con los del servidor");
    EXPECT_EQ(s.changes, 1u);  // the colliding README.md

    // The server becomes unreachable: the collision still wins.
    fx.git_out({"remote", "set-url", "origin", (fx.root() / "desaparecido.git").string()});
    // Pointing origin at a path that does not exist makes the fetch fail; the collision still
    // decides the light, and only online turns false.
    s = status_of(fx, true);
    expect_light(s, StatusLight::Rojo, "Hay cambios que chocan con los del servidor");
    EXPECT_FALSE(s.online);

    // Unmerged entries alone (a stash that collided leaves no MERGE_HEAD) still mean a collision.
    fs::remove(fx.history() / "MERGE_HEAD");
    // Without MERGE_HEAD, unmerged index entries alone still give rojo.
    expect_light(status_of(fx, true), StatusLight::Rojo, "Hay cambios que chocan con los del servidor");

    fx.git_out({"reset", "--quiet", "--hard", "HEAD"});
    fx.write("otro.txt", "x");
    s = status_of(fx, true);
    // With the conflict reset away, an unreachable server outranks the local change: gris, while
    // changes and branch are still filled in.
    expect_light(s, StatusLight::Gris, "Sin conexión con el servidor");
    EXPECT_FALSE(s.online);
    EXPECT_EQ(s.changes, 1u);
    EXPECT_EQ(s.branch, "main");
}

TEST(GitComputeStatus, NearestVersionOnTheDefaultBranch) {
    GitFixture fx;
    fx.server_git({"tag", "-a", "v1.0", "-m", "Versión 1.0"});
    fx.server_git({"commit", "--quiet", "--allow-empty", "-m", "uno"});
    fx.server_git({"commit", "--quiet", "--allow-empty", "-m", "dos"});
    fx.server_git({"push", "--quiet", "origin", "main", "v1.0"});
    ASSERT_TRUE(status_of(fx, true).version == "v1.0");
    fx.git_out({"merge", "--quiet", "--ff-only", "origin/main"});

    RepoStatus s = status_of(fx);
    EXPECT_EQ(s.version, "v1.0");
    // After the fast-forward, since_version counts the two commits made after the tagged one.
    EXPECT_EQ(s.since_version, 2u);

    fx.git_out({"switch", "--quiet", "--detach", "HEAD~1"});
    s = status_of(fx);
    // A detached HEAD reads as "(detached)" and counts as on the default branch; one commit back,
    // since_version drops to 1.
    EXPECT_EQ(s.branch, "(detached)");
    EXPECT_TRUE(s.on_default);
    EXPECT_EQ(s.version, "v1.0");
    EXPECT_EQ(s.since_version, 1u);
}

TEST(GitComputeStatus, WorkingVersionCountsAgainstTheDefaultBranch) {
    GitFixture fx;
    fx.git_out({"switch", "--quiet", "-c", "mejora"});
    fx.write("mejora.txt", "x");
    fx.commit_all();
    fx.git_out({"push", "--quiet", "-u", "origin", "mejora"});
    for (int i = 0; i < 4; ++i) fx.server_git({"commit", "--quiet", "--allow-empty", "-m", std::to_string(i)});
    fx.server_git({"push", "--quiet", "origin", "main"});

    RepoStatus s = status_of(fx, true);
    // The branch is pushed with an upstream and in step with it, so the light is verde; base
    // counts measure against the default branch instead: 4 server commits behind, the one own
    // commit ahead.
    expect_light(s, StatusLight::Verde, "Todo al día");
    EXPECT_FALSE(s.on_default);
    EXPECT_EQ(s.base_behind, 4u);
    EXPECT_EQ(s.base_ahead, 1u);
    EXPECT_EQ(s.version, "");
}

// The light is computed twice: as the program does (from what it kept of the
// last call when nothing it depends on moved) and from scratch; both agree.
RepoStatus fresh_status_of(GitFixture& fx) {
    const RepoStatus kept = status_of(fx);
    // Keeps only these four entries and removes every other file in info, so whatever an earlier
    // call left there cannot feed the second computation.
    for (const auto& entry : fs::directory_iterator(fx.history() / "info"))
        if (entry.path().filename() != "exclude" && entry.path().filename() != "attributes" &&
            entry.path().filename() != "sparse-checkout" && entry.path().filename() != "nimbrel-folder")
            fs::remove(entry.path());
    const RepoStatus fresh = status_of(fx);
    EXPECT_EQ(kept, fresh);
    return kept;
}

TEST(GitComputeStatus, NothingKeptOutlivesAMoveBehindTheProgramsBack) {
    GitFixture fx;
    fx.server_git({"tag", "v1.0"});
    fx.server_git({"commit", "--quiet", "--allow-empty", "-m", "uno"});
    fx.server_git({"push", "--quiet", "origin", "main", "v1.0"});
    fx.git_out({"fetch", "--quiet", "--tags", "origin"});
    RepoStatus s = fresh_status_of(fx);
    EXPECT_EQ(s.version, "v1.0");
    EXPECT_EQ(s.since_version, 0u);
    // The tag was fetched but main not merged: local HEAD sits on v1.0 (0 since), with one news
    // item on the server.
    expect_light(s, StatusLight::Azul, "1 novedad en el servidor");

    // HEAD moves.
    fx.git_out({"merge", "--quiet", "--ff-only", "origin/main"});
    s = fresh_status_of(fx);
    EXPECT_EQ(s.since_version, 1u);
    expect_light(s, StatusLight::Verde, "Todo al día");

    // A tag moves, appears, disappears.
    fx.git_out({"tag", "--force", "v1.0", "HEAD"});
    // Forcing the tag onto the new HEAD must reset since_version to 0, not reuse the earlier 1.
    s = fresh_status_of(fx);
    EXPECT_EQ(s.version, "v1.0");
    EXPECT_EQ(s.since_version, 0u);
    fx.git_out({"tag", "--delete", "v1.0"});
    // After the tag is deleted, no version is reported.
    EXPECT_EQ(fresh_status_of(fx).version, "");
    fx.git_out({"tag", "v2.0", "HEAD~1"});
    // The new tag is packed, so it exists only in packed-refs, yet it is still found, with
    // since_version 1.
    fx.git_out({"pack-refs", "--all"});
    s = fresh_status_of(fx);
    EXPECT_EQ(s.version, "v2.0");
    EXPECT_EQ(s.since_version, 1u);

    // The remote HEAD moves: the working version becomes the default branch,
    // then the remote HEAD points nowhere.
    fx.git_out({"switch", "--quiet", "-c", "desarrollo"});
    fx.git_out({"push", "--quiet", "-u", "origin", "desarrollo"});
    s = fresh_status_of(fx);
    EXPECT_FALSE(s.on_default);
    EXPECT_EQ(s.default_branch, "main");
    // Pointing origin/HEAD at the working branch makes it the default, while the nearest version
    // stays v2.0.
    fx.git_out({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/desarrollo"});
    s = fresh_status_of(fx);
    EXPECT_TRUE(s.on_default);
    EXPECT_EQ(s.default_branch, "desarrollo");
    EXPECT_EQ(s.version, "v2.0");
    // A remote HEAD aiming at a branch that does not exist still names it as default, and
    // on_default turns false.
    fx.git_out({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/ninguna"});
    s = fresh_status_of(fx);
    EXPECT_EQ(s.default_branch, "ninguna");
    EXPECT_FALSE(s.on_default);
    fx.git_out({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/tampoco"});
    // A second move to another missing target is also seen, so no earlier default is reused.
    EXPECT_EQ(fresh_status_of(fx).default_branch, "tampoco");
}

TEST(GitComputeStatus, NewIgnoreRulesApplyToTheLightOfTheCommitThatBringsThem) {
    GitFixture fx;
    fx.write("informe.tmp", "x");
    expect_light(status_of(fx), StatusLight::Amarillo, "1 archivo modificado sin subir");
    // The server commit brings a .gitignore with *.tmp; once pulled, the untracked informe.tmp
    // stops counting and the light turns verde.
    fx.server_commit(".gitignore", "*.tmp\n", "reglas");
    fx.git_out({"pull", "--quiet", "--ff-only"});
    expect_light(status_of(fx), StatusLight::Verde, "Todo al día");
}

TEST(GitStatusQueries, BranchPlaceAgreesWithTheStatus) {
    GitFixture fx;
    // Each call checks branch_place both against compute_status for the same folder and against
    // the expected values.
    auto agree = [&](const std::string& folder, const std::string& branch, bool on_default) {
        const RepoStatus s = compute_status(fx.identity(), folder, false);
        const BranchPlace place = branch_place(fx.identity(), folder);
        EXPECT_EQ(place.branch, s.branch);
        EXPECT_EQ(place.on_default, s.on_default);
        EXPECT_EQ(place.branch, branch);
        EXPECT_EQ(place.on_default, on_default);
    };
    agree(fx.folder(), "main", true);
    fx.git_out({"switch", "--quiet", "-c", "mejora"});
    agree(fx.folder(), "mejora", false);
    fx.git_out({"switch", "--quiet", "--detach", "HEAD"});
    agree(fx.folder(), "(detached)", true);
    // A folder that does not exist gives an empty branch and on_default true from both.
    agree((fx.root() / "no-hay").string(), "", true);
}

TEST(GitStatusQueries, DefaultBranchAndRefs) {
    GitFixture fx;
    fx.server_commit("x.txt", "x", "rama", "desarrollo");
    fx.server_commit("y.txt", "y", "rama", "master");
    fx.git_out({"fetch", "--quiet", "origin"});
    fx.git_out({"branch", "--quiet", "local-solo"});
    // Local and remote-tracking branches are merged by short name and sorted: main, both local and
    // on origin, appears once.
    EXPECT_EQ(list_refs(fx.identity(), fx.folder()),
              (std::vector<std::string>{"desarrollo", "local-solo", "main", "master"}));

    EXPECT_EQ(default_branch(fx.identity(), fx.folder()), "main");
    fx.git_out({"remote", "set-head", "origin", "desarrollo"});
    EXPECT_EQ(default_branch(fx.identity(), fx.folder()), "desarrollo");
    // With origin/HEAD deleted, default_branch falls back to main while origin/main exists.
    fx.git_out({"remote", "set-head", "origin", "--delete"});
    EXPECT_EQ(default_branch(fx.identity(), fx.folder()), "main");
    fx.git_out({"update-ref", "-d", "refs/remotes/origin/main"});
    // Without origin/main, master is taken.
    EXPECT_EQ(default_branch(fx.identity(), fx.folder()), "master");
    fx.git_out({"update-ref", "-d", "refs/remotes/origin/master"});
    // With neither remote branch present, the result is main again.
    EXPECT_EQ(default_branch(fx.identity(), fx.folder()), "main");
}

}  // namespace
}  // namespace nimbrel
