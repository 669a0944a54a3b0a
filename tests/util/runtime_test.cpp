/*
 * Checks the coroutine runtime. run_blocking runs a closure on another thread and hands its result
 * back to the awaiting Task, block_on drives a Task to completion, and sleep_for and void Tasks
 * fit the same flow.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "util/result.h"
#include "util/runtime.h"

using namespace nimbrel;

namespace {

// Records which thread ran the closure, so the test can show it was not the caller's thread.
Task<Result<std::string>> blocking_then_back(std::thread::id* pool_thread) {
    auto r = co_await run_blocking([pool_thread]() -> Result<std::string> {
        *pool_thread = std::this_thread::get_id();
        return fail("sin conexión");
    });
    co_return r;
}

}  // namespace

// A Result<std::string> holding only an error passes through run_blocking intact.
TEST(Runtime, RunBlockingCarriesValuesWithoutDefaultConstruction) {
    std::thread::id pool_thread;
    Result<std::string> r = block_on(blocking_then_back(&pool_thread));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sin conexión");
    EXPECT_NE(pool_thread, std::this_thread::get_id());
}

TEST(Runtime, VoidTasksAndTimers) {
    int steps = 0;
    block_on([&]() -> Task<void> {
        co_await sleep_for(std::chrono::milliseconds(5));
        co_await run_blocking([&] { ++steps; });
        ++steps;
    }());
    EXPECT_EQ(steps, 2);
}
