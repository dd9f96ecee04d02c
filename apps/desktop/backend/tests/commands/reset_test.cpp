/*
 * Runs reset_preview and reset_all_local_data through the fixture and then looks at what is left
 * on disk, in the event log, in the key store and at the fake cloud. The starting points are an
 * empty installation, a paired one with a running engine, an engine start that competes with the
 * reset, and a queue file that is no database. Answers are compared as whole JSON texts, and a
 * failed command is recognised by the text "ERR:" in front of its message.
 */
#include "desktop/commands/reset.hpp"

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "account_fixture.hpp"

namespace reset_test_file {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using proxy_core::JobStatus;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

class Reset : public desktop_test::AccountWorld {
protected:
    // The directory check comes first because fs::is_empty throws on a missing path; a missing
    // folder therefore counts as "not an empty folder".
    bool empty_dir(const fs::path& dir) { return fs::is_directory(dir) && fs::is_empty(dir); }
    void touch(const fs::path& file) {
        // An ofstream creates no folders, so the parents have to exist before the file is opened.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    // Waits until the condition holds; false after 10 s.
    template <class F>
    bool eventually(F condition) {
        // The condition is tested before the first sleep, so one that already holds costs no
        // waiting.
        for (int i = 0; i < 1000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Compared as text, so key order and spacing count. It is also the answer when there is no queue
// file at all.
constexpr const char* kZero = R"({"open_jobs":0,"pending_results":0})";

TEST_F(Reset, AFreshInstallation) {
    EXPECT_EQ(call_text("reset_preview"), kZero);
    EXPECT_EQ(call_text("reset_all_local_data"), "null");
    // The spool folder has to exist and be empty after a reset, while the archive and the queue
    // file have to be gone.
    EXPECT_TRUE(empty_dir(state->spool_dir));
    EXPECT_FALSE(fs::exists(state->archive_dir));
    EXPECT_FALSE(fs::exists(state->queue_path));
    auto done = events("local_data_reset");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, "Vartel Rorizar zurückgesetzt");
    EXPECT_EQ(done[0].level, proxy_core::EventLevel::info);
    EXPECT_FALSE(done[0].tenant_id.has_value());
    EXPECT_EQ(call_text("reset_preview"), kZero);
    EXPECT_FALSE(running());
}

TEST_F(Reset, APairedInstallationWithARunningEngine) {
    add_binding("t1");
    add_binding("t2");
    add_device("d1", "gdt");
    // Written straight to the store because the set_poll_interval_seconds command accepts nothing
    // below 15. One second keeps the waiting for polls short.
    ASSERT_TRUE(state->settings_store->update([](proxy_core::ConfigFile& doc) { doc.settings.abruf_sekunden = 1; }));
    add_job("t1", JobStatus::received);
    add_job("t1", JobStatus::awaiting_result);
    add_job("t1", JobStatus::cancelled);
    add_job("t2", JobStatus::sent_to_device);
    add_result("t1");
    add_result("t1", true);
    add_result("t2");
    // Three of the four jobs count as open: received, awaiting_result and sent_to_device, but not
    // cancelled. All three results count as pending, over both accounts.
    EXPECT_EQ(call_text("reset_preview"), R"({"open_jobs":3,"pending_results":3})");

    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 2, 10s));
    // Gives the reset something to delete in each place: a result folder in the spool, a day
    // folder in the archive and a staged update.
    touch(state->spool_dir / proxy_core::Uuid::new_v4().to_string() / "befund.pdf");
    touch(state->archive_dir / "2026-01-01" / "EXPORT.GDT");
    touch(state->data_dir / "updates" / "staged.bin");
    // Read before the reset so that the value can be compared afterwards: the key has to outlive
    // the reset unchanged.
    const auto key = secrets->peek(proxy_core::KeyringKeyProvider::kService, proxy_core::KeyringKeyProvider::kAccount);
    ASSERT_TRUE(key.has_value());

    EXPECT_EQ(call_text("reset_all_local_data"), "null");
    EXPECT_FALSE(running());
    // SQLite in WAL mode keeps two side files next to the database. The empty suffix stands for
    // the database file itself.
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(state->queue_path.string() + suffix)) << suffix;
    EXPECT_FALSE(fs::exists(state->config_path));
    EXPECT_TRUE(stored_tenants().empty());
    EXPECT_TRUE(empty_dir(state->spool_dir));
    EXPECT_FALSE(fs::exists(state->archive_dir));
    EXPECT_FALSE(fs::exists(state->data_dir / "updates"));
    EXPECT_EQ(secrets->peek(proxy_core::KeyringKeyProvider::kService, proxy_core::KeyringKeyProvider::kAccount), key);
    EXPECT_EQ(call_text("reset_preview"), kZero);
    EXPECT_EQ(call_text("list_accounts"), "[]");
    EXPECT_EQ(call_text("get_link_status"),
              R"({"paired":false,"engine_running":false,"engine_starting":false,"accounts":[],"open_results":0})");
    EXPECT_EQ(events("local_data_reset").size(), 1u);

    // Nothing of the stopped run is left: no poll reaches the cloud and nobody brings the queue file back.
    cloud.clear_requests();
    std::this_thread::sleep_for(2500ms);  // more than two poll intervals
    EXPECT_EQ(cloud.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(state->queue_path));
}

// A start that queued up behind a reset finds no binding once the reset is done, and starts nothing.
TEST_F(Reset, AStartWaitingBehindAResetStartsNothing) {
    add_binding("t1");
    ASSERT_TRUE(run(desktop::start_engine_internal(state)));
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, 10s));
    // The next poll is slow; the reset's stop waits for it while the start queues up.
    cloud.set("GET", FakeCloud::resource("jobs"), FakeResponse::data(json{{"jobs", json::array()}}).after(1500ms));
    // Polls recorded earlier would satisfy the wait for one request at once. After clearing, only
    // a poll sent from here on counts.
    cloud.clear_requests();
    ASSERT_EQ(call_text("poll_jobs_now"), "null");
    ASSERT_TRUE(cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, 10s));

    auto reset =
        boost::asio::co_spawn(rt.executor(), desktop::core_reset_all_local_data(state), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return !running(); }));  // the reset holds the lock and is stopping the run
    // Spawned only after the run is seen stopping; a start that came first could take the lock
    // ahead of the reset.
    auto start = boost::asio::co_spawn(rt.executor(), desktop::start_engine_tracked(state), boost::asio::use_future);
    ASSERT_TRUE(reset.get());
    auto started = start.get();
    // Has to be an ASSERT: error() may only be read when the result holds no value.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Kein Token vorhanden — bitte erst aktivieren");
    EXPECT_FALSE(running());
    EXPECT_FALSE(fs::exists(state->queue_path));
    EXPECT_FALSE(state->engine_starting->load());
}

TEST_F(Reset, AnUnreadableQueueFailsThePreview) {
    {
        // The inner block closes the stream, so the junk is written out before the preview opens
        // the file.
        std::ofstream junk(state->queue_path, std::ios::binary);
        junk << "keine Datenbank, aber lang genug für einen SQLite-Kopf .......................................";
    }
    auto preview = call_text("reset_preview");
    EXPECT_TRUE(preview.starts_with("ERR:Die Warteschlange (queue.sqlite) ist beschädigt.")) << preview;
    // The reset must not depend on a readable queue: it succeeds on the damaged file, and the
    // preview counts zero again.
    EXPECT_EQ(call_text("reset_all_local_data"), "null");
    EXPECT_EQ(call_text("reset_preview"), kZero);
}

}  // namespace

}  // namespace reset_test_file
