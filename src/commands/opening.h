#pragma once
// The common opening of the bodies that work on one project or one review
// request: the project named by `id`, then what the body reaches git or the
// server with. Each reader takes its steps in the order its comment names and
// gives the first failure unchanged, so a body opens with one read and one
// check and then says only what is its own. A body that reads more arguments
// between `id` and the project reads `id` itself and hands it over, which keeps
// its arguments read first and in the table's order (see commands/command.h).
#include <cstdint>
#include <string>

#include "commands/command.h"
#include "git/status.h"
#include "gitea/client.h"
#include "lib/session.h"
#include "lib/store.h"
#include "util/result.h"

namespace nimbrel {

// A project and the session its git work runs as.
struct ProjectSession {
    Project project;
    Session session;
};

// A project and the client of the signed-in session.
struct ProjectClient {
    Project project;
    GiteaClient client;
};

// A project, its cached status and the client of the signed-in session.
struct ProjectStatusClient {
    Project project;
    RepoStatus status;
    GiteaClient client;
};

// A review request as the page names it.
struct RequestRef {
    std::string owner;
    std::string repo;
    std::uint64_t number = 0;
};

// The `id` argument, then its project.
Result<Project> open_project(AppState& state, const Args& args);

// The project, then the session (require_session). The Args form reads `id` first.
Result<ProjectSession> open_project_session(AppState& state, const std::string& id);
Result<ProjectSession> open_project_session(AppState& state, const Args& args);

// The project, then the client (gitea_client_from_state). The Args form reads `id` first.
Result<ProjectClient> open_project_client(AppState& state, const std::string& id);
Result<ProjectClient> open_project_client(AppState& state, const Args& args);

// The project, its cached status, then the client. The Args form reads `id` first.
Result<ProjectStatusClient> open_project_status_client(AppState& state, const std::string& id);
Result<ProjectStatusClient> open_project_status_client(AppState& state, const Args& args);

// The `owner`, `repo` and `number` arguments, in that order.
Result<RequestRef> read_request_ref(const Args& args);

}  // namespace nimbrel
