/*
 * Keeps the review cache and the list of requests waiting for the user in step with the server.
 * refresh_project_review starts from the project's cached status, runs the pull, protection and
 * review calls on the blocking pool through on_server, and builds a ProjectReview. A merged
 * request may first send the copy home through check_project; otherwise the new entry is stored
 * and compared with the one it replaced to pick a notification. watch_review_requests swaps in the
 * server's list and its keys, then sends the count to the window. Each shared container has its
 * own lock.
 */
#include "services/reviews.h"

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "git/operations.h"
#include "git/runner.h"
#include "git/status.h"
#include "gitea/pulls.h"
#include "lib/session.h"
#include "services/status_cache.h"

namespace nimbrel {

namespace {

void forget_review(AppState& state, const std::string& project_id) {
    std::lock_guard lock(state.review_lock);
    state.review_cache.erase(project_id);
}

// Stores `review` and hands back the entry it replaced.
std::optional<ProjectReview> store_review(AppState& state, const std::string& project_id, ProjectReview review) {
    std::lock_guard lock(state.review_lock);
    std::optional<ProjectReview> before;
    // The replaced entry is moved out before the new one goes in, so the caller gets the old
    // values; on a project's first store it gets nothing.
    auto it = state.review_cache.find(project_id);
    if (it != state.review_cache.end()) {
        before = std::move(it->second);
        it->second = std::move(review);
    } else {
        state.review_cache.emplace(project_id, std::move(review));
    }
    return before;
}

std::string review_state(const PullRequest& pull) {
    // Merged is checked first; any state other than "open" counts as closed.
    if (pull.merged) return "merged";
    return pull.state == "open" ? "open" : "closed";
}

// The git half of check_project, on the blocking pool.
bool return_to_default_job(const Session& session, AppState& state, const Project& project,
                           const std::string& branch, const std::string& default_branch,
                           const std::string& head) {
    const GitIdentity identity = git_identity(session);
    bool went_back = false;
    {
        // The project's git lock is held across the check and the switch, so nothing else can
        // change the copy between them.
        auto hold = state.git_lock.hold(project.path);
        const RepoStatus status = compute_status(identity, project.path, false);
        // Any other branch, an unsaved change or a different head commit leaves the copy where it
        // is.
        if (status.branch == branch && status.changes == 0 && head_commit(identity, project.path) == head) {
            FetchRecord fetches;
            auto back = git_return_to_default(identity, project.path, branch, default_branch);
            // The silent-server flag is true only when the switch failed with exactly that
            // message.
            note_operation_transfers(state, project.id, fetches, !back.ok() && back.error() == kServerSilentMessage);
            went_back = back.ok();
        }
    }
    // The status is recomputed after the git lock is released.
    if (went_back) update_project_status(state, identity, project, false, false);
    return went_back;
}

}  // namespace

// With open, mergeable and no changes asked for: 2 approvals of 2 required is ready, 1 of 2 is
// not.
bool review_ready(const ProjectReview& review) {
    return review.state == "open" && review.mergeable && !review.changesRequested &&
           review.approvals >= review.required;
}

Task<bool> check_project(std::shared_ptr<AppState> state, Project project, std::string branch,
                         std::string default_branch, std::string head_commit) {
    auto session = require_session(*state);
    if (!session) co_return false;
    bool went_back = false;
    try {
        // The lambda captures the coroutine's locals by reference; they outlive the job because
        // the co_await waits for it to finish.
        auto job = [&] {
            went_back = return_to_default_job(*session, *state, project, branch, default_branch, head_commit);
        };
        co_await run_blocking(std::move(job));
    } catch (...) {
        co_return false;
    }
    if (went_back) forget_review(*state, project.id);
    co_return went_back;
}

namespace {

// Runs one blocking server call on the blocking pool; an exception escaping it
// counts as a failed request.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_server(F call) {
    // Only std::exception is turned into a failure; other exceptions still propagate. R must be
    // constructible from fail(...).
    try {
        co_return co_await run_blocking(std::move(call));
    } catch (const std::exception& e) {
        co_return R(fail(std::string(e.what())));
    }
}

ProjectReview build_review(const PullRequest& pull, const BranchProtection& protection, const ReviewTally& tally) {
    ProjectReview review;
    review.number = pull.number;
    review.title = pull.title;
    review.state = review_state(pull);
    review.headSha = pull.head_sha;
    const bool open = review.state == "open";
    // A request that is no longer open shows 0 approvals and no changes asked for.
    review.approvals = open ? tally.approvals : 0;
    review.required = protection.required;
    review.changesRequested = open && tally.changes_requested;
    review.mergeable = pull.mergeable;
    review.canMerge = protection.can_merge;
    review.reviewers = pull.requested_reviewers;
    return review;
}

}  // namespace

Task<void> refresh_project_review(std::shared_ptr<AppState> state, GiteaClient client, Project project,
                                  bool notify) {
    auto cached = cached_status(*state, project.id);
    // Without a cached status nothing changes; offline or on the default branch, the entry is
    // removed.
    if (!cached) co_return;
    const RepoStatus status = std::move(cached).value();
    if (!status.online || status.on_default) {
        forget_review(*state, project.id);
        co_return;
    }
    auto find = [&] { return list_pulls(client, project.owner, project.repo, status.branch, status.default_branch); };
    auto found = co_await on_server(std::move(find));
    // A failed lookup keeps the old entry; a successful lookup that finds no request removes it.
    if (!found) co_return;
    if (!*found) {
        forget_review(*state, project.id);
        co_return;
    }
    const PullRequest pull = std::move(**found);
    auto protect = [&] { return branch_protection(client, project.owner, project.repo, status.default_branch); };
    auto protection = co_await on_server(std::move(protect));
    if (!protection) co_return;
    ReviewTally tally;
    if (pull.state == "open") {
        auto read = [&] { return list_reviews(client, project.owner, project.repo, pull.number); };
        auto reviews = co_await on_server(std::move(read));
        // A failed review read still builds the entry, with an empty tally.
        if (reviews) tally = count_reviews(*reviews, pull.author.login);
    }
    ProjectReview review = build_review(pull, *protection, tally);

    bool went_home = false;
    if (review.state == "merged")
        went_home = co_await check_project(state, project, status.branch, status.default_branch, review.headSha);
    // After going home the entry was already removed by check_project, so it is not stored again.
    if (went_home) {
        if (notify)
            show_notification(*state, project.name, "«" + status.branch + "» se ha integrado en la versión principal.");
        co_return;
    }

    const auto before = store_review(*state, project.id, review);
    // Only a change of the same request is announced; a first sighting or a new request number is
    // silent.
    if (!notify || !before || before->number != review.number) co_return;
    if (!before->changesRequested && review.changesRequested)
        show_notification(*state, project.name, "Te han pedido cambios en «" + review.title + "».");
    else if (!review_ready(*before) && review_ready(review))
        show_notification(*state, project.name, "«" + review.title + "» está aprobada y lista para integrar.");
}

std::string review_request_key(const ReviewRequestItem& item) {
    return item.owner + "/" + item.repo + "#" + std::to_string(item.number);
}

std::vector<ReviewRequestItem> replace_pending_reviews(AppState& state, const std::vector<ReviewRequestItem>& items) {
    std::vector<ReviewRequestItem> fresh;
    {
        std::set<std::string> keys;
        std::lock_guard lock(state.review_keys_lock);
        for (const auto& item : items) {
            std::string key = review_request_key(item);
            // Keys are rebuilt from this list alone, so a request that drops out and returns later
            // counts as fresh again.
            if (!state.review_keys.count(key)) fresh.push_back(item);
            keys.insert(std::move(key));
        }
        state.review_keys = std::move(keys);
    }
    {
        std::lock_guard lock(state.pending_lock);
        state.pending_reviews = items;
    }
    return fresh;
}

void emit_reviews_changed(AppState& state, std::uint64_t count) {
    if (!state.ui) return;
    // The host is copied into the closure, so the queued call does not reach back into `state`.
    auto ui = state.ui;
    ui->run_on_main([ui, count] { ui->emit("reviews-changed", Json(count)); });
}

Task<void> watch_review_requests(std::shared_ptr<AppState> state, GiteaClient client, bool notify) {
    auto search = [&] { return search_pulls(client, "review_requested"); };
    auto listed = co_await on_server(std::move(search));
    if (!listed) co_return;
    const auto fresh = replace_pending_reviews(*state, *listed);
    // The count is the whole list, not only the fresh requests.
    emit_reviews_changed(*state, listed->size());
    if (!notify || fresh.empty()) co_return;
    // One fresh request names its title and repository; three give "Tienes 3 solicitudes esperando
    // tu aprobación."
    const std::string body = fresh.size() == 1
                                 ? "«" + fresh.front().title + "» en " + fresh.front().repo
                                 : "Tienes " + std::to_string(fresh.size()) + " solicitudes esperando tu aprobación.";
    show_notification(*state, "Tienes una solicitud de revisión pendiente de aprobar", body);
}

}  // namespace nimbrel
