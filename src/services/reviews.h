#pragma once
// The review-request watcher: the open review request of each project's
// working version (the review cache) and the review requests that wait for the
// user. Run by every refresh with notifications and after the user's own
// operations without.
#include <memory>

#include "gitea/client.h"
#include "lib/app_state.h"
#include "lib/store.h"
#include "util/runtime.h"

namespace nimbrel {

// Reads the review request of `project`'s working version into the review
// cache. Failures leave the cache entry as it was.
Task<void> refresh_project_review(std::shared_ptr<AppState> state, GiteaClient client, Project project,
                                  bool notify);

// Replaces the pending review requests and their remembered keys with those the
// server lists for the user, and sends "reviews-changed".
Task<void> watch_review_requests(std::shared_ptr<AppState> state, GiteaClient client, bool notify);

}  // namespace nimbrel
