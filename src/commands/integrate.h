#pragma once
// Integrating a review request from the window: the merge on the server with
// the repository's own style, and afterwards the local side brought up to date.
#include <memory>

#include "git/op_result.h"
#include "gitea/client.h"
#include "gitea/pulls.h"
#include "lib/app_state.h"
#include "lib/store.h"
#include "util/result.h"
#include "util/runtime.h"

namespace nimbrel {

// Merges `pull` on the server. A merge the server refuses as not ready or as
// colliding is an OpResult with `ok` false; any other failed request is a
// failure text. After a merge the working copy goes home when it still stands
// unchanged on the merged commit, the project's review entry is read again and
// the window gets a new project list. `project` may be one that is not
// configured (no status is cached for it, so no git work follows).
Task<Result<OpResult>> integrate_pull(std::shared_ptr<AppState> state, GiteaClient client, Project project,
                                      PullRequest pull);

}  // namespace nimbrel
