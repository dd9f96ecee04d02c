/*
 * Checks channel, oneshot, notify and select against a real multi-threaded runtime. Test threads
 * drive coroutines through block_on, spawn or a future from co_spawn, and then look at what the
 * other end still holds. The common rule under test is that a wait which loses a select or is
 * cancelled takes nothing and puts nothing in. Short sleeps only make it likely that a wait has
 * begun; the results must hold in either order.
 */
#include "runtime/channel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace channel_test_file {

using namespace std::chrono_literals;
using runtime::Task;

namespace {

TEST(Channel, DeliversInOrderAndSendWaitsForRoom) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<std::string>(2);
    std::atomic<int> sent{0};
    // The sender is a by-value parameter, so it lives in the coroutine's frame and is destroyed
    // when the producer ends. That closes the channel, which is what ends the receive loop further
    // down.
    auto producer = [](runtime::Sender<std::string> tx, std::atomic<int>& sent) -> Task<void> {
        for (int i = 0; i < 5; ++i) {
            std::string v = "m" + std::to_string(i);
            EXPECT_TRUE(co_await tx.send(std::move(v)));
            ++sent;
        }
    };
    rt.spawn(producer(std::move(tx), sent));
    // Two fit; the third send waits until something is taken.
    while (sent.load() < 2) std::this_thread::sleep_for(1ms);
    // sent is raised only after a send completes, so it must stay at 2 while the third send waits.
    // The pause gives a send that wrongly ignores the capacity time to show up in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.load(), 2);

    std::vector<std::string> got =
        rt.block_on([](runtime::Receiver<std::string>& rx) -> Task<std::vector<std::string>> {
            std::vector<std::string> out;
            while (auto v = co_await rx.recv()) out.push_back(*v);
            co_return out;
        }(rx));
    EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

TEST(Channel, CloseKeepsBufferedItemsThenReportsClosed) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<int>(4);
    ASSERT_EQ(tx.try_send(1), runtime::TrySend::Sent);
    ASSERT_EQ(tx.try_send(2), runtime::TrySend::Sent);
    // A second handle to the same channel: closing through tx must be seen through spare as well.
    auto spare = tx;
    tx.close();
    EXPECT_EQ(spare.try_send(3), runtime::TrySend::Closed);
    // Two of the four places are still free, so the refusal comes from the close and not from a
    // lack of room. An awaited send reports this as false instead of throwing.
    EXPECT_TRUE(rt.block_on([](runtime::Sender<int>& s) -> Task<bool> { co_return !co_await s.send(4); }(spare)));
    auto got = rt.block_on([](runtime::Receiver<int>& rx) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        // The end is lasting: a receive after the first empty result comes back empty too, rather
        // than waiting.
        auto again = co_await rx.recv();
        EXPECT_FALSE(again.has_value());
        co_return out;
    }(rx));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, LastSenderGoneClosesAndReceiverGoneFailsSends) {
    runtime::Runtime rt(2);
    {
        auto [tx, rx] = runtime::channel<int>(4);
        auto waiting = boost::asio::co_spawn(rt.context(), rx.recv(), boost::asio::use_future);
        // Lets the receive start waiting on the empty channel, so that dropping the sender has to
        // wake it and not merely be noticed by a later call.
        std::this_thread::sleep_for(10ms);
        { auto dropped = std::move(tx); }
        EXPECT_FALSE(waiting.get().has_value());
    }
    {
        auto [tx, rx] = runtime::channel<int>(1);
        ASSERT_EQ(tx.try_send(1), runtime::TrySend::Sent);
        EXPECT_EQ(tx.try_send(2), runtime::TrySend::Full);
        // The single place is taken by 1, so this send has to wait. No receive ever makes room for
        // it; only the receiver's end can complete it, with false.
        auto blocked = boost::asio::co_spawn(rt.context(), tx.send(2), boost::asio::use_future);
        std::this_thread::sleep_for(10ms);
        { auto gone = std::move(rx); }
        EXPECT_FALSE(blocked.get());
        EXPECT_TRUE(tx.is_closed());
        int v = 3;
        EXPECT_EQ(tx.try_send(std::move(v)), runtime::TrySend::Closed);
    }
}

// A receive withdrawn by a select or by cancellation must not have taken anything.
TEST(Channel, WithdrawnReceiveLeavesTheItemForTheNextReceiver) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<std::string>(4);

    // Nothing is in the channel, so the timer wins and index 1 is its position in the argument
    // list. If the lost receive were still registered, it could swallow the item sent next and
    // try_recv would find nothing.
    auto r = rt.block_on(runtime::select_biased(rx.recv_case(), runtime::timer_case(5ms)));
    EXPECT_EQ(r.index(), 1u);
    ASSERT_EQ(tx.try_send(std::string("after select")), runtime::TrySend::Sent);
    EXPECT_EQ(rx.try_recv(), std::optional<std::string>("after select"));

    // A cancellation signal is not thread-safe: it is emitted on the waiting coroutine's strand, which also
    // orders it after the wait has started.
    boost::asio::cancellation_signal cancel;
    auto strand = boost::asio::make_strand(rt.context());
    auto aborted = boost::asio::co_spawn(strand, rx.recv(),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_THROW(aborted.get(), boost::system::system_error);
    ASSERT_EQ(tx.try_send(std::string("after cancel")), runtime::TrySend::Sent);
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::string>("after cancel"));
}

TEST(Channel, SendThatLosesASelectPutsNothingIn) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<int>(1);
    ASSERT_EQ(tx.try_send(1), runtime::TrySend::Sent);
    // The channel is full, so the send of 2 cannot go ahead before the timer fires. Taking 1 out
    // afterwards makes room, which would let a send left behind slip its 2 in; the second try_recv
    // shows that none did.
    auto r = rt.block_on(runtime::select(tx.send_case(2), runtime::timer_case(5ms)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Items racing a timer from other threads, on several runtime threads: each one is received exactly once.
TEST(Channel, ItemsRacingTimersAreNeverLost) {
    runtime::Runtime rt(4);
    constexpr int kItems = 4000;
    auto [tx, rx] = runtime::channel<int>(8);
    // The thread owns a copy of the sender. Once the original is dropped below, this copy is the
    // last one, so the end of the thread closes the channel and lets the consumer finish.
    std::thread producer([tx = tx]() mutable {
        for (int i = 0; i < kItems; ++i) {
            // Moving an int only copies it, so v keeps its value for each retry after Full.
            int v = i;
            while (tx.try_send(std::move(v)) == runtime::TrySend::Full) std::this_thread::yield();
            // The pause is longer than the consumer's 20 microsecond timer, so the channel can run
            // dry and the timer gets to win. It comes at i = 0, 64, 128 and so on, 63 times in
            // 4000 items.
            if (i % 64 == 0) std::this_thread::sleep_for(50us);
        }
    });
    { auto mine = std::move(tx); }
    auto consumer = [](runtime::Receiver<int>& rx) -> Task<std::vector<int>> {
        std::vector<int> got;
        int timeouts = 0;
        for (;;) {
            auto r = co_await runtime::select(rx.recv_case(), runtime::timer_case(std::chrono::microseconds(20)));
            if (r.index() == 1) {
                ++timeouts;
                continue;
            }
            // Index 0 says only that the receive won; the optional inside is empty when the
            // channel has closed and been drained.
            auto v = std::get<0>(std::move(r));
            if (!v) break;
            got.push_back(*v);
        }
        // Without a single timeout no receive was ever withdrawn, and the test would have proved
        // nothing about the race.
        EXPECT_GT(timeouts, 0);
        co_return got;
    };
    auto got = rt.block_on(consumer(rx));
    producer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    // One producer and one consumer keep the order, so this finds lost, repeated and reordered
    // items alike.
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

// Two selecting consumers on different threads share one channel with a waiting producer: no item is lost or
// delivered twice.
TEST(Channel, CompetingSelectsShareItemsExactlyOnce) {
    runtime::Runtime rt(4);
    constexpr int kItems = 3000;
    auto [tx, rx] = runtime::channel<int>(2);
    auto shared_rx = std::make_shared<runtime::Receiver<int>>(std::move(rx));
    runtime::Notify idle;
    auto consumer = [](std::shared_ptr<runtime::Receiver<int>> rx, runtime::Notify idle) -> Task<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto r = co_await runtime::select(rx->recv_case(), idle.notified_case(),
                                              runtime::timer_case(std::chrono::microseconds(30)));
            // A notification or a timeout carries no item; each just withdraws the receive and
            // starts a new one, which is the moment an item could go astray.
            if (r.index() != 0) continue;
            auto v = std::get<0>(std::move(r));
            if (!v) co_return got;
            got.push_back(*v);
        }
    };
    auto producer = [](runtime::Sender<int> tx, runtime::Notify idle) -> Task<void> {
        for (int i = 0; i < kItems; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
            // Adds a second source of lost receives beside the timer, at i = 0, 7, 14 and so on.
            if (i % 7 == 0) idle.notify_one();
        }
    };
    auto a = boost::asio::co_spawn(rt.context(), consumer(shared_rx, idle), boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.context(), consumer(shared_rx, idle), boost::asio::use_future);
    // The only sender moves into the producer, so its end closes the channel. Both consumers then
    // drain what is left and return, which makes the two futures ready.
    rt.block_on(producer(std::move(tx), idle));
    auto ga = a.get();
    auto gb = b.get();
    std::vector<int> all(ga);
    all.insert(all.end(), gb.begin(), gb.end());
    // How the items are split between the consumers is not fixed, so only the merged and sorted
    // list can be compared. The size check and the match at each index together rule out gaps and
    // duplicates.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[i], i);
}

TEST(Oneshot, DeliversValueOrClosedWhenSenderDropped) {
    runtime::Runtime rt(2);
    {
        auto [tx, rx] = runtime::oneshot<std::string>();
        auto waiting = boost::asio::co_spawn(rt.context(), rx.recv(), boost::asio::use_future);
        // There is no sleep before this send: the value may come before or after the receive
        // starts waiting, and must arrive either way.
        std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("from a thread")); }).join();
        EXPECT_EQ(waiting.get(), std::optional<std::string>("from a thread"));
    }
    {
        auto [tx, rx] = runtime::oneshot<std::string>();
        auto waiting = boost::asio::co_spawn(rt.context(), rx.recv(), boost::asio::use_future);
        // Here the wait should already be under way, so the drop has to wake it with an empty
        // result.
        std::this_thread::sleep_for(5ms);
        { auto dropped = std::move(tx); }
        EXPECT_EQ(waiting.get(), std::nullopt);
    }
    {
        auto [tx, rx] = runtime::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        // A value sent before anyone waits survives a lost select and is taken by the next wait.
        auto [tx, rx] = runtime::oneshot<int>();
        // The timer stands first and is due at once, so index 0 means that the receive lost.
        auto r = rt.block_on(runtime::select_biased(runtime::timer_case(0ms), rx.recv_case()));
        EXPECT_EQ(r.index(), 0u);
        EXPECT_TRUE(tx.send(7));
        EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(7));
    }
}

TEST(Notify, WakesAWaiterOrKeepsOnePermit) {
    runtime::Runtime rt(2);
    runtime::Notify n;
    n.notify_one();
    n.notify_one();  // permits do not add up
    // Uses up the one permit the two calls left, without waiting. The select after it must then
    // time out; a second stored permit would make it return index 0.
    rt.block_on(n.notified());
    auto r = rt.block_on(runtime::select(n.notified_case(), runtime::timer_case(5ms)));
    EXPECT_EQ(r.index(), 1u);

    auto waiting = boost::asio::co_spawn(rt.context(), n.notified(), boost::asio::use_future);
    std::this_thread::sleep_for(5ms);
    // The thread notifies through its own copy of n, and the waiter on the original must still
    // wake.
    std::thread([n]() mutable { n.notify_one(); }).join();
    waiting.get();
    // The notification went to the waiter: no permit is left over.
    auto r2 = rt.block_on(runtime::select(n.notified_case(), runtime::timer_case(5ms)));
    EXPECT_EQ(r2.index(), 1u);
}

TEST(Select, CancelledSelectWithdrawsEveryWait) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<int>(4);
    runtime::Notify n;
    boost::asio::cancellation_signal cancel;
    auto task = [](runtime::Receiver<int>& rx, runtime::Notify n) -> Task<void> {
        // None of the three can complete soon: the channel is empty, no permit is stored and the
        // timer has ten seconds to go. Only the cancellation ends this wait early.
        co_await runtime::select(rx.recv_case(), n.notified_case(), runtime::timer_case(10s));
    };
    // Emitted on the coroutine's strand (see above).
    auto strand = boost::asio::make_strand(rt.context());
    auto aborted = boost::asio::co_spawn(strand, task(rx, n),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_THROW(aborted.get(), boost::system::system_error);
    // The item and the permit are offered only after the select has ended. A receive or notify
    // wait left registered could take them, and the checks below would find them missing.
    ASSERT_EQ(tx.try_send(9), runtime::TrySend::Sent);
    n.notify_one();
    EXPECT_EQ(rx.try_recv(), std::optional<int>(9));
    rt.block_on(n.notified());  // the permit was kept, not consumed by the withdrawn wait
}

}  // namespace

}  // namespace channel_test_file
