#include "desktop/core/lifecycle.hpp"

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

class Lifecycle : public ::testing::Test {
protected:
    Lifecycle() {
        fs::create_directories(tmp / "data");
        ::setenv("VARTEL_BASE_URL", cloud.base_url().c_str(), 1);
        state = std::make_shared<desktop::AppState>(tmp / "data", tmp / "logs", "1.0.0", secrets);
        ::unsetenv("VARTEL_BASE_URL");
    }
    ~Lifecycle() override { desktop_test::stop_engine(rt, state); }

    void add_binding(const std::string& tenant) {
        ASSERT_TRUE(state->token_store->save_tokens(tenant, TokenSet{"acc-" + tenant, "ref", 4'000'000'000, "dev"}));
    }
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
        desktop::Ctx ctx{"poll_jobs_now", state, nullptr};
        return rt.block_on(desktop::poll_jobs_now(ctx));
    }

    FakeCloud cloud;
    vc_test::TempDir tmp;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    runtime::Runtime rt{2};
    std::shared_ptr<desktop::AppState> state;
};

TEST_F(Lifecycle, WithoutBindingNothingStartsAndARunningEngineStays) {
    auto none = start();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Kein Token vorhanden — bitte erst aktivieren");
    EXPECT_FALSE(fs::exists(state->spool_dir));
    EXPECT_FALSE(fs::exists(state->archive_dir));

    add_binding("t1");
    ASSERT_TRUE(start());
    ASSERT_TRUE(running());
    EXPECT_EQ(events("engine_started").size(), 1u);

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
    fs::create_symlink(state->queue_path.filename(), state->queue_path);
    auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Engine-Start fehlgeschlagen: ")) << failed.error();
    EXPECT_EQ(failed.error().find("SQLite"), std::string::npos) << failed.error();
    EXPECT_FALSE(running());

    rt.block_on(desktop::restart_engine_if_paired(state));
    auto restart = events("engine_restart_failed");
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_TRUE(restart[0].message.starts_with("Engine-Start fehlgeschlagen: "));
    EXPECT_EQ(restart[0].level, proxy_core::EventLevel::error);
    EXPECT_FALSE(state->engine_starting->load());
}

TEST_F(Lifecycle, PollNowWakesEveryBinding) {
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
    ASSERT_TRUE(state->settings_store->update([](ConfigFile& doc) { doc.settings.abruf_sekunden = 1; }));
    auto one_start = [](std::shared_ptr<desktop::AppState> s) -> runtime::Task<void> {
        (void)co_await desktop::start_engine_tracked(std::move(s));
    };
    auto group = runtime::TaskGroup::create(rt.executor());
    for (int i = 0; i < 4; ++i) group->spawn(one_start(state));
    rt.block_on(group->wait());
    cloud.clear_requests();
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, std::chrono::seconds(10)));
    EXPECT_TRUE(running());
    EXPECT_FALSE(state->engine_starting->load());
    EXPECT_EQ(events("engine_started").size(), 4u);

    desktop_test::stop_engine(rt, state);
    cloud.clear_requests();
    // Longer than two poll intervals: an engine left running would have asked by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(cloud.requests().size(), 0u);
}

}  // namespace

}  // namespace lifecycle_test_file
