// The application's one io_context, run by a few threads until the Runtime is destroyed, and the way for plain
// threads (main, tests) to run a task on it and wait for the result.
#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/core.hpp"

namespace runtime {

// True on a thread of a Runtime's io_context, which must never wait on a disk.
bool on_event_loop_thread();

class Runtime {
public:
    explicit Runtime(unsigned threads = 2);
    // Stops the io_context, joins its threads, then waits for the functions still running on its blocking pool;
    // tasks still waiting are abandoned. Plain threads that complete waits on it (sending into a channel, a
    // one-shot, a notifier) must be joined before.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return context_.get_executor(); }
    boost::asio::io_context& context() { return context_; }

    // Starts `task` on the io_context and lets it run on its own; an exception escaping it is dropped.
    void spawn(Task<void> task);

    // Runs `task` on the io_context and blocks the calling (non-runtime) thread until it ends; rethrows.
    template <class T>
    T block_on(Task<T> task) {
        auto f = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
        return f.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace runtime
