/*
 * Wraps the server's pull request calls and reads their replies into the program's structs. Each
 * call builds a path from repo_path, goes through get_json, send_json or get_text, and hands the
 * decoded reply to a reader. The readers never fail, so missing members become empty texts, zero
 * or false. count_reviews turns a list of reviews and the author's login into an approval tally.
 */
#include "gitea/pulls.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "util/text.h"

namespace nimbrel {
namespace {

// For example, owner "a", repo "b" and number 7 give "/repos/a/b/pulls/7".
std::string pull_path(const std::string& owner, const std::string& repo, std::int64_t number) {
    return repo_path(owner, repo) + "/pulls/" + std::to_string(number);
}

}  // namespace

PullRequest read_pull(const Json& value) {
    PullRequest pull;
    pull.number = json_i64(value, "number");
    pull.title = json_str(value, "title");
    pull.body = json_str(value, "body");
    // An absent user gives JSON null, which json_user reads as two empty texts.
    pull.author = json_user(json_member(value, "user"));
    Json head = json_member(value, "head");
    Json base = json_member(value, "base");
    pull.head_ref = json_str(head, "ref");
    pull.head_sha = json_str(head, "sha");
    pull.base_ref = json_str(base, "ref");
    pull.state = json_str(value, "state");
    // Only the JSON true counts, so a null or absent merged or mergeable reads as false.
    pull.merged = json_true(value, "merged");
    pull.mergeable = json_true(value, "mergeable");
    pull.html_url = json_str(value, "html_url");
    pull.created_at = json_str(value, "created_at");
    pull.updated_at = json_str(value, "updated_at");
    pull.requested_reviewers = json_users(json_member(value, "requested_reviewers"));
    return pull;
}

PullReview read_review(const Json& value) {
    PullReview review;
    review.user = json_user(json_member(value, "user"));
    review.state = json_str(value, "state");
    review.body = json_str(value, "body");
    review.submitted_at = json_str(value, "submitted_at");
    review.stale = json_true(value, "stale");
    review.dismissed = json_true(value, "dismissed");
    return review;
}

// The owner may be a plain string or an object with a login. When the owner or the name is empty,
// the part of full_name before or after its first slash is used instead. For example, full_name
// "acme/tools" with neither member present gives owner "acme" and repo "tools". A full_name
// without a slash leaves both fallbacks empty.
ReviewRequestItem read_review_request_item(const Json& value) {
    ReviewRequestItem item;
    Json repository = json_member(value, "repository");
    std::string full_name = json_str(repository, "full_name");
    std::string front, back;
    if (auto slash = full_name.find('/'); slash != std::string::npos) {
        front = full_name.substr(0, slash);
        back = full_name.substr(slash + 1);
    }
    Json owner = json_member(repository, "owner");
    item.owner = owner.is_string() ? owner.get<std::string>() : json_str(owner, "login");
    if (item.owner.empty()) item.owner = front;
    item.repo = json_str(repository, "name");
    if (item.repo.empty()) item.repo = back;
    item.number = json_i64(value, "number");
    item.title = json_str(value, "title");
    item.author = json_user(json_member(value, "user"));
    item.updated = json_str(value, "updated_at");
    return item;
}

// required is read only when protected is true, and it is clamped into the uint32 range: -3
// becomes 0, and anything above 4294967295 becomes that value. can_merge turns false only when
// user_can_merge is the JSON false.
BranchProtection read_branch_protection(const Json& branch) {
    BranchProtection protection;
    if (json_true(branch, "protected")) {
        std::int64_t required = json_i64(branch, "required_approvals");
        if (required < 0) required = 0;
        protection.required = static_cast<std::uint32_t>(
            std::min<std::int64_t>(required, std::numeric_limits<std::uint32_t>::max()));
    }
    Json can_merge = json_member(branch, "user_can_merge");
    protection.can_merge = !(can_merge.is_boolean() && !can_merge.get<bool>());
    return protection;
}

// The map keeps, per login, the last APPROVED or REQUEST_CHANGES review in the vector's order.
// Comments and pending reviews are dropped first, so they never hide an earlier decision. A stale
// approval still replaces an earlier decision but is not counted. For example, REQUEST_CHANGES
// followed by a stale APPROVED from the same reviewer gives 0 approvals and changes_requested
// false.
ReviewTally count_reviews(const std::vector<PullReview>& reviews, const std::string& author) {
    std::map<std::string, const PullReview*> latest;
    for (const auto& review : reviews) {
        if (review.user.login == author || review.dismissed) continue;
        if (review.state != "APPROVED" && review.state != "REQUEST_CHANGES") continue;
        // The stored pointers point into `reviews`, which outlives this call's use of them.
        latest[review.user.login] = &review;
    }
    ReviewTally tally;
    for (const auto& [login, review] : latest) {
        if (review->state == "APPROVED" && !review->stale) ++tally.approvals;
        if (review->state == "REQUEST_CHANGES") tally.changes_requested = true;
    }
    return tally;
}

// The filter name becomes a query key set to "true". Only the first 50 results are read, and a
// reply that is not an array gives an empty list.
Result<std::vector<ReviewRequestItem>> search_pulls(const GiteaClient& client, const std::string& filter) {
    auto reply = get_json(client, "/repos/issues/search",
                          {{"type", "pulls"}, {"state", "open"}, {filter, "true"}, {"limit", "50"}});
    if (!reply) return reply.failure();
    std::vector<ReviewRequestItem> items;
    if (reply->is_array())
        for (const auto& element : *reply) items.push_back(read_review_request_item(element));
    return items;
}

Result<std::optional<PullRequest>> list_pulls(const GiteaClient& client, const std::string& owner,
                                              const std::string& repo, const std::string& head,
                                              const std::string& base) {
    // Only the first 50 requests, in the order the server returns them, are examined, so an older
    // match beyond them is not found. The query asks for the most recently updated first, so the
    // first closed match kept is the newest one the server listed.
    auto reply = get_json(client, repo_path(owner, repo) + "/pulls?state=all&sort=recentupdate&limit=50");
    if (!reply) return reply.failure();
    std::optional<PullRequest> found;
    if (!reply->is_array()) return found;
    // An open request of the pair wins over a closed or merged one updated
    // later: the caller must not decide on an old request while a live one exists.
    for (const auto& element : *reply) {
        PullRequest pull = read_pull(element);
        if (pull.head_ref != head || pull.base_ref != base) continue;
        if (pull.state == "open") return std::optional<PullRequest>(std::move(pull));
        if (!found) found = std::move(pull);
    }
    return found;
}

Result<PullRequest> get_pull(const GiteaClient& client, const std::string& owner, const std::string& repo,
                             std::int64_t number) {
    auto reply = get_json(client, pull_path(owner, repo, number));
    if (!reply) return reply.failure();
    return read_pull(*reply);
}

Result<std::vector<PullReview>> list_reviews(const GiteaClient& client, const std::string& owner,
                                             const std::string& repo, std::int64_t number) {
    // Only the first 50 reviews are read, and a reply that is not an array gives an empty list.
    auto reply = get_json(client, pull_path(owner, repo, number) + "/reviews?limit=50");
    if (!reply) return reply.failure();
    std::vector<PullReview> reviews;
    if (reply->is_array())
        for (const auto& element : *reply) reviews.push_back(read_review(element));
    return reviews;
}

Result<std::string> pull_diff(const GiteaClient& client, const std::string& owner, const std::string& repo,
                              std::int64_t number) {
    // ".diff" is appended to the number segment, giving ".../pulls/7.diff".
    return get_text(client, pull_path(owner, repo, number) + ".diff");
}

Result<BranchProtection> branch_protection(const GiteaClient& client, const std::string& owner,
                                           const std::string& repo, const std::string& branch) {
    // A branch with slashes stays one path under branches/, its parts encoded.
    auto reply = get_json(client, repo_path(owner, repo) + "/branches/" + url_encode_path(branch));
    if (!reply) return reply.failure();
    return read_branch_protection(*reply);
}

Result<std::vector<UserInfo>> list_assignees(const GiteaClient& client, const std::string& owner,
                                             const std::string& repo) {
    // json_users gives an empty list when the reply is not an array.
    auto reply = get_json(client, repo_path(owner, repo) + "/assignees");
    if (!reply) return reply.failure();
    return json_users(*reply);
}

Result<PullRequest> create_pull(const GiteaClient& client, const std::string& owner, const std::string& repo,
                                const std::string& head, const std::string& base, const std::string& title,
                                const std::string& body) {
    Json request = {{"head", head}, {"base", base}, {"title", title}, {"body", body}};
    // send_json gives JSON null for an empty or non-JSON reply, and read_pull then returns a
    // request with number 0 and empty texts.
    auto reply = send_json(client, "POST", repo_path(owner, repo) + "/pulls", request);
    if (!reply) return reply.failure();
    return read_pull(*reply);
}

Status request_reviewers(const GiteaClient& client, const std::string& owner, const std::string& repo,
                         std::int64_t number, const std::vector<std::string>& logins) {
    // The logins are sent as a JSON array of strings.
    Json request = {{"reviewers", logins}};
    // The reply body is ignored, and only a failed exchange or a non-2xx status is reported.
    auto reply = send_json(client, "POST", pull_path(owner, repo, number) + "/requested_reviewers", request);
    if (!reply) return reply.failure();
    return {};
}

Status post_review(const GiteaClient& client, const std::string& owner, const std::string& repo,
                   std::int64_t number, const std::string& event, const std::string& body) {
    // The event is sent exactly as the caller passes it.
    Json request = {{"event", event}, {"body", body}};
    auto reply = send_json(client, "POST", pull_path(owner, repo, number) + "/reviews", request);
    if (!reply) return reply.failure();
    return {};
}

}  // namespace nimbrel
