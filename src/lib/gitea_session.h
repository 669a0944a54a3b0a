#pragma once
// Gitea calls that need the core: the client of the signed-in session, and
// the tag listing ordered by the version rule of the git module.
#include <string>
#include <vector>

#include "gitea/client.h"

namespace nimbrel {

struct AppState;

// The session's server address and token with the shared HTTP client; fails
// with require_session's text. Sends nothing.
Result<GiteaClient> gitea_client_from_state(AppState& state);

// The server's version tags (first page of 50), newest first.
Result<std::vector<std::string>> list_tags(const GiteaClient& client, const std::string& owner,
                                           const std::string& repo);

}  // namespace nimbrel
