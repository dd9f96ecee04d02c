// select: wait for the first of several waits (channel receive or send, one-shot, notifier, timer). The first
// ready wait wins and the others are withdrawn; a withdrawn receive has taken nothing, so no message is lost.
// Also the single-wait helpers every awaitable of this library is built on, and the timer wait.
//
//   auto r = co_await runtime::select(events.recv_case(), stop.recv_case(), runtime::timer_case(3s));
//   switch (r.index()) { case 0: use(std::get<0>(r)); ... }
//
// `select` looks at the waits in a random order each time (fair); `select_biased` in the order given. Both
// complete on the awaiting coroutine's executor, never inline. Cancelling the awaiting coroutine (a cancellation
// slot, co_spawn with a bound signal) withdraws all waits and throws boost::system::system_error
// (operation_aborted) — unless a wait already won, in which case its value is delivered. Asio's signals are not
// thread-safe: emit on the coroutine's strand.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <numeric>
#include <random>
#include <tuple>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/core.hpp"

namespace runtime {

// A wait that completes after `duration` (at once when it is zero or negative).
class TimerCase {
public:
    using value_type = Unit;
    explicit TimerCase(std::chrono::steady_clock::duration duration)
        : duration_(duration), state_(std::make_unique<State>()) {}

    bool arm(const detail::WaiterPtr& w, int branch, std::optional<Unit>& slot, const Executor& ex) {
        if (duration_ <= std::chrono::steady_clock::duration::zero()) {
            if (!w->claim(branch)) return false;
            slot.emplace();
            return true;
        }
        std::lock_guard lock(state_->mutex);
        if (!w->open()) return false;
        state_->timer.emplace(ex, duration_);
        state_->timer->async_wait([w, branch, &slot](const boost::system::error_code& ec) {
            if (ec || !w->claim(branch)) return;
            slot.emplace();
            w->wake();
        });
        return false;
    }
    void disarm(detail::Waiter*) {
        // The winner may withdraw this wait from another thread: the timer is touched under its own lock only.
        std::lock_guard lock(state_->mutex);
        if (state_->timer) state_->timer->cancel();
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<boost::asio::steady_timer> timer;
    };
    std::chrono::steady_clock::duration duration_;
    std::unique_ptr<State> state_;
};

inline TimerCase timer_case(std::chrono::steady_clock::duration duration) { return TimerCase(duration); }

namespace detail {

template <class Handler, class... Cases>
class SelectOp final : public Waiter, public std::enable_shared_from_this<SelectOp<Handler, Cases...>> {
public:
    using Result = std::variant<typename Cases::value_type...>;
    static constexpr std::size_t N = sizeof...(Cases);

    SelectOp(Handler handler, std::tuple<Cases...>&& cases)
        : handler_(std::move(handler)),
          executor_(boost::asio::get_associated_executor(handler_)),
          work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)),
          cases_(std::move(cases)) {}

    void start(bool shuffled) {
        // Everything that touches the handler happens before the first wait is armed: from then on another
        // thread may win and complete.
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            std::weak_ptr<SelectOp> weak = this->shared_from_this();
            slot.assign([weak](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                if (auto op = weak.lock(); op && op->claim(kCancelled)) op->wake();
            });
        }
        std::array<int, N> order;
        std::iota(order.begin(), order.end(), 0);
        if (shuffled && N > 1) {
            thread_local std::minstd_rand rng{std::random_device{}()};
            std::shuffle(order.begin(), order.end(), rng);
        }
        WaiterPtr self = this->shared_from_this();
        // Once the first wait is armed another thread may win and finish() may run on a third one while the
        // later waits are still being armed here: the waits live until both are done with them.
        struct Release {
            SelectOp* op;
            ~Release() { op->release_cases(); }
        } release{this};
        for (int i : order) {
            if (!open()) return;
            if (arm_one(self, i, std::make_index_sequence<N>{})) {
                wake();
                return;
            }
        }
    }

    void wake() noexcept override {
        disarm_all(std::make_index_sequence<N>{});
        auto self = this->shared_from_this();
        // Post through a plain executor: the queued completion counts as work by itself, and this (maybe foreign)
        // thread must hold nothing that refers to the io_context once the completion can run.
        auto queue = boost::asio::prefer(work_, boost::asio::execution::outstanding_work.untracked);
        boost::asio::post(queue, [self]() { self->finish(); });
    }

private:
    template <std::size_t... I>
    bool arm_one(const WaiterPtr& self, int i, std::index_sequence<I...>) {
        bool done = false;
        ((static_cast<int>(I) == i
              ? (done = std::get<I>(*cases_).arm(self, static_cast<int>(I), std::get<I>(slots_), executor_), 0)
              : 0),
         ...);
        return done;
    }
    template <std::size_t... I>
    void disarm_all(std::index_sequence<I...>) {
        (std::get<I>(*cases_).disarm(this), ...);
    }
    template <std::size_t... I>
    Result take_result(int w, std::index_sequence<I...>) {
        Result r;
        ((static_cast<int>(I) == w ? (r.template emplace<I>(std::move(*std::get<I>(slots_))), 0) : 0), ...);
        return r;
    }

    void finish() {
        boost::asio::get_associated_cancellation_slot(handler_).clear();
        Handler h = std::move(handler_);
        // Timers and the work guard die here on the io_context (or at the end of start(), also on it); a source
        // thread may drop the last reference to this op later, when the io_context may be gone.
        auto work = std::move(work_);
        release_cases();
        int w = winner();
        if (w < 0) {
            std::move(h)(boost::system::error_code(boost::asio::error::operation_aborted), Result{});
        } else {
            Result r = take_result(w, std::make_index_sequence<N>{});
            std::move(h)(boost::system::error_code{}, std::move(r));
        }
    }

    // start() and finish() each hold the waits once; the last one to let go destroys them.
    void release_cases() {
        if (case_holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) cases_.reset();
    }

    Handler handler_;
    const Executor executor_;  // never changes: start() hands it to waits while finish() may run
    decltype(boost::asio::prefer(std::declval<Executor>(), boost::asio::execution::outstanding_work.tracked)) work_;
    std::optional<std::tuple<Cases...>> cases_;
    std::atomic<int> case_holders_{2};
    std::tuple<std::optional<typename Cases::value_type>...> slots_;
};

template <bool Shuffled, class... Cases>
Task<std::variant<typename Cases::value_type...>> run_select(Cases... cases) {
    using Result = std::variant<typename Cases::value_type...>;
    std::tuple<Cases...> all(std::move(cases)...);
    // The initiation gets a pointer into this frame, which outlives it (see core.hpp on g++ 12 temporaries).
    auto init = [](auto handler, std::tuple<Cases...>* all) {
        using Op = SelectOp<decltype(handler), Cases...>;
        auto op = std::make_shared<Op>(std::move(handler), std::move(*all));
        op->start(Shuffled);
    };
    auto op =
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code, Result)>(
            init, boost::asio::use_awaitable, &all);
    Result r = co_await std::move(op);
    co_return r;
}

// One wait on its own: its value, or operation_aborted when the coroutine is cancelled.
template <class Case>
Task<typename Case::value_type> wait_one(Case c) {
    auto r = co_await run_select<false>(std::move(c));
    co_return std::get<0>(std::move(r));
}

}  // namespace detail

template <class... Cases>
Task<std::variant<typename Cases::value_type...>> select(Cases... cases) {
    static_assert(sizeof...(Cases) >= 1);
    auto r = co_await detail::run_select<true>(std::move(cases)...);
    co_return r;
}

template <class... Cases>
Task<std::variant<typename Cases::value_type...>> select_biased(Cases... cases) {
    static_assert(sizeof...(Cases) >= 1);
    auto r = co_await detail::run_select<false>(std::move(cases)...);
    co_return r;
}

// Suspends for `duration`; cancellable like any wait.
inline Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    co_await detail::wait_one(TimerCase(duration));
}

}  // namespace runtime
