#pragma once
// One world for the black-box tests of the working-version, review, version
// and action subcommands: the test Gitea server holding the repository
// equipo/web, users ana (signed in), bea and carlos, and a CliWorld whose
// project is a real working copy of that repository, fetched and pushed over
// the server's smart HTTP with ana's token.
//
// `prepare` runs on the git fixture before the repository moves to the test
// server: server commits, branches and tags made there reach the project by
// plain git. Afterwards, server-side changes go through the other clone (its
// origin is the served bare repository on disk) and reach the project only
// through the program.
//
// With `git_over_http` false the project keeps the bare repository on disk as
// its origin (much quicker to fetch from); the served copy is then a snapshot
// taken after `prepare`, for tests that use no REST call on its history.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_world.h"
#include "support/gitea_server.h"
#include "util/text.h"

namespace nimbrel::test {

class GiteaCliWorld {
public:
    explicit GiteaCliWorld(const std::function<void(GitFixture&)>& prepare = {}, bool git_over_http = true) {
        token_ = gitea_.add_user("ana", "clave-ana", "Ana Prueba", "ana@example.com");
        gitea_.add_user("bea", "clave-bea", "Bea Revisora", "bea@example.com");
        gitea_.add_user("carlos", "clave-carlos", "", "carlos@example.com");
        CliWorldOptions options;
        options.server_url = gitea_.base_url();
        options.token = token_;
        world_ = std::make_unique<CliWorld>(options);
        GitFixture& git = world_->git();
        if (prepare) prepare(git);

        fs::path served = gitea_.create_repo("equipo", "web", false);
        GitFixture::plain_git(git.server(), {"push", "--quiet", "--mirror", served.string()});
        bare_ = git_over_http ? served : git.server();
        if (git_over_http) {
            git.git_out({"remote", "set-url", "origin", gitea_.clone_url("equipo", "web")});
            GitFixture::plain_git(git.other(), {"remote", "set-url", "origin", served.string()});
            GitFixture::plain_git(git.other(), {"fetch", "--quiet", "origin"});
        }
        world_->run_env()["NIMBREL_GITEA_URL"] = gitea_.base_url();
        world_->run_env()["NIMBREL_RUN_POLL_MS"] = "20";
    }

    TestGitea& gitea() { return gitea_; }
    CliWorld& world() { return *world_; }
    GitFixture& git() { return world_->git(); }
    // The repository the project pushes to.
    const fs::path& bare() const { return bare_; }

    // Runs nimbrel-cli inside the project folder.
    ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") {
        return world_->run(args, input, {}, git().project());
    }

    // The branch the working copy is on.
    std::string current_branch() { return git().git_out({"rev-parse", "--abbrev-ref", "HEAD"}); }
    // True when the served repository has the branch.
    bool server_has_branch(const std::string& name) {
        return !GitFixture::plain_git(bare_, {"branch", "--list", name}).empty();
    }

    // The kinds of the queued activity events, oldest first.
    std::vector<std::string> event_kinds() {
        std::vector<std::string> kinds;
        for (const auto& e : world_->queued_events()) kinds.push_back(e.value("tipo", ""));
        return kinds;
    }

    Json control(const std::string& action, Json args) {
        args["owner"] = "equipo";
        args["name"] = "web";
        return gitea_.control(action, args);
    }

private:
    TestGitea gitea_;
    std::string token_;
    std::unique_ptr<CliWorld> world_;
    fs::path bare_;
};

// A working version `name` with one commit of its own, pushed to the server
// and checked out in the project (through the fixture, before the move).
inline void prepare_working_version(GitFixture& git, const std::string& name) {
    git.server_commit("informe.txt", "primer informe\n", "Informe nuevo", name);
    git.git_out({"fetch", "--quiet", "origin"});
    git.git_out({"switch", "--quiet", name});
}

}  // namespace nimbrel::test

namespace nimbrel::test {

// Two launchable actions on the server's main, published as v1.4.2, with the
// project up to date on that version.
inline void prepare_actions(GitFixture& git) {
    git.server_commit(".gitea/workflows/actualizar.yml",
                      "name: Actualizar\n"
                      "on:\n"
                      "  workflow_dispatch:\n"
                      "    inputs:\n"
                      "      version:\n"
                      "        type: string\n"
                      "      entorno:\n"
                      "        description: Dónde\n"
                      "        required: true\n"
                      "        type: choice\n"
                      "        options: [pre, pro]\n"
                      "        default: pre\n"
                      "      dry_run:\n"
                      "        type: boolean\n"
                      "jobs:\n"
                      "  todo:\n"
                      "    runs-on: ubuntu-latest\n"
                      "    steps:\n"
                      "      - run: echo hola\n",
                      "Acción actualizar");
    git.server_commit(".gitea/workflows/borrar.yml",
                      "name: Borrar datos\n"
                      "on:\n"
                      "  workflow_dispatch:\n"
                      "    inputs:\n"
                      "      motivo:\n"
                      "        description: Por qué\n"
                      "        required: true\n"
                      "jobs:\n"
                      "  todo:\n"
                      "    runs-on: ubuntu-latest\n"
                      "    steps:\n"
                      "      - run: echo adios\n",
                      "Acción borrar");
    git.server_git({"tag", "-a", "v1.4.2", "-m", "Versión v1.4.2"});
    git.server_git({"push", "--quiet", "origin", "v1.4.2"});
    git.git_out({"pull", "--quiet", "--tags", "origin", "main"});
}

}  // namespace nimbrel::test
