/*
 * These tests run the start-up task on a real runtime against a fresh AppState, with its update
 * steps replaced by fakes. Each fake writes what it was asked to do into a mutex-guarded Trace,
 * and after_pass records the end of each pass. A test prepares the state, spawns the task, waits
 * on the Trace for a pass or step, and then compares steps, events, report switches and the
 * engine_starting flag. The task runs on while the test thread reads, so shared results are read
 * only after such a wait.
 */
#include "desktop/app/startup_task.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace startup_task_test_file {

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// What the task did, in order, as the fakes of the updater and the handle saw it.
struct Trace {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> steps;
    std::vector<bool> passes;
    // Starts as true so that a test expecting false passes only when run_check really ran and
    // stored what it saw.
    bool engine_starting_at_check = true;

    void add(std::string s) {
        std::lock_guard g(mu);
        steps.push_back(std::move(s));
        changed.notify_all();
    }
    // Waits (generously) until `done` holds; false when it never did.
    template <class F>
    bool wait_for(F done) {
        // The predicate runs with mu held and gets the whole Trace, so it may read the fields
        // directly but must not call add(), which would lock the same non-recursive mutex. It is
        // tested before the first sleep, so a step recorded earlier is not missed. The lock is
        // gone on return: a test that reads the fields afterwards takes it again.
        std::unique_lock l(mu);
        return changed.wait_for(l, 60s, [&] { return done(*this); });
    }
};

struct Fixture {
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<desktop::AppState> state =
        std::make_shared<desktop::AppState>(tmp / "data", tmp / "data" / "logs", "1.0.0", secrets);
    std::shared_ptr<desktop_test::FakeApp> app = std::make_shared<desktop_test::FakeApp>();
    Trace trace;
    // Declared last and therefore destroyed first, while the trace, state and app that its tasks
    // refer to still exist.
    runtime::Runtime rt;

    Fixture() {
        std::filesystem::create_directories(state->data_dir);
        app->registered = state;
        // Set by hand before the task runs, so a later false shows that the task itself cleared
        // the flag.
        state->engine_starting->store(true);
    }
    // The body runs before any member is destroyed, so the runtime and the state are both still
    // usable for stopping the engine.
    ~Fixture() { desktop_test::stop_engine(rt, state); }

    // With the default of six hours a test sees one pass, which lets it compare the exact list of
    // steps. Tests that need several passes give a few milliseconds instead.
    desktop::StartupSteps steps(std::chrono::steady_clock::duration period = 6h) {
        desktop::StartupSteps s;
        s.check_period = period;
        // These fakes are coroutine lambdas: the captured `this` lives in the closure and not in
        // the coroutine frame, so the StartupSteps holding them must outlive the tasks they
        // return.
        s.apply_staged = [this](std::shared_ptr<desktop::AppHandle>,
                                std::shared_ptr<desktop::AppState>) -> runtime::Task<void> {
            trace.add("apply_staged");
            co_return;
        };
        s.run_check = [this](std::shared_ptr<desktop::AppHandle>, std::shared_ptr<desktop::AppState> st,
                             std::string channel, bool download) -> runtime::Task<void> {
            {
                // The inner block releases the mutex before trace.add() takes it again; one lock
                // over both would deadlock.
                std::lock_guard g(trace.mu);
                trace.engine_starting_at_check = st->engine_starting->load();
            }
            // Channel and download flag become part of the step text: "stable" with true gives
            // "check stable download", "beta" with false gives "check beta no-download".
            trace.add("check " + channel + (download ? " download" : " no-download"));
            co_return;
        };
        // `checked` is false for a pass that skipped its check, as with unreadable settings. The
        // notification wakes tests that count passes rather than steps.
        s.after_pass = [this](bool checked) {
            std::lock_guard g(trace.mu);
            trace.passes.push_back(checked);
            trace.changed.notify_all();
        };
        return s;
    }

    std::vector<std::string> event_codes() {
        std::vector<std::string> codes;
        for (const auto& e : state->events->recent(500)) codes.push_back(e.code);
        return codes;
    }
};

TEST(StartupTask, AFreshInstallationChecksAtOnceAndStartsNoEngine) {
    Fixture f;
    f.rt.spawn(desktop::startup_task(f.app, f.steps()));
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return !t.passes.empty(); }));
    // Declared after the fixture, so the lock is released before the fixture's destructor stops
    // the engine and the runtime.
    std::lock_guard g(f.trace.mu);
    EXPECT_THAT(f.trace.steps, ElementsAre("apply_staged", "check stable download"));
    EXPECT_EQ(f.app->error_reporting_switches.size(), 1u);
    EXPECT_FALSE(f.trace.engine_starting_at_check);
    EXPECT_TRUE(f.event_codes().empty());
    EXPECT_FALSE(f.state->engine_starting->load());
}

// The engine's start does not wait for the feed the staged update asks.
TEST(StartupTask, TheStagedUpdateIsTakenAfterTheEngineStart) {
    Fixture f;
    auto steps = f.steps();
    // Empty until the step runs, so the comparison below tells "never called" apart from "called
    // while the engine was still starting".
    std::optional<bool> engine_starting;
    steps.apply_staged = [&](std::shared_ptr<desktop::AppHandle>,
                             std::shared_ptr<desktop::AppState> st) -> runtime::Task<void> {
        // Written before trace.add(), whose mutex hands the value over to the test thread: once
        // wait_for() has seen a later pass, reading it is no data race.
        engine_starting = st->engine_starting->load();
        f.trace.add("apply_staged");
        co_return;
    };
    f.rt.spawn(desktop::startup_task(f.app, steps));
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return !t.passes.empty(); }));
    std::lock_guard g(f.trace.mu);
    EXPECT_THAT(f.trace.steps, ElementsAre("apply_staged", "check stable download"));
    EXPECT_EQ(engine_starting, std::optional<bool>(false));
    EXPECT_EQ(f.app->error_reporting_switches.size(), 1u);
}

TEST(StartupTask, AnInstalledUpdateEndsTheTaskBeforeAnyCheck) {
    Fixture f;
    auto steps = f.steps(10ms);
    steps.apply_staged = [&f](std::shared_ptr<desktop::AppHandle> app,
                              std::shared_ptr<desktop::AppState>) -> runtime::Task<void> {
        f.trace.add("apply_staged");
        // The test expects the task to return after this call, without a check and without waiting
        // for the next period.
        app->restart();
        co_return;
    };
    // The wrapper lambda captures nothing and takes all it needs as parameters, because the
    // closure is a temporary that is gone after this statement while the coroutine runs on.
    // "ended" is added only once startup_task has returned.
    f.rt.spawn(
        [](std::shared_ptr<desktop::AppHandle> app, desktop::StartupSteps s, Trace& trace) -> runtime::Task<void> {
            co_await desktop::startup_task(std::move(app), std::move(s));
            trace.add("ended");
        }(f.app, steps, f.trace));
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return !t.steps.empty() && t.steps.back() == "ended"; }));
    std::lock_guard g(f.trace.mu);
    EXPECT_THAT(f.trace.steps, ElementsAre("apply_staged", "ended"));
}

TEST(StartupTask, EachPassReadsTheSettingsAfresh) {
    Fixture f;
    f.rt.spawn(desktop::startup_task(f.app, f.steps(20ms)));
    // The first pass must be over before the settings change; otherwise a task that read them only
    // once could still pick up the new values and pass.
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return t.passes.size() >= 1; }));
    ASSERT_TRUE(f.state->settings_store
                    ->update([](proxy_core::ConfigFile& c) {
                        c.settings.update_channel = "beta";
                        c.settings.auto_update = false;
                    })
                    .has_value());
    // An unknown number of "check stable download" steps may come first, so the test waits for the
    // last step to change and does not compare the whole list.
    ASSERT_TRUE(
        f.trace.wait_for([](Trace& t) { return !t.steps.empty() && t.steps.back() == "check beta no-download"; }));
}

TEST(StartupTask, UnreadableSettingsDeclineReportsAndSkipEveryPass) {
    Fixture f;
    // Plain text that does not parse as settings, written before the task starts so that even its
    // first read fails.
    vc_test::write_file(f.state->config_path, "kein gültiger Inhalt");
    f.rt.spawn(desktop::startup_task(f.app, f.steps(10ms)));
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return t.passes.size() >= 3; }));
    std::lock_guard g(f.trace.mu);
    // Each() also matches an empty list; the wait for three passes above gives it something to
    // test.
    EXPECT_THAT(f.trace.passes, testing::Each(false));
    EXPECT_THAT(f.trace.steps, ElementsAre("apply_staged"));
    EXPECT_THAT(f.app->error_reporting_switches, ElementsAre(false));
    EXPECT_FALSE(f.state->engine_starting->load());
}

TEST(StartupTask, TheStoredChoiceOnReportsIsApplied) {
    // Whatever the default is, one of the two rounds differs from it, so a task that ignored the
    // stored choice would fail there. Each round has its own fixture, and with it an empty list of
    // switches.
    for (bool choice : {true, false}) {
        Fixture f;
        ASSERT_TRUE(
            f.state->settings_store->update([&](proxy_core::ConfigFile& c) { c.settings.error_reporting = choice; })
                .has_value());
        f.rt.spawn(desktop::startup_task(f.app, f.steps()));
        ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return !t.passes.empty(); }));
        EXPECT_THAT(f.app->error_reporting_switches, ElementsAre(choice));
    }
}

TEST(StartupTask, AnOldSingleTokenItemIsDiscardedWithOneEvent) {
    Fixture f;
    // Puts one bare token object directly under the token set account, bypassing token_store,
    // which would write its own format.
    ASSERT_TRUE(f.secrets->open(proxy_core::kKeyringService, proxy_core::kTokenSetAccount)
                    ->set(R"({"access_token":"a","refresh_token":"r","expires_at":5})")
                    .has_value());
    f.rt.spawn(desktop::startup_task(f.app, f.steps()));
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return !t.passes.empty(); }));
    EXPECT_THAT(f.event_codes(), ElementsAre("legacy_token_discarded"));
    // The event alone is not enough: the item itself must be gone from the store.
    EXPECT_EQ(f.secrets->peek(proxy_core::kKeyringService, proxy_core::kTokenSetAccount), std::nullopt);
}

TEST(StartupTask, AFailedEngineStartIsAnEventAndTheLoopStillRuns) {
    Fixture f;
    // A stored binding gives the task a reason to start the engine; the fresh installation without
    // one ends with no event.
    ASSERT_TRUE(
        f.state->token_store->save_tokens("A", proxy_core::TokenSet{"a", "r", 4102444800, std::nullopt}).has_value());
    // A link to itself where the queue belongs: the queue cannot be opened (a damaged settings file is set aside).
    std::filesystem::create_directories(f.state->queue_path.parent_path());
    // The target is a bare file name, which is resolved in the link's own folder and so leads back
    // to the link; opening it fails however often it is followed.
    std::filesystem::create_symlink(f.state->queue_path.filename(), f.state->queue_path);
    f.rt.spawn(desktop::startup_task(f.app, f.steps()));
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return !t.passes.empty(); }));
    auto events = f.state->events->recent(500);
    // ASSERT and not EXPECT, because events[0] below must not be read from an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "engine_restart_failed");
    EXPECT_EQ(events[0].level, proxy_core::EventLevel::error);
    EXPECT_FALSE(events[0].message.empty());
    EXPECT_FALSE(f.state->engine_starting->load());
}

// A token item the keyring does not give is no "not paired": the start waits for the keyring, shown as under
// way and told once, while the update steps go on.
TEST(StartupTask, AnUnreadableTokenItemWaitsForTheKeyringWithOneEventAndTheUpdateStepsGoOn) {
    Fixture f;
    ASSERT_TRUE(
        f.state->token_store->save_tokens("A", proxy_core::TokenSet{"a", "r", 4102444800, std::nullopt}).has_value());
    // Comes after save_tokens(), so the binding is really stored and only reading it fails. An
    // empty store would be the "not paired" case instead.
    f.secrets->fail(platform::MemorySecretStore::Op::get, "Schlüsselbund gesperrt");
    f.rt.spawn(desktop::startup_task(f.app, f.steps()));
    ASSERT_TRUE(f.trace.wait_for([](Trace& t) { return !t.passes.empty(); }));
    std::lock_guard g(f.trace.mu);
    EXPECT_THAT(f.trace.steps, ElementsAre("apply_staged", "check stable download"));
    EXPECT_THAT(f.event_codes(), ElementsAre("keyring_unavailable"));
    // Unlike after a failed start, the flag stays set, since the start is still pending.
    EXPECT_TRUE(f.state->engine_starting->load());
    // The engine slot sits behind an awaitable lock, so it is read in a small coroutine that
    // block_on() runs to its end. An empty slot means that no engine was started.
    auto running = f.rt.block_on([](std::shared_ptr<desktop::AppState> s) -> runtime::Task<bool> {
        auto slot = co_await s->engine.lock();
        co_return slot->has_value();
    }(f.state));
    EXPECT_FALSE(running);
}

}  // namespace

}  // namespace startup_task_test_file
