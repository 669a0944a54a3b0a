// The stall watch's judgement of a process group that does not move, fed
// looks a second apart.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "git/stall_watch.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// The state letter of process `pid`, from its stat line.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A group whose leader waits on a transport helper that never moves. A
// leader in the middle of starting that helper (vfork) waits in the state a
// process waiting on the disk shows, "D", until the helper ends.
pid_t group_in_disk_sleep() {
    const pid_t leader = ::fork();
    if (leader == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::vfork() == 0) {
            ::prctl(PR_SET_NAME, "git-remote-http");
            for (;;) ::pause();
        }
        ::_exit(0);
    }
    return leader;
}

// A network share that stopped answering keeps git waiting on the disk: the
// silence floor does not end that, the upper bound does.
TEST(StallWatchJudgement, AGroupWaitingOnTheDiskIsGivenUpAfterTheUpperBound) {
    const pid_t group = group_in_disk_sleep();
    ASSERT_GT(group, 0);
    const auto settled_by = std::chrono::steady_clock::now() + 10s;
    while (state_of(group) != 'D' && std::chrono::steady_clock::now() < settled_by) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state_of(group), 'D');

    constexpr auto kFloor = 1s;
    StallWatch watch(group, kFloor, 1000);
    const auto start = StallWatch::Clock::now();
    int looks = 0;
    while (!watch.stalled() && looks < 3 * StallWatch::kAliveFloors) {
        ASSERT_EQ(state_of(group), 'D') << "look " << looks;
        ++looks;
        watch.tick(start + looks * 1s);
    }
    // The first look only takes the counters; the bound counts from it.
    EXPECT_EQ(looks, 1 + StallWatch::kAliveFloors);
    EXPECT_TRUE(watch.stalled());
    ::kill(-group, SIGKILL);
    ::waitpid(group, nullptr, 0);
}

}  // namespace
}  // namespace nimbrel::test
