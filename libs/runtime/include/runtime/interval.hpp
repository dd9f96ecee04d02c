// A periodic timer whose first tick is due at once and whose missed ticks are skipped: after a stall the next
// tick comes at once, and the one after that on the original schedule, never in a burst to make up.
//
//   runtime::Interval every(30s);
//   auto r = co_await runtime::select(stop.recv_case(), every.tick_case());   // the first tick wins at once
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "runtime/core.hpp"
#include "runtime/select.hpp"

namespace runtime {

namespace detail {
struct IntervalState {
    std::mutex mutex;
    std::chrono::steady_clock::duration period;
    std::chrono::steady_clock::time_point next;
};
}  // namespace detail

// The deadline after `deadline` once a tick due then is taken at `now`: the next one on the schedule
// deadline + k·period that lies after `now` (k ≥ 1). A period of zero or less gives `now`.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point deadline,
                                                      std::chrono::steady_clock::duration period,
                                                      std::chrono::steady_clock::time_point now);

// Wait for select: completes at the interval's next deadline and moves it on, only when this wait wins.
class IntervalCase {
public:
    using value_type = Unit;
    explicit IntervalCase(std::shared_ptr<detail::IntervalState> s)
        : s_(std::move(s)), timer_(std::make_unique<TimerState>()) {}

    bool arm(const detail::WaiterPtr& w, int branch, std::optional<Unit>& slot, const Executor& ex);
    void disarm(detail::Waiter*);

private:
    struct TimerState {
        std::mutex mutex;
        std::optional<boost::asio::steady_timer> timer;
    };
    std::shared_ptr<detail::IntervalState> s_;
    std::unique_ptr<TimerState> timer_;
};

class Interval {
public:
    explicit Interval(std::chrono::steady_clock::duration period);

    IntervalCase tick_case() { return IntervalCase(s_); }
    Task<void> tick() { co_await detail::wait_one(IntervalCase(s_)); }
    std::chrono::steady_clock::time_point next_deadline() const;

private:
    std::shared_ptr<detail::IntervalState> s_;
};

}  // namespace runtime
