#include "lib/run_predicates.h"

namespace nimbrel {

bool run_finished(const WorkflowRun& run) {
    if (!run.conclusion.empty()) return true;
    const std::string& s = run.status;
    return s == "success" || s == "failure" || s == "skipped" || s == "completed" || s == "cancelled";
}

bool run_succeeded(const WorkflowRun& run) {
    return run.conclusion == "success" || (run.conclusion.empty() && run.status == "success");
}

LaunchMark mark_launch(const Result<std::vector<WorkflowRun>>& before, std::int64_t launched_at) {
    LaunchMark mark;
    mark.launched_at = launched_at;
    if (before) {
        mark.last_id = 0;
        for (const auto& run : *before)
            if (run.id > *mark.last_id) mark.last_id = run.id;
    }
    return mark;
}

std::optional<WorkflowRun> find_launched_run(const std::vector<WorkflowRun>& runs,
                                             const std::string& workflow_file, const LaunchMark& mark) {
    for (const auto& run : runs) {
        if (run.workflow != workflow_file) continue;
        if (mark.last_id) {
            if (run.id > *mark.last_id) return run;
            continue;
        }
        // The newest run of the workflow decides: the launched one, once
        // listed, is newer than any run from before the launch. A run created
        // earlier may have started since, so its creation time counts first.
        auto dated = parse_iso_time(run.created.empty() ? run.started : run.created);
        if (dated && *dated >= mark.launched_at) return run;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace nimbrel
