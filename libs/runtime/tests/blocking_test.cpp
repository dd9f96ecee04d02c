#include "runtime/blocking.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace blocking_test_file {

namespace {

TEST(Blocking, RunsOffTheRuntimeThreadsAndReturnsOrRethrows) {
    runtime::Runtime rt(1);
    auto caller = std::this_thread::get_id();
    auto task = [](std::thread::id caller) -> runtime::Task<int> {
        auto here = std::this_thread::get_id();
        auto job = [here, caller] {
            EXPECT_NE(std::this_thread::get_id(), here);
            EXPECT_NE(std::this_thread::get_id(), caller);
            return 41;
        };
        int v = co_await runtime::spawn_blocking(std::move(job));
        EXPECT_EQ(std::this_thread::get_id(), here);  // back on the only runtime thread
        auto nothing = [] {};
        co_await runtime::spawn_blocking(std::move(nothing));
        co_return v + 1;
    };
    EXPECT_EQ(rt.block_on(task(caller)), 42);

    auto failing = []() -> runtime::Task<void> {
        auto job = []() -> int { throw std::runtime_error("kaputt"); };
        co_await runtime::spawn_blocking(std::move(job));
    };
    EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
}

// Only the runtime's own threads count as its event loop; the pool's and the serial thread's do not.
TEST(Blocking, OnlyTheRuntimesThreadsAreMarkedAsItsEventLoop) {
    runtime::Runtime rt(2);
    EXPECT_FALSE(runtime::on_event_loop_thread());
    auto task = [](boost::asio::io_context& context) -> runtime::Task<std::vector<bool>> {
        std::vector<bool> seen{runtime::on_event_loop_thread()};
        auto job = [] { return runtime::on_event_loop_thread(); };
        seen.push_back(co_await runtime::spawn_blocking(std::move(job)));
        std::promise<bool> serial;
        boost::asio::post(runtime::serial_thread(context),
                          [&serial] { serial.set_value(runtime::on_event_loop_thread()); });
        seen.push_back(serial.get_future().get());
        co_return seen;
    };
    EXPECT_EQ(rt.block_on(task(rt.context())), (std::vector<bool>{true, false, false}));
}

// A function still running when the runtime goes must not post its completion into a destroyed io_context:
// the runtime waits for it, and the abandoned coroutine is destroyed rather than leaked.
TEST(Blocking, RuntimeWaitsForRunningFunctionsBeforeItGoes) {
    std::atomic<bool> started{false}, finished{false}, frame_gone{false};
    {
        runtime::Runtime rt(1);
        auto task = [](std::atomic<bool>& started, std::atomic<bool>& finished,
                       std::atomic<bool>& frame_gone) -> runtime::Task<void> {
            struct Gone {
                std::atomic<bool>& flag;
                ~Gone() { flag = true; }
            } gone{frame_gone};
            auto job = [&started, &finished] {
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                finished = true;
            };
            co_await runtime::spawn_blocking(std::move(job));
        };
        rt.spawn(task(started, finished, frame_gone));
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             !started && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(started);
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(frame_gone);
}

// A short call that a chain of steps waits on never queues behind the pool's work: it runs while every thread of
// the pool is held and more work waits there, and it runs off the event loop all the same.
TEST(Blocking, BriefCallsRunWhileThePoolIsHeld) {
    runtime::Runtime rt(1);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    constexpr int kHeld = 64;  // more than the pool has threads
    std::atomic<int> started{0}, ended{0};
    for (int i = 0; i < kHeld; ++i)
        boost::asio::post(runtime::blocking_pool(rt.context()), [open, &started, &ended] {
            ++started;
            open.wait();
            ++ended;
        });
    std::promise<bool> ran;
    auto task = [](std::promise<bool>& ran) -> runtime::Task<void> {
        auto job = [] { return runtime::on_event_loop_thread(); };
        ran.set_value(co_await runtime::spawn_brief(std::move(job)));
    };
    rt.spawn(task(ran));
    auto answer = ran.get_future();
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const int held_meanwhile = started.load();
    const int ended_meanwhile = ended.load();
    gate.set_value();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(answer.get());
    EXPECT_LT(held_meanwhile, kHeld);  // work still waited in the pool's queue
    EXPECT_EQ(ended_meanwhile, 0);
}

}  // namespace

}  // namespace blocking_test_file
