#include "commands/bodies.h"
#include "commands/jobs.h"
#include "git/branches.h"
#include "git/operations.h"
#include "gitea/pulls.h"
#include "lib/gitea_session.h"
#include "services/reviews.h"

namespace nimbrel::cmd {

namespace {

// The road of a changing working-version command once its project is known and
// its event opened: the session (its failure is recorded and answered), the
// locked job, and the recorded outcome.
template <class Op>
Task<Result<OpResult>> run_branch_operation(std::shared_ptr<AppState> state, const Project& project,
                                            std::string job_name, Op op) {
    auto session = require_session(*state);
    if (!session) co_return session.failure();
    co_return co_await run_locked_job(state, std::move(session).value(), project, std::move(job_name), std::move(op));
}

// Deleting a working version that a review request still uses would take the
// ground from under the request. The check fails closed: without a known
// status or an answer from the server nothing is deleted. No client means no
// session, which the command's own session step then reports.
Task<Status> check_no_open_review(std::shared_ptr<AppState> state, Project project, std::string name) {
    auto client = gitea_client_from_state(*state);
    auto status = cached_status(*state, project.id);
    if (!client) co_return Status{};
    if (!status) co_return status.failure();
    auto lookup = [&] { return list_pulls(*client, project.owner, project.repo, name, status->default_branch); };
    auto pull = co_await run_blocking(lookup);
    if (!pull)
        co_return fail("No se pudo comprobar si «" + name + "» tiene una solicitud de revisión abierta (" +
                       pull.error() + "). No se ha borrado nada.");
    if (pull->has_value() && (*pull)->state == "open" && !(*pull)->merged)
        co_return fail("«" + name + "» tiene una solicitud de revisión abierta («" + (*pull)->title +
                       "»). Intégrala o pide que la cierren antes de borrarla.");
    co_return Status{};
}

}  // namespace

Task<Answer> list_branches(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto project = find_project(*state, *id);
    if (!project) co_return project.failure();
    auto session = require_session(*state);
    if (!session) co_return session.failure();
    auto op = [](const GitIdentity& identity, const std::string& folder) {
        return git_list_branches(identity, folder);
    };
    auto branches = co_await run_unlocked_job(std::move(session).value(), std::move(project).value(),
                                              "list_branches", std::move(op));
    if (!branches) co_return branches.failure();
    Json list = Json::array();
    for (const auto& branch : *branches) list.push_back(to_json(branch));
    co_return answer_json(list);
}

Task<Answer> create_branch(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto name = args.text("name");
    if (!name) co_return name.failure();
    auto project = find_project(*state, *id);
    if (!project) co_return project.failure();
    ActivityEvent event = event_with_branch(new_project_event(*state, "version_trabajo_creada", *id), *name);
    auto op = [name = *name](const GitIdentity& identity, const std::string& folder) {
        return git_create_branch(identity, folder, name);
    };
    auto outcome = co_await run_branch_operation(state, *project, "create_branch", std::move(op));
    co_return answer_outcome(*state, std::move(event), outcome, "");
}

Task<Answer> delete_branch(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto name = args.text("name");
    if (!name) co_return name.failure();
    auto project = find_project(*state, *id);
    if (!project) co_return project.failure();
    // A refusal of this check is answered without an event: nothing was tried.
    Status clear = co_await check_no_open_review(state, *project, *name);
    if (!clear) co_return clear.failure();
    ActivityEvent event = event_with_branch(new_project_event(*state, "version_trabajo_borrada", *id), *name);
    auto op = [name = *name](const GitIdentity& identity, const std::string& folder) {
        return git_delete_branch(identity, folder, name);
    };
    auto outcome = co_await run_branch_operation(state, *project, "delete_branch", std::move(op));
    co_return answer_outcome(*state, std::move(event), outcome, "");
}

Task<Answer> switch_branch(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto name = args.text("name");
    if (!name) co_return name.failure();
    auto project = find_project(*state, *id);
    if (!project) co_return project.failure();
    ActivityEvent event = event_with_branch(new_project_event(*state, "version_trabajo_cambiada", *id), *name);
    auto op = [name = *name](const GitIdentity& identity, const std::string& folder) {
        return git_switch_branch(identity, folder, name);
    };
    auto outcome = co_await run_branch_operation(state, *project, "switch_branch", std::move(op));
    Answer answer = answer_outcome(*state, std::move(event), outcome, "al cambiar de versión de trabajo");
    // The new working version may have a review request of its own.
    if (outcome) {
        auto client = gitea_client_from_state(*state);
        if (client) {
            co_await refresh_project_review(state, std::move(client).value(), *project, false);
            emit_projects_changed(*state);
        }
    }
    co_return answer;
}

Task<Answer> bring_base(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto project = find_project(*state, *id);
    if (!project) co_return project.failure();
    ActivityEvent event = new_project_event(*state, "traer_novedades", *id);
    auto op = [](const GitIdentity& identity, const std::string& folder) { return git_bring_base(identity, folder); };
    auto outcome = co_await run_branch_operation(state, *project, "bring_base", std::move(op));
    co_return answer_outcome(*state, std::move(event), outcome, "al traer novedades");
}

}  // namespace nimbrel::cmd
