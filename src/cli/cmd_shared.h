#pragma once
// Pieces shared by the subcommands.
#include <string>
#include <string_view>
#include <vector>

#include "git/op_result.h"
#include "git/status.h"
#include "git/workflows.h"
#include "gitea/actions.h"
#include "util/result.h"

namespace nimbrel {

// The texts joined with `separator` between them.
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);

// Reports a changing git operation: its outcome through print_conflicts, or
// its failure to run as its own text.
Status report_outcome(const Result<OpResult>& outcome);

// A working-version name made from free text: lower case, accents dropped,
// every other character a single "-", none at either end (may be empty).
std::string working_version_slug(std::string_view text);

// The version actions are launched on, or why they cannot be launched now.
Result<std::string> check_action_preconditions(const RepoStatus& status);
// True for an input the launch fills with the version by itself.
bool is_version_input(const WorkflowInput& input);
// One display text per input the user has to fill, version inputs left out.
std::vector<std::string> list_action_inputs(const std::vector<WorkflowInput>& inputs);
// The Spanish label of a run's state.
std::string run_state_label(const WorkflowRun& run);

}  // namespace nimbrel
