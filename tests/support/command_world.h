#pragma once
// A world for the window's commands, driven the way the page drives them:
// a TempEnv, the test Gitea server with users ana (signed in), bea and carlos,
// a store and an AppState over the world's data directory, ana's token in the
// real Secret Service, and a RecordingHost as the desktop. With a project,
// the server holds equipo/web and the project folder is a working copy of it
// laid out the program's way, fetched and pushed over the server's smart HTTP
// with ana's token.
//
// The process environment points the program at the test server
// (NIMBREL_GITEA_URL) for the world's lifetime. Needs a Secret Service on the
// session bus (the test session script starts one). Wait for every call you
// start before the world ends.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "lib/app_state.h"
#include "support/gitea_server.h"
#include "support/git_fixture.h"
#include "support/recording_host.h"
#include "support/temp_env.h"
#include "util/json.h"

namespace nimbrel::test {

struct CommandWorldOptions {
    // ana's server row in the store and her token in the keyring.
    bool signed_in = true;
    // The repository equipo/web on the server and its working copy configured
    // as the project "web" (id "equipo/web").
    bool with_project = true;
    // Runs on the git fixture before the repository moves to the test server:
    // server commits, branches and tags made here reach the project by plain git.
    std::function<void(GitFixture&)> prepare;
};

class CommandWorld {
public:
    CommandWorld();
    explicit CommandWorld(CommandWorldOptions options);
    ~CommandWorld();
    CommandWorld(const CommandWorld&) = delete;
    CommandWorld& operator=(const CommandWorld&) = delete;

    TempEnv& env() { return env_; }
    TestGitea& gitea() { return *gitea_; }
    // Only with a project.
    GitFixture& git() { return *git_; }
    RecordingHost& host() { return *host_; }
    const std::shared_ptr<AppState>& state() { return state_; }
    const std::string& token() const { return token_; }
    // The configured project of the fixture's working copy.
    Project web_project() const;
    // A configured project whose folder does not exist (id "equipo/{name}").
    Project missing_project(const std::string& name) const;
    // Replaces the configured projects, in memory and in the store.
    void set_projects(const std::vector<Project>& projects);

    // Sends a call exactly as the page does and waits for its one answer. An
    // unknown name answers the shell's not-found text.
    CommandAnswer call(const std::string& name, const Json& args = Json::object());
    // Starts a call and answers its future answer without waiting.
    std::future<CommandAnswer> start(const std::string& name, const Json& args = Json::object());

    // The queued activity events, oldest first, as JSON objects, and their kinds.
    std::vector<Json> queued_events() const;
    std::vector<std::string> event_kinds() const;

    // Runs git in the other clone (standing for another user) against the
    // served repository: commits a file on `branch` and pushes it.
    std::string server_commit(const std::string& path, const std::string& content,
                              const std::string& message = "cambio en el servidor",
                              const std::string& branch = "main");

private:
    CommandWorldOptions options_;
    TempEnv env_;
    std::unique_ptr<TestGitea> gitea_;
    std::unique_ptr<GitFixture> git_;
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<AppState> state_;
    std::string token_;
    std::optional<std::string> saved_gitea_env_;
};

// Parses a success answer's body; fails the test on a failure answer.
Json answer_value(const CommandAnswer& answer);

}  // namespace nimbrel::test
