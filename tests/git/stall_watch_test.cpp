// The stall watch's judgement of a process group that does not move, fed
// looks a second apart, and what it sees of a real group. No verdict here
// rests on the machine's speed: the looks are given, or taken of a group that
// has settled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "git/stall_watch.h"
#include "support/temp_env.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// The signal that ended process `pid` (reaped here), 0 when it exited.
int ended_by(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

// A process group of one that sleeps until it is killed, and says on a pipe
// each time it is told to stop (SIGTERM, which it does not heed): what the
// watch ends when it gives up.
class SleepingGroup {
public:
    SleepingGroup() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            told_fd = fds[1];
            struct sigaction sa {};
            sa.sa_handler = [](int) { (void)!::write(told_fd, "T", 1); };
            ::sigaction(SIGTERM, &sa, nullptr);
            (void)!::write(told_fd, "R", 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        told_ = fds[0];
        // Ready once it is a group of its own with its handler in place.
        char c = 0;
        if (pid_ < 0 || ::read(told_, &c, 1) != 1 || c != 'R') std::abort();
    }
    ~SleepingGroup() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ended_by(pid_);
        }
        ::close(told_);
    }
    SleepingGroup(const SleepingGroup&) = delete;
    SleepingGroup& operator=(const SleepingGroup&) = delete;

    pid_t group() const { return pid_; }
    // Whether it was told to stop: waits for that up to `limit`, generously
    // (the signal is already on its way when the watch says it stalled).
    bool told_to_stop(std::chrono::milliseconds limit) {
        pollfd p{told_, POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(told_, &c, 1) == 1 && c == 'T';
    }
    // The signal that ended it; it has ended once this returns.
    int ended() {
        const int sig = ended_by(pid_);
        pid_ = -1;
        return sig;
    }

private:
    static inline int told_fd = -1;
    pid_t pid_ = -1;
    int told_ = -1;
};

// What the look numbered `n` (from 1) shows of a group with a transport
// helper at work.
using Scene = void (*)(GroupLook& look, int n);

TEST(StallWatchJudgement, AStillGroupIsEndedAfterTheFloorOrTheUpperBoundOrNever) {
    constexpr auto kFloor = 2s;
    constexpr std::uint64_t kLeast = 1000;  // bytes a second
    constexpr int kAtTheFloor = 1 + 2;  // the first look only takes the counters
    constexpr int kAtTheBound = 1 + 2 * StallWatch::kAliveFloors;
    constexpr int kNever = 0;
    struct Case {
        const char* name;
        Scene scene;
        int ended_at;  // the look after which the group is told to stop
    };
    const Case cases[] = {
        {"silent", [](GroupLook& l, int) { l.io = 5000; }, kAtTheFloor},
        {"keepalives", [](GroupLook& l, int n) { l.io = 5000 + 50u * n; }, kAtTheBound},
        {"waiting on the disk", [](GroupLook& l, int) { l.on_disk = true; }, kAtTheBound},
        {"unreadable", [](GroupLook& l, int) { l.unreadable = true; }, kAtTheBound},
        {"moving", [](GroupLook& l, int n) { l.io = kLeast * n; }, kNever},
        {"a connection moving", [](GroupLook& l, int n) { l.sockets = {{7, 100}, {9, kLeast * n}}; }, kNever},
        {"busy", [](GroupLook& l, int n) { l.cpu_ms = 100u * n; }, kNever},
        {"no transfer", [](GroupLook& l, int) { l.transfer = false; }, kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SleepingGroup sleeper;
        StallWatch watch(sleeper.group(), kFloor, kLeast, [&c, n = 0](pid_t) mutable {
            GroupLook look;
            look.transfer = true;
            c.scene(look, ++n);
            return look;
        });
        const auto start = StallWatch::Clock::now();
        const int most = 3 * kAtTheBound;
        int looks = 0;
        while (!watch.stalled() && looks < most) {
            ++looks;
            watch.tick(start + looks * 1s);
            // Between looks nothing is looked at.
            watch.tick(start + looks * 1s + 999ms);
        }
        if (c.ended_at == kNever) {
            EXPECT_FALSE(watch.stalled());
            EXPECT_FALSE(sleeper.told_to_stop(0ms));
            continue;
        }
        EXPECT_EQ(looks, c.ended_at);
        ASSERT_TRUE(watch.stalled());
        ASSERT_TRUE(sleeper.told_to_stop(60s));
        // It has its grace to tidy up (it still answers), then is killed.
        const auto told_at = start + looks * 1s;
        watch.tick(told_at + StallWatch::kGrace - 1ms);
        ASSERT_EQ(::kill(sleeper.group(), SIGTERM), 0);
        EXPECT_TRUE(sleeper.told_to_stop(60s));
        watch.tick(told_at + StallWatch::kGrace);
        EXPECT_EQ(sleeper.ended(), SIGKILL);
    }
}

struct Member {
    pid_t pid = 0;
    std::string name;
    char state = '?';
};

// The processes of group `group`, from their stat lines.
std::vector<Member> members_of(pid_t group) {
    std::vector<Member> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string stat = read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        long parent = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
        if (pgrp == group)
            found.push_back({static_cast<pid_t>(std::atol(stat.c_str())), stat.substr(open + 1, close - open - 1), state});
    }
    return found;
}

// A group whose leader waits on a transport helper that never moves. A
// leader in the middle of starting that helper (vfork) waits in the state a
// process waiting on the disk shows, "D", until the helper ends. The whole
// group is killed when this goes, whatever the test found: a helper left
// running would hold the test's output open and stall the whole run.
class GroupInDiskSleep {
public:
    GroupInDiskSleep() : leader_(::fork()) {
        if (leader_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::vfork() == 0) {
                ::prctl(PR_SET_NAME, "git-remote-http");
                // Ends with the leader, should this test process die first.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            ::_exit(0);
        }
        // The group exists once either side has set it; until then a kill of
        // it would miss.
        if (leader_ > 0) ::setpgid(leader_, leader_);
    }
    ~GroupInDiskSleep() {
        if (leader_ <= 0) return;
        ::kill(-leader_, SIGKILL);
        if (!reaped_) ended_by(leader_);
    }
    GroupInDiskSleep(const GroupInDiskSleep&) = delete;
    GroupInDiskSleep& operator=(const GroupInDiskSleep&) = delete;

    pid_t group() const { return leader_; }
    // The signal that ended the leader, once it has ended.
    int ended() {
        reaped_ = true;
        return ended_by(leader_);
    }

private:
    pid_t leader_;
    bool reaped_ = false;
};

// Whether a GroupInDiskSleep is all set: the leader waits on
// the helper, which has named itself and sleeps.
bool waits_on_a_sleeping_helper(pid_t group) {
    bool leader_waits = false, helper_sleeps = false;
    for (const Member& m : members_of(group)) {
        leader_waits = leader_waits || (m.pid == group && m.state == 'D');
        helper_sleeps = helper_sleeps || (m.pid != group && m.name == "git-remote-http" && m.state == 'S');
    }
    return leader_waits && helper_sleeps;
}

// A network share that stopped answering keeps git waiting on the disk: the
// silence floor does not end that, the upper bound does. The watch reads the
// group itself here, once it has settled: the helper named and asleep, and
// two looks in a row alike.
TEST(StallWatchLooks, AGroupWaitingOnTheDiskIsGivenUpAfterTheUpperBound) {
    GroupInDiskSleep sleeping;
    const pid_t group = sleeping.group();
    ASSERT_GT(group, 0);
    GroupLook look = look_at_group(group), before;
    bool settled = false;
    const auto settled_by = std::chrono::steady_clock::now() + 60s;
    while (!settled && std::chrono::steady_clock::now() < settled_by) {
        std::this_thread::sleep_for(10ms);
        before = look;
        const bool set = waits_on_a_sleeping_helper(group);
        look = look_at_group(group);
        settled = set && look == before && waits_on_a_sleeping_helper(group);
    }
    ASSERT_TRUE(settled);
    EXPECT_TRUE(look.transfer);
    EXPECT_TRUE(look.on_disk);
    EXPECT_FALSE(look.unreadable);

    constexpr auto kFloor = 1s;
    StallWatch watch(group, kFloor, 1000);
    const auto start = StallWatch::Clock::now();
    int looks = 0;
    while (!watch.stalled() && looks < 3 * StallWatch::kAliveFloors) {
        ++looks;
        watch.tick(start + looks * 1s);
    }
    // The first look only takes the counters; the bound counts from it.
    EXPECT_EQ(looks, 1 + StallWatch::kAliveFloors);
    ASSERT_TRUE(watch.stalled());
    // Told to stop, the whole group ends.
    EXPECT_EQ(sleeping.ended(), SIGTERM);
}

}  // namespace
}  // namespace nimbrel::test
