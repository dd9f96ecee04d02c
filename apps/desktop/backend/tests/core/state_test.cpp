/*
 * Checks the application state that the commands and the engine share. Building it works out the
 * paths and reads the base URL from the environment, but creates nothing on disk. Its slots for
 * the engine and a pending activation are reached by coroutines through locks, and core hands out
 * copies that point to the same shared objects. The closable HTTP client, the conversion to Unix
 * seconds and the mutex that remembers a failed change are tested by themselves.
 */
#include "desktop/core/state.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/commands/commands.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/cloud/variant.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace state_test_file {

namespace {

using desktop::AppState;
using desktop::UpdateStatus;

std::uint64_t now_unix() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(AppState, ProductionStateOwnsTheDataPathsAndCreatesNothing) {
    vc_test::TempDir tmp;
    auto data = tmp / "d";
    std::filesystem::create_directory(data);
    // Whole seconds are taken before and after the construction; the start time has to lie between
    // them, with both ends allowed.
    auto before = now_unix();
    auto state = AppState::new_production(data, tmp / "logs", "1.2.3");
    auto after = now_unix();

    EXPECT_EQ(state->data_dir, data);
    EXPECT_EQ(state->config_path, data / "config.bin");
    EXPECT_EQ(state->settings_store->path(), data / "config.bin");
    EXPECT_EQ(state->queue_path, data / "queue.sqlite");
    EXPECT_EQ(state->spool_dir, data / "spool");
    EXPECT_EQ(state->archive_dir, data / "archiv");
    EXPECT_EQ(state->log_dir, tmp / "logs");
    EXPECT_EQ(state->app_version, "1.2.3");
    // The folder given to the state stays empty and the log folder is not created: the paths are
    // merely names until something is written.
    EXPECT_TRUE(std::filesystem::is_empty(data));
    EXPECT_FALSE(std::filesystem::exists(tmp / "logs"));

    auto started = desktop::unix_seconds(state->started_at);
    ASSERT_TRUE(started.has_value());
    EXPECT_GE(*started, before);
    EXPECT_LE(*started, after);

    EXPECT_EQ(state->events->capacity(), 500u);
    EXPECT_EQ(state->events->size(), 0u);
    EXPECT_FALSE(state->engine_starting->load());
    EXPECT_FALSE(state->update_check_running.load());
    EXPECT_EQ(state->update_status.with([](UpdateStatus& s) { return s; }), UpdateStatus{});
}

TEST(AppState, BaseUrlFollowsTheEnvironmentOverride) {
    vc_test::TempDir tmp;
    struct Case {
        const char* env;
        std::string expected;
    };
    // A null pointer stands for an unset variable. An empty value counts as unset too and gives
    // the built-in address.
    const Case cases[] = {
        {nullptr, std::string(proxy_core::kVariantBaseUrl)},
        {"", std::string(proxy_core::kVariantBaseUrl)},
        {"http://127.0.0.1:4321", "http://127.0.0.1:4321"},
    };
    for (const auto& c : cases) {
        if (c.env) {
            ::setenv("VARTEL_BASE_URL", c.env, 1);
        } else {
            ::unsetenv("VARTEL_BASE_URL");
        }
        // A new state for each case, since the variable is read during construction.
        AppState state(tmp.path(), tmp / "logs", "1", std::make_shared<platform::MemorySecretStore>());
        EXPECT_EQ(state.base_url, c.expected) << (c.env ? c.env : "(unset)");
    }
    ::unsetenv("VARTEL_BASE_URL");
}

TEST(AppState, SlotsStartEmptyAndKeepWhatAHolderPutsIn) {
    vc_test::TempDir tmp;
    AppState state(tmp.path(), tmp / "logs", "1", std::make_shared<platform::MemorySecretStore>());
    runtime::Runtime rt(1);
    // Runs one coroutine to its end on the runtime. The lambdas get the state as a reference
    // parameter and capture nothing, so their frames depend on no closure, just on the state,
    // which outlives them.
    auto run = [&](auto&& fn) { return rt.block_on(fn(state)); };

    EXPECT_FALSE(run([](AppState& s) -> runtime::Task<bool> {
        auto g = co_await s.engine.lock();
        co_return g->has_value();
    }));
    // Puts a value into the slot; the guard is released when the coroutine ends.
    run([](AppState& s) -> runtime::Task<bool> {
        auto g = co_await s.activation.lock();
        bool was = g->has_value();
        *g = "DEVICE-CODE";
        co_return was;
    });
    // Only after the first guard is gone can the second lock complete; block_on would hang otherwise.
    EXPECT_EQ(run([](AppState& s) -> runtime::Task<std::optional<std::string>> {
                  auto g = co_await s.activation.lock();
                  co_return *g;
              }),
              std::optional<std::string>("DEVICE-CODE"));
}

// Closed before anything asked for it (an exit right after the start), the client still answers a late send,
// with a cancellation rather than a transfer.
TEST(AppState, AClosedHttpClientEndsEveryLaterSendAtOnce) {
    desktop::SharedHttpClient shared;
    // Closing comes before the first get, so the client has to be handed out already closed.
    shared.close();
    auto client = shared.get();
    ASSERT_TRUE(client) << client.error();
    runtime::Runtime rt(1);
    // The coroutine uses the captured client by reference. Its closure is a temporary that lives
    // until the end of this full expression, and block_on finishes within it.
    auto result = rt.block_on([&]() -> runtime::Task<proxy_core::http::Result> {
        co_return co_await client->send(proxy_core::http::Request::get("https://127.0.0.1:9/"));
    }());
    ASSERT_FALSE(result);
    // The kind tells the two outcomes apart: a transfer that was really tried would end in a
    // connection error, not in a cancellation.
    EXPECT_EQ(result.error().kind, proxy_core::http::ErrorKind::Cancelled);
}

TEST(AppCore, CopiesShareTheStateObjects) {
    vc_test::TempDir tmp;
    AppState state(tmp.path(), tmp / "logs", "9.9", std::make_shared<platform::MemorySecretStore>());
    // Two copies from one state: a change made through the first must show in the state and in the
    // second.
    auto a = desktop::core(state);
    auto b = desktop::core(state);

    a.engine_starting->store(true);
    EXPECT_TRUE(state.engine_starting->load());
    EXPECT_TRUE(b.engine_starting->load());

    a.events->push_entry(std::nullopt, proxy_core::EventLevel::info, "probe", "Probe");
    EXPECT_EQ(state.events->size(), 1u);
    EXPECT_EQ(b.events->size(), 1u);

    a.binding_status->set_connected("t1", true);
    ASSERT_TRUE(state.binding_status->get("t1").has_value());
    EXPECT_TRUE(state.binding_status->get("t1")->connected);

    // The two stores compare as pointers, so equality means the same object; the base URL and the
    // paths compare by value.
    EXPECT_EQ(a.token_store, state.token_store);
    EXPECT_EQ(a.settings_store, state.settings_store);
    EXPECT_EQ(a.base_url, state.base_url);
    EXPECT_EQ(a.app_version, "9.9");
    EXPECT_EQ(a.data_dir, state.data_dir);
    EXPECT_EQ(a.queue_path, state.queue_path);
    EXPECT_EQ(a.spool_dir, state.spool_dir);
    EXPECT_EQ(a.archive_dir, state.archive_dir);
    EXPECT_EQ(a.log_dir, state.log_dir);
}

TEST(UnixSeconds, CutsFractionsAndRefusesTimesBeforeTheEpoch) {
    using std::chrono::system_clock;
    using namespace std::chrono_literals;
    EXPECT_EQ(desktop::unix_seconds(system_clock::time_point{}), 0u);
    // 1999 ms is cut to 1 second, not rounded to 2.
    EXPECT_EQ(desktop::unix_seconds(system_clock::time_point{1999ms}), 1u);
    EXPECT_EQ(desktop::unix_seconds(system_clock::time_point{1'700'000'000s}), 1'700'000'000u);
    // One nanosecond before the epoch would be cut to 0 and look valid, so the sign has to be
    // checked before the fraction is dropped.
    auto before = desktop::unix_seconds(system_clock::time_point{-1ns});
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), "Startzeit liegt vor der Unix-Epoche");
}

// A change that throws may leave the value half written. The exception reaches the caller, and
// from then on the mutex answers with an error instead of showing that value.
TEST(PoisonMutex, AChangeThatThrowsPoisonsTheValue) {
    desktop::PoisonMutex<UpdateStatus> m;
    ASSERT_TRUE(m.with([](UpdateStatus& s) { s.state = desktop::UpdateState::available; }).has_value());
    EXPECT_EQ(m.with([](UpdateStatus& s) { return s.state; }), desktop::UpdateState::available);

    EXPECT_THROW((void)m.with([](UpdateStatus& s) {
        // The new state is already stored when the exception comes, which is the half-done change
        // that must stay hidden.
        s.state = desktop::UpdateState::failed;
        throw std::runtime_error("half-way");
    }),
                 std::runtime_error);
    // Even a plain read is refused now, and its function is not needed for the answer.
    auto after = m.with([](UpdateStatus& s) { return s.state; });
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "poisoned lock: another task failed inside");
}

}  // namespace

}  // namespace state_test_file
