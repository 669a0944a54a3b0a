#pragma once
// Small questions about a working copy's refs, asked of git alone: the
// server's default branch, where HEAD stands, and which branch names exist
// locally and on the server.
#include <map>
#include <string>
#include <vector>

#include "git/runner.h"

namespace nimbrel {

// The server's default branch as the working copy knows it ("main" when unknown).
std::string default_branch(const GitIdentity& id, const std::string& folder);
// True when `branch` counts as standing on the default branch `default_name`:
// it is that branch, or HEAD is on no branch (empty or "(detached)").
bool counts_as_default(const std::string& branch, const std::string& default_name);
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

}  // namespace nimbrel
