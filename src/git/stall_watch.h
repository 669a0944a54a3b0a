#pragma once
// Tells a server that has gone quiet from one that is slow or busy, for a git
// process talking to it over HTTP.
//
// curl's own low-speed limit cannot make that call: a server preparing a
// large pack, or running its checks on a push, sends git's keepalive packets
// (a few bytes every few seconds) and nothing else, and curl counts that as a
// stalled transfer. With --quiet nothing reaches git's error output either.
// What can be seen from here is the process tree: git's transport helper
// passes every byte it receives on to git through a pipe, so the tree's read
// and write counters move with every packet, keepalives included, while a
// silent server leaves every process of the tree asleep.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>

namespace nimbrel {

// Whether the system counts the bytes each process reads and writes. Without
// that, transfers fall back on curl's low-speed limit.
bool stall_watch_available();

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Watches the tree under `root` (git itself). `floor` is how long the
    // tree may stay silent while a transport helper is at work.
    StallWatch(pid_t root, std::chrono::milliseconds floor);

    // Looks at the tree when a second has passed since the last look (and
    // ends a stalled tree). Call it at least every poll_timeout_ms().
    void tick(Clock::time_point now);
    // True once the tree was found stalled and told to stop.
    bool stalled() const { return stalled_; }
    // How long the caller may wait before the next tick.
    int poll_timeout_ms() const;
    // True when a killed tree still holds the output pipes well after the
    // kill: a process that left the tree keeps them open, and the caller
    // stops waiting for them.
    bool given_up(Clock::time_point now) const { return killed_ && now >= kill_at_ + kGrace; }

    // How long a tree told to stop gets to clean up (git removes its lock
    // files and a half-made clone) before it is killed outright.
    static constexpr std::chrono::seconds kGrace{3};

private:
    void end_tree(int sig);

    pid_t root_;
    std::chrono::milliseconds floor_;
    Clock::time_point last_look_;
    Clock::time_point quiet_since_;
    std::uint64_t last_io_ = 0;
    std::uint64_t last_cpu_ = 0;
    bool looked_ = false;
    bool stalled_ = false;
    bool killed_ = false;
    Clock::time_point kill_at_;
    std::set<pid_t> told_;
};

}  // namespace nimbrel
