#pragma once
// The status light of a project and its one-line Spanish summary, computed
// from the working copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    // The fetch was given up on a server that stopped answering (not part of
    // the page's record).
    bool silent = false;

    bool operator==(const RepoStatus&) const = default;
};

// The page's record: light, branch, ahead, behind, changes, published, online,
// summary, defaultBranch, onDefault, baseAhead, baseBehind, version,
// sinceVersion, in this order.
Json to_json(const RepoStatus& s);

// The status of a working copy that cannot be read: gris with `summary`.
RepoStatus unavailable_status(std::string summary);

// Never fails: every problem becomes a status. Fetches from origin first when
// `fetch` is set. Without fetching, `server_silent` says that a transfer has
// just found the server silent: the status is then offline, as after a fetch
// that failed. The caller holds the git lock.
RepoStatus compute_status(const GitIdentity& id, const std::string& folder, bool fetch,
                          bool server_silent = false);

// "1 {singular}" or "{n} {plural}" (also for 0).
std::string count_phrase(std::uint64_t count, std::string_view singular, std::string_view plural);

}  // namespace nimbrel
