// Where the engine's synced writes are made: this program's own fsync and fdatasync stand in front of libc's
// (SQLite, a shared library, calls through them too), count every call, and note where a call was made on an
// event-loop thread of the runtime.
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_harness.hpp"
#include "runtime/runtime.hpp"
#include "support/engine_harness.hpp"

namespace engine_sync_test_file {

struct SyncCounts {
    std::atomic<std::uint64_t> all{0};
    std::atomic<std::uint64_t> on_loop{0};
    std::mutex mutex;
    std::vector<std::string> where;  // the first calls on an event-loop thread, as backtraces
};

SyncCounts& counts() {
    static SyncCounts c;
    return c;
}

void note_sync() {
    auto& c = counts();
    ++c.all;
    if (!runtime::on_event_loop_thread()) return;
    ++c.on_loop;
    std::lock_guard lock(c.mutex);
    if (c.where.size() >= 3) return;
    void* frames[24];
    const int n = backtrace(frames, 24);
    char** names = backtrace_symbols(frames, n);
    std::string trace;
    for (int i = 0; names && i < n; ++i) trace += std::string("  ") + names[i] + "\n";
    std::free(names);
    c.where.push_back(std::move(trace));
}

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace engine_sync_test_file

extern "C" int fsync(int fd) {
    static auto real = engine_sync_test_file::next_symbol<int (*)(int)>("fsync");
    engine_sync_test_file::note_sync();
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static auto real = engine_sync_test_file::next_symbol<int (*)(int)>("fdatasync");
    engine_sync_test_file::note_sync();
    return real(fd);
}

namespace engine_sync_test_file {

namespace {

using namespace std::chrono_literals;
using vc_test::EngineHarness;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using json = nlohmann::json;

const std::string kResults = FakeCloud::resource("results");
const std::string kLookup = FakeCloud::resource("customers/lookup");

// A whole run: a job from the cloud becomes a request file, its status reports go out, the device's answer with
// an attachment is imported, stored, looked up and uploaded, and the retention then deletes it. Not one synced
// write of all that is made on an event-loop thread.
TEST(EngineSyncs, AWholeRunMakesNoSyncedWriteOnAnEventLoopThread) {
    EngineHarness h;
    h.add_device("ekg", "EKG Praxis", {"C1"});
    h.add_binding("A", "C1");
    ASSERT_TRUE(h.store
                    ->update([](proxy_core::ConfigFile& f) {
                        f.settings.ergebnis_tage = 0;
                        f.settings.karenz_stunden = 0;
                    })
                    .has_value());
    h.tweak = [](proxy_core::engine::EngineConfig& c) {
        c.retention_interval = std::chrono::seconds(1);
        c.timeout_check_interval = std::chrono::seconds(1);
    };
    h.cloud.on("GET", kLookup, [](const vc_test::RecordedRequest& r) {
        return FakeResponse::data(json{{"customer",
                                        {{"id", "cust-1"},
                                         {"customer_number", r.query_value("customer_number").value_or("")},
                                         {"last_name", "Muster"},
                                         {"first_name", "Anna"},
                                         {"record_url", "https://x/cust-1"}}}});
    });
    const proxy_core::Uuid job = *proxy_core::Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000301");
    h.cloud.set_open_jobs(json::array({engine_test::wire_job(job, engine_test::exam_payload("ekg", "4711"))}));
    counts().all = 0;
    counts().on_loop = 0;

    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(h.wait_request("ekg", 10s));
    ASSERT_TRUE(h.cloud.wait_for("POST", engine_test::status_path(job), 3, 10s));
    vc_test::write_file(h.import_dir("ekg") / "scan.pdf", "%PDF-1.4 scan");
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("4711", {"scan.pdf"}));
    ASSERT_TRUE(h.cloud.wait_for("POST", kResults, 1, 10s));
    ASSERT_TRUE(h.cloud.wait_for("POST", engine_test::status_path(job), 4, 10s));
    // The retention deletes the uploaded result (kept 0 days) once a second has passed, and its finished job.
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] {
            return proxy_core::recent_results_readonly(h.queue_path(), 10).value().empty() &&
                   !h.reader().get_job(job).value();
        },
        20s));
    h.stop();

    EXPECT_GT(counts().all.load(), 5u) << "the synced writes are seen at all";
    std::lock_guard lock(counts().mutex);
    std::string where;
    for (const auto& w : counts().where) where += w + "\n";
    EXPECT_EQ(counts().on_loop.load(), 0u) << where;
}

}  // namespace

}  // namespace engine_sync_test_file
