#pragma once
// Whether an action run has ended, and whether it ended well, as the server's
// `status` and `conclusion` texts say (compared byte for byte). Shared by the
// window's run watcher and the command line's following of a launched action.
#include "gitea/actions.h"

namespace nimbrel {

// Any conclusion ends a run; without one, only the end states of `status` do.
bool run_finished(const WorkflowRun& run);
bool run_succeeded(const WorkflowRun& run);

}  // namespace nimbrel
