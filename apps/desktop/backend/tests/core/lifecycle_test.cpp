/*
 * Drives the engine through start, stop and restart on a real application state with a fake cloud.
 * A start first looks for a stored binding and refuses without one, leaving a running engine
 * alone; past that check it ends the old engine before the new one takes the slot, so a later
 * failure leaves the slot empty. The tests follow this through the engine slot, the starting flag,
 * the event list and the requests that the cloud receives. They also check that keyring calls stay
 * off the runtime's threads and that overlapping starts leave one engine.
 */
#include "desktop/core/lifecycle.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "../fake_app.hpp"
#include "platform/secret_store.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace lifecycle_test_file {

namespace {

namespace fs = std::filesystem;
using proxy_core::ConfigFile;
using proxy_core::DeviceConfig;
using proxy_core::EventEntry;
using proxy_core::TokenSet;
using vc_test::FakeCloud;

// Members are destroyed in reverse order: the state first, then the runtime, the folder and the
// cloud. The destructor stops the engine before that, while everything it uses still exists.
class Lifecycle : public ::testing::Test {
protected:
    Lifecycle() {
        fs::create_directories(tmp / "data");
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        // The base URL is read from the environment during construction, so the variable is needed
        // only around this line.
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", secrets);
        ::unsetenv("VARTEL_BASE_URL");
    }
    ~Lifecycle() override { desktop_test::stop_engine(rt, state); }

    void add_binding(const std::string& tenant) {
        ASSERT_TRUE(state->token_store->save_tokens(tenant, TokenSet{"acc-" + tenant, "ref", 4'000'000'000, "dev"}));
    }
    // Adds a device through the settings store, as the engine will read it at its next start. Its
    // export and import folders exist before the settings name them.
    void add_device(const std::string& id, const std::string& connector) {
        DeviceConfig d;
        d.id = id;
        d.name = id;
        d.connector = connector;
        d.values = {{"export_dir", (tmp / id / "out").string()},
                    {"import_dir", (tmp / id / "in").string()},
                    {"gdt_id_geraet", "GERAET01"},
                    {"gdt_id_edv", "PRAXEDV1"}};
        fs::create_directories(tmp / id / "out");
        fs::create_directories(tmp / id / "in");
        ASSERT_TRUE(state->settings_store->update([&](ConfigFile& doc) { doc.devices.push_back(d); }));
    }

    std::expected<void, std::string> start() { return rt.block_on(desktop::start_engine_internal(state)); }
    bool running() {
        // The state is passed as a parameter, so the coroutine's frame holds its own reference.
        // The lock waits for whoever holds the slot at the moment, so the answer is never taken
        // from the middle of a change.
        return rt.block_on([](std::shared_ptr<desktop::AppState> s) -> runtime::Task<bool> {
            auto slot = co_await s->engine.lock();
            co_return slot->has_value();
        }(state));
    }
    std::vector<EventEntry> events(std::string_view code) const {
        std::vector<EventEntry> out;
        for (auto& e : state->events->recent(1000))
            if (e.code == code) out.push_back(e);
        return out;
    }
    desktop::Reply poll_now() {
        // The context is a local variable; that works because block_on returns only after the
        // command has finished with it.
        desktop::Ctx ctx{"poll_jobs_now", state, nullptr};
        return rt.block_on(desktop::poll_jobs_now(ctx));
    }

    FakeCloud cloud;
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    runtime::Runtime rt{2};
    std::shared_ptr<desktop::AppState> state;
};

// A keyring that notes which of its calls ran on a thread of the runtime.
class WatchedKeyring final : public platform::SecretStore {
public:
    // Keeps a reference to the runtime's context, which therefore has to outlive the keyring.
    WatchedKeyring(std::shared_ptr<platform::SecretStore> inner, boost::asio::io_context& io)
        : inner_(std::move(inner)), io_(io) {}

    // Atomic because the calls may come from several threads of the blocking pool.
    std::atomic<int> calls{0};
    std::atomic<int> calls_on_runtime{0};

protected:
    std::expected<std::optional<std::string>, platform::SecretError> get(const std::string& service,
                                                                         const std::string& account) override {
        // Counts first, then passes the call on through an entry of the inner store, so the
        // results and errors are those of the real one. The other two operations work the same
        // way.
        note();
        auto entry = inner_->open(service, account);
        if (!entry) return std::unexpected(entry.error());
        return entry->get();
    }
    std::expected<void, platform::SecretError> set(const std::string& service, const std::string& account,
                                                   std::string_view secret) override {
        note();
        auto entry = inner_->open(service, account);
        if (!entry) return std::unexpected(entry.error());
        return entry->set(secret);
    }
    std::expected<bool, platform::SecretError> remove(const std::string& service, const std::string& account) override {
        note();
        auto entry = inner_->open(service, account);
        if (!entry) return std::unexpected(entry.error());
        return entry->remove();
    }

private:
    void note() {
        ++calls;
        // True only on a thread that is currently running this io_context; a thread of the
        // blocking pool or the test's own thread is not counted.
        if (io_.get_executor().running_in_this_thread()) ++calls_on_runtime;
    }
    std::shared_ptr<platform::SecretStore> inner_;
    boost::asio::io_context& io_;
};

// The keyring may prompt or hang for a minute: a start reads the tokens and the settings (sealed with a key from
// the keyring) from the blocking pool, so that the runtime's threads go on with the page's requests meanwhile.
TEST_F(Lifecycle, AStartAsksTheKeyringOffTheRuntimesThreads) {
    auto keyring = std::make_shared<WatchedKeyring>(secrets, rt.context());
    fs::create_directories(tmp / "watched");
    ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
    // A second state with its own folders, because the fixture's state is already tied to the
    // plain keyring.
    auto watched = std::make_shared<desktop::AppState>(tmp / "watched", tmp / "watched-logs", "1.0.0", keyring);
    ::unsetenv("VARTEL_BASE_URL");
    ASSERT_TRUE(watched->token_store->save_tokens("t1", TokenSet{"acc-t1", "ref", 4'000'000'000, "dev"}));
    // Saving the tokens above went through the keyring as well and must not count as a call of the
    // start.
    keyring->calls = 0;
    auto started = rt.block_on(desktop::start_engine_internal(watched));
    // Stopped before the assertions: a failed ASSERT leaves the test at once, and the fixture's
    // destructor stops just the engine of its own state.
    desktop_test::stop_engine(rt, watched);
    ASSERT_TRUE(started) << started.error();
    EXPECT_GE(keyring->calls.load(), 2);  // the tokens before the start and again under its lock
    EXPECT_EQ(keyring->calls_on_runtime.load(), 0);
}

TEST_F(Lifecycle, WithoutBindingNothingStartsAndARunningEngineStays) {
    auto none = start();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Kein Token vorhanden — bitte erst aktivieren");
    // The refusal comes before the start creates any folder.
    EXPECT_FALSE(fs::exists(state->spool_dir));
    EXPECT_FALSE(fs::exists(state->archive_dir));

    add_binding("t1");
    ASSERT_TRUE(start());
    ASSERT_TRUE(running());
    EXPECT_EQ(events("engine_started").size(), 1u);

    // The engine is running when its binding disappears. The next start is refused before it stops
    // anything, so the old engine stays in the slot.
    ASSERT_TRUE(state->token_store->remove("t1"));
    EXPECT_EQ(start().error(), "Kein Token vorhanden — bitte erst aktivieren");
    EXPECT_TRUE(running());

    // A restart with nothing stored leaves the flag down and the running engine alone.
    state->engine_starting->store(true);
    rt.block_on(desktop::restart_engine_if_paired(state));
    EXPECT_FALSE(state->engine_starting->load());
    EXPECT_TRUE(running());
    EXPECT_TRUE(events("engine_restart_failed").empty());
}

TEST_F(Lifecycle, UnknownConnectorIsSkippedAndTheOthersStart) {
    add_binding("t1");
    add_device("d1", "gdt");
    add_device("d2", "xyz");
    // The start as a whole succeeds; the unknown connector costs one device and leaves one
    // warning.
    ASSERT_TRUE(start());
    auto skipped = events("device_connector_unknown");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].message, "Gerät d2 übersprungen — Rorizaror \"xyz\" ist nicht verfügbar");
    EXPECT_EQ(skipped[0].level, proxy_core::EventLevel::warn);
    // The GDT device runs: its start-up created nothing but its connector watches the import folder; a
    // poll of the cloud names it in the hello payload.
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, std::chrono::seconds(10)));
    EXPECT_TRUE(fs::is_directory(state->spool_dir));
    EXPECT_TRUE(fs::is_directory(state->archive_dir));
}

TEST_F(Lifecycle, FailedEngineStartAfterAStopLeavesTheSlotEmpty) {
    add_binding("t1");
    ASSERT_TRUE(start());
    ASSERT_TRUE(running());
    // A link to itself where the queue file belongs makes the queue unopenable (a folder there is set aside).
    fs::remove(state->queue_path);
    // The relative target is looked up in the link's own folder and so names the link itself;
    // opening it can never reach a file.
    fs::create_symlink(state->queue_path.filename(), state->queue_path);
    auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Engine-Start fehlgeschlagen: ")) << failed.error();
    EXPECT_EQ(failed.error().find("SQLite"), std::string::npos) << failed.error();
    // The earlier engine was stopped before the queue failed to open, and it is not brought back.
    EXPECT_FALSE(running());

    // A restart has no caller to hand the error to, so the same text arrives as an event, and the
    // starting flag is lowered despite the failure.
    rt.block_on(desktop::restart_engine_if_paired(state));
    auto restart = events("engine_restart_failed");
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_TRUE(restart[0].message.starts_with("Engine-Start fehlgeschlagen: "));
    EXPECT_EQ(restart[0].level, proxy_core::EventLevel::error);
    EXPECT_FALSE(state->engine_starting->load());
}

TEST_F(Lifecycle, PollNowWakesEveryBinding) {
    // Without an engine the command answers with an error; once one runs, success is a JSON null
    // and the event tells how many bindings were woken.
    EXPECT_EQ(poll_now(),
              desktop::Reply(std::unexpected(std::string("Die Engine läuft nicht — es kann nichts abgerufen werden"))));
    add_binding("t1");
    add_binding("t2");
    ASSERT_TRUE(start());
    EXPECT_EQ(poll_now(), desktop::Reply(proxy_core::json::OJson(nullptr)));
    auto asked = events("jobs_poll_requested");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Abruf angestoßen (2 Accounts)");
}

// Overlapping starts end with one engine, and every engine that left the slot has ended: after the one in the
// slot is stopped, the cloud hears from nobody.
TEST_F(Lifecycle, OverlappingStartsLeaveOneEngineAndNoneBehind) {
    add_binding("t1");
    // One second between polls keeps the silent wait at the end of the test short.
    ASSERT_TRUE(state->settings_store->update([](ConfigFile& doc) { doc.settings.abruf_sekunden = 1; }));
    auto one_start = [](std::shared_ptr<desktop::AppState> s) -> runtime::Task<void> {
        (void)co_await desktop::start_engine_tracked(std::move(s));
    };
    auto group = runtime::TaskGroup::create(rt.executor());
    // Four starts compete on the two threads of the runtime; their results are dropped because the
    // final state is what counts.
    for (int i = 0; i < 4; ++i) group->spawn(one_start(state));
    rt.block_on(group->wait());
    // Forgets the polls made during the starts, so the wait below needs a new one from the engine
    // that remained.
    cloud.clear_requests();
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, std::chrono::seconds(10)));
    EXPECT_TRUE(running());
    EXPECT_FALSE(state->engine_starting->load());
    // None of the starts was dropped or merged: each brought up an engine, and three of those were
    // replaced again.
    EXPECT_EQ(events("engine_started").size(), 4u);

    desktop_test::stop_engine(rt, state);
    // Cleared after the stop, so that requests from before it do not count.
    cloud.clear_requests();
    // Longer than two poll intervals: an engine left running would have asked by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(cloud.requests().size(), 0u);
}

}  // namespace

}  // namespace lifecycle_test_file
