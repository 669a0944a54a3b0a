#pragma once
// A project's launchable actions: the workflow files of the commit at HEAD
// that allow a manual start, with their display name, description and inputs.
// Nothing here fails: whatever cannot be read is left out.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace nimbrel {

struct GitIdentity;

struct WorkflowInput {
    std::string name;
    std::string description;
    bool required = false;
    std::string default_value;  // JSON key "default"
    std::string kind;
    std::vector<std::string> options;
};

struct Workflow {
    std::string file;           // file name with extension: what the dispatch call takes
    std::string name;           // display name
    std::vector<WorkflowInput> inputs;
    bool danger = false;
    std::string description;
};

// Keys file, name, inputs, danger, description; inputs: name, description,
// required, default, kind, options.
Json workflow_to_json(const Workflow& workflow);
Json workflow_input_to_json(const WorkflowInput& input);

struct WorkflowFile {
    std::string name;           // last path component
    std::string content;
};

// Files of ".gitea/workflows/" at HEAD; those of ".github/workflows/" only
// when the first folder gives no readable .yml/.yaml file. Takes no lock; a
// read overtaken by the move of the git directory into the history folder is
// made again.
std::vector<WorkflowFile> list_workflow_files(const GitIdentity& identity, const std::string& folder);

// The dispatchable workflows of `files`, sorted by lower-cased display name (stable).
std::vector<Workflow> parse_workflow(std::vector<WorkflowFile> files);
// Parses one file; none when it cannot be started by hand or does not parse.
std::optional<Workflow> parse_workflow_file(const WorkflowFile& file);

bool is_dangerous_workflow(std::string_view text);

}  // namespace nimbrel
