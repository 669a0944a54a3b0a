#pragma once
// The server's version tags (first page), as the server lists them.
#include <string>
#include <vector>

#include "gitea/client.h"

namespace nimbrel {

// Non-empty tag names of GET /repos/{}/{}/tags?limit=50 in the server's order;
// an answer that is not an array gives an empty list. Sorting newest first is
// list_tags (lib/gitea_session.h), which knows the version order.
Result<std::vector<std::string>> fetch_tag_names(const GiteaClient& client, const std::string& owner,
                                                 const std::string& repo);

}  // namespace nimbrel
