/*
 * Runs coroutine tasks on one shared asio context served by a few detached threads; the work guard
 * keeps them running while idle.
 */
#include "util/runtime.h"

#include <algorithm>
#include <cstdio>

namespace nimbrel {

Runtime& Runtime::instance() {
    // Never freed, so the detached workers never run against a destroyed context at exit.
    static Runtime* runtime = new Runtime();  // deliberately never destroyed
    return *runtime;
}

Runtime::Runtime() : guard_(asio::make_work_guard(io_)), pool_(16) {
    // Between two and four workers, e.g. eight cores give four.
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
    for (auto& t : workers_) t.detach();
}

void Runtime::spawn(Task<void> task) {
    // A task's exception is only printed to stderr, never passed back to the spawner.
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "Tarea interrumpida: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "Tarea interrumpida\n");
        }
    });
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace nimbrel
