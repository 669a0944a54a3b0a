#pragma once
// Whether an action run has ended, and whether it ended well, as the server's
// `status` and `conclusion` texts say (compared byte for byte); and which run
// a launch started. Shared by the window's run watcher and the command line's
// following of a launched action.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gitea/actions.h"

namespace nimbrel {

// Any conclusion ends a run; without one, only the end states of `status` do.
bool run_finished(const WorkflowRun& run);
bool run_succeeded(const WorkflowRun& run);

// What sets the run a launch starts apart from the runs before it: the largest
// run id the server listed just before the launch (ids only grow), or, when
// that list could not be read, the time of the launch.
struct LaunchMark {
    std::optional<std::int64_t> last_id;
    std::int64_t launched_at = 0;  // seconds since the Unix epoch
};

// `before`: the runs read just before the launch (a failure leaves no last id).
LaunchMark mark_launch(const Result<std::vector<WorkflowRun>>& before, std::int64_t launched_at);

// The run of `workflow_file` that the launch started, from runs in the
// server's order (newest first); none while it is not listed yet.
// With a last id it is the first run of that workflow above it. Without one it
// is the newest run of that workflow, once the server dates it (its creation,
// else its start) at or after the launch: a run still queued on a server that
// sends no creation time is recognised when it starts, and an older run of the
// same workflow is never taken for it, even one that started after the launch.
std::optional<WorkflowRun> find_launched_run(const std::vector<WorkflowRun>& runs,
                                             const std::string& workflow_file, const LaunchMark& mark);

}  // namespace nimbrel
