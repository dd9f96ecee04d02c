#include "runtime/blocking.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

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

}  // namespace
