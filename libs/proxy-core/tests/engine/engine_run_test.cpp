// Whole engine runs: the real start-up on a temp data directory, GDT devices on temp folders, the fake cloud.
#include "proxy_core/engine/engine_start.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "engine_harness.hpp"
#include "engine_main.hpp"
#include "support/engine_harness.hpp"
#include "support/open_list_cloud.hpp"

namespace engine_run_test_file {

namespace {

using namespace engine_test;
namespace fs = std::filesystem;
using vc_test::EngineHarness;

const Uuid kJ1 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000101");
const Uuid kJ2 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000102");
const Uuid kR1 = *Uuid::parse("4b6f4d0e-1c1a-4c3e-9a55-000000000201");
const Uuid kR2 = *Uuid::parse("4b6f4d0e-1c1a-4c3e-9a55-000000000202");
const Uuid kR3 = *Uuid::parse("4b6f4d0e-1c1a-4c3e-9a55-000000000203");

// Every log line of the process, engine's included: installed before the engine's logger is first made.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_lines = [] {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4000);
    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    return sink;
}();
std::size_t log_count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log_lines->last_formatted())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// Lines that hold every one of `parts`.
std::size_t log_count_all(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (const auto& line : log_lines->last_formatted())
        if (std::all_of(parts.begin(), parts.end(),
                        [&](std::string_view p) { return line.find(p) != std::string::npos; }))
            ++n;
    return n;
}

// The newest log lines, for a failure's message.
std::string log_tail(std::size_t n = 40) {
    const auto lines = log_lines->last_formatted();
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i];
    return out;
}

const std::string kResults = FakeCloud::resource("results");
const std::string kLookup = FakeCloud::resource("customers/lookup");

// The cloud's customer `id`, carrying the patient number the lookup asked for.
vc_test::Handler customer(const std::string& id = "cust-1") {
    return [id](const vc_test::RecordedRequest& r) {
        return FakeResponse::data(Json{{"customer",
                                        {{"id", id},
                                         {"customer_number", r.query_value("customer_number").value_or("")},
                                         {"last_name", "Muster"},
                                         {"first_name", "Anna"},
                                         {"record_url", "https://x/" + id}}}});
    };
}

std::optional<ResultRow> only_result(EngineHarness& h, const std::string& tenant) {
    auto rows = h.reader().results_pending_upload(tenant).value();
    if (rows.size() != 1) return std::nullopt;
    return rows.front();
}

// The whole runs that go once over plain http and once over https with verification on.
class EngineRunOver : public ::testing::TestWithParam<bool> {
protected:
    static std::optional<vc_test::FakeCloudTls> tls() {
        return GetParam() ? std::optional<vc_test::FakeCloudTls>(vc_test::FakeCloudTls{}) : std::nullopt;
    }
};
INSTANTIATE_TEST_SUITE_P(Cloud, EngineRunOver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

TEST_P(EngineRunOver, AJobBecomesARequestFileAndTheDevicesAnswerAnUploadedResult) {
    EngineHarness h(tls());
    ASSERT_EQ(h.cloud.base_url().starts_with("https://"), GetParam());
    h.add_device("ekg", "EKG Praxis", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.on("GET", kLookup, customer());
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("ekg", "4711"))}));
    ASSERT_TRUE(h.start().has_value());

    auto request = h.wait_request("ekg", 5s);
    ASSERT_TRUE(request);
    EXPECT_NE(request->find("6302"), std::string::npos);
    EXPECT_NE(request->find("4711"), std::string::npos);
    ASSERT_TRUE(h.cloud.wait_for("POST", status_path(kJ1), 3));
    {
        std::vector<std::string> statuses;
        for (const auto& r : h.cloud.requests("POST", status_path(kJ1))) statuses.push_back(r.json().at("status"));
        EXPECT_EQ(statuses, (std::vector<std::string>{"received", "sent_to_device", "awaiting_result"}));
    }

    vc_test::write_file(h.import_dir("ekg") / "scan.pdf", "%PDF-1.4 scan");
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("4711", {"scan.pdf"}));

    ASSERT_TRUE(h.cloud.wait_for("POST", kResults, 1, 10s)) << log_tail();
    const auto upload = h.cloud.requests("POST", kResults).front();
    ASSERT_NE(upload.part("meta"), nullptr);
    const Json meta = Json::parse(upload.part("meta")->data);
    EXPECT_EQ(meta.at("job_id"), kJ1.to_string());
    EXPECT_EQ(meta.at("customer_uuid"), "cust-1");
    ASSERT_NE(upload.part("file_0"), nullptr);
    EXPECT_EQ(upload.part("file_0")->data, "%PDF-1.4 scan");

    // The job reports its result: processed, then uploaded.
    ASSERT_TRUE(h.cloud.wait_for("POST", status_path(kJ1), 5, 10s));
    std::vector<std::string> statuses;
    for (const auto& r : h.cloud.requests("POST", status_path(kJ1))) statuses.push_back(r.json().at("status"));
    EXPECT_EQ(statuses, (std::vector<std::string>{"received", "sent_to_device", "awaiting_result", "result_processed",
                                                  "uploaded"}));
    EXPECT_TRUE(
        EngineHarness::wait_until([&] { return h.reader().get_job(kJ1).value()->status == JobStatus::uploaded; }, 5s));

    // The device's files go to its archive once the result was stored; the spool keeps the copy. The move
    // follows the store on the connector's side and may come after the cloud heard of the upload.
    // Archived under the result's uuid, by which the retention finds them.
    const auto dir = h.import_dir("ekg");
    auto archived = [&](std::string_view name) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "archiv", ec)) {
            const std::string n = e.path().filename().string();
            if (n.size() == 37 + name.size() && n.ends_with(name) && n[36] == '_' && Uuid::parse(n.substr(0, 36)))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(EngineHarness::wait_until(
        [&] {
            return !fs::exists(dir / "result.gdt") && !fs::exists(dir / "scan.pdf") && archived("result.gdt") &&
                   archived("scan.pdf");
        },
        30s))
        << log_tail();
    h.stop();
}

TEST(EngineRun, JobsPastTheirTimeOutReportTimeout) {
    EngineHarness h;
    // One device times out at once after its dispatch (in-flight clock); the other's job waits from a former
    // run (no clock) and its stored last change is older than its minute.
    h.add_device("fast", "Schnell", {"C1"}, Json::object());
    h.add_device("slow", "Langsam", {"C1"}, Json{{"timeout_minuten", 1}});
    h.add_binding("A", "C1");
    h.tweak = [](EngineConfig& c) {
        c.timeout_check_interval = 1s;
        c.test_job_timeouts["fast"] = 0ms;
    };
    {
        Queue& q = h.reader();
        ASSERT_TRUE(q.insert_job(kJ2, "A", "slow", exam_payload("slow", "2").dump(), 100).has_value());
        ASSERT_TRUE(
            q.set_job_status(kJ2, JobStatus::awaiting_result, std::nullopt, engine::now_secs() - 61).has_value());
    }
    h.cloud.set_open_jobs(
        Json::array({wire_job(kJ1, exam_payload("fast", "1")), wire_job(kJ2, exam_payload("slow", "2"))}));
    ASSERT_TRUE(h.start().has_value());

    for (const Uuid& job : {kJ1, kJ2}) {
        SCOPED_TRACE(job.to_string());
        EXPECT_TRUE(EngineHarness::wait_until(
            [&] { return h.reader().get_job(job).value()->status == JobStatus::timeout; }, 5s));
        EXPECT_TRUE(EngineHarness::wait_until(
            [&] {
                auto reports = h.cloud.requests("POST", status_path(job));
                return !reports.empty() && reports.back().json().at("status") == "timeout";
            },
            5s));
    }
    h.stop();
}

// A timed-out order's request is withdrawn from the device's folder, so that the next order in its line goes out
// instead of waiting as busy behind it.
TEST(EngineRun, ATimedOutOrdersRequestIsWithdrawnAndTheNextOneGoesOut) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"}, Json::object());
    h.add_binding("A", "C1");
    h.tweak = [](EngineConfig& c) {
        c.timeout_check_interval = 1s;
        c.test_job_timeouts["ekg"] = 0ms;
        c.test_busy_retries["ekg"] = 3'600'000ms;
    };
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("ekg", "1"))}));
    ASSERT_TRUE(h.start().has_value());
    auto request = h.wait_request("ekg", 30s);
    ASSERT_TRUE(request.has_value()) << log_tail();
    EXPECT_NE(request->find("30001\r\n"), std::string::npos);
    h.cloud.set_open_jobs(
        Json::array({wire_job(kJ1, exam_payload("ekg", "1")), wire_job(kJ2, exam_payload("ekg", "2"))}));
    EXPECT_TRUE(EngineHarness::wait_until(
        [&] {
            auto row = h.reader().get_job(kJ2).value();
            return row && row->status != JobStatus::received;
        },
        30s))
        << "the second order still waits behind the first one's request" << log_tail();
    EXPECT_EQ(h.reader().get_job(kJ1).value()->status, JobStatus::timeout);
    EXPECT_TRUE(EngineHarness::wait_until([&] { return !fs::exists(h.export_dir("ekg") / "EXPORT.GDT"); }, 30s));
    h.stop();
}

// Orders queued for one device reach it one after the other as fast as it takes them, oldest first: each the
// moment the device has taken the file before it, as the folder's notifications tell, long before a busy retry
// or a pass of the folder would come.
TEST(EngineRun, OrdersWaitingForABusyDeviceGoOutOldestFirstAsSoonAsItTakesEachFile) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"}, Json{{"_test_poll_ms", 3'600'000}});
    h.tweak = [](EngineConfig& c) { c.test_busy_retries["ekg"] = 3'600'000ms; };
    h.add_binding("A", "C1");
    constexpr int kOrders = 5;
    Json jobs = Json::array();
    std::vector<Uuid> ids;
    for (int i = 1; i <= kOrders; ++i) {
        ids.push_back(*Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-00000000040" + std::to_string(i)));
        jobs.push_back(wire_job(ids.back(), exam_payload("ekg", std::to_string(i))));
    }
    h.cloud.set_open_jobs(jobs);
    ASSERT_TRUE(h.start().has_value());
    // The folder's notifications are on once a file that comes and goes is seen to go (it frees nothing: the
    // first request is still there).
    bool live = false;
    for (int probe = 0; !live && probe < 100; ++probe) {
        const std::size_t seen = log_count("Datei vom Gerät abgeholt");
        vc_test::write_file(h.export_dir("ekg") / "probe.txt", "p");
        fs::remove(h.export_dir("ekg") / "probe.txt");
        live = EngineHarness::wait_until([&] { return log_count("Datei vom Gerät abgeholt") > seen; }, 300ms);
    }
    ASSERT_TRUE(live) << log_tail();

    for (int i = 1; i <= kOrders; ++i) {
        SCOPED_TRACE(i);
        auto request = h.wait_request("ekg", 30s);
        ASSERT_TRUE(request.has_value()) << log_tail();
        // The patient number (field 3000) tells the orders apart.
        EXPECT_NE(request->find("3000" + std::to_string(i) + "\r\n"), std::string::npos) << log_tail();
        EXPECT_TRUE(EngineHarness::wait_until(
            [&] { return h.reader().get_job(ids[i - 1]).value()->status == JobStatus::awaiting_result; }, 30s));
        for (int later = i + 1; later <= kOrders; ++later) {  // not yet stored, or waiting
            const auto row = h.reader().get_job(ids[later - 1]).value();
            EXPECT_TRUE(!row || row->status == JobStatus::received) << later;
        }
        fs::remove(h.export_dir("ekg") / "EXPORT.GDT");  // the device takes it
    }
    h.stop();
}

// A device whose export folder is not there yet (a share mounted later, a device PC switched off) is a device
// not there yet: its orders and lab requests wait in its line, the event log says so once, and they go out in
// their order once the folder is back. The folder's notifications are on again by then: the device's taking a
// file is seen at once, long before a pass of the folder would come.
TEST(EngineRun, OrdersForADeviceWhoseFolderIsMissingWaitAndGoOutOnceItIsBack) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"}, Json{{"_test_poll_ms", 3'600'000}});
    h.tweak = [](EngineConfig& c) { c.test_busy_retries["ekg"] = 50ms; };
    h.add_binding("A", "C1");
    ASSERT_TRUE(h.store->update([](ConfigFile& doc) { doc.tenants.back().lab_request_device_id = "ekg"; }));
    fs::remove_all(h.export_dir("ekg"));
    const Uuid kLab = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000103");
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("ekg", "1")), wire_job(kJ2, exam_payload("ekg", "2")),
                                       wire_job(kLab, lab_payload("LAB.GDT"))}));
    const std::size_t tries_before = log_count("busy für Job");
    ASSERT_TRUE(h.start().has_value());

    // They are tried again and again, and wait.
    ASSERT_TRUE(EngineHarness::wait_until([&] { return log_count("busy für Job") >= tries_before + 10; }, 30s))
        << log_tail();
    EXPECT_EQ(h.events_with("device_folder_missing"), 1u);
    for (const Uuid& job : {kJ1, kJ2, kLab}) {
        SCOPED_TRACE(job.to_string());
        const auto row = h.reader().get_job(job).value();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, JobStatus::received);
    }

    fs::create_directories(h.export_dir("ekg"));
    auto first = h.wait_request("ekg", 30s);
    ASSERT_TRUE(first) << log_tail();
    EXPECT_NE(first->find("30001\r\n"), std::string::npos);
    EXPECT_TRUE(EngineHarness::wait_until(
        [&] { return h.reader().get_job(kJ1).value()->status == JobStatus::awaiting_result; }, 30s));

    // Only a notification names a file that came and went between two passes.
    bool live = false;
    for (int probe = 0; !live && probe < 100; ++probe) {
        const std::size_t seen = log_count("Datei vom Gerät abgeholt");
        vc_test::write_file(h.export_dir("ekg") / "probe.txt", "p");
        fs::remove(h.export_dir("ekg") / "probe.txt");
        live = EngineHarness::wait_until([&] { return log_count("Datei vom Gerät abgeholt") > seen; }, 300ms);
    }
    EXPECT_TRUE(live) << log_tail();

    fs::remove(h.export_dir("ekg") / "EXPORT.GDT");  // the device takes it
    auto second = h.wait_request("ekg", 30s);
    ASSERT_TRUE(second) << log_tail();
    EXPECT_NE(second->find("30002\r\n"), std::string::npos);
    fs::remove(h.export_dir("ekg") / "EXPORT.GDT");
    ASSERT_TRUE(h.wait_request("ekg", 30s, "LAB.GDT")) << log_tail();
    EXPECT_TRUE(EngineHarness::wait_until(
        [&] { return h.reader().get_job(kLab).value()->status == JobStatus::result_processed; }, 30s));
    for (const Uuid& job : {kJ1, kJ2, kLab})
        for (const auto& r : h.cloud.requests("POST", status_path(job)))
            EXPECT_NE(r.json().at("status"), "failed") << job.to_string();
    EXPECT_EQ(h.events_with("device_folder_missing"), 1u);
    h.stop();
}

// A result that cannot be stored for longer than its attempts last (a full disk) is not left for the next
// start: once the disk takes writes again, it is stored, once, and its file goes.
TEST(EngineRun, AResultGivenUpWhileTheDiskIsFullIsStoredOnceItTakesWritesAgain) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.tweak = [](EngineConfig& c) { c.timeout_check_interval = 1s; };
    h.cloud.on("GET", kLookup, customer());
    h.cloud.set_open_jobs(Json::array());
    ASSERT_TRUE(h.start().has_value());
    // Inserts into the results table fail while the trigger exists: the engine's own connection sees it at once.
    auto block = [&](bool on) {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(h.queue_path().c_str(), &conn), SQLITE_OK);
        sqlite3_busy_timeout(conn, 30'000);  // the engine may be writing
        const char* sql = on ? "CREATE TRIGGER full_disk BEFORE INSERT ON results BEGIN SELECT RAISE(ABORT, "
                               "'database or disk is full'); END;"
                             : "DROP TRIGGER full_disk;";
        EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
        sqlite3_close(conn);
    };
    block(true);
    const std::size_t given_up = log_count("Quelldateien bleiben für den nächsten Import");
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] { return log_count("Quelldateien bleiben für den nächsten Import") > given_up; }, 60s))
        << log_tail();
    EXPECT_TRUE(fs::exists(h.import_dir("ekg") / "result.gdt"));
    EXPECT_TRUE(h.reader().results_pending_upload("A").value().empty());

    block(false);
    EXPECT_TRUE(EngineHarness::wait_until([&] { return !fs::exists(h.import_dir("ekg") / "result.gdt"); }, 60s))
        << log_tail();
    ASSERT_TRUE(h.cloud.wait_for("POST", kResults, 1, 30s)) << log_tail();
    EXPECT_TRUE(EngineHarness::wait_until([&] { return h.reader().results_pending_upload("A").value().empty(); }, 30s));
    h.stop();
    // Stored once: one row, one upload.
    auto count = [&] {
        sqlite3* conn = nullptr;
        EXPECT_EQ(sqlite3_open(h.queue_path().c_str(), &conn), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM results", -1, &st, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(conn);
        return n;
    };
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(h.cloud.count("POST", kResults), 1u);
}

// Hundreds of orders for a device the practice does not have, each status answer carrying the whole open list as
// the cloud has it then, and two good orders that enter the list only while those failures are being reported:
// every failing order is reported "failed" once, after its "received", the good ones reach their devices from the
// list of a later answer, and the outbox ends empty.
TEST(EngineRun, GoodOrdersBesideHundredsOfFailingOnesGoOutAndEveryReportArrivesOnce) {
    constexpr int kFailing = 400;
    EngineHarness h;
    h.add_device("ekg1", "EKG 1", {"C1"});
    h.add_device("ekg2", "EKG 2", {"C1"});
    h.add_binding("A", "C1");
    vc_test::OpenListCloud list(h.cloud);
    auto id = [](int n) {
        char text[37];
        std::snprintf(text, sizeof text, "0b6f4d0e-1c1a-4c3e-9a55-%012d", n);
        return *Uuid::parse(text);
    };
    for (int i = 1; i <= kFailing; ++i) list.add(wire_job(id(i), exam_payload("unbekannt", std::to_string(i))));
    const Uuid good1 = id(900'001), good2 = id(900'002);
    std::once_flag added;
    list.on_report([&](const std::string&, const std::string& status) {
        if (status != "failed") return;
        std::call_once(added, [&] {
            list.add(wire_job(good1, exam_payload("ekg1", "900001")));
            list.add(wire_job(good2, exam_payload("ekg2", "900002")));
        });
    });
    ASSERT_TRUE(h.start().has_value());

    auto request1 = h.wait_request("ekg1", 120s);
    auto request2 = h.wait_request("ekg2", 120s);
    ASSERT_TRUE(request1 && request2) << log_tail();
    EXPECT_NE(request1->find("3000900001\r\n"), std::string::npos);
    EXPECT_NE(request2->find("3000900002\r\n"), std::string::npos);
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] { return list.reports("failed") >= kFailing && h.reader().job_status_pending("A").value().empty(); }, 120s))
        << list.reports("failed") << " of " << kFailing << "\n"
        << log_tail();
    h.stop();

    const auto reported = list.reported();
    for (int i = 1; i <= kFailing; ++i) {
        auto it = reported.find(id(i).to_string());
        ASSERT_NE(it, reported.end()) << i;
        EXPECT_EQ(it->second, (std::vector<std::string>{"received", "failed"})) << i;
        EXPECT_EQ(h.reader().get_job(id(i)).value()->status, JobStatus::failed) << i;
    }
    for (const Uuid& good : {good1, good2}) {
        auto it = reported.find(good.to_string());
        ASSERT_NE(it, reported.end());
        EXPECT_EQ(it->second.front(), "received");
        EXPECT_EQ(h.reader().get_job(good).value()->status, JobStatus::awaiting_result);
    }
    EXPECT_EQ(list.open(), 2u);
}

TEST(EngineRun, RetentionRunsOnItsFirstTickAtOnce) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    {
        Queue& q = h.reader();
        ASSERT_TRUE(q.insert_job(kJ1, "A", "ekg", exam_payload("ekg").dump(), 100).has_value());
        ASSERT_TRUE(
            q.set_job_status(kJ1, JobStatus::uploaded, std::nullopt, engine::now_secs() - 3 * 86400).has_value());
        ASSERT_TRUE(q.insert_job(kJ2, "A", "ekg", exam_payload("ekg").dump(), 100).has_value());
        ASSERT_TRUE(q.set_job_status(kJ2, JobStatus::uploaded, std::nullopt, engine::now_secs()).has_value());
    }
    h.cloud.set_open_jobs(Json::array());
    ASSERT_TRUE(h.start().has_value());
    EXPECT_TRUE(EngineHarness::wait_until([&] { return !h.reader().get_job(kJ1).value(); }, 5s));
    EXPECT_TRUE(h.reader().get_job(kJ2).value().has_value()) << "within its grace period";
    h.stop();
}

TEST(EngineRun, ServerErrorsLeaveTheResultPendingUntilASweepUploadsIt) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.tweak = [](EngineConfig& c) { c.upload_sweep_interval = 2s; };
    h.cloud.on("GET", kLookup, customer());
    for (int i = 0; i < 3; ++i) h.cloud.push("POST", kResults, FakeResponse::json(503, Json{{"error", "busy"}}));
    h.cloud.set_open_jobs(Json::array());
    ASSERT_TRUE(h.start().has_value());

    const std::size_t before = log_count("Server-Fehler (Status 503): Max. Versuche (3) erschöpft");
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] { return log_count("Server-Fehler (Status 503): Max. Versuche (3) erschöpft") > before; }, 10s))
        << log_tail();
    // The sweep may come at any moment after the third refusal (a slow, instrumented build sees it early):
    // what holds is that the refusals were no rejection and that a later attempt took the result.
    EXPECT_GE(h.cloud.count("POST", kResults), 3u);
    EXPECT_TRUE(EngineHarness::wait_until([&] { return h.reader().results_pending_upload("A").value().empty(); }, 10s));
    EXPECT_EQ(h.cloud.count("POST", kResults), 4u);
    h.stop();
}

TEST(EngineRun, RefusedUploadsAreRecordedByTheirStatus) {
    struct Case {
        const char* what;
        FakeResponse answer;
        MatchState state;
        std::optional<std::string> error;
        const char* event;
    };
    const Case cases[] = {
        {"404: the customer is gone, the match opens again", FakeResponse::json(404, Json{{"error", "not_found"}}),
         MatchState::Open, std::nullopt, "result_customer_gone"},
        {"400 with a reason", FakeResponse::json(400, Json{{"error", "Kunde gesperrt"}}), MatchState::Assigned,
         "Kunde gesperrt", "result_upload_rejected"},
        {"422 without JSON", FakeResponse::text(422, "nope"), MatchState::Assigned, "HTTP 422",
         "result_upload_rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        h.add_device("ekg", "EKG", {"C1"});
        h.add_binding("A", "C1");
        h.cloud.on("GET", kLookup, customer());
        h.cloud.push("POST", kResults, c.answer);
        h.cloud.set_open_jobs(Json::array());
        ASSERT_TRUE(h.start().has_value());
        h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
        ASSERT_TRUE(EngineHarness::wait_until([&] { return h.events_with(c.event) == 1; }, 10s));
        auto row = only_result(h, "A");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->match_state, c.state);
        EXPECT_EQ(row->upload_error, c.error);
        if (c.state == MatchState::Open) {
            EXPECT_FALSE(row->customer_ref);
        }
        h.stop();
    }
}

TEST(EngineRun, ANumberTheCloudDoesNotKnowLeavesTheResultOpen) {
    EngineHarness h;  // the fake cloud's lookup answers 404 by default
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.set_open_jobs(Json::array());
    ASSERT_TRUE(h.start().has_value());
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    ASSERT_TRUE(EngineHarness::wait_until([&] { return h.events_with("result_open_unmatched") == 1; }, 10s));
    EXPECT_EQ(only_result(h, "A")->match_state, MatchState::Open);
    EXPECT_EQ(h.cloud.count("POST", kResults), 0u);
    h.stop();
}

// A writer of its own holds the queue's write lock: the engine's commit of a result waits (within the queue's
// busy time-out) until it is let go.
class QueueWriteLock {
public:
    explicit QueueWriteLock(const fs::path& queue) {
        if (sqlite3_open(queue.c_str(), &db_) == SQLITE_OK) held_ = exec("BEGIN IMMEDIATE");
    }
    ~QueueWriteLock() {
        release();
        sqlite3_close(db_);
    }
    QueueWriteLock(const QueueWriteLock&) = delete;
    QueueWriteLock& operator=(const QueueWriteLock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) exec("ROLLBACK");
        held_ = false;
    }

private:
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

TEST(EngineRun, ALoneResultsLookupRunsBesideTheCommitOfItsRowAndItsUploadFollowsTheCommit) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.set_open_jobs(Json::array());
    h.cloud.on("GET", kLookup, customer());
    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] {
            auto s = h.status->get("A");
            return s && s->connected;
        },
        10s));
    QueueWriteLock lock(h.queue_path());
    ASSERT_TRUE(lock.held());
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    // The commit waits for the lock; the lookup does not (the queue's busy time-out is 5 s).
    const bool looked_up = h.cloud.wait_for("GET", kLookup, 1, 4s);
    const std::size_t stored = h.reader().results_pending_upload("A").value().size();
    const std::size_t uploaded = h.cloud.count("POST", kResults);
    lock.release();
    EXPECT_TRUE(looked_up) << log_tail();
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(uploaded, 0u);
    ASSERT_TRUE(h.cloud.wait_for("POST", kResults, 1, 10s)) << log_tail();
    const Json meta = Json::parse(h.cloud.requests("POST", kResults).front().part("meta")->data);
    EXPECT_EQ(meta.at("customer_uuid"), "cust-1");
    EXPECT_EQ(h.cloud.count("GET", kLookup), 1u);  // the answer found ahead was taken, not asked for again
    h.stop();
}

TEST(EngineRun, AnAssignmentByHandWhileTheLookupBegunAheadIsUnderWayWins) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.set_open_jobs(Json::array());
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, go = false;
    h.cloud.on("GET", kLookup, [&, found = customer()](const vc_test::RecordedRequest& r) {
        std::unique_lock lk(m);
        asked = true;
        cv.notify_all();
        cv.wait_for(lk, 20s, [&] { return go; });
        return found(r);
    });
    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] {
            auto s = h.status->get("A");
            return s && s->connected;
        },
        10s));
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    std::optional<ResultRow> row;
    const bool stored = EngineHarness::wait_until(
        [&] {
            std::lock_guard lk(m);
            return asked && (row = only_result(h, "A")).has_value();
        },
        10s);
    bool assigned = false;
    if (stored)
        assigned = h.reader().assign_result_customer(row->uuid, "cust-hand", "Hand, Anna", std::nullopt).value();
    {
        std::lock_guard lk(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(stored) << log_tail();
    ASSERT_TRUE(assigned);
    ASSERT_TRUE(h.cloud.wait_for("POST", kResults, 1, 10s)) << log_tail();
    const Json meta = Json::parse(h.cloud.requests("POST", kResults).front().part("meta")->data);
    EXPECT_EQ(meta.at("customer_uuid"), "cust-hand");
    h.stop();
}

TEST(EngineRun, StartUpReconcilesWhatRemovedBindingsLeftBehind) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("B", "C2");
    h.add_binding("A", "C1");
    h.tenants = {"A"};  // B lost its binding
    {
        Queue& q = h.reader();
        // A result of B (another company) stays B's, even from a device released only to A's account.
        ASSERT_TRUE(q.insert_result(kR1, "B", std::nullopt, "ekg", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, 100)
                        .has_value());
        // An open job of B fails; a cancelled one stays.
        ASSERT_TRUE(q.insert_job(kJ1, "B", "ekg", exam_payload("ekg").dump(), 100).has_value());
        ASSERT_TRUE(q.set_job_status(kJ1, JobStatus::sent_to_device, std::nullopt, 100).has_value());
        ASSERT_TRUE(q.insert_job(kJ2, "B", "ekg", exam_payload("ekg").dump(), 100).has_value());
        ASSERT_TRUE(q.set_job_status(kJ2, JobStatus::cancelled, std::nullopt, 100).has_value());
    }
    fs::create_directories(h.spool_dir() / kR1.to_string());
    fs::create_directories(h.spool_dir() / kR2.to_string());  // no row: an orphan
    fs::create_directories(h.spool_dir() / "not-a-uuid");
    const auto old = fs::file_time_type::clock::now() - 1h;
    for (const auto& e : fs::directory_iterator(h.spool_dir())) fs::last_write_time(e.path(), old);
    h.cloud.set_open_jobs(Json::array());
    ASSERT_TRUE(h.start().has_value());

    auto doc = h.store->read().value();
    ASSERT_EQ(doc.tenants.size(), 2u) << "B waits, listed, for a re-pairing or the user";
    EXPECT_EQ(doc.tenants.front().tenant_id, "B");
    EXPECT_EQ(h.reader().get_result(kR1).value()->tenant_id, "B");
    EXPECT_EQ(h.events_with("results_rebound"), 0u);
    EXPECT_EQ(h.events_with("results_waiting_for_account"), 1u);
    const auto failed = h.reader().get_job(kJ1).value();
    EXPECT_EQ(failed->status, JobStatus::failed);
    EXPECT_EQ(failed->error, "Account nicht mehr verbunden");
    EXPECT_EQ(h.reader().get_job(kJ2).value()->status, JobStatus::cancelled);
    EXPECT_EQ(h.events_with("jobs_without_binding_failed"), 1u);
    EXPECT_TRUE(fs::exists(h.spool_dir() / kR1.to_string()));
    EXPECT_FALSE(fs::exists(h.spool_dir() / kR2.to_string()));
    EXPECT_TRUE(fs::exists(h.spool_dir() / "not-a-uuid"));
    h.stop();
}

// The requests of the run that carried this access token.
std::size_t requests_with(EngineHarness& h, std::string_view method, std::string_view path, std::string_view token) {
    std::size_t n = 0;
    for (const auto& r : h.cloud.requests(method, path))
        if (r.bearer() == token) ++n;
    return n;
}

// Account A's results wait (its tokens gone), account B of another company is paired: whatever the devices'
// releases say (released to nobody, released to B, no longer configured), none of A's results goes to B.
TEST(EngineRun, WaitingResultsNeverGoToAnotherCompanysAccount) {
    EngineHarness h;
    h.add_device("frei", "Frei", {});
    h.add_device("ekg", "EKG", {"C2"});
    h.add_binding("A", "C1");
    h.add_binding("B", "C2");
    ASSERT_TRUE(h.tokens->remove("A").has_value());  // A's refresh was refused for good
    h.tenants = {"B"};
    {
        Queue& q = h.reader();
        for (const auto& [id, device] : {std::pair{kR1, "frei"}, std::pair{kR2, "ekg"}, std::pair{kR3, "weg"}})
            ASSERT_TRUE(q.insert_result(id, "A", std::nullopt, device, "[]", "[]", std::nullopt, std::nullopt, "12",
                                        std::nullopt, 100)
                            .has_value());
    }
    h.cloud.on("GET", kLookup, customer());
    h.cloud.set_open_jobs(Json::array());
    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(h.cloud.wait_for("GET", FakeCloud::resource("jobs"), 1, 10s)) << log_tail();
    h.stop();

    EXPECT_EQ(h.cloud.count("POST", kResults), 0u) << "nothing of A's reached B's cloud";
    EXPECT_EQ(h.cloud.count("GET", kLookup), 0u) << "A's patients are not looked up in B's cloud";
    EXPECT_EQ(h.reader().results_pending_upload("A").value().size(), 3u) << "none lost";
    EXPECT_TRUE(h.reader().results_pending_upload("B").value().empty());
    auto doc = h.store->read().value();
    ASSERT_EQ(doc.tenants.size(), 2u);
    EXPECT_EQ(doc.tenants.front().tenant_id, "A") << "A stays, with its company, for a re-pairing";
    EXPECT_EQ(doc.tenants.front().company_uuid, "C1");
    EXPECT_EQ(h.events_with("results_waiting_for_account"), 1u);
}

// A result of a device of A's company that comes while A needs re-pairing is stored for A; pairing A's company
// again (anew, or the same account a second time) gives the new binding every waiting result, each uploaded
// once under it, and leaves one binding of the company.
TEST(EngineRun, RePairingTheSameCompanyTakesOverItsWaitingResults) {
    for (const bool old_tokens_kept : {false, true}) {
        SCOPED_TRACE(old_tokens_kept ? "the same account paired twice" : "re-paired after its tokens were refused");
        EngineHarness h;
        h.add_device("ekg", "EKG", {"C1"});
        h.add_binding("A", "C1");
        if (!old_tokens_kept) {
            ASSERT_TRUE(h.tokens->remove("A").has_value());
            h.tenants.clear();
        }
        h.cloud.on("GET", kLookup, customer());
        h.cloud.set_open_jobs(Json::array());
        if (!old_tokens_kept) {
            // Engine without a running binding: the device's result waits for A.
            ASSERT_TRUE(h.start().has_value());
            h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
            ASSERT_TRUE(EngineHarness::wait_until(
                [&] { return h.reader().results_pending_upload("A").value().size() == 1; }, 10s))
                << log_tail();
            h.stop();
        } else {
            ASSERT_TRUE(h.reader()
                            .insert_result(kR1, "A", std::nullopt, "ekg", "[]", "[]", std::nullopt, std::nullopt, "12",
                                           std::nullopt, 100)
                            .has_value());
        }
        EXPECT_EQ(h.cloud.count("POST", kResults), 0u);

        h.add_binding("A2", "C1");
        ASSERT_TRUE(h.start().has_value());
        ASSERT_TRUE(EngineHarness::wait_until([&] { return requests_with(h, "POST", kResults, "acc-A2") == 1; }, 10s))
            << log_tail();
        // A later result of the company's device has one account to go to, not two.
        h.write_import("ekg", "later.gdt", EngineHarness::result_6310("12"));
        ASSERT_TRUE(EngineHarness::wait_until([&] { return requests_with(h, "POST", kResults, "acc-A2") == 2; }, 10s))
            << log_tail();
        h.stop();

        EXPECT_EQ(h.cloud.count("POST", kResults), 2u) << "each result once, none under the old binding";
        EXPECT_EQ(requests_with(h, "GET", FakeCloud::resource("jobs"), "acc-A"), 0u) << "the old binding is gone";
        EXPECT_EQ(h.events_with("result_discarded_ambiguous"), 0u);
        EXPECT_EQ(h.events_with("binding_replaced"), 1u);
        auto doc = h.store->read().value();
        ASSERT_EQ(doc.tenants.size(), 1u);
        EXPECT_EQ(doc.tenants.front().tenant_id, "A2");
        EXPECT_FALSE(h.tokens->load_tokens("A").value());
        EXPECT_TRUE(h.reader().results_pending_upload("A").value().empty());
        EXPECT_TRUE(h.reader().results_pending_upload("A2").value().empty());
    }
}

// A binding paired with practice 1 whose cloud now names practice 2 does not run: no order of its cloud reaches
// practice 1's devices, no result of them reaches its cloud; it waits for a re-pairing with its results.
TEST(EngineRun, ABindingWhoseCloudNamesAnotherCompanyStopsAndWaits) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.set_me_for("acc-A", Json{{"company", {{"uuid", "C2"}, {"name", "Fremde Praxis"}}}});
    h.cloud.on("GET", kLookup, customer());
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("ekg"))}));
    ASSERT_TRUE(h.start().has_value());
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    ASSERT_TRUE(
        EngineHarness::wait_until([&] { return h.reader().results_pending_upload("A").value().size() == 1; }, 10s))
        << log_tail();
    h.stop();

    EXPECT_EQ(h.cloud.count("GET", FakeCloud::resource("jobs")), 0u);
    EXPECT_EQ(h.cloud.count("POST", kResults), 0u);
    EXPECT_FALSE(fs::exists(h.export_dir("ekg") / "EXPORT.GDT"));
    EXPECT_EQ(h.events_with("binding_company_changed"), 1u);
    EXPECT_EQ(h.status->get("A")->exit, BindingExit::ReonboardingRequired);
    auto doc = h.store->read().value();
    ASSERT_EQ(doc.tenants.size(), 1u);
    EXPECT_EQ(doc.tenants.front().company_uuid, "C1") << "the company of the pairing is kept";
    EXPECT_FALSE(doc.tenants.front().company_name) << "nothing of the other company is taken";
}

TEST_P(EngineRunOver, AStopEndsAnUploadInFlightAndTheNextRunUploadsTheResult) {
    EngineHarness h(tls());
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.on("GET", kLookup, customer());
    h.cloud.push("POST", kResults, FakeResponse::data(Json{{"skipped", Json::array()}}).after(60s));
    h.cloud.set_open_jobs(Json::array());
    // The answer must still be awaited when the stop comes, however slow the machine.
    h.tweak = [](EngineConfig& c) { c.link_request_timeout = 120s; };
    ASSERT_TRUE(h.start().has_value());
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    ASSERT_TRUE(h.cloud.wait_for("POST", kResults, 1, 10s)) << log_tail();

    // The upload's answer is a minute away: the stop cancels it instead of waiting.
    const auto before = std::chrono::steady_clock::now();
    h.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    auto row = only_result(h, "A");
    ASSERT_TRUE(row) << "stored, not uploaded";
    EXPECT_FALSE(h.reader().get_result(row->uuid).value()->uploaded_at);

    h.cloud.clear_requests();
    ASSERT_TRUE(h.start().has_value());
    EXPECT_TRUE(EngineHarness::wait_until([&] { return h.reader().results_pending_upload("A").value().empty(); }, 10s));
    EXPECT_EQ(h.cloud.count("POST", kResults), 1u);
    EXPECT_TRUE(h.reader().get_result(row->uuid).value()->uploaded_at);
    h.stop();
}

TEST(EngineRun, AnUploadWhoseReportCannotBeQueuedStaysPendingAndIsUploadedAgain) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    h.tweak = [](EngineConfig& c) { c.upload_sweep_interval = 1s; };
    h.cloud.on("GET", kLookup, customer());
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("ekg", "4711"))}));
    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(h.wait_request("ekg", 5s));
    auto exec = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(h.queue_path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);  // the running engine writes meanwhile
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON job_status_queue WHEN NEW.status = 'uploaded' "
        "BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;");
    const std::size_t before = log_count("Upload-Worker mark_result_uploaded fehlgeschlagen");
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("4711"));
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] { return log_count("Upload-Worker mark_result_uploaded fehlgeschlagen") > before; }, 10s))
        << log_tail();
    EXPECT_EQ(h.reader().results_pending_upload("A").value().size(), 1u) << "not marked without its report";
    EXPECT_EQ(h.reader().get_job(kJ1).value()->status, JobStatus::result_processed);

    exec("DROP TRIGGER refuse;");
    EXPECT_TRUE(EngineHarness::wait_until(
        [&] {
            auto reports = h.cloud.requests("POST", status_path(kJ1));
            return !reports.empty() && reports.back().json().at("status") == "uploaded";
        },
        10s));
    EXPECT_GE(h.cloud.count("POST", kResults), 2u) << "uploaded again by a sweep";
    EXPECT_TRUE(h.reader().results_pending_upload("A").value().empty());
    h.stop();
}

TEST(EngineRunTls, AnUntrustedCloudIsRefusedWithTheNetworkErrorAndNothingIsLost) {
    struct Case {
        const char* what;
        std::vector<std::string> names;  // of the cloud's certificate
        bool other_ca;                   // the engine trusts another CA than the cloud's
        const char* cause;               // part of the client's text
    };
    const Case cases[] = {
        {"certificate for another host",
         {"cloud.other.test"},
         false,
         "no alternative certificate subject name matches"},
        {"unknown CA", {"127.0.0.1", "localhost"}, true, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h(vc_test::FakeCloudTls{.ca = vc_test::TestCa{}, .names = c.names});
        if (c.other_ca) {
            vc_test::TestCa other;
            other.write_pem(h.dir / "other.pem");
            h.trust = h.dir / "other.pem";
        }
        h.add_device("ekg", "EKG", {"C1"});
        h.add_binding("A", "C1");
        {
            // A job of a former run waits for its result; its last report has not reached the cloud yet.
            Queue& q = h.reader();
            ASSERT_TRUE(q.insert_job(kJ1, "A", "ekg", exam_payload("ekg", "4711").dump(), 100).has_value());
            ASSERT_TRUE(
                q.set_job_status(kJ1, JobStatus::awaiting_result, std::nullopt, engine::now_secs()).has_value());
            ASSERT_TRUE(q.enqueue_job_status(kJ1, "A", JobStatus::awaiting_result, engine::now_secs()).has_value());
        }
        h.cloud.on("GET", kLookup, customer());
        h.cloud.set_open_jobs(
            Json::array({wire_job(kJ1, exam_payload("ekg", "4711")), wire_job(kJ2, exam_payload("ekg", "4712"))}));
        const std::size_t hello_before = log_count_all({"rorizar/hello fehlgeschlagen: Netzwerkfehler: ", c.cause});
        const std::size_t lookup_before = log_count_all({"Kunden-Lookup nicht erreichbar: Netzwerkfehler: ", c.cause});
        ASSERT_TRUE(h.start().has_value());

        vc_test::write_file(h.import_dir("ekg") / "scan.pdf", "%PDF-1.4 scan");
        h.write_import("ekg", "result.gdt", EngineHarness::result_6310("4711", {"scan.pdf"}));
        EXPECT_TRUE(EngineHarness::wait_until(
            [&] {
                return log_count_all({"rorizar/hello fehlgeschlagen: Netzwerkfehler: ", c.cause}) > hello_before &&
                       log_count_all({"Kunden-Lookup nicht erreichbar: Netzwerkfehler: ", c.cause}) > lookup_before;
            },
            10s))
            << log_tail();
        h.stop();
        EXPECT_TRUE(h.cloud.requests().empty()) << "a request, token and all, reached an untrusted server";
        EXPECT_FALSE(h.status->get("A").value_or(BindingStatus{}).connected);

        // The job, its reports and the result wait for a cloud the engine can trust.
        EXPECT_EQ(h.reader().get_job(kJ1).value()->status, JobStatus::result_processed);
        std::vector<JobStatus> outbox;
        const auto pending = h.reader().job_status_pending("A").value();
        for (const auto& p : pending)
            if (p.job_id == kJ1) outbox.push_back(p.status);
        EXPECT_EQ(outbox, (std::vector<JobStatus>{JobStatus::awaiting_result, JobStatus::result_processed}));
        auto row = only_result(h, "A");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->job_uuid, kJ1);
        EXPECT_FALSE(h.reader().get_job(kJ2).value()) << "no job list came from the untrusted server";

        if (!c.other_ca) continue;
        // Trusting the cloud's own CA, the next run delivers all of it.
        h.trust.reset();
        ASSERT_TRUE(h.start().has_value());
        ASSERT_TRUE(h.cloud.wait_for("POST", kResults, 1, 10s)) << log_tail();
        const auto upload = h.cloud.requests("POST", kResults).front();
        ASSERT_NE(upload.part("file_0"), nullptr);
        EXPECT_EQ(upload.part("file_0")->data, "%PDF-1.4 scan");
        EXPECT_TRUE(EngineHarness::wait_until(
            [&] {
                auto reports = h.cloud.requests("POST", status_path(kJ1));
                return !reports.empty() && reports.back().json().at("status") == "uploaded";
            },
            10s));
        std::vector<std::string> statuses;
        for (const auto& r : h.cloud.requests("POST", status_path(kJ1))) statuses.push_back(r.json().at("status"));
        EXPECT_EQ(statuses, (std::vector<std::string>{"awaiting_result", "result_processed", "uploaded"}));
        EXPECT_TRUE(h.wait_request("ekg", 5s)) << "the job the cloud lists now reaches the device";
        h.stop();
    }
}

TEST(EngineStart, TheOrphanSweepSparesFoldersOfThisRun) {
    vc_test::TempDir dir;
    Queue q = Queue::open(dir / "queue.sqlite").value();
    const auto spool = dir / "spool";
    fs::create_directories(spool / kR2.to_string());
    fs::create_directories(spool / kR3.to_string());
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(spool / kR2.to_string(), now - 1h);
    fs::last_write_time(spool / kR3.to_string(), now + 1h);  // written after the run began
    sweep_orphan_spool_dirs(q, spool, now);
    EXPECT_FALSE(fs::exists(spool / kR2.to_string()));
    EXPECT_TRUE(fs::exists(spool / kR3.to_string()));
    sweep_orphan_spool_dirs(q, dir / "missing", now);  // nothing to list: no error
}

// Each device keeps a folder ready for its next result; those left unused at a stop are orphans that the next
// start sweeps before its devices make new ones.
TEST(EngineStart, FoldersMadeAheadForTheDevicesAreSweptAtTheNextStart) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_device("lab", "Labor", {"C1"});
    h.add_binding("A", "C1");
    h.cloud.set_open_jobs(Json::array());
    auto folders = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(h.spool_dir(), ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Each device keeps a spare for each import that may run at once.
    constexpr std::size_t kMadeAhead = 2 * kImportsInFlight;
    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(EngineHarness::wait_until([&] { return folders().size() == kMadeAhead; }, 30s)) << folders().size();
    const auto first = folders();
    for (const auto& name : first) EXPECT_TRUE(Uuid::parse(name)) << name;
    h.stop();
    EXPECT_EQ(folders(), first) << "a stop leaves them";

    ASSERT_TRUE(h.start().has_value());
    for (const auto& name : first) EXPECT_FALSE(fs::exists(h.spool_dir() / name)) << name;
    EXPECT_TRUE(EngineHarness::wait_until([&] { return folders().size() == kMadeAhead; }, 30s)) << folders().size();
    h.stop();
}

TEST(EngineStart, AnUnreadableSettingsFileFailsTheStartWithTheStoresText) {
    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding("A", "C1");
    vc_test::write_file(h.dir / "config.bin", "kaputt");
    const std::string text = h.store->read().error().message();
    auto started = h.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, EngineError::Kind::Settings);
    EXPECT_EQ(started.error().message(), text);
    EXPECT_EQ(h.cloud.count("GET", FakeCloud::resource("jobs")), 0u) << "nothing started";
}

TEST(EngineStart, AQueueThatCannotBeOpenedFailsTheStart) {
    EngineHarness h;
    // A link to itself where the file should be: nothing to set aside, no file to open (a folder there is moved
    // aside and a new queue made).
    fs::create_directories(h.queue_path().parent_path());
    fs::create_symlink(h.queue_path().filename(), h.queue_path());
    auto started = h.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, EngineError::Kind::Queue);
    EXPECT_EQ(started.error().message().find("SQLite"), std::string::npos) << started.error().message();
}

}  // namespace

// Nesting far too deep for any stack, sent at every poll: inside a job it sets that job aside and the answer is
// read; beside the list it makes the answer unreadable. Either way it is refused while it is read, and the engine
// keeps running and polling.
TEST(EngineRun, ADeeplyNestedJobListDoesNotKillTheAgent) {
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');  // ~400 KB
    const std::string job = R"({"job_id":")" + kJ1.to_string() +
                            R"(","status":"received","payload":{"type":"exam_order","x":)" + deep + "}}";
    struct Case {
        const char* what;
        std::string body;
        const char* logged;
    } cases[] = {
        {"in a job", R"({"data":{"jobs":[)" + job + "]}}", "nicht lesbar, übersprungen"},
        {"beside the list", R"({"data":{"jobs":[],"x":)" + deep + "}}", "Cloud-Link: Abruf fehlgeschlagen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = log_count(c.logged);
        EngineHarness h;
        h.add_device("d1", "EKG", {"C1"});
        h.add_binding("A", "C1");
        h.cloud.set("GET", FakeCloud::resource("jobs"), FakeResponse::make(200, c.body, "application/json"));
        ASSERT_TRUE(h.start().has_value());
        EXPECT_TRUE(EngineHarness::wait_until([&] { return log_count(c.logged) > before; }, 30s)) << log_tail();
        const std::size_t polls = h.cloud.count("GET", FakeCloud::resource("jobs"));
        h.engine->poll_now();
        EXPECT_TRUE(h.cloud.wait_for("GET", FakeCloud::resource("jobs"), polls + 1, 30s));
        EXPECT_FALSE(h.reader().get_job(kJ1).value());
        h.stop();
    }
}

}  // namespace engine_run_test_file
