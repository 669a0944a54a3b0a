/*
 * Lists the names of a repository's first fifty tags in the server's order, skipping elements
 * without a non-empty string name; a reply that is not an array gives an empty list.
 */
#include "gitea/tags.h"

namespace nimbrel {

Result<std::vector<std::string>> fetch_tag_names(const GiteaClient& client, const std::string& owner,
                                                 const std::string& repo) {
    auto reply = get_json(client, repo_path(owner, repo) + "/tags?limit=50");
    if (!reply) return reply.failure();
    std::vector<std::string> names;
    if (!reply->is_array()) return names;
    for (const auto& element : *reply)
        if (std::string name = json_str(element, "name"); !name.empty()) names.push_back(std::move(name));
    return names;
}

}  // namespace nimbrel
