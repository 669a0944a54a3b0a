/*
 * Sets up a world for driving the window's commands in-process against a test Gitea server. The
 * constructor starts the server with three users and points NIMBREL_GITEA_URL at it. It can also
 * move a fixture repository onto the server as a project and store ana's server row and token. It
 * then builds an AppState over the store with a RecordingHost. start() hands a call to the
 * dispatcher and returns a future for its one answer, and call() waits on it. The destructor stops
 * the host, removes the tokens and restores the variable.
 */
#include "support/command_world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "lib/activity.h"
#include "lib/session.h"
#include "lib/store.h"
#include "util/http.h"

namespace nimbrel::test {

CommandWorld::CommandWorld() : CommandWorld(CommandWorldOptions{}) {}

CommandWorld::CommandWorld(CommandWorldOptions options) : options_(std::move(options)) {
    gitea_ = std::make_unique<TestGitea>();
    // Only ana's token is kept; bea and carlos exist for tests that sign in as them, and carlos
    // has no display name.
    token_ = gitea_->add_user("ana", "clave-ana", "Ana Prueba", "ana@example.com");
    gitea_->add_user("bea", "clave-bea", "Bea Revisora", "bea@example.com");
    gitea_->add_user("carlos", "clave-carlos", "", "carlos@example.com");
    // The earlier value, if any, is kept so the destructor can restore it or unset the variable.
    if (const char* old = std::getenv("NIMBREL_GITEA_URL")) saved_gitea_env_ = old;
    setenv("NIMBREL_GITEA_URL", gitea_->base_url().c_str(), 1);

    Config config;
    if (options_.with_project) {
        git_ = std::make_unique<GitFixture>(env_);
        // Runs before the push, so everything the hook creates is carried to the served
        // repository.
        if (options_.prepare) options_.prepare(*git_);
        fs::path served = gitea_->create_repo("equipo", "web", false);
        // A mirror push copies every ref of the fixture's bare server, branches and tags alike,
        // into the served repository.
        GitFixture::plain_git(git_->server(), {"push", "--quiet", "--mirror", served.string()});
        // The working copy now fetches and pushes over HTTP, while the other clone reaches the
        // served repository directly by its path on disk.
        git_->git_out({"remote", "set-url", "origin", gitea_->clone_url("equipo", "web")});
        GitFixture::plain_git(git_->other(), {"remote", "set-url", "origin", served.string()});
        // Fetches so the other clone's origin refs match the served repository, which
        // server_commit checks out from.
        GitFixture::plain_git(git_->other(), {"fetch", "--quiet", "origin"});
        config.projects.push_back(web_project());
    }
    if (options_.signed_in) {
        config.server = Server{gitea_->base_url(), "ana", "Ana Prueba", "ana@example.com"};
        auto saved = save_token("ana", gitea_->base_url(), token_);
        if (!saved.ok()) throw std::runtime_error("command world: " + saved.error());
    }
    auto written = save_config(store_path(), config);
    if (!written.ok()) throw std::runtime_error("command world: " + written.error());
    auto http = new_http_client();
    if (!http.ok()) throw std::runtime_error("command world: " + http.error());
    host_ = std::make_shared<RecordingHost>();
    // The state gets the store read back from disk, so it starts from exactly what was written
    // above.
    state_ = std::make_shared<AppState>(store_path(), *http, open_store(store_path()), host_);
}

CommandWorld::~CommandWorld() {
    // Closures on the host's thread point at the state, which goes first.
    host_->stop();
    // Entries of every user this world may have signed in as.
    for (const char* user : {"ana", "bea", "carlos"}) (void)delete_token(user, gitea_->base_url());
    if (saved_gitea_env_) {
        setenv("NIMBREL_GITEA_URL", saved_gitea_env_->c_str(), 1);
    } else {
        unsetenv("NIMBREL_GITEA_URL");
    }
}

Project CommandWorld::web_project() const {
    return Project{"equipo/web", "web", "equipo", "web", gitea_->clone_url("equipo", "web"), git_->folder()};
}

Project CommandWorld::missing_project(const std::string& name) const {
    return Project{"equipo/" + name, name, "equipo", name, gitea_->clone_url("equipo", name),
                   (env_.root() / ("sin-carpeta-" + name)).string()};
}

void CommandWorld::set_projects(const std::vector<Project>& projects) {
    // Holds the state's config lock so a command running on another thread never sees the list
    // half replaced.
    std::lock_guard lock(state_->config_lock);
    state_->config.projects = projects;
    auto written = save_config(state_->store_path, state_->config);
    if (!written.ok()) throw std::runtime_error("command world: " + written.error());
}

std::future<CommandAnswer> CommandWorld::start(const std::string& name, const Json& args) {
    // The promise lives in a shared pointer because the reply closure is copied and may run on
    // another thread after start() returns.
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    auto replies = std::make_shared<int>(0);
    const bool taken = dispatch_command(state_, name, json_dump(args), [answer, replies](CommandAnswer a) {
        // A second reply would break the contract; make it fail the test loudly.
        if ((*replies)++ > 0) throw std::logic_error("second reply to one call");
        answer->set_value(std::move(a));
    });
    // When the dispatcher does not take the name, the answer is made here at once, with the text
    // the shell gives an unknown command.
    if (!taken) answer->set_value(CommandAnswer{false, command_not_found_text(name)});
    return future;
}

CommandAnswer CommandWorld::call(const std::string& name, const Json& args) {
    auto future = start(name, args);
    // Waits at most 120 seconds and then throws, so a command that never answers fails the test
    // instead of hanging it.
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        throw std::runtime_error("no answer to " + name);
    return future.get();
}

std::vector<Json> CommandWorld::queued_events() const {
    std::vector<Json> out;
    for (const auto& [id, text] : pending_events(store_path(), 10000)) {
        if (auto j = json_parse(text)) out.push_back(*j);
    }
    return out;
}

std::vector<std::string> CommandWorld::event_kinds() const {
    std::vector<std::string> kinds;
    // An event without a "tipo" field gives an empty kind, so the list keeps one entry per queued
    // event.
    for (const auto& e : queued_events()) kinds.push_back(e.value("tipo", ""));
    return kinds;
}

std::string CommandWorld::server_commit(const std::string& path, const std::string& content,
                                        const std::string& message, const std::string& branch) {
    // Needs a world made with a project.
    return git_->server_commit(path, content, message, branch);
}

Json answer_value(const CommandAnswer& answer) {
    // EXPECT rather than ASSERT records the failure and lets the function return a null Json for
    // the caller to carry on with.
    EXPECT_TRUE(answer.ok) << answer.body;
    if (!answer.ok) return Json();
    auto value = json_parse(answer.body);
    EXPECT_TRUE(value.has_value()) << answer.body;
    return value.value_or(Json());
}

}  // namespace nimbrel::test
