#pragma once
// Published versions: the order of version names, the proposal of the next
// numbers, and publishing an annotated tag of HEAD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/op_result.h"
#include "git/runner.h"
#include "util/json.h"

namespace nimbrel {

// Walks a JSON array of tags from `index`: the next element whose "name" is a
// non-empty string, with `index` moved past it; none at the end.
std::optional<std::string> read_tag_name(const Json& elements, std::size_t& index);

// Leading "v"/"V" characters skipped, then every run of ASCII digits; a run
// that does not fit in 64 bits counts as 0.
std::vector<std::uint64_t> version_numbers(std::string_view version);
// True when `a` is newer than `b`.
bool version_newer(std::string_view a, std::string_view b);

struct VersionProposal {
    std::optional<std::string> latest;  // the newest name holding a number
    std::string patch;
    std::string minor;
    std::string major;
};

// Keys latest, patch, minor, major.
Json to_json(const VersionProposal& proposal);

// `tags` newest first.
VersionProposal propose_versions(const std::vector<std::string>& tags);

GitResult<OpResult> git_publish_version(const GitIdentity& id, const std::string& folder,
                                        const std::string& version, const std::string& notes);

}  // namespace nimbrel
