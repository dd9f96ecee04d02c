// Jobs and the status outbox, on a real file; several connections on one file.
#include <thread>

#include <gtest/gtest.h>

#include "proxy_core/store/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

namespace queue_jobs_test_file {

using namespace proxy_core;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

// Three fixed ids in ascending text order. Several tests insert them in another order, so that a
// result sorted by uuid would show up as wrong.
constexpr const char* kA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kC = "33333333-3333-4333-8333-333333333333";

// Members are built in the order dir, file, q and destroyed in reverse, so the Queue closes its
// file before the directory object goes. GoogleTest builds a new fixture for each test, so each
// one starts with an empty queue.
class QueueJobsTest : public ::testing::Test {
protected:
    vc_test::TempDir dir;
    std::filesystem::path file = dir / "queue.sqlite";
    Queue q = open_queue(file);
};

TEST_F(QueueJobsTest, InsertTwiceKeepsTheFirstRow) {
    // insert_job answers on two levels: the outer result tells whether the call worked, the inner
    // bool whether the id was already known. A fresh insert therefore gives success holding false,
    // and the repeat below gives success holding true.
    auto first = q.insert_job(id(kA), "t1", "dev1", R"({"kind":"x"})", 100);
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    // Everything but the uuid differs from the first call, so any field overwritten by the repeat
    // would show in the comparison below.
    auto second = q.insert_job(id(kA), "t2", "dev2", "{}", 200);
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second);

    auto job = q.get_job(id(kA));
    ASSERT_TRUE(job && *job);
    EXPECT_EQ(**job, (JobRow{id(kA), "dev1", R"({"kind":"x"})", JobStatus::received, std::nullopt, 100, 100, "t1"}));
    // Reads the column through a separate connection, which pins the status text on disk and not
    // only what get_job makes of it.
    EXPECT_EQ(RawDb(file).value("SELECT status FROM jobs"), "received");
}

TEST_F(QueueJobsTest, EmptyTextsAreStoredAsTextsEvenFromAViewWithoutData) {
    // A default view has no data pointer; bound as it is, it would become NULL.
    const std::string_view none{};
    auto inserted = q.insert_job(id(kA), none, none, "{}", 100);
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_FALSE(*inserted);  // written, not taken for a known job
    auto job = q.get_job(id(kA)).value();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->device_id, "");
    EXPECT_EQ(job->tenant_id, std::optional<std::string>(""));
    // The list holds one tenant whose name is the empty text, which is not the same as an empty
    // list: it matches the row stored with ''.
    EXPECT_EQ(q.jobs_by_status({""}, {JobStatus::received}).value().size(), 1u);

    ASSERT_TRUE(q.enqueue_job_status(id(kA), none, JobStatus::received, 100));
    EXPECT_EQ(q.job_status_pending("").value().size(), 1u);

    ASSERT_TRUE(q.insert_result(id(kB), none, std::nullopt, "dev1", "[]", "[]", std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, 100));
    EXPECT_EQ(q.results_pending_upload("").value().size(), 1u);

    RawDb db(file);
    // In SQL a comparison with NULL is never true, so a count of 1 proves that the column holds an
    // empty text and not NULL.
    for (const char* sql : {"SELECT COUNT(*) FROM jobs WHERE tenant_id = '' AND device_id = ''",
                            "SELECT COUNT(*) FROM job_status_queue WHERE tenant_id = ''",
                            "SELECT COUNT(*) FROM results WHERE tenant_id = ''"})
        EXPECT_EQ(db.value(sql), "1") << sql;
}

TEST_F(QueueJobsTest, HasJobsAnswersForTheBindingAndTheStatusesAsked) {
    // One job per tenant, each left in a different status: t1 received, t2 awaiting_result, t3
    // uploaded. The table below relies on exactly this layout.
    ASSERT_TRUE(q.insert_job(id(kA), "t1", "d", "{}", 100));
    ASSERT_TRUE(q.insert_job(id(kB), "t2", "d", "{}", 100));
    ASSERT_TRUE(q.set_job_status(id(kB), JobStatus::awaiting_result, std::nullopt, 101));
    ASSERT_TRUE(q.insert_job(id(kC), "t3", "d", "{}", 100));
    ASSERT_TRUE(q.set_job_status(id(kC), JobStatus::uploaded, std::nullopt, 101));
    // Copied from the library's own list, so the cases follow it. They need received and
    // awaiting_result to be in it and uploaded not to be.
    const std::vector<JobStatus> open(open_job_statuses.begin(), open_job_statuses.end());
    struct Case {
        const char* tenant;
        std::vector<JobStatus> statuses;
        bool expected;
    };
    // Besides plain hits and misses, the table covers an unknown tenant, the empty tenant and an
    // empty status list. The last one matches nothing: it does not mean "in any status".
    const Case cases[] = {
        {"t1", open, true},
        {"t2", open, true},
        {"t3", open, false},
        {"t3", {JobStatus::uploaded}, true},
        {"t1", {JobStatus::sent_to_device, JobStatus::awaiting_result}, false},
        {"t4", open, false},
        {"", open, false},
        {"t1", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tenant) + " " + std::to_string(c.statuses.size()));
        EXPECT_EQ(q.has_jobs(c.tenant, c.statuses).value(), c.expected);
        // has_jobs must agree with the full query for the same arguments. A change to the filter
        // of one has to be made in the other too.
        EXPECT_EQ(q.has_jobs(c.tenant, c.statuses).value(), !q.jobs_by_status({c.tenant}, c.statuses)->empty());
    }
}

// The lookup of a result's jobs reads the patient number of the stored JSON in an index: text that is no JSON
// (as a payload that could not be stored is kept: empty) must neither hold up the job nor be found.
TEST_F(QueueJobsTest, PayloadsThatAreNoJsonAreStoredAndChangeStatusAsBefore) {
    // The first three are not valid JSON. The other three are, but hold no patient number as the
    // text "12" in the expected place: a bare string, a patient that is itself a string, and a
    // nummer that is the number 12.
    const char* payloads[] = {"", "{kaputt", "[1,", "\"12\"", R"({"patient":"12"})", R"({"patient":{"nummer":12}})"};
    const char* ids[] = {kA,
                         kB,
                         kC,
                         "44444444-4444-4444-8444-444444444444",
                         "55555555-5555-4555-8555-555555555555",
                         "66666666-6666-4666-8666-666666666666"};
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
        SCOPED_TRACE(payloads[i]);
        auto inserted = q.insert_job(id(ids[i]), "t1", "d", payloads[i], 100);
        ASSERT_TRUE(inserted) << inserted.error().message();
        // Each job ends as failed before the next is inserted. That is why exactly one job is
        // awaiting a result in every round, and the count below stays 1 for all six payloads.
        for (auto s : {JobStatus::sent_to_device, JobStatus::awaiting_result, JobStatus::failed}) {
            auto set = q.set_job_status(id(ids[i]), s, std::nullopt, 101);
            ASSERT_TRUE(set) << set.error().message();
            if (s == JobStatus::awaiting_result) {
                // The lookup asks for "12", which occurs in several payloads. An empty result, not
                // an error, is required even while the row holds text that cannot be parsed.
                EXPECT_EQ(q.jobs_awaiting_result({"t1"}, "d", "12").value(), std::vector<JobRow>{});
                EXPECT_EQ(q.jobs_by_status({"t1"}, {s}).value().size(), 1u);
            }
        }
        // The payload comes back character for character, broken or not.
        EXPECT_EQ(q.get_job(id(ids[i])).value()->payload_json, payloads[i]);
    }
}

// A file of an earlier version has open jobs and no index for the lookup: the open adds it, with those jobs.
TEST_F(QueueJobsTest, AFileWithoutTheLookupIndexGetsItAtOpenWithItsJobs) {
    // Here the number is a text under patient.nummer, the form that the lookup finds.
    const std::string order = R"({"patient":{"nummer":"12"}})";
    ASSERT_TRUE(q.insert_job(id(kA), "t1", "d", order, 100));
    ASSERT_TRUE(q.set_job_status(id(kA), JobStatus::awaiting_result, std::nullopt, 101));
    // Inserted after the first job but with the earlier time 90 against 100, so ordering by age
    // and ordering by insertion give opposite results.
    ASSERT_TRUE(q.insert_job(id(kB), "t1", "d", order, 90));
    ASSERT_TRUE(q.set_job_status(id(kB), JobStatus::sent_to_device, std::nullopt, 91));
    // Moving another queue into q drops its old connection, so the index is removed with no Queue
    // open on the file.
    q = Queue::open(dir / "other.sqlite").value();  // lets go of the file
    RawDb(file).exec("DROP INDEX ix_jobs_awaiting_result");
    // Makes sure the index is really gone. Otherwise the count of 1 after the reopen would prove
    // nothing.
    ASSERT_EQ(RawDb(file).value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_jobs_awaiting_result'"), "0");

    q = open_queue(file);
    EXPECT_EQ(RawDb(file).value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_jobs_awaiting_result'"), "1");
    // Both jobs are found although one is sent_to_device and the other awaiting_result. The tenant
    // without jobs in the list does no harm.
    auto found = q.jobs_awaiting_result({"t2", "t1"}, "d", "12").value();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].uuid, id(kB));  // oldest first
    EXPECT_EQ(found[1].uuid, id(kA));
    // These three queries each spoil one condition: a tenant without jobs, no tenants at all, and
    // another device.
    EXPECT_EQ(q.jobs_awaiting_result({"t2"}, "d", "12").value(), std::vector<JobRow>{});
    EXPECT_EQ(q.jobs_awaiting_result({}, "d", "12").value(), std::vector<JobRow>{});
    EXPECT_EQ(q.jobs_awaiting_result({"t1"}, "e", "12").value(), std::vector<JobRow>{});
}

TEST_F(QueueJobsTest, SetStatusWritesAndClearsErrorAndReportsMissingJob) {
    ASSERT_TRUE(q.insert_job(id(kA), "t1", "dev1", "{}", 100));
    // The time passed in becomes updated_at, while created_at keeps the 100 of the insert.
    ASSERT_TRUE(q.set_job_status(id(kA), JobStatus::failed, "Gerät nicht erreichbar", 150));
    auto job = q.get_job(id(kA));
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->status, JobStatus::failed);
    EXPECT_EQ((*job)->error, "Gerät nicht erreichbar");
    EXPECT_EQ((*job)->updated_at, 150);
    EXPECT_EQ((*job)->created_at, 100);

    // Passing no error clears the old one instead of leaving it, so a job that is taken up again
    // does not carry a stale message.
    ASSERT_TRUE(q.set_job_status(id(kA), JobStatus::received, std::nullopt, 160));
    EXPECT_EQ(RawDb(file).value("SELECT error FROM jobs"), "NULL");

    // An unknown id is reported as NotFound, and the read at the end shows that the attempt did
    // not create a row.
    auto missing = q.set_job_status(id(kB), JobStatus::uploaded, std::nullopt, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, QueueError::Kind::NotFound);
    EXPECT_EQ(missing.error().message(), std::string("Job nicht gefunden: ") + kB);
    EXPECT_EQ(q.get_job(id(kB)).value(), std::nullopt);
}

TEST_F(QueueJobsTest, JobsByStatusFiltersAndKeepsInsertionOrderAmongEqualTimes) {
    // Times are 50 for kC and 10 for both kB and kA. Sorted by time and then by insertion this
    // gives kB, kA, kC; breaking the tie by uuid would put kA first.
    ASSERT_TRUE(q.insert_job(id(kC), "t1", "d", "{}", 50));  // later time, inserted first
    ASSERT_TRUE(q.insert_job(id(kB), "t2", "d", "{}", 10));
    ASSERT_TRUE(q.insert_job(id(kA), "t3", "d", "{}", 10));
    // The status change must not move the job: kA stays behind kB although it was written to last.
    ASSERT_TRUE(q.set_job_status(id(kA), JobStatus::awaiting_result, std::nullopt, 11));
    ASSERT_TRUE(q.insert_job(id("44444444-4444-4444-8444-444444444444"), "t9", "d", "{}", 1));
    // insert_job stores even a view without data as '', so a row without tenant has to be made
    // with plain SQL.
    RawDb(file).exec("UPDATE jobs SET tenant_id = NULL WHERE uuid LIKE '4444%'");

    auto ids = [](const std::vector<JobRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.uuid.to_string());
        return out;
    };
    // Three tenants and two statuses: the statuses are ?4 and ?5, and equal times come in insertion order.
    auto rows = q.jobs_by_status({"t1", "t2", "t3"}, {JobStatus::received, JobStatus::awaiting_result});
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(ids(*rows), (std::vector<std::string>{kB, kA, kC}));

    // A tenant named twice is allowed. The result is empty because the job of t3 is already
    // awaiting_result.
    rows = q.jobs_by_status({"t3", "t3"}, {JobStatus::received});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    // An empty list of tenants or of statuses selects nothing, and it is a valid question, not an
    // error.
    EXPECT_TRUE(q.jobs_by_status({}, {JobStatus::received})->empty());
    EXPECT_TRUE(q.jobs_by_status({"t1"}, {})->empty());
    // A job without tenant is found by id, never by tenant.
    EXPECT_TRUE(q.get_job(id("44444444-4444-4444-8444-444444444444")).value().has_value());
    // Neither the tenant the row was inserted with nor the empty text matches NULL.
    EXPECT_TRUE(q.jobs_by_status({"t9", ""}, {JobStatus::received})->empty());
}

TEST_F(QueueJobsTest, OutboxKeepsQueueOrderPerTenant) {
    // The times 300, 200, 100, 200 run against the order of the calls, so only an order by id
    // passes the checks below.
    auto a = q.enqueue_job_status(id(kA), "t1", JobStatus::sent_to_device, 300);
    auto b = q.enqueue_job_status(id(kA), "t1", JobStatus::awaiting_result, 200);
    auto c = q.enqueue_job_status(id(kB), "t2", JobStatus::failed, 100);
    // The same job, status and time as b. It gets a row of its own: the outbox does not merge
    // equal entries.
    auto d = q.enqueue_job_status(id(kA), "t1", JobStatus::awaiting_result, 200);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_LT(*a, *b);
    EXPECT_LT(*b, *d);

    auto pending = q.job_status_pending("t1");
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, (std::vector<PendingJobStatus>{{*a, id(kA), JobStatus::sent_to_device, 300},
                                                       {*b, id(kA), JobStatus::awaiting_result, 200},
                                                       {*d, id(kA), JobStatus::awaiting_result, 200}}));

    // Removal can be repeated: a row already gone and an id that never existed both count as
    // success.
    ASSERT_TRUE(q.remove_job_status(*b));
    ASSERT_TRUE(q.remove_job_status(*b));
    ASSERT_TRUE(q.remove_job_status(987654));
    // Of a, b and d only b was removed, so two are left for t1, and the entry of t2 is untouched.
    EXPECT_EQ(q.job_status_pending("t1")->size(), 2u);
    EXPECT_EQ(q.job_status_pending("t2")->size(), 1u);

    // Ids are never reused, even after the newest row is removed.
    ASSERT_TRUE(q.remove_job_status(*d));
    // The removed d had the highest id. SQLite without AUTOINCREMENT hands out the highest
    // existing rowid plus one, which would be d's number again, and a late removal of d would then
    // hit the new entry.
    auto e = q.enqueue_job_status(id(kC), "t1", JobStatus::received, 1);
    ASSERT_TRUE(e);
    EXPECT_GT(*e, *d);

    // Entries without tenant are pending for nobody, not even for the empty tenant.
    RawDb(file).exec("UPDATE job_status_queue SET tenant_id = NULL");
    EXPECT_TRUE(q.job_status_pending("t1")->empty());
    EXPECT_TRUE(q.job_status_pending("")->empty());
}

TEST_F(QueueJobsTest, ReadOnlyLookupOnMissingFileCreatesNothing) {
    // Here the parent directory is missing as well. The answer is success with no job, the same as
    // for an id that is not in the file.
    auto missing = dir / "other" / "queue.sqlite";
    auto none = job_by_uuid_readonly(missing, id(kA));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto none2 = job_by_uuid_readonly(dir / "absent.sqlite", id(kA));
    ASSERT_TRUE(none2);
    // SQLite creates a missing file on a default open, so this fails if the lookup ever stops
    // being read-only.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));

    // A file that is no database is an error, not "absent".
    vc_test::write_file(dir / "garbage.sqlite", std::string(4096, 'x'));
    auto bad = job_by_uuid_readonly(dir / "garbage.sqlite", id(kA));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, QueueError::Kind::Sqlite);
}

// The engine's connection, a command's connection and read-only lookups share the file.
TEST_F(QueueJobsTest, ConnectionsWorkSideBySide) {
    Queue command = open_queue(file);
    ASSERT_TRUE(q.insert_job(id(kA), "t1", "d", "{}", 1));
    ASSERT_TRUE(command.insert_job(id(kB), "t1", "d", "{}", 2));
    // Each connection must see and be able to change rows the other one wrote: command updates the
    // job inserted through q.
    ASSERT_TRUE(command.set_job_status(id(kA), JobStatus::sent_to_device, std::nullopt, 3));
    auto seen = job_by_uuid_readonly(file, id(kA));
    ASSERT_TRUE(seen && *seen) << (seen ? "" : seen.error().message());
    EXPECT_EQ((*seen)->status, JobStatus::sent_to_device);
    EXPECT_EQ(q.jobs_by_status({"t1"}, {JobStatus::received})->size(), 1u);

    // A reader sees the last committed state while another connection holds a write transaction open.
    RawDb writer(file);
    // IMMEDIATE takes the write lock at once, so the transaction is open and holds its change
    // while the lookup below runs.
    writer.exec(std::string("BEGIN IMMEDIATE; UPDATE jobs SET status = 'failed' WHERE uuid = '") + kA + "'");
    auto during = job_by_uuid_readonly(file, id(kA));
    ASSERT_TRUE(during && *during);
    EXPECT_EQ((*during)->status, JobStatus::sent_to_device);
    writer.exec("COMMIT");
    // After the commit the older connection q sees the new status without being reopened.
    EXPECT_EQ(q.get_job(id(kA)).value()->status, JobStatus::failed);
}

// The engine shares one Queue among its tasks while a command writes through its own connection.
TEST_F(QueueJobsTest, SharedQueueAndSecondConnectionUnderConcurrentWrites) {
    Queue command = open_queue(file);
    constexpr int kPerThread = 10;
    // Inserts jobs and queues a status for each. The tag goes into the first group of the uuid, so
    // no two threads produce the same id.
    auto writer = [&](Queue& queue, int tag) {
        for (int i = 0; i < kPerThread; ++i) {
            // A uuid has 36 characters, plus the terminating zero. Tag 7 and step 3 give
            // 00000007-0000-4000-8000-000000000003.
            char text[37];
            std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", tag, i);
            ASSERT_TRUE(queue.insert_job(id(text), "t", "d", "{}", i));
            ASSERT_TRUE(queue.enqueue_job_status(id(text), "t", JobStatus::received, i));
        }
    };
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so std::ref is needed to pass the queue itself.
    for (int t = 0; t < 3; ++t) threads.emplace_back(writer, std::ref(q), t);
    threads.emplace_back(writer, std::ref(command), 7);
    for (auto& t : threads) t.join();
    // Four writers with 10 jobs each make 40. A write lost to a busy file or to the shared
    // connection would lower this count.
    EXPECT_EQ(q.jobs_by_status({"t"}, {JobStatus::received})->size(), 4u * kPerThread);
    auto pending = command.job_status_pending("t");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size(), 4u * kPerThread);
    // However the four writers interleave, the pending entries come back in rising id order.
    EXPECT_TRUE(
        std::is_sorted(pending->begin(), pending->end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
}

TEST_F(QueueJobsTest, ATransactionCommitsAllOfItsCallsOrNone) {
    enum class End { Commit, Error, Throw };
    struct Case {
        const char* what;
        End end;
    };
    const Case cases[] = {
        {"the body succeeds", End::Commit}, {"the body fails", End::Error}, {"the body throws", End::Throw}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so the outbox counts below start from zero.
        vc_test::TempDir d;
        Queue queue = open_queue(d / "queue.sqlite");
        ASSERT_TRUE(queue.insert_job(id(kA), "t1", "dev1", "{}", 100));
        // Makes two writes to different tables and passes on the first error. The chosen ending
        // comes after both, so a failing case has something to undo in each table.
        auto body = [&]() -> QueueResult<void> {
            if (auto set = queue.set_job_status(id(kA), JobStatus::uploaded, std::nullopt, 200); !set) return set;
            if (auto queued = queue.enqueue_job_status(id(kA), "t1", JobStatus::uploaded, 200); !queued)
                return std::unexpected(queued.error());
            // Not yet visible to another connection: nothing is committed before the body ends.
            EXPECT_EQ(RawDb(d / "queue.sqlite").value("SELECT status FROM jobs"), "received");
            if (c.end == End::Throw) throw std::runtime_error("boom");
            if (c.end == End::Error) return std::unexpected(QueueError::sqlite("kaputt"));
            return {};
        };
        if (c.end == End::Throw) {
            // The exception must reach the caller of transaction unchanged, after the writes have
            // been undone.
            EXPECT_THROW((void)queue.transaction(body), std::runtime_error);
        } else {
            auto done = queue.transaction(body);
            EXPECT_EQ(done.has_value(), c.end == End::Commit);
        }
        const bool committed = c.end == End::Commit;
        RawDb raw(d / "queue.sqlite");
        EXPECT_EQ(raw.value("SELECT status FROM jobs"), committed ? "uploaded" : "received");
        // Job and outbox entry stand or fall together: uploaded with one entry, or received with
        // none.
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM job_status_queue"), committed ? "1" : "0");
        // The connection is usable afterwards, outside any transaction.
        ASSERT_TRUE(queue.enqueue_job_status(id(kA), "t1", JobStatus::cancelled, 300));
        EXPECT_EQ(RawDb(d / "queue.sqlite").value("SELECT COUNT(*) FROM job_status_queue"), committed ? "2" : "1");
    }
}

}  // namespace

}  // namespace queue_jobs_test_file
