#pragma once
// The review-request watcher: the open review request of each project's
// working version (the review cache) and the review requests that wait for the
// user. Run by every refresh with notifications and after the user's own
// operations without.
#include <cstdint>
#include <memory>
#include <string>

#include "gitea/client.h"
#include "lib/app_state.h"
#include "lib/project_views.h"
#include "lib/store.h"
#include "util/runtime.h"

namespace nimbrel {

// Reads the review request of `project`'s working version into the review
// cache. Failures leave the cache entry as it was. With `notify`, a change of
// the same request towards "changes asked for" or "ready to integrate" is
// announced, and so is a copy brought home after its request was merged.
Task<void> refresh_project_review(std::shared_ptr<AppState> state, GiteaClient client, Project project,
                                  bool notify);

// Brings a project back to its default branch after the request of `branch`
// was merged on the server, but only while the copy is still exactly what was
// merged: on `branch`, with no unsaved changes, at `head_commit`. True when it
// went back (its review entry is then removed and its status recomputed).
Task<bool> check_project(std::shared_ptr<AppState> state, Project project, std::string branch,
                         std::string default_branch, std::string head_commit);

// Open, mergeable, without changes asked for and approved often enough.
bool review_ready(const ProjectReview& review);

// Replaces the pending review requests and their remembered keys with those the
// server lists for the user, and sends "reviews-changed". With `notify`, the
// requests not seen at the last look are announced in one notification.
Task<void> watch_review_requests(std::shared_ptr<AppState> state, GiteaClient client, bool notify);

// "reviews-changed" with `count` to the window; nothing without one.
void emit_reviews_changed(AppState& state, std::uint64_t count);

// "{owner}/{repo}#{number}", the remembered key of a waiting request.
std::string review_request_key(const ReviewRequestItem& item);

// Stores the waiting requests and their keys; answers the requests whose key
// was not remembered before, in list order.
std::vector<ReviewRequestItem> replace_pending_reviews(AppState& state, const std::vector<ReviewRequestItem>& items);

}  // namespace nimbrel
