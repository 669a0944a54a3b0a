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

}  // namespace nimbrel
