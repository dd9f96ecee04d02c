// The blocking pool: a few threads of their own for work that blocks (file copies, archive writing, fsync), so
// that the io_context threads never stall. spawn_blocking runs a function there and resumes the awaiting
// coroutine on its own executor with the result, or rethrows what the function threw. The function runs to the
// end even if the awaiting coroutine is cancelled meanwhile. Each io_context has its own pool, joined when the
// io_context shuts down (a Runtime's destructor waits for running functions), so that no completion is ever
// posted into an io_context that is being destroyed.
//
//   auto job = [path] { return copy_file(path); };   // named: see core.hpp on g++ 12 temporaries
//   auto result = co_await runtime::spawn_blocking(std::move(job));
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/core.hpp"

namespace runtime {

// The pool of `context`, started on first use.
boost::asio::thread_pool& blocking_pool(boost::asio::execution_context& context);
// One thread of `context` of its own, beside the pool, for work that runs one piece after another and must not
// queue behind the pool's (the queue's writer); joined with the pool.
boost::asio::thread_pool& serial_thread(boost::asio::execution_context& context);
// Two threads of `context` beside the pool for short calls on the file system (a stat, an open) that a chain of
// steps waits on and that must not queue behind the pool's copies and syncs; joined with the pool.
boost::asio::thread_pool& brief_pool(boost::asio::execution_context& context);

namespace detail {

// Owns threads of one execution context: the blocking pool (8), the serial thread (1) and the brief pool (2), each
// a service of its own. Services shut down before the io_context's queue does: the join here lets every running
// function end and queue its completion while the queue still exists, and the io_context then destroys those
// completions with everything else it abandons.
template <class Tag, std::size_t Threads>
class PoolService final : public boost::asio::execution_context::service {
public:
    using key_type = PoolService;
    static inline boost::asio::execution_context::id id;

    explicit PoolService(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
    boost::asio::thread_pool& pool() { return pool_; }

private:
    void shutdown() override { pool_.join(); }
    boost::asio::thread_pool pool_{Threads};
};

struct BlockingTag {};
struct SerialTag {};
struct BriefTag {};
using BlockingPool = PoolService<BlockingTag, 8>;
using SerialThread = PoolService<SerialTag, 1>;
using BriefPool = PoolService<BriefTag, 2>;

// Runs `f` and keeps its value (Unit for void) or what it threw.
template <class F, class Value>
void invoke_kept(F& f, std::exception_ptr& error, std::optional<Value>& value) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            value.emplace();
        } else {
            value.emplace(f());
        }
    } catch (...) {
        error = std::current_exception();
    }
}

// `f` on the pool `pick` names, the awaiting coroutine resumed on its own executor with the outcome.
template <class F>
Task<std::invoke_result_t<F&>> spawn_in(boost::asio::thread_pool& (*pick)(boost::asio::execution_context&), F f) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
    auto init = [pick](auto handler, F* fp) {
        auto back = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        auto& pool = pick(boost::asio::query(back, boost::asio::execution::context));
        boost::asio::post(pool, [h = std::move(handler), f = std::move(*fp), back = std::move(back)]() mutable {
            std::exception_ptr error;
            std::optional<Value> value;
            detail::invoke_kept(f, error, value);
            // Nothing on this thread may refer to the io_context once the completion is queued: the io_context
            // may be shutting down by then. The handler carries the work guard; the plain executor only names
            // the queue.
            auto queue = boost::asio::prefer(back, boost::asio::execution::outstanding_work.untracked);
            boost::asio::post(queue,
                              [h = std::move(h), error = std::move(error), value = std::move(value),
                               work = std::move(back)]() mutable { std::move(h)(std::move(error), std::move(value)); });
        });
    };
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                          void(std::exception_ptr, std::optional<Value>)>(
        init, boost::asio::use_awaitable, &f);
    std::optional<Value> v = co_await std::move(op);
    if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
    return detail::spawn_in(&blocking_pool, std::move(f));
}

// As spawn_blocking, on the brief pool: for a stat, an open or the like that a chain of steps waits on.
template <class F>
Task<std::invoke_result_t<F&>> spawn_brief(F f) {
    return detail::spawn_in(&brief_pool, std::move(f));
}

}  // namespace runtime
