// Deleting finished jobs after archiving their lab-request files, on a real file and real folders.
#include <gtest/gtest.h>

#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

namespace queue_archive_test_file {

using namespace proxy_core;
using namespace std::chrono_literals;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

constexpr const char* kJ1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJ2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kJ3 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kJ4 = "44444444-4444-4444-8444-444444444444";
constexpr const char* kJ5 = "55555555-5555-4555-8555-555555555555";
constexpr const char* kR1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

constexpr std::int64_t kNow = 1'700'000'000;

// The archiving the engine hands in: the GDT connector's, into `dir`.
Queue::LabRequestArchiver into(std::filesystem::path dir) {
    // Captures the folder by value, because the returned function is called after into() has
    // ended.
    return [dir](std::string_view payload, std::int64_t created_at) {
        return archive_lab_request(payload, dir, created_at);
    };
}

// The archived file must read "Hallo", the five bytes that byte_size states, and it lands as
// lab.gdt without the "labor" folder of its filename.
const std::string kLabPayload =
    R"({"type":"gdt_file","patient":{"nummer":"1","name":"Muster","vorname":"Max","geburtsdatum":"01011970",)"
    R"("geschlecht":"M"},"file":{"filename":"labor/lab.gdt","charset":"cp437","satzart":"6302",)"
    R"("content_base64":"SGFsbG8=","byte_size":5}})";
// Carries no file, so deleting such a job adds nothing to the archived count.
const std::string kExamPayload =
    R"({"type":"exam_order","device_id":"d","untersuchungsart":"EKG","patient":{"nummer":"1","name":"M",)"
    R"("vorname":"X","geburtsdatum":"01011970","geschlecht":"M"}})";

class QueueArchiveTest : public ::testing::Test {
protected:
    // Created on day 0 (1970-01-01), last changed at `updated`.
    void job(const char* j, std::string_view tenant, JobStatus status, std::int64_t updated,
             const std::string& payload) {
        // Two steps, since insert_job is given a creation time (60 s, still day 0) but no status.
        // The status and the time of the last change, which the grace period is measured from,
        // come with the second call.
        ASSERT_TRUE(q.insert_job(id(j), tenant, "d", payload, 60));
        ASSERT_TRUE(q.set_job_status(id(j), status, std::nullopt, updated));
    }
    bool exists(const char* j) { return q.get_job(id(j)).value().has_value(); }

    // Members are built in this order and destroyed in reverse: the folder must exist before the
    // queue opens its file in it, and the queue closes before the folder goes.
    vc_test::TempDir dir;
    std::filesystem::path file = dir / "queue.sqlite";
    std::filesystem::path archive = dir / "archiv";
    Queue q = open_queue(file);
};

TEST_F(QueueArchiveTest, PurgeUploadedArchivesAndDeletesAfterTheGrace) {
    // 24h is 86,400 s. This job changed 86,401 s ago and goes; the next one, exactly 86,400 s old,
    // stays, so the age must exceed the grace.
    job(kJ1, "t", JobStatus::uploaded, kNow - 86'401, kLabPayload);
    job(kJ2, "t", JobStatus::uploaded, kNow - 86'400, kLabPayload);  // at the cut-off
    // Old enough to go, but held back by its result, which is not uploaded yet.
    job(kJ3, "t", JobStatus::result_processed, 0, kExamPayload);
    ASSERT_TRUE(q.insert_result(id(kR1), "t", id(kJ3), "d", "[]", "[]", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, 1));  // still pending
    job(kJ4, "t", JobStatus::uploaded, 0, kExamPayload);
    // A status report still waiting to be sent holds this job in the same way.
    auto report = q.enqueue_job_status(id(kJ4), "t", JobStatus::uploaded, 0);
    ASSERT_TRUE(report);
    job(kJ5, "t", JobStatus::failed, 0, kLabPayload);  // never deleted by age

    auto summary = q.purge_uploaded(24h, kNow, into(archive));
    ASSERT_TRUE(summary) << summary.error().message();
    // The order is deleted, archived, archive failures, first error: only kJ1 went, with its file.
    EXPECT_EQ(*summary, (JobCleanupSummary{1, 1, 0, std::nullopt}));
    EXPECT_FALSE(exists(kJ1));
    EXPECT_TRUE(exists(kJ2));
    EXPECT_TRUE(exists(kJ3));
    EXPECT_TRUE(exists(kJ4));
    EXPECT_TRUE(exists(kJ5));
    // The day folder comes from the creation time (60 s), not from the last change or the time of
    // the run.
    EXPECT_EQ(vc_test::read_file(archive / "1970-01-01" / "lab.gdt"), "Hallo");

    // Lifts both holds, the waiting report of kJ4 and the pending result of kJ3, so the next run
    // with the same clock may delete them.
    ASSERT_TRUE(q.remove_job_status(*report));
    ASSERT_TRUE(q.mark_result_uploaded(id(kR1), 5));
    summary = q.purge_uploaded(24h, kNow, into(archive));
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (JobCleanupSummary{2, 0, 0, std::nullopt}));
    EXPECT_FALSE(exists(kJ3));
    EXPECT_FALSE(exists(kJ4));
    // kJ2 is still there, but at the same kNow it remains at the cut-off, so this run finds
    // nothing to do.
    EXPECT_EQ(q.purge_uploaded(24h, kNow, into(archive)).value(), JobCleanupSummary{});
}

TEST_F(QueueArchiveTest, DeleteClosedJobsByTenantOrAll) {
    job(kJ1, "A", JobStatus::cancelled, 1, kExamPayload);
    job(kJ2, "A", JobStatus::uploaded, 1, kLabPayload);
    job(kJ3, "B", JobStatus::failed, 1, kExamPayload);
    job(kJ4, "X", JobStatus::timeout, 1, kExamPayload);
    // insert_job was given a tenant, so the NULL is written past the queue. Such a job belongs to
    // nobody and goes only when no tenant is named.
    RawDb(file).exec(std::string("UPDATE jobs SET tenant_id = NULL WHERE uuid = '") + kJ4 + "'");
    job(kJ5, "A", JobStatus::awaiting_result, 1, kExamPayload);  // open: stays

    auto a = q.delete_closed_jobs(std::string("A"), into(archive));
    ASSERT_TRUE(a) << a.error().message();
    // The cancelled and the uploaded job of A go although neither has a minimum age to reach; only
    // kJ2 had a file to archive.
    EXPECT_EQ(*a, (JobCleanupSummary{2, 1, 0, std::nullopt}));
    EXPECT_TRUE(exists(kJ3));
    EXPECT_TRUE(exists(kJ4));
    EXPECT_TRUE(exists(kJ5));

    auto all = q.delete_closed_jobs(std::nullopt, into(archive));
    ASSERT_TRUE(all);
    // Without a tenant the call takes the failed job of B and the one with a NULL tenant. The open
    // job stays here too.
    EXPECT_EQ(*all, (JobCleanupSummary{2, 0, 0, std::nullopt}));
    EXPECT_FALSE(exists(kJ3));
    EXPECT_FALSE(exists(kJ4));
    EXPECT_TRUE(exists(kJ5));
}

TEST_F(QueueArchiveTest, ArchiveFailureKeepsLabRequestsButDeletesOthers) {
    // A plain file in the path makes creating the folder below it fail, whatever rights the test
    // runs with.
    vc_test::write_file(dir / "blocked", "a file where the archive folder should be");
    const auto bad_archive = dir / "blocked" / "archiv";
    job(kJ1, "t", JobStatus::uploaded, 0, kLabPayload);
    job(kJ2, "t", JobStatus::result_processed, 0, kLabPayload);
    job(kJ3, "t", JobStatus::uploaded, 0, kExamPayload);

    auto summary = q.purge_uploaded(1h, kNow, into(bad_archive));
    ASSERT_TRUE(summary) << summary.error().message();
    // The run as a whole succeeds: the exam order goes, while both lab requests are counted as
    // failures and keep their rows, since deleting them would lose the file.
    EXPECT_EQ(summary->deleted, 1u);
    EXPECT_EQ(summary->archived, 0u);
    EXPECT_EQ(summary->archive_failures, 2u);
    ASSERT_TRUE(summary->first_error);
    // The system's cause in German: the page shows it.
    EXPECT_EQ(*summary->first_error, "I/O-Fehler: Kein Ordner");
    EXPECT_TRUE(exists(kJ1));
    EXPECT_TRUE(exists(kJ2));
    EXPECT_FALSE(exists(kJ3));

    // They are tried again on the next run.
    summary = q.purge_uploaded(1h, kNow, into(archive));
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (JobCleanupSummary{2, 2, 0, std::nullopt}));
    // Both jobs carry the same filename and the same day, so two entries show that the second file
    // did not replace the first.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive / "1970-01-01"),
                            std::filesystem::directory_iterator()),
              2);
}

}  // namespace

}  // namespace queue_archive_test_file
