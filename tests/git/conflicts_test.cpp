#include <gtest/gtest.h>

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
        ASSERT_EQ(target.has_value(), c.reference.has_value()) << c.behind << "/" << c.base_behind;
        if (target) {
            EXPECT_EQ(target->reference, *c.reference);
            EXPECT_EQ(target->kind, *c.kind);
        }
    }
}

TEST(ConflictJson, KeysInOrderAndMissingSidesAsNull) {
    ConflictPreview p{"base", "mejora", "main", {{"a.txt", std::nullopt, "b", std::nullopt, false}}};
    EXPECT_EQ(json_dump(to_json(p)),
              R"({"kind":"base","branch":"mejora","defaultBranch":"main","files":)"
              R"([{"path":"a.txt","mine":null,"theirs":"b","base":null,"binary":false}]})");
}

TEST_F(ConflictPreviewOp, SavesUncommittedChangesAndShowsTheThreeSides) {
    world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    auto p = git_conflict_preview(id(), folder());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(subject(), "Cambios guardados desde Nimbrel");
    EXPECT_EQ(p->kind, "server");
    EXPECT_EQ(p->branch, "main");
    EXPECT_EQ(p->default_branch, "main");
    ASSERT_EQ(p->files.size(), 1u);
    const ConflictFile& f = p->files[0];
    EXPECT_EQ(f.path, "README.md");
    EXPECT_EQ(f.mine, "local\n");
    EXPECT_EQ(f.theirs, "servidor\n");
    EXPECT_EQ(f.base, "hola\n");
    EXPECT_FALSE(f.binary);
    expect_clean_index();
}

TEST(ConflictPreviewSides, SizeLimitBinaryAndMissingSides) {
    GitFixture world(GitFixtureOptions{
        true, {{"grande.txt", "x\n"}, {"datos.bin", "a\n"}, {"borrado.txt", "b\n"}, {"justo.txt", "j\n"}}});
    const std::string exact(kMaxPreviewBytes, 'a');
    const std::string over(kMaxPreviewBytes + 1, 'b');
    world.server_commit("grande.txt", over);
    world.server_commit("justo.txt", exact);
    world.server_commit("datos.bin", std::string("\0\1\2", 3));
    world.server_commit("borrado.txt", "cambiado\n");
    world.write("grande.txt", "local\n");
    world.write("justo.txt", "local\n");
    world.write("datos.bin", "local\n");
    world.remove("borrado.txt");

    auto p = git_conflict_preview(world.identity(), world.folder());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->kind, "server");
    std::map<std::string, ConflictFile> files;
    for (const auto& f : p->files) files[f.path] = f;
    ASSERT_EQ(files.size(), 4u);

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
    world.git_out({"switch", "-c", "mejora"});
    world.write("README.md", "versión\n");
    world.server_commit("README.md", "principal\n");
    auto p = git_conflict_preview(id(), folder());
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->kind, "base");
    EXPECT_EQ(p->branch, "mejora");
    ASSERT_EQ(p->files.size(), 1u);
    EXPECT_EQ(p->files[0].theirs, "principal\n");
}

TEST_F(ConflictPreviewOp, NothingToMergeAndNoLongerCollidingAreRefusals) {
    expect_error(git_conflict_preview(id(), folder()),
                 "Ahora mismo no hay nada que juntar: el proyecto ya no tiene cambios que choquen.");
    world.server_commit("otro.txt", "x\n");
    world.write("README.md", "local\n");
    expect_error(git_conflict_preview(id(), folder()),
                 "Los cambios ya no chocan: usa «Subir al servidor», «Descargar del servidor» o «Traer novedades».");
}

// Histories without a common commit: git's merge-tree exits 128 and lists
// nothing. That is git failing, not "nothing collides any more".
TEST_F(ConflictPreviewOp, UnrelatedHistoriesAreAGitFailure) {
    world.server_git({"checkout", "--quiet", "--orphan", "nueva"});
    world.server_git({"commit", "--quiet", "-m", "otra historia"});
    world.server_git({"push", "--quiet", "--force", "origin", "nueva:main"});
    world.write("README.md", "local\n");

    auto p = git_conflict_preview(id(), folder());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "La operación no se pudo completar: refusing to merge unrelated histories");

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
    EXPECT_EQ(trim(GitFixture::plain_git(world.server(), {"ls-tree", "--name-only", "main"})),
              "mio.txt\nsuyo.txt");
    EXPECT_EQ(GitFixture::plain_git(world.server(), {"show", "main:mio.txt"}), "local\n");
}

TEST_F(ResolveConflicts, MissingChoiceChangesNothing) {
    world.server_commit("README.md", "servidor\n");
    world.write("README.md", "local\n");
    const std::string server_before = server_head();
    expect_error(git_resolve_conflicts(id(), folder(), {}),
                 "Falta elegir qué hacer con «README.md». No se ha cambiado nada.");
    expect_clean_index();
    EXPECT_EQ(world.read("README.md"), "local\n");
    EXPECT_EQ(server_head(), server_before);
}

TEST_F(ResolveConflicts, NothingToMergeAndFastForward) {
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
    expect_conflicts(git_save_and_push(id(), folder(), "ignorar"), {".gitignore"});
    auto p = git_conflict_preview(id(), folder());
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->files.size(), 1u);
    EXPECT_EQ(p->files[0].mine, "*.log\n");
    expect_ok(git_resolve_conflicts(id(), folder(), {{".gitignore", "theirs"}}),
              "Cambios juntados y subidos al servidor.");
    EXPECT_EQ(server_file(".gitignore"), "*.tmp\n");
}

// Paths holding quotes, backslashes and newlines come back exactly, and a
// name with a glob character stands only for itself.
TEST(ResolveConflictsPaths, OddPathsAreTakenLiterally) {
    GitFixture world(GitFixtureOptions{true, {{"*.txt", "0\n"}, {"zeta.txt", "z\n"}}});
    const std::string odd = "dice \"hola\" \\ y\nmás.txt";
    world.server_commit(odd, "servidor\n");
    world.server_git({"--literal-pathspecs", "rm", "--quiet", "--", "*.txt"});
    world.server_git({"commit", "--quiet", "-m", "borrado"});
    world.server_git({"push", "--quiet", "origin", "main"});
    world.write(odd, "local\n");
    world.write("*.txt", "local\n");
    const GitIdentity& id = world.identity();
    expect_conflicts(git_save_and_push(id, world.folder(), "raro"), {"*.txt", odd});

    auto p = git_conflict_preview(id, world.folder());
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->files.size(), 2u);
    EXPECT_EQ(p->files[1].path, odd);
    EXPECT_EQ(p->files[1].mine, "local\n");
    EXPECT_EQ(p->files[1].theirs, "servidor\n");

    expect_ok(git_resolve_conflicts(id, world.folder(), {{odd, "mine"}, {"*.txt", "theirs"}}),
              "Cambios juntados y subidos al servidor.");
    EXPECT_EQ(GitFixture::plain_git(world.server(), {"show", "main:" + odd}), "local\n");
    EXPECT_EQ(GitFixture::plain_git(world.server(), {"show", "main:zeta.txt"}), "z\n");
    EXPECT_EQ(world.read("zeta.txt"), "z\n");
    EXPECT_FALSE(world.exists("*.txt"));
}

}  // namespace
}  // namespace nimbrel::test
