/*
 * Picks a merge style from the repository object and asks the server to merge a pull request with
 * it, deleting the head branch afterwards. merge_with_repo_style runs get_merge_settings (one GET
 * of the repository) and then merge_pull (one POST). kStyles links each style name to the
 * repository member that allows it and also gives the fallback order. Statuses 405 and 409 come
 * back as outcomes, and every other non-2xx status becomes a failure.
 */
#include "gitea/merge.h"

#include <array>
#include <utility>

namespace nimbrel {
namespace {

// Pairs a style name, as sent in the merge body's "Do", with the repository member that allows
// that style.
struct StyleMember {
    const char* style;
    const char* member;
};

// Also the order of preference when the default style cannot be used.
constexpr std::array<StyleMember, 5> kStyles = {{
    {"merge", "allow_merge_commits"},
    {"squash", "allow_squash_merge"},
    {"rebase", "allow_rebase"},
    {"rebase-merge", "allow_rebase_explicit"},
    {"fast-forward-only", "allow_fast_forward_only_merge"},
}};

}  // namespace

// An absent or non-boolean member counts as allowed, and only the JSON false forbids. For example,
// "squash" with allow_squash_merge missing gives true, while "Squash" matches no entry and gives
// false.
bool merge_style_allowed(const Json& repository, const std::string& style) {
    for (const auto& entry : kStyles) {
        if (style != entry.style) continue;
        Json allowed = json_member(repository, entry.member);
        return !(allowed.is_boolean() && !allowed.get<bool>());
    }
    return false;
}

Result<std::string> get_merge_settings(const GiteaClient& client, const std::string& owner,
                                       const std::string& repo) {
    auto reply = get_json(client, repo_path(owner, repo));
    if (!reply) return reply.failure();
    // json_str gives "" when default_merge_style is missing, and "" matches no entry, so the
    // fallback loop runs.
    std::string preferred = json_str(*reply, "default_merge_style");
    if (merge_style_allowed(*reply, preferred)) return preferred;
    for (const auto& entry : kStyles)
        if (merge_style_allowed(*reply, entry.style)) return std::string(entry.style);
    // Reached only when the allow member of all five styles is the JSON false.
    return std::string("merge");
}

Result<MergeOutcome> merge_pull(const GiteaClient& client, const std::string& owner, const std::string& repo,
                                std::int64_t number, const std::string& style) {
    HttpRequest request =
        gitea_request(client, "POST", repo_path(owner, repo) + "/pulls/" + std::to_string(number) + "/merge");
    // "Do" carries the chosen style, and delete_branch_after_merge asks the server to remove the
    // head branch once the merge is done.
    request.body = json_dump(Json{{"Do", style}, {"delete_branch_after_merge", true}});
    request.content_type = "application/json";
    auto reply = gitea_send(client, request);
    if (!reply) return reply.failure();
    const HttpResponse& response = reply.value();
    if (response.status >= 200 && response.status <= 299) return MergeOutcome{MergeOutcome::Kind::Merged, {}};
    // The message stays empty when the body is not JSON or has no string "message".
    if (response.status == 405) {
        std::string message;
        if (auto parsed = json_parse(response.body)) message = json_str(*parsed, "message");
        return MergeOutcome{MergeOutcome::Kind::NotReady, std::move(message)};
    }
    if (response.status == 409) return MergeOutcome{MergeOutcome::Kind::Conflict, {}};
    // Any other status, 3xx included, becomes the failure text built from the status and body.
    return fail(reply_failure_text(response.status, response.body));
}

Result<MergeOutcome> merge_with_repo_style(const GiteaClient& client, const std::string& owner,
                                           const std::string& repo, std::int64_t number) {
    auto style = get_merge_settings(client, owner, repo);
    if (!style) return style.failure();
    return merge_pull(client, owner, repo, number, *style);
}

}  // namespace nimbrel
