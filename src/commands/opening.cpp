/*
 * Turns a command's `id` argument, or an id already read, into the project plus what the command
 * works with: a session, a client, or a cached status and a client. Each Args overload goes
 * through open_by_id, which reads `id` and forwards it to the string overload, so both forms take
 * the same steps in the same order. Every step stops at the first failed Result and returns its
 * failure unchanged. read_request_ref reads the three arguments that name a review request.
 */
#include "commands/opening.h"

#include <utility>

#include "lib/gitea_session.h"
#include "lib/project_views.h"
#include "services/status_cache.h"

namespace nimbrel {

namespace {

// Reads `id` and hands it to `open`, or gives the reading failure.
template <class Open>
auto open_by_id(AppState& state, const Args& args, Open open) -> decltype(open(state, std::string())) {
    auto id = args.text("id");
    // A missing or unreadable `id` returns here, before any project lookup.
    if (!id) return id.failure();
    return open(state, *id);
}

}  // namespace

Result<Project> open_project(AppState& state, const Args& args) {
    return open_by_id(state, args, [](AppState& s, const std::string& id) { return find_project(s, id); });
}

Result<ProjectSession> open_project_session(AppState& state, const std::string& id) {
    auto project = find_project(state, id);
    // A missing project returns before require_session, so a caller without a session still gets
    // the project failure first.
    if (!project) return project.failure();
    auto session = require_session(state);
    if (!session) return session.failure();
    return ProjectSession{std::move(project).value(), std::move(session).value()};
}

Result<ProjectSession> open_project_session(AppState& state, const Args& args) {
    return open_by_id(state, args, [](AppState& s, const std::string& id) { return open_project_session(s, id); });
}

Result<ProjectClient> open_project_client(AppState& state, const std::string& id) {
    auto project = find_project(state, id);
    if (!project) return project.failure();
    auto client = gitea_client_from_state(state);
    if (!client) return client.failure();
    return ProjectClient{std::move(project).value(), std::move(client).value()};
}

Result<ProjectClient> open_project_client(AppState& state, const Args& args) {
    return open_by_id(state, args, [](AppState& s, const std::string& id) { return open_project_client(s, id); });
}

Result<ProjectStatusClient> open_project_status_client(AppState& state, const std::string& id) {
    auto project = find_project(state, id);
    if (!project) return project.failure();
    // The status is keyed by the found project's id rather than by the argument. It is read before
    // the client, so a project without cached status fails without building a client.
    auto status = cached_status(state, project->id);
    if (!status) return status.failure();
    auto client = gitea_client_from_state(state);
    if (!client) return client.failure();
    return ProjectStatusClient{std::move(project).value(), std::move(status).value(), std::move(client).value()};
}

Result<ProjectStatusClient> open_project_status_client(AppState& state, const Args& args) {
    return open_by_id(state, args,
                      [](AppState& s, const std::string& id) { return open_project_status_client(s, id); });
}

Result<RequestRef> read_request_ref(const Args& args) {
    auto owner = args.text("owner");
    if (!owner) return owner.failure();
    auto repo = args.text("repo");
    if (!repo) return repo.failure();
    auto number = args.u64("number");
    if (!number) return number.failure();
    return RequestRef{std::move(owner).value(), std::move(repo).value(), *number};
}

}  // namespace nimbrel
