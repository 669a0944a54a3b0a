// The git lock: one working copy at a time, any number of working copies side
// by side, and the whole program for quitting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "lib/git_lock.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

// True when `f` is still waiting after a moment.
template <class T>
bool waiting(std::future<T>& f) {
    return f.wait_for(100ms) == std::future_status::timeout;
}

TEST(GitLock, HoldsOneWorkingCopyAtATimeAndOthersSideBySide) {
    GitLock lock;
    auto web = lock.hold("/p/web");
    auto again = std::async(std::launch::async, [&] { auto h = lock.hold("/p/web"); });
    auto other = std::async(std::launch::async, [&] { auto h = lock.hold("/p/docs"); });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(waiting(again));
    web.release();
    EXPECT_EQ(again.wait_for(2s), std::future_status::ready);
}

TEST(GitLock, TheWholeProgramWaitsForEveryHoldAndGoesBeforeNewOnes) {
    GitLock lock;
    auto web = lock.hold("/p/web");
    EXPECT_FALSE(lock.try_lock());
    auto whole = std::async(std::launch::async, [&] { lock.lock(); });
    ASSERT_TRUE(waiting(whole));
    // A hold asked for while the whole program waits comes after it.
    auto later = std::async(std::launch::async, [&] { auto h = lock.hold("/p/docs"); });
    EXPECT_TRUE(waiting(later));
    web.release();
    ASSERT_EQ(whole.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(waiting(later));
    lock.unlock();
    EXPECT_EQ(later.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace nimbrel::test
