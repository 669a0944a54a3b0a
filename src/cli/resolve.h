#pragma once
// Which project, and which review request, a command acts on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "lib/store.h"
#include "util/result.h"

namespace nimbrel {

// The last value of the first listed option name that was given at all, so a
// long name listed first wins over its short form wherever they stand.
std::optional<std::string> option_values(const CliArgs& args, const std::vector<std::string>& names);

// A folder path as compared by the folder rule: lossy UTF-8, backslashes for
// slashes, lower-cased, ending in exactly one backslash.
std::string normalize_separators(std::string_view path);

// The project named by --proyecto/-p, else the one whose folder holds the
// current working folder, else the only configured project.
Result<Project> resolve_project(const std::vector<Project>& projects, const CliArgs& args);

// The same with the working folder given (empty: it could not be read).
Result<Project> resolve_project_in(const std::vector<Project>& projects, const CliArgs& args,
                                   const std::string& working_folder);

struct ReviewRef {
    std::string owner;
    std::string repo;
    std::uint64_t number = 0;
    std::optional<Project> project;  // none: owner/repo named no configured project
};

// Reads "<proyecto>#<n>", "propietario/proyecto#número" or a bare number
// (the project then comes from resolve_project) from the first positional word.
Result<ReviewRef> parse_review_ref(const std::vector<Project>& projects, const CliArgs& args);

}  // namespace nimbrel
