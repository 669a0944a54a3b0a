/*
 * Builds the Gitea client from the signed-in session and sorts a repository's tag names newest
 * first.
 */
#include "lib/gitea_session.h"

#include <algorithm>

#include "git/versions.h"
#include "gitea/tags.h"
#include "lib/app_state.h"
#include "lib/session.h"

namespace nimbrel {

Result<GiteaClient> gitea_client_from_state(AppState& state) {
    auto session = require_session(state);
    if (!session) return session.failure();
    return new_gitea_client(session->server.url, session->token, state.http);
}

Result<std::vector<std::string>> list_tags(const GiteaClient& client, const std::string& owner,
                                           const std::string& repo) {
    auto names = fetch_tag_names(client, owner, repo);
    if (!names) return names;
    // Stable, so tags that version_newer ranks neither way keep the server's order; a fetch
    // failure is returned unchanged above.
    std::stable_sort(names->begin(), names->end(),
                     [](const std::string& a, const std::string& b) { return version_newer(a, b); });
    return names;
}

}  // namespace nimbrel
