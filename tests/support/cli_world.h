#pragma once
// A black-box world for the command-line program: a TempEnv, a real git
// server/project pair (GitFixture), a store holding a signed-in server and
// projects, and the access token in the real Secret Service. Tests run the
// built `nimbrel-cli` as a subprocess with run().
//
// The token is stored under a server address unique to the world, so tests
// running side by side on one keyring never see each other's entries; it is
// removed again when the world ends. Needs a Secret Service on the session
// bus (the test session script starts one).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/store.h"
#include "support/git_fixture.h"
#include "support/temp_env.h"
#include "util/json.h"

namespace nimbrel::test {

struct CliWorldOptions {
    // Store the server row and the token at construction.
    bool signed_in = true;
    // The server's base address; empty gives a unique unreachable loopback one.
    std::string server_url;
    std::string username = "ana";
    std::string token = "tok-secreto-123";
    // Configure the fixture's project (name "web", id "equipo/web").
    bool with_project = true;
};

class CliWorld {
public:
    CliWorld();
    explicit CliWorld(CliWorldOptions options);
    ~CliWorld();
    CliWorld(const CliWorld&) = delete;
    CliWorld& operator=(const CliWorld&) = delete;

    TempEnv& env() { return git_.env(); }
    const TempEnv& env() const { return const_cast<GitFixture&>(git_).env(); }
    GitFixture& git() { return git_; }
    const CliWorldOptions& options() const { return options_; }
    fs::path store() const;

    // The configured project standing for the fixture's working copy.
    Project web_project() const;
    // Replaces the configured projects (the server row is kept).
    void set_projects(const std::vector<Project>& projects);
    // A configured project named `name` (id "equipo/{name}") whose folder,
    // below the world's root, does not exist.
    Project missing_project(const std::string& name) const;
    // Stores the console token, so runs upload their activity to the console
    // named by NIMBREL_CONSOLE_URL.
    void set_console_token(const std::string& token);

    // Runs nimbrel-cli with `args`, in `cwd` (default: a folder outside every
    // project), with the world's extra environment plus `env`.
    ProcessResult run(const std::vector<std::string>& args, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {}, const fs::path& cwd = {});
    // Variables added to every run (e.g. NIMBREL_GITEA_URL of a test server).
    std::map<std::string, std::string>& run_env() { return run_env_; }

    // The queued activity events, oldest first, as JSON objects.
    std::vector<Json> queued_events() const;

private:
    CliWorldOptions options_;
    GitFixture git_;
    std::map<std::string, std::string> run_env_;
    fs::path outside_;
    bool token_saved_ = false;
};

}  // namespace nimbrel::test
