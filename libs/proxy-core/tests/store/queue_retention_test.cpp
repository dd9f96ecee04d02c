// Retention and binding clean-up on a real file with real spool folders.
#include <limits>

#include <gtest/gtest.h>

#include "proxy_core/store/queue.hpp"
#include "proxy_core/records/saturating.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

namespace queue_retention_test_file {

using namespace proxy_core;
using namespace std::chrono_literals;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

// Checks what the queue removes, blanks or fails by age or by lost binding, on a real database
// file with real spool folders. The helpers job and result put in rows with chosen times, the
// clean-up calls get the current time as an argument, and the outcome is read through the queue,
// through a raw connection and from the disk. The age rules share one boundary: a row goes when
// its time is strictly before now minus the allowed duration. Jobs are measured by their last
// update and results by their upload time.
constexpr const char* kJ1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJ2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kJ3 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kJ4 = "44444444-4444-4444-8444-444444444444";
constexpr const char* kR1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kR2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kR3 = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// A fixed clock handed to each clean-up call, so rows can be placed one second to either side of a
// cut-off.
constexpr std::int64_t kNow = 1'700'000'000;

// Sets up an empty queue with its spool folder beside it, fresh for each test.
class QueueRetentionTest : public ::testing::Test {
protected:
    // The time serves as creation and as last update, so a job's age is exactly what the test
    // states. An ASSERT here leaves just this helper; the test itself runs on after a failure.
    void job(const char* j, std::string_view tenant, JobStatus status, std::int64_t updated,
             std::string_view payload = R"({"type":"exam_order"})") {
        ASSERT_TRUE(q.insert_job(id(j), tenant, "d", payload, updated));
        ASSERT_TRUE(q.set_job_status(id(j), status, std::nullopt, updated));
    }
    // Creates the folder and its file on disk before the row that lists them, as purge_results has
    // to remove both. Without an upload time the row stays pending; the creation time is a fixed
    // 1, so a pending row is very old and would go if age were taken from creation.
    void result(const char* r, std::string_view tenant, std::optional<std::int64_t> uploaded,
                std::optional<Uuid> job = std::nullopt) {
        const auto folder = spool / r;
        vc_test::write_file(folder / "bericht.pdf", "pdf");
        const std::string attachments = "[\"" + (folder / "bericht.pdf").string() + "\"]";
        ASSERT_TRUE(q.insert_result(id(r), tenant, job, "d", "[]", attachments, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, 1));
        if (uploaded) {
            ASSERT_TRUE(q.mark_result_uploaded(id(r), *uploaded));
        }
    }
    // Reads over a connection of its own, so it sees the committed word in the table and not what
    // the queue object believes.
    std::string status_of(const char* j) {
        return RawDb(file).value(std::string("SELECT status FROM jobs WHERE uuid = '") + j + "'");
    }

    // Order matters: file and spool are built from dir, and q opens file. Members are destroyed in
    // reverse, so the queue closes before its folder goes.
    vc_test::TempDir dir;
    std::filesystem::path file = dir / "queue.sqlite";
    std::filesystem::path spool = dir / "spool";
    Queue q = open_queue(file);
};

// Covers failed, timeout, uploaded and cancelled jobs. With 24 hours the cut-off is kNow - 86,400:
// kJ1 at 86,401 seconds and kJ4 at 90,000 are blanked, while kJ2 lies on the boundary and stays.
// kJ3 is far older, but an uploaded job is not the business of this call.
TEST_F(QueueRetentionTest, FailedPayloadsAreBlankedOnceAfterTheGrace) {
    job(kJ1, "t", JobStatus::failed, kNow - 86'401);
    // The helper sets no error text, so the status is set again with one and with the same time,
    // which keeps the age unchanged.
    ASSERT_TRUE(q.set_job_status(id(kJ1), JobStatus::failed, "kaputt", kNow - 86'401));
    job(kJ2, "t", JobStatus::timeout, kNow - 86'400);  // exactly at the cut-off: stays
    job(kJ3, "t", JobStatus::uploaded, kNow - 999'999);
    job(kJ4, "t", JobStatus::cancelled, kNow - 90'000);

    EXPECT_EQ(q.clear_failed_payloads(24h, kNow).value(), 2u);
    RawDb db(file);
    // The ids ascend with their names, so the column reads kJ1, kJ2, kJ3, kJ4.
    EXPECT_EQ(db.column("SELECT payload_json FROM jobs ORDER BY uuid"),
              (std::vector<std::string>{"{}", R"({"type":"exam_order"})", R"({"type":"exam_order"})", "{}"}));
    // Blanking takes the payload alone. Status, error and, above all, updated_at stay, since a new
    // update time would make the job look fresh.
    auto j1 = q.get_job(id(kJ1)).value().value();
    EXPECT_EQ(j1.status, JobStatus::failed);
    EXPECT_EQ(j1.error, "kaputt");
    EXPECT_EQ(j1.updated_at, kNow - 86'401);
    // A payload already blanked is not counted again, although its job still meets the age rule;
    // without that a run in steps would keep finding the same rows.
    EXPECT_EQ(q.clear_failed_payloads(24h, kNow).value(), 0u);
}

// A first run over a long history works in steps: every step must be followed by the next until nothing is left,
// and a job whose archive fails must neither stop the run nor be read again by its later steps.
TEST_F(QueueRetentionTest, ARunOverManyStepsLeavesExactlyWhatItMustKeep) {
    constexpr int n = 2'345;
    // 400 days back, beyond both the 24 hours for jobs and the 30 days for results used below.
    const std::int64_t old = kNow - 400 * 86'400;
    std::vector<Uuid> old_results;
    // One transaction around the whole filling, so thousands of writes share a single commit. A
    // returned error ends the filling and reaches the ASSERT.
    ASSERT_TRUE(q.transaction([&]() -> QueueResult<void> {
        for (int i = 0; i < n; ++i) {
            const Uuid r = Uuid::new_v4();
            old_results.push_back(r);
            // Both calls run while the list is built, before the loop looks at either. The first
            // error in order is the one returned, so a failed insert is reported rather than the
            // failed marking that follows from it.
            for (auto step : {q.insert_result(r, "t", std::nullopt, "d", "[]", "[]", std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, old),
                              q.mark_result_uploaded(r, old)})
                if (!step) return step;
            const Uuid done = Uuid::new_v4(), failed = Uuid::new_v4();
            const std::string payload = R"({"type":"gdt_file","n":)" + std::to_string(i) + "}";
            // The error is wrapped anew because insert_job's result has another type than the
            // lambda's; set_job_status can be returned as it is.
            if (auto j = q.insert_job(done, "t", "d", payload, old); !j) return std::unexpected(j.error());
            if (auto st = q.set_job_status(done, JobStatus::uploaded, std::nullopt, old); !st) return st;
            if (auto j = q.insert_job(failed, "t", "d", payload, old); !j) return std::unexpected(j.error());
            if (auto st = q.set_job_status(failed, JobStatus::failed, "x", old); !st) return st;
        }
        return {};
    }));
    result(kR1, "t", kNow - 60);  // inside the retention: stays

    // Counts the calls of the archiver. The total must equal the uploaded jobs alone: failed jobs
    // are not offered, and the refused one is not offered twice.
    std::size_t asked = 0;
    const Queue::LabRequestArchiver archive = [&](std::string_view payload, std::int64_t) {
        ++asked;
        // Quotes and closing brace belong to the search, so just the payload with the number 1500
        // matches. Its position in the middle of the history leaves further steps to run after the
        // failure.
        if (payload.find(R"("n":1500})") != std::string_view::npos)
            return std::expected<bool, std::error_code>(
                std::unexpected(std::make_error_code(std::errc::no_space_on_device)));
        return std::expected<bool, std::error_code>(true);
    };
    // 2,345 jobs are offered, one is refused, so 2,344 are deleted and archived. The call as a
    // whole still succeeds; the failure shows up in its own counter and the job stays for a later
    // run.
    auto purged = q.purge_uploaded(24h, kNow, archive).value();
    EXPECT_EQ(purged.deleted, n - 1u);
    EXPECT_EQ(purged.archived, n - 1u);
    EXPECT_EQ(purged.archive_failures, 1u);
    EXPECT_EQ(asked, static_cast<std::size_t>(n)) << "the job whose archive failed is asked for once per run";
    EXPECT_EQ(q.clear_failed_payloads(24h, kNow).value(), static_cast<std::uint64_t>(n));
    EXPECT_EQ(q.purge_results(30 * 24h, kNow, spool).value(), static_cast<std::uint64_t>(n));

    RawDb db(file);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM jobs WHERE status = 'uploaded'"), "1");
    // The job left over is the one whose archiving failed, with its payload intact, so it can be
    // offered again.
    EXPECT_EQ(db.value("SELECT payload_json FROM jobs WHERE status = 'uploaded'"), R"({"type":"gdt_file","n":1500})");
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM jobs WHERE status = 'failed' AND payload_json <> '{}'"), "0");
    // Comparing ids and not a count shows that the survivor is the result uploaded 60 seconds ago.
    EXPECT_EQ(db.column("SELECT uuid FROM results"), std::vector<std::string>{kR1});
    EXPECT_TRUE(std::filesystem::exists(spool / kR1));
}

// Worked out: min + 10 - 100 would wrap to max - 89, later than the rows at 0 and 1, and both
// would go. On the other side max - 10 + 100 would wrap to min + 89, earlier than both, and
// neither would go.
TEST_F(QueueRetentionTest, CutOffSaturatesInsteadOfOverflowing) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    job(kJ1, "t", JobStatus::failed, 0);
    result(kR1, "t", 1);
    // A wrapped cut-off would lie in the far future and take everything.
    EXPECT_EQ(q.clear_failed_payloads(100s, kMin + 10).value(), 0u);
    EXPECT_EQ(q.purge_results(100s, kMin + 10, spool).value(), 0u);
    EXPECT_TRUE(q.result_exists(id(kR1)).value());
    // And a wrapped one in the far past would keep everything.
    EXPECT_EQ(q.clear_failed_payloads(-100s, kMax - 10).value(), 1u);
    EXPECT_EQ(q.purge_results(-100s, kMax - 10, spool).value(), 1u);
}

TEST_F(QueueRetentionTest, NegativeDurationsCountAsZeroAndHugeSettingsKeepEverything) {
    // Answers false, meaning nothing was archived and no error occurred. That does not keep a job:
    // the zero grace at the end deletes one with this same archiver.
    const Queue::LabRequestArchiver no_archive = [](std::string_view, std::int64_t) {
        return std::expected<bool, std::error_code>(false);
    };
    // These rows are stamped with kNow itself, so the strict comparison keeps them at a cut-off of
    // kNow, while one second further would take them.
    job(kJ1, "t", JobStatus::uploaded, kNow);  // finished just now
    job(kJ2, "t", JobStatus::failed, kNow);
    result(kR1, "t", kNow);
    // A negative grace must not move the cut-off into the future.
    const std::chrono::seconds negative[] = {-1s, -24h, std::chrono::seconds::min()};
    for (auto d : negative) {
        EXPECT_EQ(q.purge_uploaded(d, kNow, no_archive).value().deleted, 0u) << d.count();
        EXPECT_EQ(q.clear_failed_payloads(d, kNow).value(), 0u) << d.count();
        EXPECT_EQ(q.purge_results(d, kNow, spool).value(), 0u) << d.count();
    }
    // The largest hours and days the settings can hold keep a job finished a second ago.
    job(kJ3, "t", JobStatus::uploaded, kNow - 1);
    // A plain 64-bit product would wrap: (2^64 - 1) * 3,600 leaves -3,600 when read as signed. As
    // a negative grace that counts as zero, and kJ3, one second old, would be deleted under the
    // longest setting there is.
    const auto grace = std::chrono::seconds(hours_to_seconds(std::numeric_limits<std::uint64_t>::max()));
    const auto retention = std::chrono::seconds(days_to_seconds(std::uint64_t{1} << 63));
    EXPECT_EQ(q.purge_uploaded(grace, kNow, no_archive).value().deleted, 0u);
    EXPECT_EQ(q.clear_failed_payloads(grace, kNow).value(), 0u);
    EXPECT_EQ(q.purge_results(retention, kNow, spool).value(), 0u);
    // A zero grace still takes what is older than now.
    EXPECT_EQ(q.purge_uploaded(0s, kNow, no_archive).value().deleted, 1u);
}

// Row and folder go together. The cut-off is kNow - 2,592,000: kR1 is one second before it and
// goes, kR2 lies on it and stays, and kR3 has no upload time to compare.
TEST_F(QueueRetentionTest, PurgeResultsRemovesOldUploadsWithTheirSpoolFolder) {
    const std::int64_t retention = 30 * 86'400;
    result(kR1, "t", kNow - retention - 1);
    result(kR2, "t", kNow - retention);  // at the cut-off: stays
    result(kR3, "t", std::nullopt);      // pending: never by age
    EXPECT_EQ(q.purge_results(std::chrono::seconds(retention), kNow, spool).value(), 1u);
    EXPECT_FALSE(q.result_exists(id(kR1)).value());
    EXPECT_FALSE(std::filesystem::exists(spool / kR1));
    EXPECT_TRUE(std::filesystem::exists(spool / kR2 / "bericht.pdf"));
    EXPECT_TRUE(std::filesystem::exists(spool / kR3 / "bericht.pdf"));
    // The same call at the same time finds nothing more, so a repeated run does no harm.
    EXPECT_EQ(q.purge_results(std::chrono::seconds(retention), kNow, spool).value(), 0u);

    // A missing spool folder does not keep the row.
    std::filesystem::remove_all(spool / kR2);
    // One second later kR2 has passed the cut-off. Its row still counts as purged although there
    // is no folder left to remove.
    EXPECT_EQ(q.purge_results(std::chrono::seconds(retention), kNow + 1, spool).value(), 1u);
}

// Attachments that can be tried again do not prolong a result's life: kR1 is listed for another
// try and is purged all the same once its time is up. kR2 leaves that list when its skipped
// attachments are cleared, not through age.
TEST_F(QueueRetentionTest, AttachmentsRefusedForNowGoWithTheirResult) {
    result(kR1, "t", 5);
    result(kR2, "t", kNow);  // within its retention: stays, and is offered for another try
    // Without a WHERE clause this marks both rows.
    RawDb(file).exec(
        R"(UPDATE results SET skipped_files_json = '[{"file":"bericht.pdf","reason":"r","retryable":true}]')");
    EXPECT_EQ(q.results_with_retryable_attachments("t").value().size(), 2u);
    EXPECT_EQ(q.purge_results(1s, kNow, spool).value(), 1u);
    EXPECT_FALSE(q.result_exists(id(kR1)).value());
    EXPECT_FALSE(std::filesystem::exists(spool / kR1));
    EXPECT_TRUE(std::filesystem::exists(spool / kR2 / "bericht.pdf"));
    ASSERT_TRUE(q.clear_skipped_attachments(id(kR2)));
    EXPECT_TRUE(q.results_with_retryable_attachments("t").value().empty());
}

// A damaged result id must never steer the deletion outside spool/<uuid>.
TEST_F(QueueRetentionTest, DamagedResultIdDeletesNothingOnDisk) {
    // One file directly in the spool and one beside it, each in the way of one of the damaged ids
    // below.
    vc_test::write_file(spool / "keep.txt", "x");
    vc_test::write_file(dir / "outside" / "keep.txt", "x");
    result(kR1, "t", 5);
    result(kR2, "t", 5);
    result(kR3, "t", 5);
    RawDb db(file);
    // Joined to the spool, an empty id names the spool itself, '../outside' climbs out of it, and
    // '/' replaces the whole path because an absolute right side wins in std::filesystem. Removing
    // any of these recursively would take far more than one result.
    db.exec(std::string("UPDATE results SET uuid = '' WHERE uuid = '") + kR1 + "'");
    db.exec(std::string("UPDATE results SET uuid = '../outside' WHERE uuid = '") + kR2 + "'");
    db.exec(std::string("UPDATE results SET uuid = '/' WHERE uuid = '") + kR3 + "'");
    // The damaged rows are still deleted and counted, so they can't pile up or be met again by
    // each run.
    EXPECT_EQ(q.purge_results(1s, kNow, spool).value(), 3u);
    EXPECT_TRUE(std::filesystem::exists(spool / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "outside" / "keep.txt"));
    // No row names this folder any more, so the purge leaves it on disk rather than guess its
    // owner.
    EXPECT_TRUE(std::filesystem::exists(spool / kR1 / "bericht.pdf"));
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM results"), "0");
}

TEST_F(QueueRetentionTest, PlainFileAtTheSpoolPathStays) {
    // Inserted by hand because the result helper would create a folder at the very path where this
    // test needs a plain file.
    ASSERT_TRUE(q.insert_result(id(kR1), "t", std::nullopt, "d", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, 1));
    ASSERT_TRUE(q.mark_result_uploaded(id(kR1), 5));
    vc_test::write_file(spool / kR1, "not a folder");
    // The row goes although nothing is removed from disk: what lies at the path does not decide
    // whether a result is purged.
    EXPECT_EQ(q.purge_results(1s, kNow, spool).value(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(spool / kR1));
}

// Open jobs fail when their tenant is not in the list of live bindings, and a job with no tenant
// at all counts as lost too. Finished jobs keep their status even when their binding is gone.
TEST_F(QueueRetentionTest, FailJobsWithoutBindingFailsOpenJobsOfLostBindings) {
    job(kJ1, "A", JobStatus::awaiting_result, 10);
    job(kJ2, "B", JobStatus::received, 10);
    job(kJ3, "B", JobStatus::uploaded, 10);
    job(kJ4, "X", JobStatus::sent_to_device, 10);
    RawDb(file).exec(std::string("UPDATE jobs SET tenant_id = NULL WHERE uuid = '") + kJ4 + "'");
    ASSERT_TRUE(q.enqueue_job_status(id(kJ2), "B", JobStatus::received, 10));
    ASSERT_TRUE(q.enqueue_job_status(id(kJ3), "B", JobStatus::uploaded, 10));
    ASSERT_TRUE(q.enqueue_job_status(id(kJ1), "A", JobStatus::awaiting_result, 10));

    // An empty list means no clean-up rather than that every binding is lost; otherwise a caller
    // that has no bindings loaded would fail all open jobs.
    EXPECT_EQ(q.fail_jobs_without_binding({}, "Account nicht mehr verbunden", kNow).value(), 0u);
    EXPECT_EQ(status_of(kJ4), "sent_to_device");

    // With A alive, kJ2 of B and kJ4 without tenant fail. kJ1 belongs to A, and kJ3 is already
    // uploaded.
    EXPECT_EQ(q.fail_jobs_without_binding({"A"}, "Account nicht mehr verbunden", kNow).value(), 2u);
    for (const char* j : {kJ2, kJ4}) {
        auto row = q.get_job(id(j)).value().value();
        EXPECT_EQ(row.status, JobStatus::failed);
        EXPECT_EQ(row.error, "Account nicht mehr verbunden");
        EXPECT_EQ(row.updated_at, kNow);
    }
    EXPECT_EQ(status_of(kJ1), "awaiting_result");
    EXPECT_EQ(status_of(kJ3), "uploaded");
    RawDb db(file);
    // The queued status of kJ2 goes with the failure, so no outdated "received" is left waiting.
    // kJ3 keeps its entry although B is lost, because its job was not failed. The order is that of
    // queueing.
    EXPECT_EQ(db.column("SELECT job_id FROM job_status_queue ORDER BY id"), (std::vector<std::string>{kJ3, kJ1}));
    // Failed jobs are no longer open, so a second run finds none and leaves their update time
    // alone.
    EXPECT_EQ(q.fail_jobs_without_binding({"A"}, "Account nicht mehr verbunden", kNow).value(), 0u);
}

// Removes jobs, results and queued statuses of one tenant, pending results included, and returns
// attachment paths instead of deleting files. Each path is checked against the folder of its own
// result: kR2 also lists a file under kR1, which lies within the spool but is still dropped.
TEST_F(QueueRetentionTest, DeleteTenantRowsRemovesOnlyThatBindingAndReturnsSafePaths) {
    job(kJ1, "A", JobStatus::received, 10);
    job(kJ2, "B", JobStatus::received, 10);
    ASSERT_TRUE(q.enqueue_job_status(id(kJ1), "A", JobStatus::received, 10));
    ASSERT_TRUE(q.enqueue_job_status(id(kJ2), "B", JobStatus::received, 10));
    result(kR1, "A", 5);
    result(kR2, "A", std::nullopt);
    result(kR3, "B", std::nullopt);
    // A damaged attachment list must not hand out a path outside the result's folder.
    RawDb(file).exec(std::string("UPDATE results SET attachments_json = '[\"") +
                     (spool / kR2 / "bericht.pdf").string() + "\",\"/etc/passwd\",\"" +
                     (spool / kR1 / "x.pdf").string() + "\"]' WHERE uuid = '" + kR2 + "'");

    auto paths = q.delete_tenant_rows("A");
    ASSERT_TRUE(paths) << paths.error().message();
    // Sorted so that the comparison doesn't depend on the order in which the rows were read.
    std::sort(paths->begin(), paths->end());
    EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{spool / kR1 / "bericht.pdf", spool / kR2 / "bericht.pdf"}));
    RawDb db(file);
    EXPECT_EQ(db.column("SELECT tenant_id FROM jobs"), (std::vector<std::string>{"B"}));
    EXPECT_EQ(db.column("SELECT tenant_id FROM results"), (std::vector<std::string>{"B"}));
    EXPECT_EQ(db.column("SELECT tenant_id FROM job_status_queue"), (std::vector<std::string>{"B"}));
    // Files are the caller's business.
    EXPECT_TRUE(std::filesystem::exists(spool / kR1 / "bericht.pdf"));
    // A repeat for a tenant with no rows left succeeds with an empty list.
    EXPECT_TRUE(q.delete_tenant_rows("A").value().empty());
}

}  // namespace

}  // namespace queue_retention_test_file
