// The sanitizer stage proves something only if it still sees races in engine code: two tasks of a run that write
// the engine context behind the main loop's back (it belongs to the loop alone) must be reported. Built with
// ThreadSanitizer only; elsewhere the test is skipped.
#include <chrono>
#include <cstdlib>
#include <latch>

#include <gtest/gtest.h>

#include "engine_ctx.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace engine_tsan_test_file {

namespace {

using proxy_core::engine::EngineCtx;

#if defined(__SANITIZE_THREAD__)

runtime::Task<void> write_interval(EngineCtx& ctx, std::latch& both, int base) {
    both.arrive_and_wait();  // both tasks hold a runtime thread of their own from here on
    for (int i = 0; i < 1000; ++i) ctx.upload_sweep_interval = std::chrono::seconds(base + i);
    co_return;
}

// Deliberately wrong: the context is shared by two tasks without the loop's ownership.
void race_on_engine_context() {
    runtime::Runtime rt(2);
    auto group = runtime::TaskGroup::create(rt.executor());
    EngineCtx ctx;
    std::latch both(2);
    auto a = group->spawn(write_interval(ctx, both, 1));
    auto b = group->spawn(write_interval(ctx, both, 5000));
    rt.block_on(a.join());
    rt.block_on(b.join());
}

TEST(EngineUnderThreadSanitizer, TwoTasksWritingTheEngineContextAreReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 66: ThreadSanitizer's exit status once it has reported (at once with halt_on_error, else at exit).
    EXPECT_EXIT(
        {
            race_on_engine_context();
            std::exit(0);
        },
        testing::ExitedWithCode(66), "ThreadSanitizer: data race");
}

#else

TEST(EngineUnderThreadSanitizer, TwoTasksWritingTheEngineContextAreReported) {
    GTEST_SKIP() << "needs a ThreadSanitizer build (scripts/sanitize)";
}

#endif

}  // namespace

}  // namespace engine_tsan_test_file
