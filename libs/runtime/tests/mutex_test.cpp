#include "runtime/mutex.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace mutex_test_file {

using namespace std::chrono_literals;
using runtime::AsyncMutex;
using runtime::Task;
namespace asio = boost::asio;

namespace {

// One io_context thread: spawned tasks start in spawn order and each runs until its first wait, so the order in
// which waiters queue is the order in which they were spawned.
struct OneThread {
    runtime::Runtime rt{1};
    std::shared_ptr<AsyncMutex> m = std::make_shared<AsyncMutex>();
    std::vector<std::string> order;  // touched only on the one thread

    Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }
    Task<void> yield_n(int n) {
        for (int i = 0; i < n; ++i) co_await yield();
    }
    // Takes the lock, notes `name`, gives the thread away once while holding it, releases.
    Task<void> take(std::string name) {
        co_await m->lock();
        AsyncMutex::Guard g(m);
        order.push_back(name);
        co_await yield();
    }
    // A lock attempt that can be cancelled through `sig`; notes "<name>:aborted" when it was.
    void spawn_cancellable(std::string name, asio::cancellation_signal& sig) {
        auto body = [](OneThread& self, std::string name) -> Task<void> {
            try {
                co_await self.m->lock();
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
                self.order.push_back(name + ":aborted");
                co_return;
            }
            AsyncMutex::Guard g(self.m);
            self.order.push_back(name);
        };
        asio::co_spawn(rt.executor(), body(*this, std::move(name)),
                       asio::bind_cancellation_slot(sig.slot(), [](std::exception_ptr) {}));
    }
    // True when the lock is free now: a fresh lock() completes within a short wait.
    bool free_now() {
        auto probe = [](std::shared_ptr<AsyncMutex> m) -> Task<bool> {
            auto ch = runtime::oneshot<runtime::Unit>();
            auto attempt = [](std::shared_ptr<AsyncMutex> m, runtime::OneshotSender<runtime::Unit> tx) -> Task<void> {
                co_await m->lock();
                AsyncMutex::Guard g(m);
                tx.send(runtime::Unit{});
            };
            asio::co_spawn(co_await asio::this_coro::executor, attempt(m, std::move(ch.first)), asio::detached);
            auto got = ch.second.recv_case();
            auto limit = runtime::timer_case(2s);
            auto r = co_await runtime::select_biased(std::move(got), std::move(limit));
            co_return r.index() == 0 && std::get<0>(r).has_value();
        };
        return rt.block_on(probe(m));
    }
};

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndNoNewcomerBargesIn) {
    OneThread t;
    auto holder = [](OneThread& t) -> Task<void> {
        co_await t.m->lock();
        std::optional<AsyncMutex::Guard> g(std::in_place, t.m);
        for (const char* name : {"a", "b", "c", "d"}) t.rt.spawn(t.take(name));
        co_await t.yield_n(3);  // all four are queued behind the holder
        g.reset();
        // Asking again right after the release: the queued four come first.
        co_await t.m->lock();
        AsyncMutex::Guard again(t.m);
        t.order.push_back("holder");
    };
    t.rt.block_on(holder(t));
    EXPECT_EQ(t.order, (std::vector<std::string>{"a", "b", "c", "d", "holder"}));
}

TEST(AsyncMutex, CancelledWaitersLeaveTheQueueWithoutTakingTheLock) {
    // Cancelled in each position of the queue: first, middle, last; the others keep their order.
    for (int victim = 0; victim < 3; ++victim) {
        SCOPED_TRACE(victim);
        OneThread t;
        asio::cancellation_signal sigs[3];
        auto holder = [](OneThread& t, asio::cancellation_signal* sigs, int victim) -> Task<void> {
            co_await t.m->lock();
            std::optional<AsyncMutex::Guard> g(std::in_place, t.m);
            for (int i = 0; i < 3; ++i) t.spawn_cancellable("w" + std::to_string(i), sigs[i]);
            co_await t.yield_n(3);
            sigs[victim].emit(asio::cancellation_type::terminal);
            co_await t.yield_n(3);  // the aborted waiter has seen its error before the lock moves on
            t.order.push_back("release");
            g.reset();
            co_await t.yield_n(6);
        };
        t.rt.block_on(holder(t, sigs, victim));
        std::vector<std::string> expected;
        expected.push_back("w" + std::to_string(victim) + ":aborted");
        expected.push_back("release");
        for (int i = 0; i < 3; ++i)
            if (i != victim) expected.push_back("w" + std::to_string(i));
        EXPECT_EQ(t.order, expected);
        EXPECT_TRUE(t.free_now());
    }
}

TEST(AsyncMutex, CancelArrivingAfterTheHandOverKeepsTheLockWithItsNewHolder) {
    OneThread t;
    asio::cancellation_signal sig;
    auto holder = [](OneThread& t, asio::cancellation_signal& sig) -> Task<void> {
        co_await t.m->lock();
        std::optional<AsyncMutex::Guard> g(std::in_place, t.m);
        t.spawn_cancellable("w", sig);
        t.rt.spawn(t.take("next"));
        co_await t.yield_n(3);
        g.reset();                                    // hands the lock to "w" …
        sig.emit(asio::cancellation_type::terminal);  // … whose cancel comes too late to matter
        co_await t.yield_n(8);
    };
    t.rt.block_on(holder(t, sig));
    // "w" held the lock and passed it on; nothing is left locked.
    EXPECT_EQ(t.order, (std::vector<std::string>{"w", "next"}));
    EXPECT_TRUE(t.free_now());
}

TEST(AsyncMutex, AHolderThatThrowsReleasesTheLockToTheNextWaiter) {
    OneThread t;
    auto thrower = [](OneThread& t) -> Task<void> {
        co_await t.m->lock();
        AsyncMutex::Guard g(t.m);
        t.order.push_back("thrower");
        co_await t.yield();
        throw std::runtime_error("holder failed");
    };
    bool threw = false;
    auto run = [](OneThread& t, auto thrower, bool& threw) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, thrower(t), [&threw](std::exception_ptr e) { threw = e != nullptr; });
        t.rt.spawn(t.take("after"));  // queued behind the holder
        co_await t.yield_n(6);
    };
    t.rt.block_on(run(t, thrower, threw));
    EXPECT_TRUE(threw);
    EXPECT_EQ(t.order, (std::vector<std::string>{"thrower", "after"}));
    EXPECT_TRUE(t.free_now());
}

}  // namespace

}  // namespace mutex_test_file
