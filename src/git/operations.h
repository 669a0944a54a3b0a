#pragma once
// The git sequences behind saving and uploading, downloading, bringing the
// default branch's news into a working version, and returning to the default
// branch after an integration. Every function is synchronous; the caller holds
// the git lock and recomputes the status afterwards.
#include <string>
#include <string_view>
#include <vector>

#include "git/op_result.h"
#include "git/runner.h"
#include "util/result.h"

namespace nimbrel {

inline constexpr const char* kConflictMessage =
    "Hay cambios que chocan con los del servidor. Tus cambios siguen a salvo en tu equipo.";
inline constexpr const char* kSavedCommitMessage = "Cambios guardados desde Nimbrel";

// Outcome of merging one reference. After Conflicts and Failed the working
// copy is back where it was before the merge, uncommitted edits included.
struct MergeResult {
    enum class Kind { Merged, Conflicts, Failed };
    Kind kind = Kind::Merged;
    std::vector<std::string> conflicts;  // Conflicts: the colliding paths
    GitError error;                      // Failed: why
};

// Merges `reference` ("@{u}" or "origin/<default>"). Refuses, as colliding
// changes, to merge over untracked files that the reference would bring in.
// With `autostash`, uncommitted edits are put aside around the merge; when
// putting them back collides, the merge is undone and the edits restored.
MergeResult git_merge_upstream(const GitIdentity& id, const std::string& folder,
                               const std::string& reference, bool autostash);

// ok false, the fixed colliding-changes message and the paths.
OpResult conflict_error(std::vector<std::string> paths);

// Stages everything, commits when anything is staged (blank message: the fixed
// one), fetches, merges the server's news when behind and pushes.
GitResult<OpResult> git_save_and_push(const GitIdentity& id, const std::string& folder,
                                      const std::string& message);
// Fetches and merges the server's news into the current branch.
GitResult<OpResult> git_update(const GitIdentity& id, const std::string& folder);
// Merges the server's default branch into the current working version, and
// pushes when nothing of the user's is pending.
GitResult<OpResult> git_bring_base(const GitIdentity& id, const std::string& folder);
// Switches to the default branch, brings it up to date and deletes the
// integrated working version locally.
Status git_return_to_default(const GitIdentity& id, const std::string& folder,
                             const std::string& branch, const std::string& default_branch);

// Helpers shared by the operations of this module.

// "fetch --prune --quiet origin".
Status fetch_origin(const GitIdentity& id, const std::string& folder);
// "fetch --tags --quiet origin".
Status fetch_origin_tags(const GitIdentity& id, const std::string& folder);

// What the fetches from the server on the calling thread found while a record
// is open, the last one that learnt something first: reaching the server, or
// finding it silent (a fetch that fails otherwise tells nothing of either). A
// caller that keeps the server's silence for a project opens one around an
// operation, which may well go on after its fetch failed. Records nest: the
// innermost one hears.
class FetchRecord {
public:
    enum class Found { Nothing, Answered, Silent };
    FetchRecord();
    ~FetchRecord();
    FetchRecord(const FetchRecord&) = delete;
    FetchRecord& operator=(const FetchRecord&) = delete;
    Found found() const { return found_; }
    // Tells the calling thread's open record, if any, how a fetch ended.
    static void note(const Status& fetched);

private:
    FetchRecord* outer_;
    Found found_ = Found::Nothing;
};
// Paths with unmerged index entries; empty on failure.
std::vector<std::string> unmerged_paths(const GitIdentity& id, const std::string& folder);
// Stages every change, also files that the sparse patterns keep out of the
// working copy (a `.gitkeep` the user made), which plain "add -A" refuses.
Status stage_all(const GitIdentity& id, const std::string& folder);
// "push origin HEAD", with "-u" when the branch gets its upstream now.
Status push_head(const GitIdentity& id, const std::string& folder, bool set_upstream);
// True for a name that git would read as an option.
bool looks_like_option(std::string_view name);

}  // namespace nimbrel
