#pragma once
// Review requests are pull requests on the server: finding, reading, creating
// and deciding them, and the rule that turns reviews into a tally.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gitea/client.h"

namespace nimbrel {

struct PullRequest {
    std::int64_t number = 0;
    std::string title;
    std::string body;
    UserInfo author;
    std::string head_ref;
    std::string head_sha;
    std::string base_ref;
    std::string state;          // "open" or "closed" as the server wrote it
    bool merged = false;
    bool mergeable = false;
    std::string html_url;
    std::string created_at;
    std::string updated_at;
    std::vector<UserInfo> requested_reviewers;
};

struct PullReview {
    UserInfo user;
    std::string state;          // "APPROVED", "REQUEST_CHANGES", "COMMENT", "PENDING", ...
    std::string body;
    std::string submitted_at;
    bool stale = false;
    bool dismissed = false;
};

struct BranchProtection {
    std::uint32_t required = 0; // approvals needed; 0 when the branch is not protected
    bool can_merge = true;
};

// One open pull request found by search_pulls.
struct ReviewRequestItem {
    std::string owner;
    std::string repo;
    std::int64_t number = 0;
    std::string title;
    UserInfo author;
    std::string updated;        // the server's updated_at text

    bool operator==(const ReviewRequestItem&) const = default;
};

struct ReviewTally {
    std::uint32_t approvals = 0;
    bool changes_requested = false;
};

// filter: "review_requested" or "created".
Result<std::vector<ReviewRequestItem>> search_pulls(const GiteaClient& client, const std::string& filter);
// The pull request of `head` into `base`: an open one when there is one, else
// the most recently updated closed or merged one; none when nothing matches.
Result<std::optional<PullRequest>> list_pulls(const GiteaClient& client, const std::string& owner,
                                              const std::string& repo, const std::string& head,
                                              const std::string& base);
Result<PullRequest> get_pull(const GiteaClient& client, const std::string& owner, const std::string& repo,
                             std::int64_t number);
Result<std::vector<PullReview>> list_reviews(const GiteaClient& client, const std::string& owner,
                                             const std::string& repo, std::int64_t number);
// The request's changes as a unified diff (GET .../pulls/{n}.diff), read as
// get_text reads a reply.
Result<std::string> pull_diff(const GiteaClient& client, const std::string& owner, const std::string& repo,
                              std::int64_t number);
Result<BranchProtection> branch_protection(const GiteaClient& client, const std::string& owner,
                                           const std::string& repo, const std::string& branch);
Result<std::vector<UserInfo>> list_assignees(const GiteaClient& client, const std::string& owner,
                                             const std::string& repo);
Result<PullRequest> create_pull(const GiteaClient& client, const std::string& owner, const std::string& repo,
                                const std::string& head, const std::string& base, const std::string& title,
                                const std::string& body);
Status request_reviewers(const GiteaClient& client, const std::string& owner, const std::string& repo,
                         std::int64_t number, const std::vector<std::string>& logins);
// event: "APPROVED" or "REQUEST_CHANGES".
Status post_review(const GiteaClient& client, const std::string& owner, const std::string& repo,
                   std::int64_t number, const std::string& event, const std::string& body);

// Readers of the server's objects; never fail.
PullRequest read_pull(const Json& value);
PullReview read_review(const Json& value);
ReviewRequestItem read_review_request_item(const Json& value);
BranchProtection read_branch_protection(const Json& branch);
// Latest APPROVED / REQUEST_CHANGES review per reviewer, author and dismissed skipped.
ReviewTally count_reviews(const std::vector<PullReview>& reviews, const std::string& author);

}  // namespace nimbrel
