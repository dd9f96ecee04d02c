#include "runtime/task_group.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace task_group_test_file {

using namespace std::chrono_literals;
using runtime::Task;
using runtime::TaskGroup;
using runtime::TaskHandle;

namespace {

// Counts live frames: a task holds one, so the count shows whether its frame is gone.
struct Alive {
    explicit Alive(std::atomic<int>& n) : n_(&n) { ++*n_; }
    Alive(const Alive&) = delete;
    ~Alive() { --*n_; }
    std::atomic<int>* n_;
};

void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
}

TEST(TaskGroup, ShutdownEndsTasksInEveryKindOfWaitBeforeItReturns) {
    runtime::Runtime rt(4);
    auto group = TaskGroup::create(rt.executor());
    std::atomic<int> alive{0};
    std::atomic<int> started{0};
    auto ch = runtime::channel<int>(1);
    runtime::Notify never;
    auto locked = std::make_shared<runtime::AsyncMutex>();
    auto held = runtime::oneshot<runtime::Unit>();

    // The lock is held for good by a task outside the group.
    std::atomic<bool> holding{false};
    auto holder = [](std::shared_ptr<runtime::AsyncMutex> m, runtime::OneshotReceiver<runtime::Unit> rx,
                     std::atomic<bool>& holding) -> Task<void> {
        co_await m->lock();
        runtime::AsyncMutex::Guard g(m);
        holding = true;
        (void)co_await rx.recv();
    };
    rt.spawn(holder(locked, std::move(held.second), holding));
    wait_until([&] { return holding.load(); });

    auto recv = [](runtime::Receiver<int>& rx, std::atomic<int>& alive, std::atomic<int>& started) -> Task<void> {
        Alive a(alive);
        ++started;
        (void)co_await rx.recv();
        ADD_FAILURE() << "receive was not cancelled";
    };
    auto sleep = [](std::atomic<int>& alive, std::atomic<int>& started) -> Task<void> {
        Alive a(alive);
        ++started;
        co_await runtime::sleep_for(1h);
        ADD_FAILURE() << "sleep was not cancelled";
    };
    auto sel = [](runtime::Notify n, std::atomic<int>& alive, std::atomic<int>& started) -> Task<void> {
        Alive a(alive);
        ++started;
        auto r = co_await runtime::select(n.notified_case(), runtime::timer_case(1h));
        (void)r;
        ADD_FAILURE() << "select was not cancelled";
    };
    auto lock = [](std::shared_ptr<runtime::AsyncMutex> m, std::atomic<int>& alive,
                   std::atomic<int>& started) -> Task<void> {
        Alive a(alive);
        ++started;
        co_await m->lock();
        ADD_FAILURE() << "lock wait was not cancelled";
    };
    // A task that catches its cancellation and tries to go on: the next wait ends it all the same.
    auto stubborn = [](std::atomic<int>& alive, std::atomic<int>& started) -> Task<void> {
        Alive a(alive);
        ++started;
        try {
            co_await runtime::sleep_for(1h);
        } catch (const boost::system::system_error&) {
        }
        co_await runtime::sleep_for(1h);
        ADD_FAILURE() << "the second wait was not cancelled";
    };
    group->spawn(recv(ch.second, alive, started));
    group->spawn(sleep(alive, started));
    group->spawn(sel(never, alive, started));
    group->spawn(lock(locked, alive, started));
    group->spawn(stubborn(alive, started));
    wait_until([&] { return started.load() == 5; });
    std::this_thread::sleep_for(20ms);  // every task is parked in its wait
    EXPECT_EQ(group->running(), 5u);

    rt.block_on(group->shutdown());
    EXPECT_EQ(alive.load(), 0);  // every frame destroyed before shutdown returned
    EXPECT_EQ(group->running(), 0u);
    held.first.send(runtime::Unit{});
}

TEST(TaskGroup, ATaskSpawnedAfterTheCancelNeverRuns) {
    runtime::Runtime rt(2);
    auto group = TaskGroup::create(rt.executor());
    std::atomic<bool> ran{false};
    std::atomic<int> alive{0};
    group->cancel_all();
    auto body = [](std::atomic<bool>& ran, std::atomic<int>& alive) -> Task<void> {
        Alive a(alive);
        ran = true;
        co_return;
    };
    TaskHandle h = group->spawn(body(ran, alive));
    EXPECT_TRUE(h.finished());
    rt.block_on(group->wait());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(alive.load(), 0);
}

// A task may spawn into its own group, or end, before its first wait, while it is being spawned from a thread
// of the runtime (where a start could run inline, inside spawn()).
TEST(TaskGroup, ATaskThatSpawnsOrEndsAtOnceDoesNotDeadlockItsSpawner) {
    runtime::Runtime rt(2);
    auto group = TaskGroup::create(rt.executor());
    std::atomic<int> ran{0};
    auto leaf = [](std::atomic<int>& ran) -> Task<void> {
        ++ran;
        co_return;
    };
    auto spawner = [](std::shared_ptr<TaskGroup> g, std::atomic<int>& ran, auto leaf) -> Task<void> {
        ++ran;
        g->spawn(leaf(ran));  // before any wait
        co_return;
    };
    auto from_io_thread = [](std::shared_ptr<TaskGroup> g, std::atomic<int>& ran, auto leaf,
                             auto spawner) -> Task<void> {
        for (int i = 0; i < 200; ++i) {
            g->spawn(spawner(g, ran, leaf));
            g->spawn(leaf(ran));
        }
        co_return;
    };
    // A deadlock would hang the runtime's threads for good: give up on the process instead of the test run.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(50ms);
        if (!finished) {
            std::fprintf(stderr, "deadlock: spawn() from a task that spawns at once never returned\n");
            std::_Exit(1);
        }
    });
    rt.block_on(from_io_thread(group, ran, leaf, spawner));
    rt.block_on(group->wait());
    finished = true;
    watchdog.join();
    EXPECT_EQ(ran.load(), 600);
}

TEST(TaskGroup, AbortEndsOneTaskAndJoinWaitsForItsEnd) {
    runtime::Runtime rt(2);
    auto group = TaskGroup::create(rt.executor());
    std::atomic<int> alive{0};
    auto sleeper = [](std::atomic<int>& alive) -> Task<void> {
        Alive a(alive);
        co_await runtime::sleep_for(1h);
    };
    TaskHandle a = group->spawn(sleeper(alive));
    TaskHandle b = group->spawn(sleeper(alive));
    wait_until([&] { return alive.load() == 2; });

    EXPECT_FALSE(rt.block_on(a.join_for(30ms)));  // still running
    a.abort();
    rt.block_on(a.join());
    EXPECT_TRUE(a.finished());
    EXPECT_FALSE(a.failed());  // its own cancellation is no failure
    EXPECT_FALSE(b.finished());
    EXPECT_EQ(alive.load(), 1);
    EXPECT_EQ(group->running(), 1u);

    a.abort();  // after the end: nothing happens
    rt.block_on(group->shutdown());
    EXPECT_TRUE(b.finished());
    EXPECT_EQ(alive.load(), 0);
}

TEST(TaskGroup, WaitFollowsTasksThatEndOnTheirOwnAndRecordsFailures) {
    runtime::Runtime rt(2);
    auto group = TaskGroup::create(rt.executor());
    auto go = runtime::oneshot<runtime::Unit>();
    auto waiter = [](runtime::OneshotReceiver<runtime::Unit> rx) -> Task<void> { (void)co_await rx.recv(); };
    auto thrower = []() -> Task<void> {
        co_await runtime::sleep_for(1ms);
        throw std::runtime_error("boom");
    };
    TaskHandle w = group->spawn(waiter(std::move(go.second)));
    TaskHandle t = group->spawn(thrower());
    rt.block_on(t.join());
    EXPECT_TRUE(t.failed());
    EXPECT_FALSE(w.finished());

    // wait() is still pending while `w` runs; it completes when `w` ends by itself.
    auto f = boost::asio::co_spawn(rt.context(), group->wait(), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(30ms), std::future_status::timeout);
    go.first.send(runtime::Unit{});
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(w.failed());
    EXPECT_FALSE(group->cancelled());

    // The group stays usable after an idle moment: a new task runs and is waited for again.
    std::atomic<bool> ran{false};
    auto quick = [](std::atomic<bool>& ran) -> Task<void> {
        co_await runtime::sleep_for(5ms);
        ran = true;
    };
    group->spawn(quick(ran));
    rt.block_on(group->wait());
    EXPECT_TRUE(ran.load());
}

TEST(TaskGroup, ManyTasksOnManyThreadsAllEndAtShutdown) {
    runtime::Runtime rt(4);
    auto group = TaskGroup::create(rt.executor());
    std::atomic<int> alive{0};
    auto ch = runtime::channel<int>(8);
    // Producers and consumers keep passing items around while the group is cancelled under them.
    auto producer = [](runtime::Sender<int> tx, std::atomic<int>& alive) -> Task<void> {
        Alive a(alive);
        for (int i = 0;; ++i) (void)co_await tx.send(i);
    };
    auto consumer = [](runtime::Receiver<int>& rx, std::atomic<int>& alive) -> Task<void> {
        Alive a(alive);
        for (;;) {
            (void)co_await rx.recv();
            co_await runtime::sleep_for(std::chrono::microseconds(50));
        }
    };
    for (int i = 0; i < 20; ++i) group->spawn(producer(ch.first, alive));
    for (int i = 0; i < 20; ++i) group->spawn(consumer(ch.second, alive));
    wait_until([&] { return alive.load() == 40; });
    std::this_thread::sleep_for(20ms);
    rt.block_on(group->shutdown());
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(group->running(), 0u);
}

}  // namespace

}  // namespace task_group_test_file
