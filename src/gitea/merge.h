#pragma once
// Integrating a review request = merging its pull request on the server.
#include <cstdint>
#include <string>

#include "gitea/client.h"

namespace nimbrel {

struct MergeOutcome {
    enum class Kind { Merged, NotReady, Conflict };
    Kind kind = Kind::Merged;
    std::string message;        // NotReady only: the server's `message`, or empty
};

// False for unknown styles; else forbidden only when the repository's allow
// member of that style is the JSON false.
bool merge_style_allowed(const Json& repository, const std::string& style);
// The style for merge_pull: the default style when allowed, else the first
// allowed in preference order, else "merge".
Result<std::string> get_merge_settings(const GiteaClient& client, const std::string& owner,
                                       const std::string& repo);
// Merges on the server and deletes the head branch afterwards. 405 and 409 are
// outcomes, not failures.
Result<MergeOutcome> merge_pull(const GiteaClient& client, const std::string& owner, const std::string& repo,
                                std::int64_t number, const std::string& style);
// The merge both front ends run: the repository's style (get_merge_settings),
// then merge_pull with it. What an outcome means to the user is the caller's.
Result<MergeOutcome> merge_with_repo_style(const GiteaClient& client, const std::string& owner,
                                           const std::string& repo, std::int64_t number);

}  // namespace nimbrel
