#include "commands/bodies.h"
#include "commands/jobs.h"
#include "commands/opening.h"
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

using BranchOperation = GitResult<OpResult> (*)(const GitIdentity&, const std::string&, const std::string&);

// Creating, deleting and switching share one road: the project, (deleting
// only) the review-request check, the event named after the version as typed,
// the locked job and the recorded outcome. A switch then refreshes the review
// request of the version it lands on.
Task<Answer> change_branch(std::shared_ptr<AppState> state, const Args& args, const char* kind, const char* job,
                           BranchOperation operation) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto name = args.text("name");
    if (!name) co_return name.failure();
    auto project = find_project(*state, *id);
    if (!project) co_return project.failure();
    const bool deleting = operation == &git_delete_branch;
    const bool switching = operation == &git_switch_branch;
    if (deleting) {
        // A refusal of this check is answered without an event: nothing was tried.
        Status clear = co_await check_no_open_review(state, *project, *name);
        if (!clear) co_return clear.failure();
    }
    ActivityEvent event = event_with_branch(new_project_event(*state, kind, *id), *name);
    auto op = [operation, name = *name](const GitIdentity& identity, const std::string& folder) {
        return operation(identity, folder, name);
    };
    auto outcome = co_await run_branch_operation(state, *project, job, std::move(op));
    Answer answer =
        answer_outcome(*state, std::move(event), outcome, switching ? "al cambiar de versión de trabajo" : "");
    if (switching && outcome) {
        auto client = gitea_client_from_state(*state);
        if (client) {
            co_await refresh_project_review(state, std::move(client).value(), *project, false);
            emit_projects_changed(*state);
        }
    }
    co_return answer;
}

}  // namespace

Task<Answer> list_branches(std::shared_ptr<AppState> state, Args args) {
    auto opened = open_project_session(*state, args);
    if (!opened) co_return opened.failure();
    auto op = [](const GitIdentity& identity, const std::string& folder) {
        return git_list_branches(identity, folder);
    };
    auto branches = co_await run_unlocked_job(std::move(opened->session), std::move(opened->project),
                                              "list_branches", std::move(op));
    if (!branches) co_return branches.failure();
    Json list = Json::array();
    for (const auto& branch : *branches) list.push_back(to_json(branch));
    co_return answer_json(list);
}

Task<Answer> create_branch(std::shared_ptr<AppState> state, Args args) {
    co_return co_await change_branch(state, args, "version_trabajo_creada", "create_branch", git_create_branch);
}

Task<Answer> delete_branch(std::shared_ptr<AppState> state, Args args) {
    co_return co_await change_branch(state, args, "version_trabajo_borrada", "delete_branch", git_delete_branch);
}

Task<Answer> switch_branch(std::shared_ptr<AppState> state, Args args) {
    co_return co_await change_branch(state, args, "version_trabajo_cambiada", "switch_branch", git_switch_branch);
}

Task<Answer> bring_base(std::shared_ptr<AppState> state, Args args) {
    auto project = open_project(*state, args);
    if (!project) co_return project.failure();
    ActivityEvent event = new_project_event(*state, "traer_novedades", project->id);
    auto op = [](const GitIdentity& identity, const std::string& folder) { return git_bring_base(identity, folder); };
    auto outcome = co_await run_branch_operation(state, *project, "bring_base", std::move(op));
    co_return answer_outcome(*state, std::move(event), outcome, "al traer novedades");
}

}  // namespace nimbrel::cmd
