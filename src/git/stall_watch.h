#pragma once
// Tells a server that has gone quiet from one that is slow or busy, for a git
// process talking to it over HTTP.
//
// curl's own low-speed limit cannot make that call: a server preparing a
// large pack, or running its checks on a push, sends git's keepalive packets
// (a few bytes every few seconds) and nothing else, and curl counts that as a
// stalled transfer. With --quiet nothing reaches git's error output either.
// What can be seen from here is git's process group: the bytes its transport
// helper's connections have had acknowledged or received (the kernel counts
// them per socket; a push smaller than git's post buffer is sent from memory
// and moves nothing else), the read and write counters of every process (the
// helper passes what it receives on to git through a pipe), their processor
// time and whether one waits on the disk. A silent server leaves all of that
// still.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace nimbrel {

// Whether the system shows each process's read and write counters and each
// connection's byte counts. Without both, transfers fall back on curl's
// low-speed limit.
bool stall_watch_available();

// What one look at a process group saw.
struct GroupLook {
    bool transfer = false;  // a transport helper is among its processes
    // Something could not be read: the look cannot tell stillness.
    bool unreadable = false;
    bool on_disk = false;  // a process waits on the disk
    std::uint64_t io = 0;  // bytes read and written, summed over the processes
    std::uint64_t cpu_ms = 0;  // processor time, summed likewise
    std::map<std::uint64_t, std::uint64_t> sockets;  // socket inode -> bytes acknowledged and received

    bool operator==(const GroupLook&) const = default;
};

// The processes of `group` as the system shows them now.
GroupLook look_at_group(pid_t group);

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Where the looks come from: look_at_group, unless the judgement is to
    // be made of looks seen elsewhere.
    using Looker = std::function<GroupLook(pid_t group)>;

    // Watches the process group `group` (git is its leader; the caller reaps
    // git only after the last tick, so the group's id cannot be taken by
    // another meanwhile). `floor` is how long the group may stay still while a
    // transport helper is at work. Moving fewer than `least_bytes_per_second`
    // (keepalives) is a server still at work, given kAliveFloors floors.
    StallWatch(pid_t group, std::chrono::milliseconds floor, std::uint64_t least_bytes_per_second,
               Looker look = look_at_group);

    // Looks at the group when a second has passed since the last look (and
    // ends a stalled group). Call it at least every poll_timeout_ms().
    void tick(Clock::time_point now);
    // True once the group was found stalled and told to stop.
    bool stalled() const { return stalled_; }
    // How long the caller may wait before the next tick.
    int poll_timeout_ms() const;
    // True when a killed group still holds the output pipes well after the
    // kill: a process that left the group keeps them open, and the caller
    // stops waiting for them.
    bool given_up(Clock::time_point now) const { return killed_ && now >= kill_at_ + kGrace; }

    // How long a group told to stop gets to clean up (git removes its lock
    // files and a half-made clone) before it is killed outright.
    static constexpr std::chrono::seconds kGrace{3};
    // How many floors a transfer may go on with nothing but keepalives: a
    // server whose hook hangs would otherwise hold the project for ever.
    static constexpr int kAliveFloors = 10;

private:
    void end_group(int sig);

    pid_t group_;
    std::chrono::milliseconds floor_;
    std::uint64_t least_bytes_per_second_;
    Looker look_;
    Clock::time_point last_look_;
    Clock::time_point quiet_since_;
    Clock::time_point idle_since_;
    std::uint64_t last_io_ = 0;
    std::uint64_t last_cpu_ms_ = 0;
    std::map<std::uint64_t, std::uint64_t> last_sockets_;  // socket inode -> bytes acknowledged and received
    bool looked_ = false;
    bool stalled_ = false;
    bool killed_ = false;
    Clock::time_point kill_at_;
};

}  // namespace nimbrel
