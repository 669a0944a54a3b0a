#pragma once
// The status light of a project and its one-line Spanish summary, computed
// from the working copy, plus small git queries used elsewhere.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.h"
#include "util/json.h"
#include "util/status_light.h"

namespace nimbrel {

struct RepoStatus {
    StatusLight light = StatusLight::Gris;
    std::string branch;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::uint32_t changes = 0;
    bool published = false;
    bool online = false;
    std::string summary;
    std::string default_branch;
    bool on_default = true;
    std::uint32_t base_ahead = 0;
    std::uint32_t base_behind = 0;
    std::string version;
    std::uint32_t since_version = 0;

    bool operator==(const RepoStatus&) const = default;
};

// The page's record: light, branch, ahead, behind, changes, published, online,
// summary, defaultBranch, onDefault, baseAhead, baseBehind, version,
// sinceVersion, in this order.
Json to_json(const RepoStatus& s);
// Reads what to_json wrote; missing or ill-typed members keep their defaults.
RepoStatus repo_status_from_json(const Json& j);

// The status of a working copy that cannot be read: gris with `summary`.
RepoStatus unavailable_status(std::string summary);

// Never fails: every problem becomes a status. Fetches from origin first when
// `fetch` is set. The caller holds the git lock.
RepoStatus compute_status(const GitIdentity& id, const std::string& folder, bool fetch);

// The server's default branch as the working copy knows it ("main" when unknown).
std::string default_branch(const GitIdentity& id, const std::string& folder);
// The branch and onDefault fields of compute_status, asked of git alone
// (without listing the working files).
struct BranchPlace {
    std::string branch;
    bool on_default = true;
};
BranchPlace branch_place(const GitIdentity& id, const std::string& folder);
// Where a branch name exists: refs/heads (local), refs/remotes/origin (remote).
struct RefPlaces {
    bool local = false;
    bool remote = false;
};
// Local and origin branch names, without HEAD, each with where it exists; one git run.
std::map<std::string, RefPlaces> list_ref_places(const GitIdentity& id, const std::string& folder);
// Local and origin branch names, each once, sorted, without HEAD.
std::vector<std::string> list_refs(const GitIdentity& id, const std::string& folder);
// "1 {singular}" or "{n} {plural}" (also for 0).
std::string count_phrase(std::uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace nimbrel
