// Read-only views and statistics on their own connections.
#include <algorithm>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "proxy_core/store/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

namespace queue_views_test_file {

using namespace proxy_core;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

// Rows are written through the fixture's open queue or as raw SQL on a second connection, and then
// the free view functions get nothing but the file path and must report what is stored there.
// Expected values are either worked out by hand or come from a plain SQL query on the same rows,
// so a faster way of counting in the views is held to its simple definition. Raw SQL also brings
// in rows the queue's own methods do not produce, such as unknown statuses, bytes in place of text
// and missing tenants. Each fixture test has its own directory and queue, so no rows carry over
// between tests.
constexpr const char* kJ1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJ2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kJ3 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kJ4 = "44444444-4444-4444-8444-444444444444";
constexpr const char* kR1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kR2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kR3 = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// Members are built in the order they are declared, so the directory exists before the path and
// the path before the queue. They go in reverse order, which ends the queue before its directory
// object. Moving q above file would open it with a path not yet built.
class QueueViewsTest : public ::testing::Test {
protected:
    // A new job starts as received, so the second call is made only for another status. That call
    // passes the creation time as the change time too. A failed ASSERT here leaves just this
    // helper, and the test itself runs on.
    void job(const char* j, std::string_view tenant, JobStatus status, std::int64_t created) {
        ASSERT_TRUE(q.insert_job(id(j), tenant, "d", "{}", created));
        if (status != JobStatus::received) {
            ASSERT_TRUE(q.set_job_status(id(j), status, std::nullopt, created));
        }
    }
    // The result stays pending, because nothing here marks it uploaded; tests that need an upload
    // call mark_result_uploaded afterwards. Passing std::nullopt as the job stores a result that
    // belongs to none.
    void result(const char* r, std::string_view tenant, std::optional<Uuid> job, std::int64_t created) {
        ASSERT_TRUE(q.insert_result(id(r), tenant, job, "d", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, created));
    }

    vc_test::TempDir dir;
    std::filesystem::path file = dir / "queue.sqlite";
    Queue q = open_queue(file);
};

TEST(QueueViewsMissingFile, EmptyAnswersAndNoFileCreated) {
    vc_test::TempDir dir;
    const auto path = dir / "queue.sqlite";
    EXPECT_TRUE(recent_jobs_readonly(path, 10).value().empty());
    EXPECT_TRUE(recent_results_readonly(path, 10).value().empty());
    EXPECT_EQ(open_job_count_readonly(path), 0u);
    // The checked count also succeeds with zero: a file that does not exist is an empty queue to
    // it, not an error. An unreadable file is the case where it differs from the plain count.
    EXPECT_EQ(open_job_count_checked_readonly(path).value(), 0u);
    EXPECT_EQ(open_result_count_readonly(path), 0u);
    EXPECT_EQ(recent_job_counts_readonly(path, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_TRUE(last_transfer_by_tenant_readonly(path).empty());
    EXPECT_TRUE(open_job_counts_by_tenant_readonly(path).empty());
    // Statistics are the exception among these calls: without a file they return an error, so a
    // caller can tell no queue from an empty one.
    auto stats = stats_readonly(path);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind, QueueError::Kind::Sqlite);
    // This looks at the whole directory, not just the database name, so a journal or lock file
    // left by a read would fail it as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file that another connection is just creating holds no table yet: the views answer as for a missing file.
TEST(QueueViewsFileWithoutTables, EmptyAnswersLikeAMissingFile) {
    vc_test::TempDir dir;
    const auto path = dir / "queue.sqlite";
    // Switching the journal mode brings the file into being without creating a table, which is the
    // state the views have to cope with here.
    RawDb(path).exec("PRAGMA journal_mode=WAL;");
    EXPECT_TRUE(recent_jobs_readonly(path, 10).value().empty());
    EXPECT_TRUE(recent_results_readonly(path, 10).value().empty());
    // The outer value is a success and the inner optional is empty: the job is not found, and the
    // lookup itself did not fail.
    EXPECT_EQ(job_by_uuid_readonly(path, id(kJ1)).value(), std::nullopt);
    EXPECT_EQ(open_job_count_checked_readonly(path).value(), 0u);
    EXPECT_EQ(open_job_count_readonly(path), 0u);
    EXPECT_TRUE(open_job_counts_by_tenant_readonly(path).empty());
}

// The counts say what their plain definitions say, also for stored values no writer makes: texts that are no
// status, a status stored as bytes, empty and missing tenants, several pending results of one job, pending
// results of no job or of a job that is gone.
TEST_F(QueueViewsTest, CountsMatchTheirPlainDefinitionsOnOddRows) {
    // Fifteen statuses times four tenants give jobs 1 to 60. The odd texts sit around the real
    // ones in sort order: "aaa" comes before all closed statuses, "zzz" after them, and
    // "uploaded2" and "failedx" directly follow a closed name. A count built on ranges or prefixes
    // instead of exact matches would go wrong on them.
    const char* statuses[] = {"received", "sent_to_device", "awaiting_result", "result_processed", "uploaded", "failed",
                              "timeout",  "cancelled",      "Received ",       "empfangen",        "",         "aaa",
                              "zzz",      "uploaded2",      "failedx"};
    // These are SQL literals with their quotes included, so NULL is stored as a missing tenant and
    // '' as an empty text. The two must stay distinct for the counts per tenant.
    const char* tenants[] = {"'t1'", "'t2'", "NULL", "''"};
    RawDb raw(file);
    int n = 0;
    for (const char* status : statuses) {
        for (const char* tenant : tenants) {
            char uuid[37];
            // The text is 36 characters long, and the buffer has one more for the terminating
            // zero. The number fills the last twelve digits, so ids sort in the order of n.
            std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", ++n);
            // Both times are set to n, so no job starts with a change time above 60. The check on
            // 77 at the end depends on that.
            raw.exec(std::string("INSERT INTO jobs VALUES ('") + uuid + "', 'd', '{}', '" + status + "', NULL, " +
                     std::to_string(n) + ", " + std::to_string(n) + ", " + tenant + ")");
            // Pending results on every third job (two on some), an uploaded one on every fifth.
            if (n % 3 == 0 || n % 7 == 0)
                raw.exec(std::string("INSERT INTO results (uuid, job_uuid, device_id, values_json, "
                                     "attachments_json, tenant_id) VALUES ('r") +
                         uuid + "', '" + uuid + "', 'd', '[]', '[]', 't1')");
            // Multiples of seven get a second pending result. Job 14 is result_processed for t2
            // and has two of them: it is open because of them, yet must count once, which a plain
            // join of jobs and results would get wrong.
            if (n % 7 == 0)
                raw.exec(std::string("INSERT INTO results (uuid, job_uuid, device_id, values_json, "
                                     "attachments_json) VALUES ('s") +
                         uuid + "', '" + uuid + "', 'd', '[]', '[]')");
            // An uploaded result must not keep a job open. Job 20 has the status uploaded and this
            // one result only, so it stays closed.
            if (n % 5 == 0)
                raw.exec(std::string("INSERT INTO results (uuid, job_uuid, device_id, values_json, "
                                     "attachments_json, uploaded_at) VALUES ('u") +
                         uuid + "', '" + uuid + "', 'd', '[]', '[]', 9)");
        }
    }
    // Bytes equal none of the closed texts, so this job counts as open for t2.
    raw.exec("INSERT INTO jobs VALUES ('00000000-0000-4000-8000-100000000000', 'd', '{}', X'ff00', NULL, 0, 0, 't2')");
    // With no job id this result matches no job, and the one after it names a job that does not
    // exist. Neither may add to a count of jobs.
    raw.exec("INSERT INTO results (uuid, device_id, values_json, attachments_json) VALUES ('nojob', 'd', '[]', '[]')");
    raw.exec(
        "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json) "
        "VALUES ('gone', '99999999-9999-4999-8999-999999999999', 'd', '[]', '[]')");

    const std::string closed = "('uploaded', 'failed', 'timeout', 'cancelled', 'result_processed')";
    // A job is open if its status is outside the closed list or if a result of it still waits for
    // upload. EXISTS yields one answer per job, however many results match.
    const std::string open = "(status NOT IN " + closed +
                             " OR EXISTS (SELECT 1 FROM results WHERE results.job_uuid = jobs.uuid AND "
                             "results.uploaded_at IS NULL))";
    EXPECT_EQ(std::to_string(open_job_count_readonly(file)), raw.value("SELECT COUNT(*) FROM jobs WHERE " + open));
    // The view returns a map sorted by tenant, and the query orders by tenant as well, so the two
    // lists can be compared element by element. The empty tenant has its own entry, while jobs
    // with a missing tenant are left out.
    std::vector<std::string> by_tenant;
    for (const auto& [tenant, count] : open_job_counts_by_tenant_readonly(file))
        by_tenant.push_back(tenant + "=" + std::to_string(count));
    EXPECT_EQ(by_tenant, raw.column("SELECT tenant_id || '=' || COUNT(*) FROM jobs WHERE tenant_id IS NOT NULL AND " +
                                    open + " GROUP BY tenant_id ORDER BY tenant_id"));

    RawDb(file).exec("DELETE FROM jobs WHERE typeof(status) = 'blob'");  // unreadable for the statistics
    auto stats = stats_readonly(file);
    ASSERT_TRUE(stats) << stats.error().message();
    std::vector<std::string> bindings;
    for (const auto& [tenant, count] : stats->jobs_by_binding) bindings.push_back(tenant + "=" + std::to_string(count));
    // Statistics put missing and empty tenants under one empty name, unlike the open counts above.
    // That makes 15 + 15 = 30 jobs under "" and 15 each for t1 and t2.
    EXPECT_EQ(bindings, raw.column("SELECT COALESCE(tenant_id, '') || '=' || COUNT(*) FROM jobs "
                                   "GROUP BY COALESCE(tenant_id, '') ORDER BY 1"));
    EXPECT_EQ(std::to_string(*stats->oldest_job_created_at), raw.value("SELECT MIN(created_at) FROM jobs"));
    EXPECT_EQ(std::to_string(*stats->newest_job_created_at), raw.value("SELECT MAX(created_at) FROM jobs"));

    // This must be read before the call below, which changes the status the query selects on. The
    // IS NULL test is needed because NULL NOT IN (...) is not true in SQL and would drop jobs
    // without a tenant. Ten statuses outside the closed list times two tenants, t2 and missing,
    // make 20 jobs.
    const auto unbound = raw.column("SELECT uuid FROM jobs WHERE status NOT IN " + closed +
                                    " AND (tenant_id IS NULL OR tenant_id NOT IN ('t1', '')) ORDER BY uuid");
    auto failed = q.fail_jobs_without_binding({"t1", ""}, "weg", 77);
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(*failed, unbound.size());
    // Since 77 is above every change time stored so far, it marks exactly the jobs this call
    // touched. Closed jobs with a pending result must not be among them.
    EXPECT_EQ(raw.column("SELECT uuid FROM jobs WHERE updated_at = 77 ORDER BY uuid"), unbound);
}

// The counts the triggers keep equal a count of the jobs after every kind of change, and a file made before them
// (no table, no triggers) gets them filled at its next open.
TEST_F(QueueViewsTest, KeptJobCountsFollowEveryChangeAndOlderFilesGetThem) {
    RawDb raw(file);
    // The separate tenant_null flag keeps a missing tenant apart from an empty one. quote() writes
    // bytes as X'FF00' and text in quotes, so statuses of different types cannot look alike in the
    // joined line.
    const std::string kept =
        "SELECT tenant_null || '|' || tenant_id || '|' || quote(status) || '=' || n FROM job_counts ORDER BY 1";
    const std::string counted =
        "SELECT (tenant_id IS NULL) || '|' || COALESCE(tenant_id, '') || '|' || quote(status) || '=' || COUNT(*) "
        "FROM jobs GROUP BY tenant_id IS NULL, COALESCE(tenant_id, ''), status ORDER BY 1";
    // The steps build on one another and must run in this order: later ones change or delete the
    // rows of earlier ones.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"inserts",
         [&] {
             job(kJ1, "t1", JobStatus::received, 10);
             job(kJ2, "t1", JobStatus::failed, 20);
             job(kJ3, "t2", JobStatus::uploaded, 30);
             job(kJ4, "", JobStatus::received, 40);
         }},
        {"an insert that is ignored", [&] { ASSERT_TRUE(q.insert_job(id(kJ1), "t9", "d", "{}", 50)); }},
        {"status changes",
         [&] {
             ASSERT_TRUE(q.set_job_status(id(kJ1), JobStatus::sent_to_device, std::nullopt, 60));
             // Setting the same status again takes one from a count and adds one to the same
             // count, at most; the total must not drift.
             ASSERT_TRUE(q.set_job_status(id(kJ1), JobStatus::sent_to_device, std::nullopt, 61));
         }},
        {"rows no writer makes",
         [&] {
             raw.exec("INSERT INTO jobs VALUES ('x1', 'd', '{}', X'ff00', NULL, 1, 1, NULL)");
             raw.exec("INSERT INTO jobs VALUES ('x2', 'd', '{}', 'received', NULL, 1, 1, NULL)");
             // This moves a job from no tenant to a named one, so one group loses its last such
             // job and another is created.
             raw.exec("UPDATE jobs SET tenant_id = 't3' WHERE uuid = 'x2'");
             // Tenant and status change in a single update, so the count must leave the old pair
             // and arrive at the new pair together.
             raw.exec("UPDATE jobs SET tenant_id = NULL, status = 'failed' WHERE uuid = '" + std::string(kJ4) + "'");
         }},
        {"failing the unbound", [&] { ASSERT_TRUE(q.fail_jobs_without_binding({"t1"}, "weg", 70)); }},
        {"deletes",
         [&] {
             ASSERT_TRUE(q.delete_tenant_rows("t2"));
             raw.exec("DELETE FROM jobs WHERE uuid = 'x1'");
         }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        step();
        // Comparing after each step names the change that broke the counts; a later step could
        // otherwise hide the error.
        EXPECT_EQ(raw.column(kept), raw.column(counted));
    }
    // A group whose last job has gone must lose its row, not stay at zero, since the plain GROUP
    // BY has no line for it.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM job_counts WHERE n <= 0"), "0");

    // A file from before the counts: changed without them, then opened.
    raw.exec(
        "DROP TRIGGER job_counts_insert; DROP TRIGGER job_counts_delete; DROP TRIGGER job_counts_update;"
        "DROP TABLE job_counts;");
    // With the triggers dropped, neither this insert nor the next update is counted anywhere, so
    // correct numbers after the reopening can only come from counting the jobs afresh.
    raw.exec("INSERT INTO jobs VALUES ('x3', 'd', '{}', 'received', NULL, 1, 1, 't1')");
    raw.exec("UPDATE jobs SET status = 'cancelled' WHERE uuid = '" + std::string(kJ2) + "'");
    // The two open jobs are kJ1, sent to the device, and x3. By now kJ2 is cancelled, and kJ4 and
    // x2 are failed.
    EXPECT_EQ(open_job_count_readonly(file), 2u) << "counted the old way while the file has no counts";
    auto again = Queue::open(file);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(raw.column(kept), raw.column(counted));
    // Opening must bring back the triggers as well as the numbers: this insert is counted only if
    // they exist again, taking the open jobs from 2 to 3.
    ASSERT_TRUE(again->insert_job(Uuid::new_v4(), "t1", "d", "{}", 90));
    EXPECT_EQ(raw.column(kept), raw.column(counted));
    EXPECT_EQ(open_job_count_readonly(file), 3u);
}

// The link status's counts on one connection answer as the single views do, for the bindings asked about:
// statuses no writer makes (empty, bytes) holding a binding's newest job, uploads newer than any job, a
// binding with only uploads, one with nothing.
TEST_F(QueueViewsTest, LinkCountsAnswerAsTheSingleViews) {
    RawDb raw(file);
    const char* statuses[] = {"received", "uploaded", "failed", "", "zzz", "result_processed"};
    const char* tenants[] = {"t1", "t2", "", "t3"};
    int n = 0;
    for (const char* tenant : tenants) {
        for (const char* status : statuses) {
            char uuid[37];
            std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", ++n);
            // The creation times are scattered so that the newest job is not simply the last one
            // inserted. For t1 the six jobs get 37, 74, 10, 47, 84 and 20: the newest is the
            // fifth, whose status is "zzz". For the empty tenant it is job 16 at 87, with an empty
            // status.
            raw.exec(std::string("INSERT INTO jobs VALUES ('") + uuid + "', 'd', '{}', '" + status + "', NULL, " +
                     std::to_string((n * 37) % 101) + ", 1, '" + tenant + "')");
            // Job 8, for instance, is uploaded but becomes open again through this pending result.
            if (n % 4 == 0)
                raw.exec(std::string("INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, "
                                     "tenant_id) VALUES ('p") +
                         uuid + "', '" + uuid + "', 'd', '[]', '[]', '" + tenant + "')");
        }
    }
    // Its creation time of 500 is beyond the other t2 jobs, which reach 94 at most, so a search
    // that steps over byte statuses would return 94.
    raw.exec(
        "INSERT INTO jobs VALUES ('00000000-0000-4000-8000-100000000000', 'd', '{}', X'ff00', NULL, 500, 0, 't2')");
    // For t1 the upload at 900 beats the newest job at 84, and the older upload at 50 must not
    // replace it. The last row is still pending, so it gives its tenant no transfer time.
    raw.exec(
        "INSERT INTO results (uuid, device_id, values_json, attachments_json, uploaded_at, tenant_id) "
        "VALUES ('u1', 'd', '[]', '[]', 900, 't1'), ('u2', 'd', '[]', '[]', 50, 't1'), "
        "('u3', 'd', '[]', '[]', 70, 'only-uploads'), ('u4', 'd', '[]', '[]', NULL, 'none')");
    const std::vector<std::string> asked = {"t1", "t2", "", "only-uploads", "none", "unknown"};
    auto transfers = last_transfer_by_tenant_readonly(file);
    // The single view covers all tenants, so t3 has to be taken out before it can be compared with
    // an answer limited to the asked ones.
    std::erase_if(transfers, [&](const auto& e) { return std::ranges::find(asked, e.first) == asked.end(); });
    ASSERT_EQ(transfers.size(), 4u);  // t3 is not asked for; none and unknown have no transfer
    EXPECT_EQ(transfers.at("t1"), 900);
    EXPECT_EQ(transfers.at("t2"), 500);

    const auto counts = link_counts_readonly(file, asked);
    EXPECT_EQ(counts.last_transfer_by_tenant, transfers);
    // Only the transfer times are limited to the tenants asked for. The open jobs are compared
    // with the full view, t3 included.
    EXPECT_EQ(counts.open_jobs_by_tenant, open_job_counts_by_tenant_readonly(file));
    EXPECT_EQ(counts.open_results, open_result_count_readonly(file));
    // Without this, two counts that both wrongly came out as zero would pass as equal.
    EXPECT_GT(counts.open_results, 0u);

    const auto missing = link_counts_readonly(dir / "none.sqlite", asked);
    EXPECT_TRUE(missing.open_jobs_by_tenant.empty());
    EXPECT_TRUE(missing.last_transfer_by_tenant.empty());
    EXPECT_EQ(missing.open_results, 0u);
}

TEST_F(QueueViewsTest, OpenJobsCountPendingResultsAndSkipClosedOnes) {
    // This status is a closed one, but the pending result added next keeps the job open. With kJ3,
    // which is still on its way, that makes two.
    job(kJ1, "t1", JobStatus::result_processed, 10);
    result(kR1, "t1", id(kJ1), 11);
    job(kJ2, "t1", JobStatus::uploaded, 12);
    job(kJ3, "t2", JobStatus::sent_to_device, 13);
    job(kJ4, "t2", JobStatus::cancelled, 14);
    EXPECT_EQ(open_job_count_readonly(file), 2u);
    EXPECT_EQ(open_job_count_checked_readonly(file).value(), 2u);
    EXPECT_EQ(open_job_counts_by_tenant_readonly(file), (std::map<std::string, std::uint64_t>{{"t1", 1}, {"t2", 1}}));

    RawDb(file).exec(std::string("UPDATE jobs SET tenant_id = NULL WHERE uuid = '") + kJ3 + "'");
    // A job without a tenant drops out of the counts per tenant but stays in the total, so the
    // entries need not add up to it.
    EXPECT_EQ(open_job_counts_by_tenant_readonly(file), (std::map<std::string, std::uint64_t>{{"t1", 1}}));
    EXPECT_EQ(open_job_count_readonly(file), 2u);

    auto stats = stats_readonly(file);
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->jobs_by_status,
              (std::map<std::string, std::uint64_t>{
                  {"cancelled", 1}, {"result_processed", 1}, {"sent_to_device", 1}, {"uploaded", 1}}));
    // These numbers include closed jobs, so t1 has two here against one in the open counts.
    EXPECT_EQ(stats->jobs_by_binding, (std::map<std::string, std::uint64_t>{{"", 1}, {"t1", 2}, {"t2", 1}}));
    EXPECT_EQ(stats->results_pending_upload, 1u);
    EXPECT_EQ(stats->oldest_job_created_at, 10);
    EXPECT_EQ(stats->newest_job_created_at, 14);
}

// The updater must not mistake an unreadable file for "no open jobs".
TEST_F(QueueViewsTest, CheckedOpenJobCountCarriesTheFailure) {
    // The content does not begin with SQLite's file header, so the file exists but cannot be read
    // as a database.
    vc_test::write_file(dir / "garbage.sqlite", std::string(8192, 'x'));
    auto checked = open_job_count_checked_readonly(dir / "garbage.sqlite");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, QueueError::Kind::Sqlite);
    // The plain count turns the same failure into zero, which looks just like an empty queue.
    // Callers that act on "no open jobs" need the checked form.
    EXPECT_EQ(open_job_count_readonly(dir / "garbage.sqlite"), 0u);
    EXPECT_TRUE(open_job_counts_by_tenant_readonly(dir / "garbage.sqlite").empty());
}

TEST_F(QueueViewsTest, NewestFirstListsWithLaterInsertWinningTies) {
    // The first two share the time 50, so the insertion order decides and kR2 comes first. The
    // third is inserted last but is older, so the time must count before the order.
    result(kR1, "t1", std::nullopt, 50);
    result(kR2, "t1", std::nullopt, 50);
    result(kR3, "t1", std::nullopt, 10);
    auto one = recent_results_readonly(file, 1);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().uuid, id(kR2));
    EXPECT_EQ(recent_results_readonly(file, 10)->size(), 3u);
    // A limit of zero means no rows, not an unlimited list.
    EXPECT_TRUE(recent_results_readonly(file, 0)->empty());

    job(kJ1, "t1", JobStatus::received, 5);
    job(kJ2, "t1", JobStatus::received, 7);
    job(kJ3, "t1", JobStatus::received, 5);
    auto jobs = recent_jobs_readonly(file, 10);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 3u);
    EXPECT_EQ((*jobs)[0].uuid, id(kJ2));
    EXPECT_EQ((*jobs)[1].uuid, id(kJ3));
    EXPECT_EQ((*jobs)[2].uuid, id(kJ1));

    // One unknown status fails the whole list, in contrast to a text that is not UTF-8, which
    // costs only its own row.
    RawDb(file).exec(std::string("UPDATE jobs SET status = 'empfangen' WHERE uuid = '") + kJ1 + "'");
    auto bad = recent_jobs_readonly(file, 10);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in jobs: \"empfangen\"");
}

TEST_F(QueueViewsTest, RecentCountsAndOpenResults) {
    const std::int64_t since = 1000;
    job(kJ1, "t1", JobStatus::failed, since - 1);
    job(kJ2, "t1", JobStatus::timeout, since);
    job(kJ3, "t1", JobStatus::cancelled, since + 5);
    // The start time is inclusive: the job at 999 is out, the ones at 1000 and 1005 are in, which
    // gives 2. The second number counts the timeout but not the cancelled job.
    EXPECT_EQ(recent_job_counts_readonly(file, since), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));

    result(kR1, "t1", std::nullopt, 1);
    result(kR2, "t1", std::nullopt, 1);
    result(kR3, "t1", std::nullopt, 1);
    // Each result takes a different path: this one is left open, the second gets a customer and
    // the third is uploaded. Only the first still counts as open.
    ASSERT_TRUE(q.set_result_match_state(id(kR1), MatchState::Open));
    ASSERT_TRUE(q.assign_result_customer(id(kR2), "c", std::nullopt, std::nullopt));
    ASSERT_TRUE(q.mark_result_uploaded(id(kR3), 5));
    EXPECT_EQ(open_result_count_readonly(file), 1u);
}

TEST_F(QueueViewsTest, LastTransferIsTheLaterOfNewestJobAndNewestUpload) {
    const std::int64_t t = 5000;
    job(kJ1, "t1", JobStatus::received, t - 100);
    result(kR1, "t1", std::nullopt, 1);
    ASSERT_TRUE(q.mark_result_uploaded(id(kR1), t));
    result(kR2, "t2", std::nullopt, 1);  // only a pending result: no entry
    job(kJ2, "t3", JobStatus::received, t + 7);
    // For t1 the upload at 5000 is later than the job at 4900; for t3 there is only a job, at
    // 5007. The creation time 1 of the uploaded result plays no part.
    EXPECT_EQ(last_transfer_by_tenant_readonly(file), (std::map<std::string, std::int64_t>{{"t1", t}, {"t3", t + 7}}));
}

TEST_F(QueueViewsTest, StatsOfEmptyQueueSerialiseInNameOrder) {
    auto stats = stats_readonly(file);
    ASSERT_TRUE(stats);
    // Once the file has its tables, an empty queue is a success with default values, not the error
    // a missing file gives. The times are then null in the JSON, so they cannot be taken for the
    // time zero.
    EXPECT_EQ(*stats, QueueStats{});
    EXPECT_EQ(json::dump(to_json(*stats)),
              R"({"job_status_queue_pending":0,"jobs_by_binding":{},"jobs_by_status":{},)"
              R"("newest_job_created_at":null,"oldest_job_created_at":null,"results_pending_upload":0})");

    job(kJ1, "t1", JobStatus::received, 3);
    // Inserting a job does not queue a status message by itself; the pending count of 1 comes from
    // this call.
    ASSERT_TRUE(q.enqueue_job_status(id(kJ1), "t1", JobStatus::received, 3));
    EXPECT_EQ(json::dump(to_json(stats_readonly(file).value())),
              R"({"job_status_queue_pending":1,"jobs_by_binding":{"t1":1},"jobs_by_status":{"received":1},)"
              R"("newest_job_created_at":3,"oldest_job_created_at":3,"results_pending_upload":0})");
}

// A view never waits for or blocks the engine's connection: it reads the committed state during a write.
TEST_F(QueueViewsTest, ViewsReadWhileAnotherConnectionWrites) {
    job(kJ1, "t1", JobStatus::received, 1);
    RawDb writer(file);
    // BEGIN IMMEDIATE takes the write lock at once and the insert stays uncommitted, so the views
    // below must neither wait for the lock nor see the second job.
    writer.exec(std::string("BEGIN IMMEDIATE; INSERT INTO jobs VALUES ('") + kJ2 +
                "', 'd', '{}', 'received', NULL, 2, 2, 't1')");
    EXPECT_EQ(open_job_count_readonly(file), 1u);
    EXPECT_EQ(recent_jobs_readonly(file, 5)->size(), 1u);
    writer.exec("COMMIT");
    EXPECT_EQ(open_job_count_readonly(file), 2u);
    Queue command = open_queue(file);
    EXPECT_EQ(command.jobs_by_status({"t1"}, {JobStatus::received})->size(), 2u);
}

}  // namespace

namespace {

// A text that is no UTF-8 (stored before its reader checked, or by another program) fails its own row only: the
// lists and the upload sweep go on with the others.
TEST_F(QueueViewsTest, ARowWhoseTextIsNoUtf8LeavesOnlyThatRowOut) {
    job(kJ1, "t", JobStatus::received, 1);
    job(kJ2, "t", JobStatus::received, 2);
    result(kR1, "t", std::nullopt, 1);
    result(kR2, "t", std::nullopt, 2);
    result(kR3, "t", std::nullopt, 3);
    // The byte FF never occurs in UTF-8, and C3 in the next statement opens a sequence that has no
    // second byte. The cast stores them as text without checking them.
    RawDb(file).exec(std::string("UPDATE jobs SET device_id = CAST(X'FF' AS TEXT) WHERE uuid = '") + kJ1 + "'");
    RawDb(file).exec(std::string("UPDATE results SET tenant_id = 't', customer_ref = CAST(X'C3' AS TEXT) WHERE "
                                 "uuid = '") +
                     kR2 + "'");

    auto ids = [](const auto& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.uuid.to_string());
        return out;
    };
    auto jobs = recent_jobs_readonly(file, 10);
    ASSERT_TRUE(jobs) << jobs.error().message();
    EXPECT_EQ(ids(*jobs), std::vector<std::string>{kJ2});
    auto results = recent_results_readonly(file, 10);
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_EQ(ids(*results), (std::vector<std::string>{kR3, kR1}));
    // This goes through the queue's own connection, so the same leniency is required outside the
    // views. The ids are compared as a set because their order is not what is tested here.
    auto pending = q.results_pending_upload("t");
    ASSERT_TRUE(pending) << pending.error().message();
    const auto pending_ids = ids(*pending);
    EXPECT_EQ(std::set<std::string>(pending_ids.begin(), pending_ids.end()), (std::set<std::string>{kR1, kR3}));
}

// Every result once, whether it waits or was uploaded, in batches however many there are; nothing of a file that
// is not there.
TEST_F(QueueViewsTest, ResultDevicesHandsEveryResultOnceInBatches) {
    // With at most 1000 rows in a batch, 2345 results need three: two full ones and a last one of
    // 345.
    constexpr int kResults = 2345;
    std::set<std::pair<std::string, std::string>> stored;
    // All inserts share one transaction, and the first error is returned from the callback so that
    // the surrounding ASSERT sees it.
    ASSERT_TRUE(q.transaction([&]() -> QueueResult<void> {
        for (int i = 0; i < kResults; ++i) {
            const Uuid r = Uuid::new_v4();
            const std::string device = "dev-" + std::to_string(i % 3);
            if (auto added = q.insert_result(r, "t", std::nullopt, device, "[]", "[]", std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, i);
                !added)
                return added;
            // Odd numbers are uploaded and even ones keep waiting, so a listing that covers just
            // one kind would come up short.
            if (i % 2)
                if (auto up = q.mark_result_uploaded(r, i + 1); !up) return up;
            stored.emplace(r.to_string(), device);
        }
        return {};
    }));
    std::vector<std::pair<std::string, std::string>> handed;
    std::size_t batches = 0;
    auto listed = result_devices_readonly(file, [&](std::span<const std::pair<std::string, std::string>> batch) {
        ++batches;
        EXPECT_LE(batch.size(), 1000u);
        handed.insert(handed.end(), batch.begin(), batch.end());
    });
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(batches, 3u);
    // The list is compared by size before it becomes a set, because a set would hide a result
    // handed out twice.
    EXPECT_EQ(handed.size(), stored.size());
    const std::set<std::pair<std::string, std::string>> handed_set(handed.begin(), handed.end());
    EXPECT_EQ(handed_set, stored);

    bool called = false;
    // A missing file counts as success with nothing to hand out: the callback is not called even
    // with an empty batch.
    EXPECT_TRUE(result_devices_readonly(dir / "none.sqlite", [&](auto) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.sqlite"));
}

}  // namespace

}  // namespace queue_views_test_file
