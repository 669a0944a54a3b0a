#pragma once
// One writer per project across processes. Every operation that changes a
// working copy, its index or its refs holds the project's lock for its whole
// run: an advisory lock (flock) on a file beside the project's git directory
// in the history folder, shared by the command-line program and the desktop
// program. Taking it also clears what an interrupted run left behind in the
// git directory, so a run that was killed never strands the project.
//
// The lock is re-entrant on one thread (an operation may call another, or
// compute a fetching status); another thread of the same process waits like
// another process does.
#include <filesystem>
#include <string>
#include <vector>

#include "git/runner.h"
#include "util/result.h"

namespace nimbrel {

// Held while alive; movable, not copyable.
class ProjectLock {
public:
    ProjectLock() = default;
    ProjectLock(ProjectLock&& other) noexcept;
    ProjectLock& operator=(ProjectLock&& other) noexcept;
    ProjectLock(const ProjectLock&) = delete;
    ProjectLock& operator=(const ProjectLock&) = delete;
    ~ProjectLock();

    // Releases early; no effect when already released.
    void release();

private:
    friend Result<ProjectLock> lock_project(const GitIdentity& id, const std::string& folder);
    explicit ProjectLock(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

// Takes the lock of the project in `folder`, waiting for another holder up to
// about 30 seconds, then clears leftovers of interrupted git runs in its git
// directory (see clear_interrupted_runs). Fails with kProjectBusyMessage.
Result<ProjectLock> lock_project(const GitIdentity& id, const std::string& folder);

// The lock file: the history folder joined with the name of the project's
// git directory and ".lock". It lives beside the git directory, not in it, so
// that it exists before a clone or an adoption creates that directory and
// survives its replacement.
std::filesystem::path project_lock_path(const std::string& folder);

// The git directory the runner uses for `folder`: the history directory, else
// an in-folder `.git` directory; empty when there is neither.
std::filesystem::path project_git_dir(const std::string& folder);

// What clear_interrupted_runs found and did, for callers that report it.
struct Recovery {
    std::vector<std::filesystem::path> removed;  // leftover lock files removed
    bool busy = false;  // something is still in use by a live process
};

// Precondition: the caller holds the project's lock. Removes git lock files of
// the git directory that no live process has open while no live git process
// works on the repository, and restores uncommitted edits that an interrupted
// merge with autostash had put aside. `busy` when a live process still uses
// the repository (then nothing that process might own is touched).
Recovery clear_interrupted_runs(const GitIdentity& id, const std::string& folder);

}  // namespace nimbrel
