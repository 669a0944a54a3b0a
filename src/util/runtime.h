#pragma once
// The asynchronous runtime: a few worker threads running one io_context (tasks
// are C++20 coroutines returning asio::awaitable), timers from the same
// context, and a separate blocking pool for git processes and blocking HTTP.
//
// Never block a worker thread: wrap blocking work in run_blocking(). Never
// call block_on() from a worker or blocking-pool thread.
#include <asio.hpp>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace nimbrel {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
public:
    // The process-wide runtime, created on first use and kept for the process
    // lifetime (never destroyed, so detached tasks cannot outlive it).
    static Runtime& instance();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return pool_; }

    // Starts a task that nobody awaits. An escaping exception is reported on
    // stderr and ends only that task.
    void spawn(Task<void> task);

    // Runs `task` on the runtime and waits for its result on this thread.
    template <class T>
    T block_on(Task<T> task);

private:
    Runtime();
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool pool_;
    std::vector<std::thread> workers_;
};

// Runs `f` on the blocking pool and resumes the awaiting task on its own
// executor with the result.
//
// GCC 12 destroys a temporary closure with non-trivial captures twice when it
// stands inside a co_await expression. Capture by reference, or bind the
// closure to a named local and pass it with std::move:
//     auto job = [path = std::move(path)] { ... };
//     co_await run_blocking(std::move(job));
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot out{};
    std::exception_ptr error;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
            asio::post(Runtime::instance().blocking_pool(), [&, h = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        out = true;
                    } else {
                        out.emplace(f());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, std::move(h));
            });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Waits `d` on the runtime's timers.
Task<void> sleep_for(std::chrono::milliseconds d);

template <class T>
T Runtime::block_on(Task<T> task) {
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    Slot out{};
    std::exception_ptr error;
    std::promise<void> done;
    asio::co_spawn(
        io_,
        [&]() -> Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(task);
                    out = true;
                } else {
                    out.emplace(co_await std::move(task));
                }
            } catch (...) {
                error = std::current_exception();
            }
            done.set_value();
        },
        asio::detached);
    done.get_future().wait();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The command-line interface's way to wait for a task.
template <class T>
T block_on(Task<T> task) {
    return Runtime::instance().block_on(std::move(task));
}

}  // namespace nimbrel
