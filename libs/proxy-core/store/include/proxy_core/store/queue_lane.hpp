// The queue's writer: every call a coroutine makes on the queue runs here, one after another on a thread of its
// own (runtime::serial_thread), so that no commit's fsync ever holds up an event-loop thread. The awaiting
// coroutine resumes on its own executor with the outcome.
//
// Transactions handed in while the lane is busy are committed together: each body in a savepoint of its own (a
// failing body is rolled back alone), one commit for all, and only after that commit is any of them answered, so
// an acknowledgement still follows its commit. A group that cannot be committed runs each body again alone.
// Plain calls (reads, calls with transactions of their own, heal) run between groups, outside any transaction.
// Calls of one coroutine run in the order it makes them; what several make at once is answered in any order.
//
// An operation, once handed in, runs to its end even when the awaiting coroutine is cancelled meanwhile: the
// coroutine resumes after it (and meets its cancellation at its next wait), so a body may refer to the caller's
// locals.
//
//   auto body = [&] { return queue.insert_job(...); };
//   QueueResult<void> done = co_await lane.transaction(body);
//   auto rows = co_await lane.run([&] { return queue.jobs_by_status(...); });
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy_core/store/queue.hpp"
#include "runtime/blocking.hpp"
#include "runtime/core.hpp"

namespace proxy_core {

class QueueLane : public std::enable_shared_from_this<QueueLane> {
public:
    using Body = std::function<QueueResult<void>()>;

    static std::shared_ptr<QueueLane> create(std::shared_ptr<Queue> queue);
    explicit QueueLane(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

    Queue& queue() const { return *queue_; }
    const std::shared_ptr<Queue>& queue_ptr() const { return queue_; }

    // `f()` alone on the lane, outside any transaction; its value, or what it threw.
    template <class F>
    runtime::Task<std::invoke_result_t<F&>> run(F f);

    // `body()` as one transaction, committed with whatever else waits; what it threw is rethrown here.
    template <class F>
    runtime::Task<QueueResult<void>> transaction(F body) {
        Body one(std::move(body));  // named: see core.hpp on g++ 12 temporaries
        co_return co_await transaction_of(std::move(one));
    }

    // Each body as a transaction of its own, all in one group: the outcomes in their order.
    runtime::Task<std::vector<QueueResult<void>>> transactions(std::vector<Body> bodies);

    // Operations handed in and not yet taken up.
    std::size_t waiting() const;
    // Groups of more than one body run so far, and the bodies they held.
    std::pair<std::size_t, std::size_t> grouped() const;

private:
    // One piece of work handed in: `alone`, or the bodies of a group; `done` runs after it (after the commit).
    struct Op {
        std::move_only_function<void()> alone;
        std::vector<Body> bodies;
        std::vector<std::exception_ptr> thrown;
        std::move_only_function<void(std::vector<QueueResult<void>>)> answer;
    };

    runtime::Task<QueueResult<void>> transaction_of(Body body);
    void submit(boost::asio::execution_context& context, std::shared_ptr<Op> op);
    void drain();
    void run_group(std::vector<std::shared_ptr<Op>>& group);

    template <class Value, class Init>
    static runtime::Task<Value> await(Init init);

    std::shared_ptr<Queue> queue_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Op>> waiting_;
    bool draining_ = false;
    boost::asio::thread_pool* thread_ = nullptr;
    std::size_t groups_ = 0, grouped_bodies_ = 0;
};

// Posts `complete(values...)` back to the handler's executor as spawn_blocking does: the work guard travels with
// the completion, the lane's thread refers to the io_context no more once it is queued.
template <class Value, class Init>
runtime::Task<Value> QueueLane::await(Init init) {
    auto start = [](auto handler, Init* ip) {
        auto back = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        auto& context = boost::asio::query(back, boost::asio::execution::context);
        auto deliver = [h = std::move(handler), back](std::exception_ptr error, std::optional<Value> value) mutable {
            auto queue = boost::asio::prefer(back, boost::asio::execution::outstanding_work.untracked);
            boost::asio::post(queue,
                              [h = std::move(h), error = std::move(error), value = std::move(value),
                               work = std::move(back)]() mutable { std::move(h)(std::move(error), std::move(value)); });
        };
        (*ip)(context, std::move(deliver));
    };
    std::optional<Value> v = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                                  void(std::exception_ptr, std::optional<Value>)>(
        start, boost::asio::use_awaitable, &init);
    co_return std::move(*v);
}

template <class F>
runtime::Task<std::invoke_result_t<F&>> QueueLane::run(F f) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, runtime::Unit, R>;
    auto self = shared_from_this();
    auto init = [self, &f](boost::asio::execution_context& context, auto deliver) {
        auto op = std::make_shared<Op>();
        op->alone = [f = std::move(f), deliver = std::move(deliver)]() mutable {
            std::exception_ptr error;
            std::optional<Value> value;
            runtime::detail::invoke_kept(f, error, value);
            deliver(std::move(error), std::move(value));
        };
        self->submit(context, std::move(op));
    };
    Value v = co_await await<Value>(std::move(init));
    if constexpr (!std::is_void_v<R>) co_return std::move(v);
}

}  // namespace proxy_core
