#include "runtime/interval.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace interval_test_file {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::Task;

namespace {

TEST(Interval, NextTickSkipsMissedTicksAndKeepsTheSchedule) {
    const Clock::time_point t0{};
    struct Case {
        const char* what;
        Clock::duration now;       // since t0, when the tick due at t0 is taken
        Clock::duration expected;  // since t0
    };
    const Case cases[] = {
        {"taken on time", 0ms, 100ms},
        {"taken late within the period", 40ms, 100ms},
        {"just before the next deadline", 99ms, 100ms},
        {"exactly on the next deadline: that one is missed too", 100ms, 200ms},
        {"two and a half periods late", 250ms, 300ms},
        {"many periods late", 10'050ms, 10'100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runtime::next_tick_after(t0, 100ms, t0 + c.now), t0 + c.expected);
    }
    EXPECT_EQ(runtime::next_tick_after(t0, 0ms, t0 + 5ms), t0 + 5ms);
}

TEST(Interval, FirstTickAtOnceThenOnePerPeriodAndNoBurstAfterAStall) {
    runtime::Runtime rt(2);
    auto run = []() -> Task<void> {
        // The first tick of an hourly interval wins against a ten-second timer: it is due at once.
        runtime::Interval hourly(1h);
        auto r = co_await runtime::select_biased(runtime::timer_case(10s), hourly.tick_case());
        EXPECT_EQ(r.index(), 1u);

        runtime::Interval every(50ms);
        const auto t0 = every.next_deadline();
        co_await every.tick();
        co_await every.tick();
        EXPECT_GE(Clock::now(), t0 + 50ms);  // the second waited for its deadline
        co_await runtime::sleep_for(180ms);  // busy: ticks are missed meanwhile
        const auto woke = Clock::now();
        co_await every.tick();  // the overdue one comes at once …
        const auto next = every.next_deadline();
        EXPECT_GT(next, woke);                                   // … and none missed before it is owed: no burst
        EXPECT_EQ((next - t0) % 50ms, Clock::duration::zero());  // still on the original schedule
    };
    rt.block_on(run());
}

TEST(Interval, ATickThatLosesASelectIsNotConsumed) {
    runtime::Runtime rt(2);
    auto run = []() -> Task<void> {
        // A period no descheduled thread outlasts, so that the timer wins however loaded the machine.
        runtime::Interval every(1500ms);
        co_await every.tick();
        const auto due = every.next_deadline();
        auto r = co_await runtime::select(every.tick_case(), runtime::timer_case(10ms));
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(every.next_deadline(), due);  // the tick is still owed …
        co_await every.tick();                  // … and comes on its deadline
        EXPECT_GE(Clock::now(), due);
        EXPECT_EQ(every.next_deadline(), due + 1500ms);
    };
    rt.block_on(run());
}

}  // namespace

}  // namespace interval_test_file
