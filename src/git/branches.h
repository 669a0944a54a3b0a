#pragma once
// Working versions (branches): listing, creating, switching and deleting.
#include <cstdint>
#include <string>
#include <vector>

#include "git/op_result.h"
#include "git/runner.h"
#include "util/json.h"

namespace nimbrel {

struct BranchInfo {
    std::string name;
    bool local = false;          // refs/heads/<name> exists
    bool remote = false;         // refs/remotes/origin/<name> exists (as of the last fetch)
    std::uint32_t unmerged = 0;  // commits the server's default branch lacks; 0 for the default
};

// Keys name, local, remote, unmerged.
Json to_json(const BranchInfo& branch);

// Never fails; nothing is fetched.
std::vector<BranchInfo> git_list_branches(const GitIdentity& id, const std::string& folder);
GitResult<OpResult> git_create_branch(const GitIdentity& id, const std::string& folder,
                                      const std::string& name);
GitResult<OpResult> git_switch_branch(const GitIdentity& id, const std::string& folder,
                                      const std::string& name);
GitResult<OpResult> git_delete_branch(const GitIdentity& id, const std::string& folder,
                                      const std::string& name);

}  // namespace nimbrel
