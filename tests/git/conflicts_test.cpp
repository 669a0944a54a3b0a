/*
 * Checks how colliding changes are located, shown and settled. conflict_target picks the reference
 * to merge against from a repository status; git_conflict_preview first commits pending edits,
 * then reports each colliding file's local, incoming and base text; git_resolve_conflicts applies
 * one choice per file, commits and pushes. Refusals and git failures must leave the index, the
 * folder and the server as they were. Later tests put collisions on quoted, glob-like and
 * pathspec-like names and check that each path is taken literally on disk and on the server, and
 * the last one injects an index change during settling to check that the merge is undone.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "git/conflicts.h"
#include "git/operations.h"
#include "ops_world.h"

namespace nimbrel::test {
namespace {

using ConflictPreviewOp = OpsWorld;
using ResolveConflicts = OpsWorld;

TEST(ConflictTarget, ServerCopyFirstThenTheDefaultBranch) {
    struct Case {
        bool published, on_default;
        std::uint32_t behind, base_behind;
        std::optional<std::string> reference, kind;
    };
    // Traced rows: a published branch with behind > 0 gives @{u}/"server" whether or not it is on
    // the default branch (row 2: behind 1 wins over base_behind 3). Otherwise, off the default
    // branch with base_behind > 0, it gives origin/<default_branch>/"base", published or not. An
    // unpublished branch's behind is ignored (row 5), and base_behind on the default branch gives
    // nothing (row 6).
    const Case cases[] = {
        {true, true, 2, 0, "@{u}", "server"},
        {true, false, 1, 3, "@{u}", "server"},
        {false, false, 0, 3, "origin/trunk", "base"},
        {true, false, 0, 3, "origin/trunk", "base"},
        {false, false, 5, 0, std::nullopt, std::nullopt},
        {true, true, 0, 4, std::nullopt, std::nullopt},
        {true, false, 0, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        RepoStatus s;
        s.published = c.published;
        s.on_default = c.on_default;
        s.behind = c.behind;
        s.base_behind = c.base_behind;
        s.default_branch = "trunk";
        auto target = conflict_target(s);
        // The message prints behind/base_behind so a failing row can be told apart.
        ASSERT_EQ(target.has_value(), c.reference.has_value()) << c.behind << "/" << c.base_behind;
        if (target) {
            EXPECT_EQ(target->reference, *c.reference);
            EXPECT_EQ(target->kind, *c.kind);
        }
    }
}

TEST(ConflictJson, KeysInOrderAndMissingSidesAsNull) {
    // The single file has neither a local side nor a base.
    ConflictPreview p{"base", "mejora", "main", {{"a.txt", std::nullopt, "b", std::nullopt, false}}};
    // Keys come out in declaration order, the default branch as "defaultBranch", and the empty
    // sides as null.
    EXPECT_EQ(json_dump(to_json(p)),
              R"({"kind":"base","branch":"mejora","defaultBranch":"main","files":)"
              R"([{"path":"a.txt","mine":null,"theirs":"b","base":null,"binary":false}]})");
}

TEST_F(ConflictPreviewOp, SavesUncommittedChangesAndShowsTheThreeSides) {
    world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    // The local edit is still uncommitted when the preview starts.
    auto p = git_conflict_preview(id(), folder());
    ASSERT_TRUE(p.ok()) << p.error();
    // The preview commits it with a fixed subject before reading the sides.
    EXPECT_EQ(subject(), "Cambios guardados desde Nimbrel");
    EXPECT_EQ(p->kind, "server");
    EXPECT_EQ(p->branch, "main");
    EXPECT_EQ(p->default_branch, "main");
    ASSERT_EQ(p->files.size(), 1u);
    const ConflictFile& f = p->files[0];
    EXPECT_EQ(f.path, "README.md");
    EXPECT_EQ(f.mine, "local\n");
    EXPECT_EQ(f.theirs, "servidor\n");
    // The base side is the README text the fixture starts with.
    EXPECT_EQ(f.base, "hola\n");
    EXPECT_FALSE(f.binary);
    // The preview leaves no staged or conflicted entries behind.
    expect_clean_index();
}

TEST(ConflictPreviewSides, SizeLimitBinaryAndMissingSides) {
    GitFixture world(GitFixtureOptions{
        true, {{"grande.txt", "x\n"}, {"datos.bin", "a\n"}, {"borrado.txt", "b\n"}, {"justo.txt", "j\n"}}});
    // A file of exactly kMaxPreviewBytes is shown as text; one byte more and it is shown as binary
    // with an empty side.
    const std::string exact(kMaxPreviewBytes, 'a');
    const std::string over(kMaxPreviewBytes + 1, 'b');
    world.server_commit("grande.txt", over);
    world.server_commit("justo.txt", exact);
    // Bytes including NUL make datos.bin binary, so its server side is also shown empty.
    world.server_commit("datos.bin", std::string("\0\1\2", 3));
    world.server_commit("borrado.txt", "cambiado\n");
    world.write("grande.txt", "local\n");
    world.write("justo.txt", "local\n");
    world.write("datos.bin", "local\n");
    // Deleting borrado.txt locally while the server changes it makes its local side nullopt, while
    // theirs and base keep their text.
    world.remove("borrado.txt");

    auto p = git_conflict_preview(world.identity(), world.folder());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->kind, "server");
    std::map<std::string, ConflictFile> files;
    for (const auto& f : p->files) files[f.path] = f;
    ASSERT_EQ(files.size(), 4u);

    // The limit applies per side: grande.txt's small local text is still returned.
    EXPECT_EQ(files["grande.txt"].theirs, "");
    EXPECT_TRUE(files["grande.txt"].binary);
    EXPECT_EQ(files["grande.txt"].mine, "local\n");
    EXPECT_EQ(files["justo.txt"].theirs, exact);
    EXPECT_FALSE(files["justo.txt"].binary);
    EXPECT_EQ(files["datos.bin"].theirs, "");
    EXPECT_TRUE(files["datos.bin"].binary);
    EXPECT_EQ(files["borrado.txt"].mine, std::nullopt);
    EXPECT_EQ(files["borrado.txt"].theirs, "cambiado\n");
    EXPECT_EQ(files["borrado.txt"].base, "b\n");
}

TEST_F(ConflictPreviewOp, WorkingVersionBehindTheDefaultBranchIsKindBase) {
    // The working version mejora carries an uncommitted edit, while the server's main changes the
    // same file.
    world.git_out({"switch", "-c", "mejora"});
    world.write("README.md", "versión\n");
    world.server_commit("README.md", "principal\n");
    auto p = git_conflict_preview(id(), folder());
    ASSERT_TRUE(p.ok()) << p.error();
    // Kind "base" shows the incoming side comes from the default branch, not from the working
    // version's own server copy.
    EXPECT_EQ(p->kind, "base");
    EXPECT_EQ(p->branch, "mejora");
    ASSERT_EQ(p->files.size(), 1u);
    EXPECT_EQ(p->files[0].theirs, "principal\n");
}

TEST_F(ConflictPreviewOp, NothingToMergeAndNoLongerCollidingAreRefusals) {
    // With no divergence at all, preview is refused.
    expect_error(git_conflict_preview(id(), folder()),
                 "Ahora mismo no hay nada que juntar: el proyecto ya no tiene cambios que choquen.");
    // Here the server changes a different file from the local edit, so nothing collides and the
    // answer points to the plain upload, download and catch-up commands.
    world.server_commit("otro.txt", "x\n");
    world.write("README.md", "local\n");
    expect_error(git_conflict_preview(id(), folder()),
                 "Los cambios ya no chocan: usa «Subir al servidor», «Descargar del servidor» o «Traer novedades».");
}

// Histories without a common commit: git's merge-tree exits 128 and lists
// nothing. That is git failing, not "nothing collides any more".
TEST_F(ConflictPreviewOp, UnrelatedHistoriesAreAGitFailure) {
    // The server's main is force-replaced by an orphan commit, so the local history shares no
    // commit with it.
    world.server_git({"checkout", "--quiet", "--orphan", "nueva"});
    world.server_git({"commit", "--quiet", "-m", "otra historia"});
    world.server_git({"push", "--quiet", "--force", "origin", "nueva:main"});
    world.write("README.md", "local\n");

    auto p = git_conflict_preview(id(), folder());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "La operación no se pudo completar: refusing to merge unrelated histories");

    // Resolving then fails with the same git text and leaves the server's main and the local index
    // untouched.
    const std::string server_before = server_head();
    auto r = git_resolve_conflicts(id(), folder(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "La operación no se pudo completar: refusing to merge unrelated histories");
    EXPECT_EQ(server_head(), server_before);
    expect_clean_index();
}

TEST(ResolveConflictsChoices, MineTheirsAndModifyDelete) {
    GitFixture world(GitFixtureOptions{
        true, {{"mio.txt", "0\n"}, {"suyo.txt", "0\n"}, {"borrado.txt", "0\n"}, {"quitado.txt", "0\n"}}});
    world.server_commit("mio.txt", "servidor\n");
    world.server_commit("suyo.txt", "servidor\n");
    world.server_commit("borrado.txt", "servidor\n");
    world.server_remove("quitado.txt");
    world.write("mio.txt", "local\n");
    world.write("suyo.txt", "local\n");
    world.remove("borrado.txt");
    world.write("quitado.txt", "local\n");

    // "mine" on a locally deleted file keeps it deleted, "theirs" on a server-deleted file deletes
    // it, and the choice for no-choca.txt, which does not collide, has no effect on the outcome.
    auto r = git_resolve_conflicts(world.identity(), world.folder(),
                                   {{"mio.txt", "mine"},
                                    {"suyo.txt", "theirs"},
                                    {"borrado.txt", "mine"},
                                    {"quitado.txt", "theirs"},
                                    {"no-choca.txt", "theirs"}});
    expect_ok(r, "Cambios juntados y subidos al servidor.");
    EXPECT_EQ(world.read("mio.txt"), "local\n");
    EXPECT_EQ(world.read("suyo.txt"), "servidor\n");
    EXPECT_FALSE(world.exists("borrado.txt"));
    EXPECT_FALSE(world.exists("quitado.txt"));
    // trim drops ls-tree's trailing newline; only mio.txt and suyo.txt remain on the server.
    EXPECT_EQ(trim(GitFixture::plain_git(world.server(), {"ls-tree", "--name-only", "main"})),
              "mio.txt\nsuyo.txt");
    EXPECT_EQ(GitFixture::plain_git(world.server(), {"show", "main:mio.txt"}), "local\n");
}

TEST_F(ResolveConflicts, MissingChoiceChangesNothing) {
    world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    const std::string server_before = server_head();
    // With no choice given, the answer names the first undecided file and nothing changes.
    expect_error(git_resolve_conflicts(id(), folder(), {}),
                 "Falta elegir qué hacer con «README.md». No se ha cambiado nada.");
    expect_clean_index();
    EXPECT_EQ(world.read("README.md"), "local\n");
    EXPECT_EQ(server_head(), server_before);
}

TEST_F(ResolveConflicts, NothingToMergeAndFastForward) {
    // With nothing to settle, resolving succeeds and says so.
    expect_ok(git_resolve_conflicts(id(), folder(), {}), "No había nada que juntar.");
    // Unpublished working version behind the default branch, nothing of its own.
    world.git_out({"switch", "--no-track", "-c", "mejora", "origin/main"});
    world.server_commit("base.txt", "b\n");
    expect_ok(git_resolve_conflicts(id(), folder(), {}), "Cambios juntados y subidos al servidor.");
    EXPECT_EQ(server_file("base.txt", "mejora"), "b\n");
}

// `.gitignore` is kept out of the working copy; "add -- .gitignore" refuses it.
TEST_F(ResolveConflicts, CollisionInAFileKeptOutOfTheCopy) {
    world.server_commit(".gitignore", "*.tmp\n");
    world.write(".gitignore", "*.log\n");
    // The save reports .gitignore as colliding, and the preview still reads the local side from
    // it.
    expect_conflicts(git_save_and_push(id(), folder(), "ignorar"), {".gitignore"});
    auto p = git_conflict_preview(id(), folder());
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->files.size(), 1u);
    EXPECT_EQ(p->files[0].mine, "*.log\n");
    expect_ok(git_resolve_conflicts(id(), folder(), {{".gitignore", "theirs"}}),
              "Cambios juntados y subidos al servidor.");
    // Taking "theirs" puts the server's .gitignore text on the server's main.
    EXPECT_EQ(server_file(".gitignore"), "*.tmp\n");
}

// Paths holding quotes, backslashes and newlines come back exactly, and a
// name with a glob character stands only for itself.
TEST(ResolveConflictsPaths, OddPathsAreTakenLiterally) {
    GitFixture world(GitFixtureOptions{true, {{"*.txt", "0\n"}, {"zeta.txt", "z\n"}}});
    // The path holds double quotes, a backslash and a newline.
    const std::string odd = "dice \"hola\" \\ y\nmás.txt";
    world.server_commit(odd, "servidor\n");
    // --literal-pathspecs makes the server delete only the file named "*.txt", not every .txt
    // file.
    world.server_git({"--literal-pathspecs", "rm", "--quiet", "--", "*.txt"});
    world.server_git({"commit", "--quiet", "-m", "borrado"});
    world.server_git({"push", "--quiet", "origin", "main"});
    world.write(odd, "local\n");
    world.write("*.txt", "local\n");
    const GitIdentity& id = world.identity();
    // The save reports both collisions, "*.txt" first.
    expect_conflicts(git_save_and_push(id, world.folder(), "raro"), {"*.txt", odd});

    auto p = git_conflict_preview(id, world.folder());
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->files.size(), 2u);
    // The odd path is the second entry, in the same order as the save reported.
    EXPECT_EQ(p->files[1].path, odd);
    EXPECT_EQ(p->files[1].mine, "local\n");
    EXPECT_EQ(p->files[1].theirs, "servidor\n");

    expect_ok(git_resolve_conflicts(id, world.folder(), {{odd, "mine"}, {"*.txt", "theirs"}}),
              "Cambios juntados y subidos al servidor.");
    // zeta.txt is still on the server and in the folder, so "*.txt" matched only the file with
    // that name.
    EXPECT_EQ(GitFixture::plain_git(world.server(), {"show", "main:" + odd}), "local\n");
    EXPECT_EQ(GitFixture::plain_git(world.server(), {"show", "main:zeta.txt"}), "z\n");
    EXPECT_EQ(world.read("zeta.txt"), "z\n");
    EXPECT_FALSE(world.exists("*.txt"));
}


// Both sides change every colliding file, except "borrado.txt", which the
// server deletes; "zzz" and "quieto.txt" are left alone by both.
struct Collision {
    // The colliding paths besides borrado.txt, each changed on both sides.
    std::vector<std::string> paths;  // colliding, besides borrado.txt
    // One "mine" or "theirs" per colliding path, borrado.txt included.
    std::map<std::string, std::string> choices;
};

std::unique_ptr<GitFixture> colliding_world(const std::vector<std::string>& paths) {
    GitFixtureOptions options;
    // zzz and quieto.txt are never touched by either side; every other file starts as "base\n".
    options.initial_files = {{"zzz", "quieto\n"}, {"quieto.txt", "quieto\n"}, {"borrado.txt", "base\n"}};
    for (const auto& path : paths) options.initial_files.emplace_back(path, "base\n");
    auto world = std::make_unique<GitFixture>(options);
    // Each path gets "servidor <path>" committed on the server and "local <path>" written
    // uncommitted in the folder.
    for (const auto& path : paths) {
        world->server_commit(path, "servidor " + path + "\n");
        world->write(path, "local " + path + "\n");
    }
    // The server deletes borrado.txt while the folder edits it.
    world->server_remove("borrado.txt");
    world->write("borrado.txt", "local borrado.txt\n");
    return world;
}

// What every file must hold once the choices are applied.
std::map<std::string, std::string> chosen_files(const Collision& c) {
    std::map<std::string, std::string> files = {{"zzz", "quieto\n"}, {"quieto.txt", "quieto\n"}};
    for (const auto& [path, side] : c.choices) {
        // "theirs" on borrado.txt takes the server's deletion, so the file is left out of the map;
        // "mine" keeps the local text.
        if (side == "theirs" && path == "borrado.txt") continue;
        // For example, {"a.txt", "mine"} expects "local a.txt\n" and {"b.txt", "theirs"} expects
        // "servidor b.txt\n".
        files[path] = (side == "theirs" ? "servidor " : "local ") + path + "\n";
    }
    return files;
}

// Names git would read as patterns (":!zzz" is "everything but zzz", "*" and
// "[a-z]*" match other files, magic words change the matching) settle
// themselves only: each file ends as chosen, in the folder and on the server,
// nothing else is deleted and no conflict marker is pushed.
TEST(ResolveConflictsPaths, PatternLikeNamesSettleOnlyThemselves) {
    // Every case also chooses a side for borrado.txt, because resolving refuses when any colliding
    // file has no choice.
    const std::vector<Collision> cases = {
        {{":!zzz", "a.txt", "b.txt"},
         {{":!zzz", "mine"}, {"a.txt", "mine"}, {"b.txt", "mine"}, {"borrado.txt", "mine"}}},
        {{":!zzz", "a.txt", "b.txt"},
         {{":!zzz", "theirs"}, {"a.txt", "mine"}, {"b.txt", "theirs"}, {"borrado.txt", "theirs"}}},
        {{"*", "[a-z]*", "abc.txt", "b.txt"},
         {{"*", "theirs"}, {"[a-z]*", "mine"}, {"abc.txt", "theirs"}, {"b.txt", "mine"}, {"borrado.txt", "mine"}}},
        {{":(icase)A.TXT", ":(glob)**", "a.txt"},
         {{":(icase)A.TXT", "theirs"}, {":(glob)**", "mine"}, {"a.txt", "mine"}, {"borrado.txt", "theirs"}}},
    };
    for (const auto& c : cases) {
        // The trace label is the first path and the side of the first choice in map order.
        SCOPED_TRACE(c.paths.front() + " " + c.choices.begin()->second);
        auto world = colliding_world(c.paths);
        // The save collides on every path plus borrado.txt, hence size + 1.
        auto pending = git_save_and_push(world->identity(), world->folder(), "");
        ASSERT_TRUE(pending.ok()) << pending.error();
        EXPECT_EQ(pending->conflicts.size(), c.paths.size() + 1);

        expect_ok(git_resolve_conflicts(world->identity(), world->folder(), c.choices),
                  "Cambios juntados y subidos al servidor.");
        const auto expected = chosen_files(c);
        // The folder, the server's main and the status all match the choices: nothing else is
        // deleted and no conflict text is left.
        EXPECT_EQ(GitFixture::files_under(world->project()), expected);
        EXPECT_EQ(GitFixture::files_at(world->server(), "main"), expected);
        EXPECT_EQ(world->git_out({"status", "--porcelain"}), "");
    }
}

// Whatever makes the index differ from what the merge brought in more than
// the settled files (here a file of the user's removed behind the settling's
// back), nothing is committed or pushed and every file stays in the folder.
TEST(ResolveConflictsPaths, UnexpectedIndexChangeUndoesTheMerge) {
    // The collision is built on ":!zzz" and a.txt, plus borrado.txt.
    auto world = colliding_world({":!zzz", "a.txt"});
    const GitIdentity& id = world->identity();
    ASSERT_TRUE(git_conflict_preview(id, world->folder()).ok());  // commits the local edits
    // The folder contents, HEAD and the server's main are saved so they can be compared after the
    // failed resolve.
    const auto before = GitFixture::files_under(world->project());
    const std::string head_before = world->git_out({"rev-parse", "HEAD"});
    const std::string server_before = GitFixture::plain_git(world->server(), {"rev-parse", "main"});

    bool meddled = false;
    // On the first update-index call, the observer removes quieto.txt through git rm. `meddled`
    // makes it fire only once and shows that the call happened.
    set_git_observer([&](const std::string&, const std::vector<std::string>& args) {
        if (meddled || args.empty() || args[0] != "update-index") return;
        meddled = true;
        world->git_out({"rm", "--quiet", "--", "quieto.txt"});
    });
    auto r = git_resolve_conflicts(id, world->folder(),
                                   {{":!zzz", "mine"}, {"a.txt", "theirs"}, {"borrado.txt", "theirs"}});
    set_git_observer(nullptr);
    ASSERT_TRUE(meddled);
    // The extra index change is detected and answered with kUnexpectedChangeMessage.
    expect_error(r, kUnexpectedChangeMessage);

    // quieto.txt is back and HEAD, the status, the merge-head file and the server's main are as
    // before the resolve.
    EXPECT_EQ(GitFixture::files_under(world->project()), before);
    EXPECT_EQ(world->git_out({"rev-parse", "HEAD"}), head_before);
    EXPECT_EQ(world->git_out({"status", "--porcelain"}), "");
    EXPECT_FALSE(std::filesystem::exists(merge_head_path(world->folder())));
    EXPECT_EQ(GitFixture::plain_git(world->server(), {"rev-parse", "main"}), server_before);
}

}  // namespace
}  // namespace nimbrel::test
