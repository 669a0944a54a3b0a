#pragma once
// The git lock of the desktop program. Work that changes a working copy or
// computes its status holds that working copy; quitting and restarting after
// an update hold the whole program, so that they wait for every git run to end
// and no new one starts.
//
// Holds of different working copies run side by side: a transfer stuck on one
// project's server keeps no other project waiting. A hold of one working copy
// waits while that working copy or the whole program is held, and also while a
// whole hold waits, so a stream of refreshes never starves quitting. Not
// re-entrant: whoever holds a working copy takes no other hold.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace nimbrel {

class GitLock {
public:
    GitLock() = default;
    GitLock(const GitLock&) = delete;
    GitLock& operator=(const GitLock&) = delete;

    // One working copy, held while alive; movable.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        // Releases early; no effect when already released.
        void release();

    private:
        friend class GitLock;
        Hold(GitLock* owner, std::string folder) : owner_(owner), folder_(std::move(folder)) {}
        GitLock* owner_ = nullptr;
        std::string folder_;
    };

    // Waits for the working copy in `folder` and holds it.
    Hold hold(const std::string& folder);

    // The whole program, for std::lock_guard and std::unique_lock: waits until
    // no working copy is held.
    void lock();
    bool try_lock();
    void unlock();

private:
    void release(const std::string& folder);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    bool whole_ = false;
    int whole_waiting_ = 0;
};

}  // namespace nimbrel
