/*
 * Serves the review-request commands: listing requests, showing one request with its reviews,
 * protection rules and diff, offering reviewers, submitting a review, asking for one, and
 * integrating. Each server call runs through run_job under the command's name and is awaited
 * before the next, because later calls need earlier results, such as the base branch read from the
 * pull. The public bodies read their arguments, build the activity event first, then await a flow
 * in the unnamed namespace. answer_outcome pairs that event with the flow's Result<OpResult>.
 * Results go back as Json through the write_* helpers, which rename fields into the page's keys.
 */
#include <cstdint>
#include <utility>
#include <vector>

#include "commands/bodies.h"
#include "commands/integrate.h"
#include "commands/jobs.h"
#include "commands/opening.h"
#include "gitea/pulls.h"
#include "lib/gitea_session.h"
#include "services/reviews.h"
#include "util/text.h"

namespace nimbrel::cmd {

namespace {

// Byte cap on the diff text returned by review_detail; cut_diff trims anything longer.
constexpr std::size_t kDiffLimit = 3145728;

// One row of the pending or own-request lists, with the author in the shared user shape.
Json write_request_item(const ReviewRequestItem& item) {
    return Json{{"owner", item.owner},   {"repo", item.repo},
                {"number", item.number}, {"title", item.title},
                {"author", write_user_info(item.author)}, {"updated", item.updated}};
}

Json write_items(const std::vector<ReviewRequestItem>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(write_request_item(item));
    return out;
}

Json write_users(const std::vector<UserInfo>& users) {
    Json out = Json::array();
    for (const auto& user : users) out.push_back(write_user_info(user));
    return out;
}

// The page's view of a pull: snake_case fields become short camelCase keys (head_sha to headSha,
// html_url to url), and requested reviewers become an array of users.
Json write_pull(const PullRequest& pull) {
    return Json{{"number", pull.number},       {"title", pull.title},
                {"body", pull.body},           {"author", write_user_info(pull.author)},
                {"head", pull.head_ref},       {"headSha", pull.head_sha},
                {"base", pull.base_ref},       {"state", pull.state},
                {"merged", pull.merged},       {"mergeable", pull.mergeable},
                {"url", pull.html_url},        {"created", pull.created_at},
                {"updated", pull.updated_at},  {"requested", write_users(pull.requested_reviewers)}};
}

// `stale` and `dismissed` pass through as the server gave them; review_detail decides which
// reviews reach this writer.
Json write_review(const PullReview& review) {
    return Json{{"user", write_user_info(review.user)}, {"state", review.state},
                {"body", review.body},                  {"submitted", review.submitted_at},
                {"stale", review.stale},                {"dismissed", review.dismissed}};
}

// The longest prefix of at most kDiffLimit bytes that ends on a character boundary.
std::pair<std::string, bool> cut_diff(std::string diff) {
    // A diff within the limit returns untouched, with truncated false.
    if (diff.size() <= kDiffLimit) return {std::move(diff), false};
    std::size_t end = kDiffLimit;
    while (end > 0 && (static_cast<unsigned char>(diff[end]) & 0xC0) == 0x80) --end;
    diff.resize(end);
    return {std::move(diff), true};
}

// The event's "{owner}/{repo}" project and its {"numero": number} detail.
ActivityEvent request_event(std::string tipo, const RequestRef& ref) {
    return event_with_detail(event_with_project(new_event(std::move(tipo)), ref.owner + "/" + ref.repo),
                             Json{{"numero", ref.number}});
}

}  // namespace

// Pending requests are those asking this user for review, and a failure there ends the command.
// Own requests come second and are optional: a failed search gives an empty `mine` instead of
// failing.
Task<Answer> list_review_requests(std::shared_ptr<AppState> state, Args) {
    auto client = gitea_client_from_state(*state);
    if (!client) co_return client.failure();
    auto search_pending = [&] { return search_pulls(*client, "review_requested"); };
    auto pending = co_await run_job("list_review_requests", std::move(search_pending));
    if (!pending) co_return pending.failure();
    auto search_mine = [&] { return search_pulls(*client, "created"); };
    auto mine = co_await run_job("list_review_requests", std::move(search_mine));
    (void)replace_pending_reviews(*state, *pending);
    emit_reviews_changed(*state, pending->size());
    co_return answer_json(Json{{"pending", write_items(*pending)},
                               {"mine", mine ? write_items(*mine) : Json::array()}});
}

Task<Answer> review_detail(std::shared_ptr<AppState> state, Args args) {
    auto ref = read_request_ref(args);
    if (!ref) co_return ref.failure();
    auto client = gitea_client_from_state(*state);
    if (!client) co_return client.failure();
    const std::string& owner = ref->owner;
    const std::string& repo = ref->repo;
    // The server calls take the request number as a signed 64-bit value.
    const auto n = static_cast<std::int64_t>(ref->number);
    auto read_pull_call = [&] { return get_pull(*client, owner, repo, n); };
    auto pull = co_await run_job("review_detail", std::move(read_pull_call));
    if (!pull) co_return pull.failure();
    auto read_reviews = [&] { return list_reviews(*client, owner, repo, n); };
    auto listed = co_await run_job("review_detail", std::move(read_reviews));
    // A failed review listing is not fatal: the detail shows no reviews and the tally counts none.
    const std::vector<PullReview> reviews = listed ? std::move(listed).value() : std::vector<PullReview>{};
    // Protection is read for the pull's base branch, so this call must follow get_pull.
    auto protect = [&] { return branch_protection(*client, owner, repo, pull->base_ref); };
    auto protection = co_await run_job("review_detail", std::move(protect));
    if (!protection) co_return protection.failure();
    auto fetch_diff = [&] { return pull_diff(*client, owner, repo, n); };
    auto diff = co_await run_job("review_detail", std::move(fetch_diff));
    if (!diff) co_return diff.failure();
    auto [text, truncated] = cut_diff(std::move(diff).value());
    const ReviewTally tally = count_reviews(reviews, pull->author.login);
    Json shown = Json::array();
    // Reviews in state PENDING or REQUEST_REVIEW are left out of the list, though all of them
    // still went to count_reviews above.
    for (const auto& review : reviews)
        if (review.state != "PENDING" && review.state != "REQUEST_REVIEW") shown.push_back(write_review(review));
    // `isAuthor` compares the signed-in username with the pull's author login. `required` and
    // `canMerge` come from the base branch's protection.
    co_return answer_json(Json{{"pull", write_pull(*pull)},
                               {"reviews", std::move(shown)},
                               {"approvals", tally.approvals},
                               {"required", protection->required},
                               {"changesRequested", tally.changes_requested},
                               {"canMerge", protection->can_merge},
                               {"isAuthor", current_username(*state) == pull->author.login},
                               {"diff", std::move(text)},
                               {"diffTruncated", truncated}});
}

Task<Answer> review_options(std::shared_ptr<AppState> state, Args args) {
    // Uses the cached status for the default branch, so a project without cached status fails
    // before any server call.
    auto opened = open_project_status_client(*state, args);
    if (!opened) co_return opened.failure();
    const Project& project = opened->project;
    const RepoStatus& status = opened->status;
    const GiteaClient& client = opened->client;
    auto protect = [&] { return branch_protection(client, project.owner, project.repo, status.default_branch); };
    auto protection = co_await run_job("review_options", std::move(protect));
    if (!protection) co_return protection.failure();
    const std::string me = current_username(*state);
    auto read_assignees = [&] { return list_assignees(client, project.owner, project.repo); };
    auto assignees = co_await run_job("review_options", std::move(read_assignees));
    Json reviewers = Json::array();
    // The signed-in user is left out of the offered reviewers. A failed assignee read offers none
    // rather than failing.
    if (assignees)
        for (const auto& user : *assignees)
            if (user.login != me) reviewers.push_back(write_user_info(user));
    co_return answer_json(Json{{"required", protection->required}, {"reviewers", std::move(reviewers)}});
}

namespace {

// Posts the review, then refreshes the review-request watch. Rejecting needs a comment, already
// trimmed by submit_review; an empty one fails before any server call. Approving then decides
// whether this approval is enough to integrate.
Task<Result<OpResult>> submit_review_flow(std::shared_ptr<AppState> state, std::string owner, std::string repo,
                                          std::int64_t number, bool approve, std::string comment) {
    auto client = gitea_client_from_state(*state);
    if (!client) co_return client.failure();
    if (!approve) {
        if (comment.empty()) co_return fail("Explica qué cambios hacen falta.");
        auto post = [&] { return post_review(*client, owner, repo, number, "REQUEST_CHANGES", comment); };
        auto posted = co_await run_job("submit_review", std::move(post));
        if (!posted) co_return posted.failure();
        co_await watch_review_requests(state, *client, false);
        co_return OpResult::success("Se han pedido cambios al autor.");
    }
    auto post = [&] { return post_review(*client, owner, repo, number, "APPROVED", comment); };
    auto posted = co_await run_job("submit_review", std::move(post));
    if (!posted) co_return posted.failure();
    // The pull is read after posting because its base branch picks the protection, and
    // integrate_pull needs the pull itself.
    auto read = [&] { return get_pull(*client, owner, repo, number); };
    auto pull = co_await run_job("submit_review", std::move(read));
    if (!pull) co_return pull.failure();
    auto protect = [&] { return branch_protection(*client, owner, repo, pull->base_ref); };
    auto protection = co_await run_job("submit_review", std::move(protect));
    if (!protection) co_return protection.failure();
    auto read_reviews = [&] { return list_reviews(*client, owner, repo, number); };
    auto reviews = co_await run_job("submit_review", std::move(read_reviews));
    // A failed review listing is tallied as an empty list.
    const ReviewTally tally =
        count_reviews(reviews ? std::move(reviews).value() : std::vector<PullReview>{}, pull->author.login);
    co_await watch_review_requests(state, *client, false);
    // Integration needs all three: approvals at least `required`, no requested changes, and a
    // mergeable protection verdict. With required 2 and approvals 1, the approval stands and the
    // answer says others are still needed.
    if (tally.approvals < protection->required || tally.changes_requested || !protection->can_merge)
        co_return OpResult::success("Aprobada. Falta la aprobación de otros revisores para integrarla.");
    auto integrated =
        co_await integrate_pull(state, *client, find_project_by_repo(*state, owner, repo), std::move(pull).value());
    // An integration Result that failed, or that succeeded with ok false, is returned as is.
    if (integrated && integrated->ok) co_return OpResult::success("Aprobada e integrada en la versión principal.");
    co_return integrated;
}

// Checks the cached status before any server call: the branch must not be the default, the light
// must be Verde, and the branch must be ahead of the base. It then reuses an open pull for this
// branch or creates one, and either integrates at once or asks the chosen reviewers.
Task<Result<OpResult>> request_review_flow(std::shared_ptr<AppState> state, std::string id, std::string title,
                                           std::string description, std::vector<std::string> reviewers) {
    auto project = find_project(*state, id);
    if (!project) co_return project.failure();
    auto status = cached_status(*state, project->id);
    if (!status) co_return status.failure();
    if (status->on_default) co_return fail("Las solicitudes de revisión se hacen desde una versión de trabajo.");
    if (status->light != StatusLight::Verde)
        co_return fail("Guarda y sube tus cambios antes de solicitar la revisión.");
    if (status->base_ahead == 0) co_return fail("Esta versión de trabajo no tiene cambios respecto a la principal.");
    auto client = gitea_client_from_state(*state);
    if (!client) co_return client.failure();
    const std::string& owner = project->owner;
    const std::string& repo = project->repo;
    auto protect = [&] { return branch_protection(*client, owner, repo, status->default_branch); };
    auto protection = co_await run_job("request_review", std::move(protect));
    if (!protection) co_return protection.failure();
    const std::uint32_t required = protection->required;
    // The reviewer count is checked against the default branch's protection. With required 2 and
    // one reviewer chosen, the plural message names 2.
    if (reviewers.size() < required)
        co_return fail(required == 1 ? std::string("Elige al menos un revisor.")
                                     : "Elige al menos " + std::to_string(required) + " revisores.");
    std::string name = trim(title);
    // A blank title falls back to the branch name; the title only names a newly created pull.
    if (name.empty()) name = status->branch;
    auto find = [&] { return list_pulls(*client, owner, repo, status->branch, status->default_branch); };
    auto existing = co_await run_job("request_review", std::move(find));
    if (!existing) co_return existing.failure();
    PullRequest pull;
    // An existing pull is reused only while open; a closed or merged one leads to a new pull.
    if (existing->has_value() && (*existing)->state == "open") {
        pull = std::move(**existing);
    } else {
        auto create = [&] {
            return create_pull(*client, owner, repo, status->branch, status->default_branch, name, description);
        };
        auto created = co_await run_job("request_review", std::move(create));
        if (!created) co_return created.failure();
        pull = std::move(created).value();
    }
    // With no reviews required, the pull is integrated straight away and no reviewers are asked.
    if (required == 0) co_return co_await integrate_pull(state, *client, *project, std::move(pull));
    auto ask = [&] { return request_reviewers(*client, owner, repo, pull.number, reviewers); };
    auto asked = co_await run_job("request_review", std::move(ask));
    if (!asked) co_return asked.failure();
    // After asking, the project's review state is refreshed and a projects change is emitted.
    co_await refresh_project_review(state, *client, *project, false);
    emit_projects_changed(*state);
    co_return OpResult::success("Solicitud de revisión enviada. Te avisaremos cuando la aprueben.");
}

// Integrates the open pull from the project's current branch into its default branch, both taken
// from the cached status. If no pull is open, it fails with a message.
Task<Result<OpResult>> merge_review_flow(std::shared_ptr<AppState> state, std::string id) {
    auto opened = open_project_status_client(*state, id);
    if (!opened) co_return opened.failure();
    const Project& project = opened->project;
    const RepoStatus& status = opened->status;
    const GiteaClient& client = opened->client;
    auto find = [&] { return list_pulls(client, project.owner, project.repo, status.branch, status.default_branch); };
    auto found = co_await run_job("merge_review", std::move(find));
    if (!found) co_return found.failure();
    if (!found->has_value() || (*found)->state != "open")
        co_return fail("No hay ninguna solicitud abierta para esta versión de trabajo.");
    co_return co_await integrate_pull(state, client, project, std::move(**found));
}

// Integrates a request named by owner, repo and number, matching it to a local project by repo.
Task<Result<OpResult>> merge_request_flow(std::shared_ptr<AppState> state, std::string owner, std::string repo,
                                          std::int64_t number) {
    auto client = gitea_client_from_state(*state);
    if (!client) co_return client.failure();
    auto read = [&] { return get_pull(*client, owner, repo, number); };
    auto pull = co_await run_job("merge_request", std::move(read));
    if (!pull) co_return pull.failure();
    co_return co_await integrate_pull(state, *client, find_project_by_repo(*state, owner, repo),
                                      std::move(pull).value());
}

}  // namespace

// Arguments are read in the order owner, repo, number, approve, comment. The event keeps the
// comment as typed, while the flow gets it trimmed.
Task<Answer> submit_review(std::shared_ptr<AppState> state, Args args) {
    auto ref = read_request_ref(args);
    if (!ref) co_return ref.failure();
    auto approve = args.boolean("approve");
    if (!approve) co_return approve.failure();
    auto comment = args.text("comment");
    if (!comment) co_return comment.failure();
    ActivityEvent event =
        event_with_message(request_event(*approve ? "revision_aprobada" : "cambios_pedidos", *ref), *comment);
    auto outcome = co_await submit_review_flow(state, ref->owner, ref->repo, static_cast<std::int64_t>(ref->number),
                                               *approve, trim(*comment));
    co_return answer_outcome(*state, std::move(event), outcome, "");
}

Task<Answer> request_review(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    auto title = args.text("title");
    if (!title) co_return title.failure();
    auto description = args.text("description");
    if (!description) co_return description.failure();
    auto reviewers = args.text_list("reviewers");
    if (!reviewers) co_return reviewers.failure();
    // The event is built before the flow runs, so answer_outcome records it with whatever outcome
    // follows, including early refusals.
    ActivityEvent event = event_with_detail(
        event_with_message(new_project_event(*state, "revision_solicitada", *id), *title),
        Json{{"revisores", *reviewers}});
    auto outcome = co_await request_review_flow(state, *id, *title, *description, *reviewers);
    co_return answer_outcome(*state, std::move(event), outcome, "");
}

Task<Answer> merge_review(std::shared_ptr<AppState> state, Args args) {
    auto id = args.text("id");
    if (!id) co_return id.failure();
    ActivityEvent event = new_project_event(*state, "revision_integrada", *id);
    auto outcome = co_await merge_review_flow(state, *id);
    co_return answer_outcome(*state, std::move(event), outcome, "al integrar");
}

Task<Answer> merge_request(std::shared_ptr<AppState> state, Args args) {
    auto ref = read_request_ref(args);
    if (!ref) co_return ref.failure();
    // Uses the same event type as merge_review, but names the project as owner/repo and puts the
    // number in the detail.
    ActivityEvent event = request_event("revision_integrada", *ref);
    auto outcome =
        co_await merge_request_flow(state, ref->owner, ref->repo, static_cast<std::int64_t>(ref->number));
    co_return answer_outcome(*state, std::move(event), outcome, "al integrar");
}

}  // namespace nimbrel::cmd
