/*
 * Runs the working-version operations directly against a fixture repository and its server copy,
 * checking the exact answer text and then reading git state to confirm what changed or stayed.
 * Creating trims and validates the name, refuses names that already exist locally or only on the
 * server, and starts new versions from the server's default branch. Switching and deleting refuse
 * unsaved changes, option-like names, the current branch and the default branch. Listing reports
 * where each branch exists and how many of its commits the default branch lacks.
 */
#include <gtest/gtest.h>

#include "git/branches.h"
#include "ops_world.h"

namespace nimbrel::test {
namespace {

using Branches = OpsWorld;

std::string current(const GitFixture& world) { return world.git_out({"branch", "--show-current"}); }

TEST_F(Branches, CreateTrimsTheNameAndKeepsUnsavedChangesOnTheDefaultBranch) {
    // The unsaved edit is made before creating the branch and is still in the folder afterwards,
    // on the new branch.
    world.write("README.md", "sin guardar\n");
    expect_ok(git_create_branch(id(), folder(), "  mejora-informes \t"),
              "Versión de trabajo «mejora-informes» creada. Se publicará al guardar y subir.");
    EXPECT_EQ(current(world), "mejora-informes");
    EXPECT_EQ(world.read("README.md"), "sin guardar\n");
}

TEST_F(Branches, CreateRefusals) {
    world.server_commit("otro.txt", "x\n", "en el servidor", "solo-servidor");
    // Refusals cover a blank name, "..", a space, names starting with a dash that git would read
    // as options, and duplicates: one local (main) and one found only on the server.
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "Indica un nombre para la versión de trabajo."},
        {"a..b", "Ese nombre no es válido. Usa letras, números y guiones."},
        {"con espacio", "Ese nombre no es válido. Usa letras, números y guiones."},
        {"-d", "Ese nombre no es válido. Usa letras, números y guiones."},
        {"--orphan", "Ese nombre no es válido. Usa letras, números y guiones."},
        {"main", "Ya existe una versión de trabajo con ese nombre."},
        {"solo-servidor", "Ya existe una versión de trabajo con ese nombre."},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        expect_error(git_create_branch(id(), folder(), name), message);
        // After each refusal the copy is still on main.
        EXPECT_EQ(current(world), "main");
    }
}

TEST_F(Branches, CreateFromAWorkingVersionStartsAtTheServersDefaultBranch) {
    // A committed branch "primera" is created, then an unsaved edit blocks creating a second
    // working version from it.
    world.git_out({"switch", "-c", "primera"});
    world.write("primera.txt", "p\n");
    world.commit_all();
    world.write("README.md", "sin guardar\n");
    expect_error(git_create_branch(id(), folder(), "segunda"),
                 "Guarda tus cambios antes de crear otra versión de trabajo.");

    world.git_out({"checkout", "--", "README.md"});
    // server_commit returns the new commit of the server's main, which the new branch must start
    // at, rather than at primera's commit.
    const std::string server_main = world.server_commit("base.txt", "b\n");
    expect_ok(git_create_branch(id(), folder(), "segunda"),
              "Versión de trabajo «segunda» creada. Se publicará al guardar y subir.");
    EXPECT_EQ(head(), server_main);
    // Reading @{u} fails, so the new branch has no upstream yet.
    EXPECT_FALSE(world.git({"rev-parse", "--abbrev-ref", "@{u}"}).ok());
}

TEST_F(Branches, Switch) {
    world.server_commit("otro.txt", "x\n", "en el servidor", "del-servidor");
    world.write("README.md", "sin guardar\n");
    // Switching to the current branch succeeds even with an unsaved edit; switching anywhere else
    // is refused.
    expect_ok(git_switch_branch(id(), folder(), "main"), "Ya estás en «main».");
    expect_error(git_switch_branch(id(), folder(), "del-servidor"),
                 "Tienes cambios sin guardar. Guárdalos y súbelos antes de cambiar de versión de trabajo.");
    EXPECT_EQ(current(world), "main");

    world.git_out({"checkout", "--", "README.md"});
    // The fetch makes origin/del-servidor present locally before the switch.
    world.git_out({"fetch", "--quiet", "origin"});
    expect_ok(git_switch_branch(id(), folder(), "del-servidor"), "Ahora trabajas en «del-servidor».");
    // The switch creates a local branch that tracks origin/del-servidor.
    EXPECT_EQ(world.git_out({"rev-parse", "--abbrev-ref", "@{u}"}), "origin/del-servidor");
    // "--detach" is refused as a name and leaves the copy on del-servidor.
    expect_error(git_switch_branch(id(), folder(), "--detach"),
                 "Ese nombre no es válido. Usa letras, números y guiones.");
    EXPECT_EQ(current(world), "del-servidor");
}

TEST_F(Branches, DeleteRefusals) {
    world.git_out({"switch", "-c", "mejora"});
    expect_error(git_delete_branch(id(), folder(), "mejora"),
                 "Estás trabajando en esta versión. Cambia a otra antes de borrarla.");
    world.git_out({"switch", "main"});
    expect_error(git_delete_branch(id(), folder(), "main"), "La versión principal no se puede borrar.");
    expect_error(git_delete_branch(id(), folder(), "--all"),
                 "Ese nombre no es válido. Usa letras, números y guiones.");
    // After the three refusals, mejora still exists locally.
    EXPECT_TRUE(world.git({"show-ref", "--verify", "--quiet", "refs/heads/mejora"}).ok());
}

TEST_F(Branches, DeleteOnTheServerAndLocally) {
    world.server_commit("a.txt", "a\n", "a", "en-ambos");
    world.server_commit("b.txt", "b\n", "b", "solo-servidor");
    world.git_out({"fetch", "--quiet", "origin"});
    world.git_out({"branch", "--quiet", "en-ambos", "origin/en-ambos"});

    // The three cases are a branch present in both places, one only on the server, and one
    // nowhere. Each is answered as deleted and ends absent from both places.
    for (const std::string name : {"en-ambos", "solo-servidor", "en-ninguno"}) {
        expect_ok(git_delete_branch(id(), folder(), name), "Se ha borrado la versión de trabajo «" + name + "».");
        EXPECT_FALSE(server_has_branch(name));
        EXPECT_FALSE(world.git({"show-ref", "--verify", "--quiet", "refs/heads/" + name}).ok());
    }
}

TEST_F(Branches, ListCountsWhatTheDefaultBranchLacks) {
    world.server_commit("a.txt", "a\n", "a", "del-servidor");
    world.server_commit("b.txt", "b\n", "b", "del-servidor");
    world.git_out({"fetch", "--quiet", "origin"});
    world.git_out({"switch", "-c", "local"});
    world.write("l.txt", "l\n");
    world.commit_all();

    // del-servidor exists only on the server with 2 commits main lacks, local has 1 commit of its
    // own, and main lacks nothing of itself.
    auto list = git_list_branches(id(), folder());
    std::vector<std::string> rows;
    for (const auto& b : list) rows.push_back(json_dump(to_json(b)));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        R"({"name":"del-servidor","local":false,"remote":true,"unmerged":2})",
                        R"({"name":"local","local":true,"remote":false,"unmerged":1})",
                        R"({"name":"main","local":true,"remote":true,"unmerged":0})",
                    }));
}

}  // namespace
}  // namespace nimbrel::test
