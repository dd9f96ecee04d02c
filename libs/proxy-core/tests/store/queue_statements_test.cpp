// The statements the queue really runs, seen from SQLite: how each view, count and retention step reads the
// tables (no whole-table scans, nothing that grows with jobs x pending results), and what a reader sees of a
// file while it is being created.
#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <set>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "proxy_core/store/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

namespace queue_statements_test_file {

using namespace proxy_core;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

// Records the SQL of every statement that a connection opened while it lives begins to run, and can run a
// hook before each of them (not for the hook's own statements).
class StatementLog {
public:
    StatementLog() {
        active_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~StatementLog() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        active_ = nullptr;
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    std::vector<std::string> take() { return std::exchange(seen_, {}); }
    std::function<void()> before_each;

private:
    static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }
    static int on_statement(unsigned, void*, void* stmt, void*) {
        static thread_local bool inside = false;
        if (!active_ || inside) return 0;
        active_->seen_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        if (active_->before_each) {
            inside = true;
            active_->before_each();
            inside = false;
        }
        return 0;
    }

    static inline StatementLog* active_ = nullptr;
    std::vector<std::string> seen_;
};

struct PlanLine {
    int id = 0;
    int parent = 0;
    std::string detail;
};

std::vector<PlanLine> query_plan(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::vector<PlanLine> out;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK) {
        out.push_back({-1, 0, std::string("prepare failed: ") + sqlite3_errmsg(db)});
    }
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        out.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 3))});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// How much of a table a statement may read beyond seeking: `Seek` only seeks (or reads the index of the pending
// results, which is as small as they are); `Page` also walks an index in order for one page of a list;
// `Census` also reads whole covering indexes, for the statistics over the whole queue; `Kept` reads no job but
// by its key (the counts the page polls come from the counts kept as jobs change).
enum class Reads { Seek, Page, Census, Kept };

const std::set<std::string> kTables = {"jobs", "results", "job_status_queue"};

// What is wrong with one plan, empty when nothing is.
std::vector<std::string> plan_faults(const std::vector<PlanLine>& plan, Reads reads,
                                     const std::set<std::string>& pending_indexes) {
    std::vector<std::string> faults;
    auto under_correlated = [&](const PlanLine& line) {
        for (int p = line.parent; p != 0;) {
            auto it = std::find_if(plan.begin(), plan.end(), [&](const PlanLine& l) { return l.id == p; });
            if (it == plan.end()) return false;
            if (it->detail.starts_with("CORRELATED")) return true;
            p = it->parent;
        }
        return false;
    };
    for (const auto& line : plan) {
        const std::string& d = line.detail;
        if (d.find("AUTOMATIC") != std::string::npos) faults.push_back("builds an index per run: " + d);
        if (reads == Reads::Page && d.starts_with("USE TEMP B-TREE")) faults.push_back("sorts the table: " + d);
        if (reads == Reads::Kept && (d.starts_with("SCAN jobs") || d.starts_with("SEARCH jobs")) &&
            d.find("sqlite_autoindex_jobs") == std::string::npos)
            faults.push_back("reads the jobs rather than their kept counts: " + d);
        if (!d.starts_with("SCAN ")) continue;
        const std::string table = d.substr(5, d.find(' ', 5) - 5);
        if (!kTables.contains(table)) continue;
        const auto using_at = d.find(" USING ");
        if (using_at == std::string::npos) {
            faults.push_back("reads the whole table: " + d);
            continue;
        }
        if (under_correlated(line)) {
            faults.push_back("scans once per outer row: " + d);
            continue;
        }
        const std::string index = d.substr(d.rfind(' ') + 1);
        if (pending_indexes.contains(index)) continue;
        if (reads == Reads::Page) continue;
        if (reads == Reads::Census && d.find("COVERING INDEX") != std::string::npos) continue;
        faults.push_back("reads a whole index: " + d);
    }
    return faults;
}

bool worth_a_plan(const std::string& sql) {
    for (const char* skip : {"BEGIN", "COMMIT", "ROLLBACK", "PRAGMA", "CREATE", "ALTER", "EXPLAIN"})
        if (sql.starts_with(skip)) return false;
    return true;
}

constexpr const char* kJ1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJ2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kJ3 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kR1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kR2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

const Queue::LabRequestArchiver kNoArchive = [](std::string_view, std::int64_t) {
    return std::expected<bool, std::error_code>(false);
};

// The plan SQLite makes does not depend on the number of rows (the queue keeps no statistics), so a small
// file shows how a large one is read.
TEST(QueueStatements, ViewsCountsAndRetentionSeekInsteadOfScanning) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    StatementLog log;
    Queue q = open_queue(file);
    const std::set<std::string> pending_indexes = [&] {
        std::set<std::string> names;
        for (auto& n : RawDb(file).column("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                          "replace(sql, char(10), ' ') LIKE '%WHERE uploaded_at IS NULL'"))
            names.insert(n);
        return names;
    }();
    ASSERT_FALSE(pending_indexes.empty());

    auto fill = [&] {
        ASSERT_TRUE(q.insert_job(id(kJ1), "t1", "d", "{}", 10));
        ASSERT_TRUE(q.insert_job(id(kJ2), "t2", "d", R"({"x":1})", 20));
        ASSERT_TRUE(q.set_job_status(id(kJ2), JobStatus::failed, std::string("kaputt"), 20));
        ASSERT_TRUE(q.insert_job(id(kJ3), "t1", "d", "{}", 30));
        ASSERT_TRUE(q.set_job_status(id(kJ3), JobStatus::uploaded, std::nullopt, 30));
        ASSERT_TRUE(q.enqueue_job_status(id(kJ1), "t1", JobStatus::received, 10));
        ASSERT_TRUE(q.insert_result(id(kR1), "t1", id(kJ1), "d", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, 40));
        ASSERT_TRUE(q.insert_result(id(kR2), "t2", id(kJ2), "d", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, 1));
        ASSERT_TRUE(q.mark_result_uploaded(id(kR2), 2));
    };

    struct Case {
        const char* name;
        Reads reads;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"job reads and writes", Reads::Seek,
         [&] {
             fill();
             (void)q.get_job(id(kJ1));
             (void)job_by_uuid_readonly(file, id(kJ1));
             (void)q.jobs_by_status({"t1", "t2"}, {JobStatus::received, JobStatus::failed});
             (void)q.jobs_awaiting_result({"t1", "t2"}, "d", "12");
             (void)q.has_jobs("t1", {JobStatus::received, JobStatus::awaiting_result});
         }},
        {"outbox", Reads::Seek,
         [&] {
             (void)q.job_status_pending("t1");
             (void)q.remove_job_status(12345);
         }},
        {"results", Reads::Seek,
         [&] {
             (void)q.get_result(id(kR1));
             (void)q.result_exists(id(kR1));
             (void)q.rebind_result(id(kR1), "t1");
             (void)q.assign_result_customer(id(kR1), "c", std::nullopt, std::nullopt);
             (void)q.set_result_match_state(id(kR1), MatchState::Open);
             (void)q.set_result_upload_error(id(kR1), "nein");
             (void)q.record_skipped_attachments(id(kR1), {});
             (void)q.clear_skipped_attachments(id(kR1));
             (void)q.results_pending_upload("t1");
             (void)q.results_pending_upload_all();
             (void)q.pending_result_count(std::string("t1"));
             (void)q.pending_result_count(std::nullopt);
         }},
        {"counts", Reads::Seek,
         [&] {
             (void)open_job_count_readonly(file);
             (void)open_job_count_checked_readonly(file);
             (void)open_result_count_readonly(file);
             (void)recent_job_counts_readonly(file, 15);
             (void)open_job_counts_by_tenant_readonly(file);
         }},
        {"polled counts", Reads::Kept,
         [&] {
             (void)open_job_count_readonly(file);
             (void)open_job_count_checked_readonly(file);
             (void)open_job_counts_by_tenant_readonly(file);
         }},
        {"lists", Reads::Page,
         [&] {
             (void)recent_jobs_readonly(file, 50);
             (void)recent_results_readonly(file, 50);
         }},
        {"statistics", Reads::Census,
         [&] {
             (void)stats_readonly(file);
             (void)last_transfer_by_tenant_readonly(file);
         }},
        {"retention", Reads::Seek,
         [&] {
             (void)q.purge_uploaded(std::chrono::seconds(5), 100, kNoArchive);
             (void)q.clear_failed_payloads(std::chrono::seconds(5), 100);
             (void)q.purge_results(std::chrono::seconds(5), 100, dir / "spool");
             (void)result_devices_readonly(file, [](auto) {});
         }},
        {"clean-up", Reads::Seek,
         [&] {
             (void)q.fail_jobs_without_binding({"t2"}, "Account nicht mehr verbunden", 100);
             (void)q.delete_closed_jobs(std::string("t2"), kNoArchive);
             (void)q.delete_closed_jobs(std::nullopt, kNoArchive);
             (void)q.discard_result(id(kR1));
             (void)q.delete_tenant_rows("t1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.take();
        c.run();
        std::set<std::string> statements;
        for (auto& sql : log.take())
            if (worth_a_plan(sql)) statements.insert(std::move(sql));
        EXPECT_FALSE(statements.empty());
        for (const auto& sql : statements) {
            SCOPED_TRACE(sql);
            EXPECT_EQ(plan_faults(query_plan(file, sql), c.reads, pending_indexes), std::vector<std::string>{});
        }
    }
}

// A result's lookup of its jobs goes straight to the device's and the patient's rows, whichever bindings it asks.
TEST(QueueStatements, AResultsLookupSeeksTheDeviceAndThePatientNumber) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    StatementLog log;
    Queue q = open_queue(file);
    for (const std::vector<std::string>& tenants :
         {std::vector<std::string>{"t1"}, std::vector<std::string>{"t1", "t2", "t3"}}) {
        log.take();
        ASSERT_TRUE(q.jobs_awaiting_result(tenants, "d", "12"));
        std::vector<std::string> statements;
        for (auto& sql : log.take())
            if (worth_a_plan(sql)) statements.push_back(std::move(sql));
        ASSERT_EQ(statements.size(), 1u);
        const auto plan = query_plan(file, statements.front());
        ASSERT_EQ(plan.size(), 1u) << plan.front().detail;
        EXPECT_EQ(plan.front().detail, "SEARCH jobs USING INDEX ix_jobs_awaiting_result (device_id=? AND <expr>=?)");
    }
}

// The overview's count of the last day's jobs reads that day's index entries and no job row: its cost is the
// day's, whatever the queue holds.
TEST(QueueStatements, TheDaysJobCountReadsOnlyAnIndexRange) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    StatementLog log;
    Queue q = open_queue(file);
    ASSERT_TRUE(q.insert_job(id(kJ1), "t1", "d", "{}", 10));
    ASSERT_TRUE(q.insert_job(id(kJ2), "t1", "d", "{}", 20));
    ASSERT_TRUE(q.set_job_status(id(kJ2), JobStatus::timeout, std::nullopt, 21));
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] {
                 EXPECT_EQ(recent_job_counts_readonly(file, 15), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
             },
             [&] { EXPECT_EQ(overview_counts_readonly(file, 15, {"t1"}).value().jobs_since, 1u); }}) {
        log.take();
        call();
        std::vector<std::string> counts;
        for (auto& sql : log.take())
            if (sql.find("created_at >=") != std::string::npos) counts.push_back(std::move(sql));
        ASSERT_EQ(counts.size(), 1u);
        const auto plan = query_plan(file, counts.front());
        ASSERT_EQ(plan.size(), 1u) << plan.front().detail;
        EXPECT_EQ(plan.front().detail, "SEARCH jobs USING COVERING INDEX ix_jobs_created_status (created_at>?)");
    }
}

// A reader that comes while `open` creates the file sees no queue yet (and answers as for a missing file) or
// the whole of it, never some tables without the others.
TEST(QueueStatements, ReaderNeverSeesAHalfCreatedFile) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    StatementLog log;
    std::vector<std::string> failures;
    int looks = 0;
    log.before_each = [&] {
        ++looks;
        if (auto v = recent_jobs_readonly(file, 5); !v) failures.push_back(v.error().message());
        if (auto v = recent_results_readonly(file, 5); !v) failures.push_back(v.error().message());
        if (auto v = job_by_uuid_readonly(file, id(kJ1)); !v) failures.push_back(v.error().message());
        if (auto v = open_job_count_checked_readonly(file); !v) failures.push_back(v.error().message());
    };
    auto q = Queue::open(file);
    log.before_each = nullptr;
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_GE(looks, 3);
    EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace

}  // namespace queue_statements_test_file
