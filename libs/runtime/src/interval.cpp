/*
 * Turns one shared deadline into periodic ticks for select: arm() either takes a tick that is
 * already due or sets a timer for it, and whichever path claims the waiter moves the deadline on
 * under the state's mutex.
 */
#include "runtime/interval.hpp"

namespace runtime {

using Clock = std::chrono::steady_clock;

// Late ticks are dropped, not made up for. With deadline 0, period 10 and now 35, next is 10,
// missed is 25 / 10 + 1 = 3, and the result is 40.
Clock::time_point next_tick_after(Clock::time_point deadline, Clock::duration period, Clock::time_point now) {
    if (period <= Clock::duration::zero()) return now;
    Clock::time_point next = deadline + period;
    if (next > now) return next;
    // Skip the ticks missed meanwhile: whole periods up to the first deadline after `now`.
    const auto missed = (now - next) / period + 1;
    return next + missed * period;
}

namespace {
void advance(detail::IntervalState& s) {
    std::lock_guard lock(s.mutex);
    s.next = next_tick_after(s.next, s.period, Clock::now());
}
}  // namespace

bool IntervalCase::arm(const detail::WaiterPtr& w, int branch, std::optional<Unit>& slot, const Executor& ex) {
    Clock::time_point due;
    {
        std::lock_guard lock(s_->mutex);
        due = s_->next;
    }
    if (due <= Clock::now()) {
        // The claim comes before the advance: a branch that loses the select leaves the deadline
        // unmoved, so the tick stays due.
        if (!w->claim(branch)) return false;
        advance(*s_);
        slot.emplace();
        return true;
    }
    std::lock_guard lock(timer_->mutex);
    if (!w->open()) return false;
    timer_->timer.emplace(ex, due);
    timer_->timer->async_wait([w, branch, &slot, s = s_](const boost::system::error_code& ec) {
        if (ec || !w->claim(branch)) return;
        advance(*s);
        slot.emplace();
        w->wake();
    });
    return false;
}

void IntervalCase::disarm(detail::Waiter*) {
    std::lock_guard lock(timer_->mutex);
    if (timer_->timer) timer_->timer->cancel();
}

Interval::Interval(Clock::duration period) : s_(std::make_shared<detail::IntervalState>()) {
    s_->period = period;
    s_->next = Clock::now();
}

Clock::time_point Interval::next_deadline() const {
    std::lock_guard lock(s_->mutex);
    return s_->next;
}

}  // namespace runtime
