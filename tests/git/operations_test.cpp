/*
 * Exercises the git operations layer directly: saving and pushing, updating from the server,
 * bringing the default branch into a working version, returning to the default branch, and
 * behaviour when the project folder has moved. Each suite alias shares the OpsWorld fixture, which
 * holds a local copy (`world`), a server repository and helpers such as `head()`, `server_head()`
 * and `server_file()`. A test calls one operation, checks its Spanish result message or its list
 * of conflicting files, then runs git on both sides to confirm what was committed, pushed, kept or
 * left untouched.
 */
#include <gtest/gtest.h>

#include <functional>

#include "git/branches.h"
#include "git/conflicts.h"
#include "git/operations.h"
#include "git/versions.h"
#include "git/status.h"
#include "ops_world.h"

namespace nimbrel::test {
namespace {

using SaveAndPush = OpsWorld;
using Update = OpsWorld;
using BringBase = OpsWorld;
using ReturnToDefault = OpsWorld;
using MovedFolder = OpsWorld;

// Each case gets its own fixture, because a second save in the same world would find nothing
// changed and make no commit, so the subject read back would still be the first case's. For
// example, "  Informe de marzo \n" is committed as "Informe de marzo".
TEST(SaveMessage, BlankGivesTheFixedTextAndOtherTextIsTrimmed) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Cambios guardados desde Nimbrel"},
        {" \t ", "Cambios guardados desde Nimbrel"},
        {"  Informe de marzo \n", "Informe de marzo"},
    };
    for (const auto& [given, committed] : cases) {
        GitFixture world;
        world.write("informe.txt", "datos\n");
        auto r = git_save_and_push(world.identity(), world.folder(), given);
        expect_ok(r, "Cambios guardados y subidos.");
        // The subject is read from the server's main, so it proves the commit was pushed and not
        // merely made locally.
        EXPECT_EQ(trim(GitFixture::plain_git(world.server(), {"log", "-1", "--format=%s", "main"})), committed);
    }
}

// Success is reported even when nothing changed; equal heads before and after show that no commit
// was made and nothing was pushed.
TEST_F(SaveAndPush, NothingChangedMakesNoCommitAndPushesNothing) {
    const std::string before = server_head();
    expect_ok(git_save_and_push(id(), folder(), "nada"), "Cambios guardados y subidos.");
    EXPECT_EQ(server_head(), before);
    EXPECT_EQ(head(), before);
}

// A branch with no upstream is pushed and given tracking even with nothing to commit, and the
// message switches to "publicados".
TEST_F(SaveAndPush, NewWorkingVersionIsPublishedWithUpstreamEvenWithoutChanges) {
    world.git_out({"switch", "-c", "mejora"});
    expect_ok(git_save_and_push(id(), folder(), ""), "Cambios guardados y publicados.");
    EXPECT_TRUE(server_has_branch("mejora"));
    EXPECT_EQ(world.git_out({"rev-parse", "--abbrev-ref", "@{u}"}), "origin/mejora");
}

// The server moves ahead first, so a plain push would be rejected; both files on the server show
// the local commit was merged with the news before pushing.
TEST_F(SaveAndPush, ServerNewsAreMergedBeforePushing) {
    world.server_commit("otro.txt", "del servidor\n");
    world.write("mio.txt", "mío\n");
    expect_ok(git_save_and_push(id(), folder(), "mío"), "Cambios guardados y subidos.");
    EXPECT_EQ(server_file("mio.txt"), "mío\n");
    EXPECT_EQ(server_file("otro.txt"), "del servidor\n");
}

// Both sides change README.md. The local commit stays with its subject and content, and the server
// head does not move.
TEST_F(SaveAndPush, CollisionKeepsTheLocalCommitAndPushesNothing) {
    const std::string server_before = world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    expect_conflicts(git_save_and_push(id(), folder(), "mi cambio"), {"README.md"});
    expect_clean_index();
    EXPECT_EQ(subject(), "mi cambio");
    EXPECT_EQ(world.read("README.md"), "local\n");
    EXPECT_EQ(server_head(), server_before);
}

// Leaves a real merge in progress by failing one by hand, so the save must clear it before
// staging; it then meets the same collision again and reports it.
TEST_F(SaveAndPush, LeftoverMergeIsClearedBeforeStaging) {
    world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    world.commit_all();
    world.git_out({"fetch", "--quiet", "origin"});
    ASSERT_FALSE(world.git({"merge", "--no-edit", "origin/main"}).ok());
    ASSERT_TRUE(merging());
    expect_conflicts(git_save_and_push(id(), folder(), ""), {"README.md"});
    expect_clean_index();
    EXPECT_EQ(world.read("README.md"), "local\n");
}

// A `.gitkeep` is kept out of the working copy by the sparse patterns; a
// plain "add -A" refuses it and every later save would fail.
TEST_F(SaveAndPush, ControlFilesKeptOutOfTheCopyAreSavedToo) {
    world.write("docs/.gitkeep", "");
    world.write("docs/plan.txt", "plan\n");
    expect_ok(git_save_and_push(id(), folder(), "docs"), "Cambios guardados y subidos.");
    EXPECT_EQ(server_file("docs/plan.txt"), "plan\n");
    EXPECT_EQ(server_file("docs/.gitkeep"), "");
    // A second save checks that the `.gitkeep` does not break later staging.
    world.write("docs/plan.txt", "plan 2\n");
    expect_ok(git_save_and_push(id(), folder(), "otra vez"), "Cambios guardados y subidos.");
    EXPECT_EQ(server_file("docs/plan.txt"), "plan 2\n");
}

// Pointing origin at a path that does not exist makes the push fail after the commit; the commit
// stays so the next save can push it.
TEST_F(SaveAndPush, FailedPushKeepsTheCommitForTheNextSave) {
    world.git_out({"remote", "set-url", "origin", (world.root() / "no-existe.git").string()});
    world.write("a.txt", "a\n");
    auto r = git_save_and_push(id(), folder(), "guardado");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "La operación no se pudo completar: ")) << r.error();
    EXPECT_EQ(subject(), "guardado");
}

// Two cases: on main with no news, and on an unpublished branch, where news on the server's main
// are ignored and HEAD does not move.
TEST_F(Update, AnswersUpToDateWithoutMergingWhenNotBehindOrUnpublished) {
    expect_ok(git_update(id(), folder()), "El proyecto ya estaba al día.");
    world.git_out({"switch", "-c", "sin-publicar"});
    world.server_commit("otro.txt", "x\n");
    const std::string before = head();
    expect_ok(git_update(id(), folder()), "El proyecto ya estaba al día.");
    EXPECT_EQ(head(), before);
}

// The server's new file and the local README edit touch different paths, so both survive the
// update.
TEST_F(Update, KeepsUncommittedEditsThatDoNotCollide) {
    world.server_commit("otro.txt", "del servidor\n");
    world.write("README.md", "editado\n");
    expect_ok(git_update(id(), folder()), "Proyecto actualizado.");
    EXPECT_EQ(world.read("otro.txt"), "del servidor\n");
    EXPECT_EQ(world.read("README.md"), "editado\n");
    expect_clean_index();
}

// After a committed collision HEAD is back on the local commit, so the merge was undone rather
// than left half done.
TEST_F(Update, CommittedCollisionIsUndone) {
    world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    const std::string local = world.commit_all();
    expect_conflicts(git_update(id(), folder()), {"README.md"});
    expect_clean_index();
    EXPECT_EQ(head(), local);
    EXPECT_EQ(world.read("README.md"), "local\n");
}

// git merges, then putting the stashed edits back collides; it exits 0 and
// leaves conflict markers in the file with the edits in a stash entry.
TEST_F(Update, CollidingUncommittedEditsComeBackWithoutMarkersAndCanBeSettled) {
    world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    world.write("notas.txt", "notas sin guardar\n");
    const std::string before = head();

    expect_conflicts(git_update(id(), folder()), {"README.md"});
    expect_clean_index();
    EXPECT_EQ(head(), before);
    EXPECT_EQ(world.read("README.md"), "local\n");
    EXPECT_EQ(world.read("notas.txt"), "notas sin guardar\n");
    // No stash entry is left behind, so the restored edits exist only in the working copy.
    EXPECT_FALSE(world.git({"rev-parse", "--verify", "--quiet", "refs/stash"}).ok());

    // Settling with "mine" pushes README.md and also notas.txt, which shows the unsaved edits came
    // back as ordinary changes that the resolve step saves.
    expect_ok(git_resolve_conflicts(id(), folder(), {{"README.md", "mine"}}),
              "Cambios juntados y subidos al servidor.");
    EXPECT_EQ(server_file("README.md"), "local\n");
    EXPECT_EQ(server_file("notas.txt"), "notas sin guardar\n");
}

// In a sparse working copy git overwrites an untracked file when the merged
// side adds the same path. A file named like a revision must not blind the check.
TEST_F(Update, UntrackedFileTheServerAlsoAddedIsNeverOverwritten) {
    world.server_commit("nuevo.txt", "del servidor\n");
    world.write("nuevo.txt", "mío\n");
    // A working-copy file literally named HEAD sits beside the colliding one; nuevo.txt must still
    // be reported.
    world.write("HEAD", "una nota\n");
    const std::string before = head();
    expect_conflicts(git_update(id(), folder()), {"nuevo.txt"});
    EXPECT_EQ(world.read("nuevo.txt"), "mío\n");
    EXPECT_EQ(head(), before);

    // The preview has exactly one file, with the local untracked text as "mine" and the server's
    // as "theirs".
    auto preview = git_conflict_preview(id(), folder());
    ASSERT_TRUE(preview.ok()) << preview.error();
    ASSERT_EQ(preview->files.size(), 1u);
    EXPECT_EQ(preview->files[0].mine, "mío\n");
    EXPECT_EQ(preview->files[0].theirs, "del servidor\n");
}

// On main the first answer comes back; on a fresh branch cut from an up-to-date main, nothing is
// behind and the second answer comes back.
TEST_F(BringBase, AnswersWithoutMergingOnTheDefaultBranchOrWhenNotBehind) {
    expect_ok(git_bring_base(id(), folder()), "Ya estás en la versión principal.");
    world.git_out({"switch", "-c", "mejora"});
    expect_ok(git_bring_base(id(), folder()), "Ya tenías las últimas novedades de la versión principal.");
}

// The branch is published first so it has an upstream; with a clean copy, bringing the base both
// merges and pushes, and base.txt appears on the server's mejora.
TEST_F(BringBase, PublishedCleanVersionIsMergedAndPushed) {
    world.git_out({"switch", "-c", "mejora"});
    world.write("mejora.txt", "m\n");
    expect_ok(git_save_and_push(id(), folder(), "mejora"), "Cambios guardados y publicados.");
    world.server_commit("base.txt", "b\n");
    expect_ok(git_bring_base(id(), folder()), "Novedades de la versión principal integradas y subidas.");
    EXPECT_EQ(server_file("base.txt", "mejora"), "b\n");
}

// Uncommitted edits turn it into a local merge only: base.txt arrives, the edit stays, and the
// server's mejora is unchanged.
TEST_F(BringBase, UncommittedChangesAreKeptAndNothingIsPushed) {
    world.git_out({"switch", "-c", "mejora"});
    expect_ok(git_save_and_push(id(), folder(), ""), "Cambios guardados y publicados.");
    const std::string server_before = server_head("mejora");
    world.server_commit("base.txt", "b\n");
    world.write("README.md", "editado\n");
    expect_ok(git_bring_base(id(), folder()),
              "Novedades de la versión principal integradas. Guarda y sube cuando quieras.");
    EXPECT_EQ(world.read("base.txt"), "b\n");
    EXPECT_EQ(world.read("README.md"), "editado\n");
    EXPECT_EQ(server_head("mejora"), server_before);
}

TEST_F(BringBase, CollidingUncommittedEditsAreRestored) {
    world.git_out({"switch", "-c", "mejora"});
    world.server_commit("README.md", "principal\n");
    world.write("README.md", "en la versión\n");
    expect_conflicts(git_bring_base(id(), folder()), {"README.md"});
    expect_clean_index();
    EXPECT_EQ(world.read("README.md"), "en la versión\n");
}

// The server clone merges mejora into main, so returning to main brings mejora.txt through the
// update, and the local mejora can then be deleted.
TEST_F(ReturnToDefault, SwitchesUpdatesAndDeletesTheWorkingVersion) {
    world.git_out({"switch", "-c", "mejora"});
    world.write("mejora.txt", "m\n");
    expect_ok(git_save_and_push(id(), folder(), ""), "Cambios guardados y publicados.");
    // The server integrates the working version.
    world.server_git({"fetch", "--quiet", "origin"});
    world.server_git({"checkout", "--quiet", "-B", "main", "origin/main"});
    world.server_git({"merge", "--quiet", "--no-edit", "origin/mejora"});
    world.server_git({"push", "--quiet", "origin", "main"});

    auto r = git_return_to_default(id(), folder(), "mejora", "main");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(world.git_out({"branch", "--show-current"}), "main");
    EXPECT_EQ(world.read("mejora.txt"), "m\n");
    EXPECT_FALSE(world.git({"show-ref", "--verify", "--quiet", "refs/heads/mejora"}).ok());
}

// The current branch ends up as main although the delete failed, so the switch is made before the
// delete and is not undone.
TEST_F(ReturnToDefault, ReportsGitsErrorWhenTheVersionCannotBeDeleted) {
    world.git_out({"switch", "-c", "otra"});
    auto r = git_return_to_default(id(), folder(), "no-existe", "main");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "La operación no se pudo completar: ")) << r.error();
    EXPECT_EQ(world.git_out({"branch", "--show-current"}), "main");
}

// The observer counts every git run; zero runs means the option-like name is refused before git is
// called. It is reset to null so it does not outlive the test.
TEST_F(ReturnToDefault, RefusesNamesThatGitWouldReadAsOptions) {
    int runs = 0;
    set_git_observer([&](const std::string&, const std::vector<std::string>&) { ++runs; });
    auto r = git_return_to_default(id(), folder(), "--force", "main");
    set_git_observer(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Ese nombre no es válido. Usa letras, números y guiones.");
    EXPECT_EQ(runs, 0);
}

// Switching in a sparse copy overwrites untracked files just as merging does.
TEST_F(ReturnToDefault, UntrackedFileOnTheDefaultBranchIsNeverOverwritten) {
    // Local main is moved to a commit that adds nuevo.txt while an untracked nuevo.txt sits in the
    // copy; the switch is refused with the conflict message and the copy stays on mejora.
    world.git_out({"switch", "-c", "mejora"});
    world.server_commit("nuevo.txt", "del servidor\n");
    world.git_out({"fetch", "--quiet", "origin"});
    world.git_out({"branch", "-f", "main", "origin/main"});
    world.write("nuevo.txt", "mío\n");
    auto r = git_return_to_default(id(), folder(), "mejora", "main");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kConflictMessage);
    EXPECT_EQ(world.read("nuevo.txt"), "mío\n");
    EXPECT_EQ(world.git_out({"branch", "--show-current"}), "mejora");
}

// The folder went elsewhere and its history directory stayed: the project is
// what is missing, not git.
TEST_F(MovedFolder, StatusAndEveryOperationSayTheProjectIsNotThere) {
    // Only the project folder moves; the history directory stays in place, which the next
    // assertion confirms.
    std::filesystem::rename(world.project(), world.root() / "movida");
    ASSERT_TRUE(std::filesystem::is_directory(world.history()));
    const std::string missing = "No se encuentra el proyecto en " + folder();

    // Status is checked both with and without fetching, and both must give the same unavailable
    // status.
    for (bool fetch : {false, true})
        EXPECT_EQ(compute_status(id(), folder(), fetch), unavailable_status(missing)) << fetch;

    // A success maps to "(hecho)", so an operation that wrongly succeeds fails the comparison with
    // a readable value.
    auto error_of = [](const auto& r) { return r.ok() ? std::string("(hecho)") : r.error(); };
    const std::pair<const char*, std::function<std::string()>> operations[] = {
        {"guardar", [&] { return error_of(git_save_and_push(id(), folder(), "x")); }},
        {"descargar", [&] { return error_of(git_update(id(), folder())); }},
        {"traer base", [&] { return error_of(git_bring_base(id(), folder())); }},
        {"volver", [&] { return error_of(git_return_to_default(id(), folder(), "mejora", "main")); }},
        {"crear", [&] { return error_of(git_create_branch(id(), folder(), "mejora")); }},
        {"cambiar", [&] { return error_of(git_switch_branch(id(), folder(), "main")); }},
        {"borrar", [&] { return error_of(git_delete_branch(id(), folder(), "mejora")); }},
        {"publicar", [&] { return error_of(git_publish_version(id(), folder(), "v1.0.0", "")); }},
    };
    // Every operation must return exactly the missing-project message.
    for (const auto& [name, run] : operations) EXPECT_EQ(run(), missing) << name;
    // No operation recreated the project folder.
    EXPECT_FALSE(std::filesystem::exists(world.project()));
}

}  // namespace
}  // namespace nimbrel::test
