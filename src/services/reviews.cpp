#include "services/reviews.h"

namespace nimbrel {

// The watcher is not part of this build yet: a refresh's review half reads nothing.
Task<void> refresh_project_review(std::shared_ptr<AppState>, GiteaClient, Project, bool) { co_return; }

Task<void> watch_review_requests(std::shared_ptr<AppState>, GiteaClient, bool) { co_return; }

}  // namespace nimbrel
