/*
 * Implements the per-folder and whole-program git lock with one mutex and one condition variable:
 * held_ lists the held working copies, whole_ marks the whole hold, and whole_waiting_ counts
 * whole-lock callers still waiting, whom new per-folder holds yield to.
 */
#include "lib/git_lock.h"

#include <utility>

namespace nimbrel {

GitLock::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), folder_(std::move(other.folder_)) {}

GitLock::Hold& GitLock::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

GitLock::Hold::~Hold() { release(); }

// Nulling owner_ first makes a second release, or the destructor after an early one, do nothing.
void GitLock::Hold::release() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->release(folder_);
}

GitLock::Hold GitLock::hold(const std::string& folder) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !whole_ && whole_waiting_ == 0 && held_.count(folder) == 0; });
    held_.insert(folder);
    return Hold(this, folder);
}

void GitLock::release(const std::string& folder) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(folder);
    }
    // Notified after the mutex is dropped, and to all waiters, because per-folder holds and the
    // whole lock wait on the same condition variable.
    changed_.notify_all();
}

void GitLock::lock() {
    std::unique_lock lock(mutex_);
    ++whole_waiting_;
    changed_.wait(lock, [&] { return !whole_ && held_.empty(); });
    --whole_waiting_;
    whole_ = true;
}

bool GitLock::try_lock() {
    std::lock_guard lock(mutex_);
    if (whole_ || !held_.empty()) return false;
    whole_ = true;
    return true;
}

void GitLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        whole_ = false;
    }
    changed_.notify_all();
}

}  // namespace nimbrel
