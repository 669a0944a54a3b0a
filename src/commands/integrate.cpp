/*
 * Merges a review request on the server through run_job, turns the not-ready and colliding
 * outcomes into refusals, and after a merge updates the local branch, the review entry and the
 * project list.
 */
#include "commands/integrate.h"

#include <utility>

#include "commands/jobs.h"
#include "gitea/merge.h"
#include "lib/project_views.h"
#include "services/refresh.h"
#include "services/reviews.h"

namespace nimbrel {

Task<Result<OpResult>> integrate_pull(std::shared_ptr<AppState> state, GiteaClient client, Project project,
                                      PullRequest pull) {
    // The references point at this coroutine's own parameters, which outlive the job because the
    // co_await below waits for it.
    auto merge = [&] { return merge_with_repo_style(client, project.owner, project.repo, pull.number); };
    auto merged = co_await run_job("integrate_pull", std::move(merge));
    if (!merged) co_return merged.failure();
    switch (merged->kind) {
        case MergeOutcome::Kind::NotReady: {
            // A non-empty server message is appended in parentheses, e.g. message x gives "...
            // comprobaciones (x).".
            const std::string detail = merged->message.empty() ? "" : " (" + merged->message + ")";
            co_return OpResult::refusal("Todavía no se puede integrar: faltan aprobaciones o comprobaciones" +
                                        detail + ".");
        }
        case MergeOutcome::Kind::Conflict:
            co_return OpResult::refusal(
                "Los cambios chocan con la versión principal. Usa «Traer novedades» y vuelve a intentarlo.");
        case MergeOutcome::Kind::Merged:
            break;
    }
    auto status = cached_status(*state, project.id);
    // Local git work follows only when the cached status shows the pull's head branch checked out;
    // a project with no cached status skips it.
    if (status && status->branch == pull.head_ref)
        co_await check_project(state, project, pull.head_ref, pull.base_ref, pull.head_sha);
    co_await refresh_project_review(state, client, project, false);
    emit_projects_changed(*state);
    co_return OpResult::success("Cambios integrados en la versión principal.");
}

}  // namespace nimbrel
