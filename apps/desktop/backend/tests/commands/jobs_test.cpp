/*
 * Calls the job commands through the app fixture and compares their JSON, error texts, files and
 * event entries with exact expectations. A test usually fills the queue inside a block of its own,
 * so that its handle is closed before a command opens the same file, and then looks at the queue
 * or the folders again. Without a queue file, the commands for listing, clearing and counting must
 * answer with nothing or zero and must not create one. Files come into play in two ways: a
 * revealed order is copied to a private folder under tmp, and a cleared one is kept in the
 * archive.
 */
#include "desktop/commands/jobs.hpp"

#include <iostream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../data_app.hpp"
#include "support/umask.hpp"

namespace jobs_test_file {

namespace {

namespace fs = std::filesystem;
using desktop_test::exam_order_payload;
using desktop_test::lab_request_payload;
using desktop_test::patient;
using desktop_test::uuid;
using proxy_core::JobStatus;
using proxy_core::json::dump;
using vc_test::mode_of;
using vc_test::read_file;
using vc_test::write_file;

// Ids in the canonical form, lower case without braces, because the tests also use them as folder
// names.
constexpr const char* kJ1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJ2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kJ3 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kJ4 = "44444444-4444-4444-8444-444444444444";
constexpr const char* kR1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kR2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

class Jobs : public desktop_test::DataApp {
protected:
    // A job enters the queue as received, and any other status is set in a second step with the
    // same time. A failed ASSERT leaves just this helper, not the test.
    void insert(proxy_core::Queue& q, const char* id, const std::string& tenant, const std::string& payload,
                std::int64_t created_at, JobStatus status = JobStatus::received) {
        ASSERT_TRUE(q.insert_job(uuid(id), tenant, "d1", payload, created_at));
        if (status != JobStatus::received) {
            ASSERT_TRUE(q.set_job_status(uuid(id), status, std::nullopt, created_at));
        }
    }
    // The result is empty but not uploaded, so it counts as waiting until mark_result_uploaded is
    // called.
    void insert_result(proxy_core::Queue& q, const char* id, const std::string& tenant, const char* job) {
        ASSERT_TRUE(q.insert_result(uuid(id), tenant, uuid(job), "d1", "[]", "[]", std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, 1));
    }
    // Revealed copies lie below this folder as job id and file name, for example kJ1/EXPORT.GDT.
    fs::path reveal_base() const { return tmp / "tmp" / "vartel-connect"; }
};

// ---- recent_jobs ----------------------------------------------------------------------------------------------

TEST_F(Jobs, RecentJobsAreViewsNewestFirst) {
    // Asking for jobs before there is a queue gives an empty list, and the next line checks that
    // the question did not create the file.
    EXPECT_EQ(dump(value_of("recent_jobs", R"({"limit":10})")), "[]");
    EXPECT_FALSE(fs::exists(state->queue_path));
    {
        auto q = open_queue();
        // Inserted in an order that differs from the expected one, and the last job is the oldest,
        // so the list has to be sorted.
        insert(q, kJ1, "t1", lab_request_payload(patient("Muster", "Erika", "19800101"), "X"), 100);
        insert(q, kJ2, "t2", exam_order_payload(patient("", "Max")), 200);
        ASSERT_TRUE(q.set_job_status(uuid(kJ2), JobStatus::failed, std::string("Gerät antwortet nicht"), 201));
        // Equal times: the later insert is the newer job.
        insert(q, kJ3, "t1", "kein JSON", 200);
        insert(q, kJ4, "t1", proxy_core::JobPayload{proxy_core::InvalidPayload{"kaputt"}}.to_json_text(), 50);
    }
    // Written out as text, which fixes the order of the fields as well as their values.
    const std::string j1 = R"({"job_id":")" + std::string(kJ1) +
                           R"(","tenant_id":"t1","created_at":100,"status":"received","kind":"gdt_file",)"
                           R"("patient_name":"Muster, Erika","patient_geburtsdatum":"19800101","error":null})";
    // An empty surname leaves the comma in front of the first name. The call above gives no birth
    // date, so the helper's own 01011980 shows up.
    const std::string j2 =
        R"({"job_id":")" + std::string(kJ2) +
        R"(","tenant_id":"t2","created_at":200,"status":"failed","kind":"exam_order",)"
        R"("patient_name":", Max","patient_geburtsdatum":"01011980","error":"Gerät antwortet nicht"})";
    // A payload that cannot be read does not hide its job: it is listed as "invalid" with null for
    // the patient. The payload stored as invalid in j4 looks the same.
    const std::string j3 = R"({"job_id":")" + std::string(kJ3) +
                           R"(","tenant_id":"t1","created_at":200,"status":"received","kind":"invalid",)"
                           R"("patient_name":null,"patient_geburtsdatum":null,"error":null})";
    const std::string j4 = R"({"job_id":")" + std::string(kJ4) +
                           R"(","tenant_id":"t1","created_at":50,"status":"received","kind":"invalid",)"
                           R"("patient_name":null,"patient_geburtsdatum":null,"error":null})";
    struct Case {
        const char* limit;
        std::string expected;
    };
    // A limit of 2 keeps the two jobs from time 200, with j3 first. A limit of 100 exceeds the
    // four stored jobs and returns them all, down to the one from time 50.
    const Case cases[] = {
        {"0", "[]"},
        {"2", "[" + j3 + "," + j2 + "]"},
        {"100", "[" + j3 + "," + j2 + "," + j1 + "," + j4 + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(dump(value_of("recent_jobs", std::string(R"({"limit":)") + c.limit + "}")), c.expected);
    }
}

TEST_F(Jobs, RecentJobsPassOnTheQueueErrorText) {
    // SQLite cannot open a folder as a database, which gives a failure that does not depend on the
    // user's rights.
    fs::create_directories(state->queue_path);  // a folder where the file belongs
    auto failed = error_of("recent_jobs", R"({"limit":5})");
    // German, SQLite's English only in the log.
    EXPECT_TRUE(failed.starts_with("Die Warteschlange ")) << failed;
    EXPECT_EQ(failed.find("SQLite"), std::string::npos) << failed;
}

// ---- reveal_job_file ------------------------------------------------------------------------------------------

TEST_F(Jobs, RevealJobFileWritesTheLabRequestAndRevealsIt) {
    const auto p = patient("Muster", "Erika");
    {
        auto q = open_queue();
        insert(q, kJ1, "t1", lab_request_payload(p, "8000 6302\r\n"), 1);
        insert(q, kJ2, "t1", lab_request_payload(p, "LAB", std::string("LAB.GDT")), 1);
        insert(q, kJ3, "t1", exam_order_payload(p), 1);
        insert(q, kJ4, "t1", "{nicht lesbar", 1);
        // This name would lead out of the job's folder. The next one is absolute, and joining an
        // absolute path to a folder drops the folder.
        insert(q, "55555555-5555-4555-8555-555555555555", "t1", lab_request_payload(p, "X", std::string("../X.GDT")),
               1);
        insert(q, "66666666-6666-4666-8666-666666666666", "t1", lab_request_payload(p, "X", std::string("/etc/X.GDT")),
               1);
        // The last argument is 4 while the content has three bytes, and the order must then count
        // as damaged.
        insert(q, "77777777-7777-4777-8777-777777777777", "t1", lab_request_payload(p, "XYZ", std::nullopt, 4), 1);
    }
    struct Case {
        std::string id;
        std::string error;      // empty: success
        std::string file_name;  // on success
        std::string content;
    };
    // Each refusal has its own text: a malformed id, an unknown job, an order without a file, an
    // unreadable payload and a damaged file. kJ1 names no file and gets EXPORT.GDT, kJ2 keeps its
    // own name.
    const Case cases[] = {
        {"kein-uuid", "Ungültige Auftrags-ID", "", ""},
        {"99999999-9999-4999-8999-999999999999", "Auftrag nicht gefunden", "", ""},
        {kJ3, "Dieser Auftrag enthält keine Gerätedatei", "", ""},
        {kJ4, "Der Auftrag ist nicht lesbar", "", ""},
        {"55555555-5555-4555-8555-555555555555", "Die Datei dieses Auftrags ist beschädigt", "", ""},
        {"66666666-6666-4666-8666-666666666666", "Die Datei dieses Auftrags ist beschädigt", "", ""},
        {"77777777-7777-4777-8777-777777777777", "Die Datei dieses Auftrags ist beschädigt", "", ""},
        {kJ1, "", "EXPORT.GDT", "8000 6302\r\n"},
        {kJ2, "", "LAB.GDT", "LAB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto reply = call("reveal_job_file", R"({"jobId":")" + c.id + R"("})");
        if (!c.error.empty()) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.error);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(dump(*reply), "null");
        const fs::path file = reveal_base() / c.id / c.file_name;
        EXPECT_EQ(read_file(file), c.content);
        // back() on an empty list would be undefined, so the test stops here if nothing was
        // revealed.
        ASSERT_FALSE(app->fake_opener.revealed().empty());
        EXPECT_EQ(app->fake_opener.revealed().back(), file);
    }
    // Two cases succeed, so the refused ones did not reach the file manager.
    EXPECT_EQ(app->fake_opener.revealed().size(), 2u);
    // The name is checked before anything is created: a refused order leaves no empty folder
    // behind.
    EXPECT_FALSE(fs::exists(reveal_base() / "55555555-5555-4555-8555-555555555555"));

    // The copy succeeds here and just the opener fails; its text reaches the caller unchanged.
    app->fake_opener.fail_with("Dateimanager nicht erreichbar");
    EXPECT_EQ(error_of("reveal_job_file", R"({"jobId":")" + std::string(kJ1) + R"("})"),
              "Dateimanager nicht erreichbar");
}

TEST_F(Jobs, RevealedCopiesArePrivateAndNamedByTheCanonicalId) {
    // Under this mask new files usually come out readable by others, so the private modes below
    // must be set by the command.
    vc_test::ScopedUmask open_umask(022);
    {
        auto q = open_queue();
        // A folder inside the name is allowed as long as it stays below the job's folder.
        insert(q, kJ1, "t1", lab_request_payload(patient("Muster", "Erika"), "ERSTE", std::string("sub/LAB.GDT")), 1);
    }
    // An older folder of ours that others may read is closed.
    fs::create_directories(reveal_base());
    fs::permissions(reveal_base(), fs::perms(0755));
    // The id of kJ1 in braces. It has to find the same job, and the copy has to lie in the folder
    // named without them.
    const std::string braced_upper = "{11111111-1111-4111-8111-111111111111}";
    ASSERT_TRUE(call("reveal_job_file", R"({"jobId":")" + braced_upper + R"("})"));

    const fs::path job_dir = reveal_base() / kJ1;
    const fs::path file = job_dir / "sub" / "LAB.GDT";
    EXPECT_EQ(read_file(file), "ERSTE");
    EXPECT_EQ(app->fake_opener.revealed(), std::vector<fs::path>{file});
    EXPECT_EQ(mode_of(reveal_base()), 0700u);
    EXPECT_EQ(mode_of(job_dir), 0700u);
    EXPECT_EQ(mode_of(job_dir / "sub"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    // The base folder holds exactly one entry, so the braced spelling did not get a folder of its
    // own.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(reveal_base()), fs::directory_iterator()),
              std::vector<fs::path>{job_dir});

    // A second reveal replaces the copy; nothing is left beside it.
    {
        auto q = open_queue();
        // The status does not matter for revealing: a finished job can be shown as well.
        ASSERT_TRUE(q.set_job_status(uuid(kJ1), JobStatus::result_processed, std::nullopt, 2));
    }
    // Longer than the real content, so writing over it without shortening the file would leave the
    // rest of the old text at the end.
    write_file(file, "ALT UND LÄNGER");
    ASSERT_TRUE(call("reveal_job_file", R"({"jobId":")" + std::string(kJ1) + R"("})"));
    EXPECT_EQ(read_file(file), "ERSTE");
    // One entry means that no temporary file stayed beside the copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(job_dir / "sub"), fs::directory_iterator()), 1);
}

// Each case prepares an obstacle on the way to the copy. Obstacles in the folders are refused,
// whereas a link in place of the file itself is replaced by a regular file and its target keeps
// its content.
TEST_F(Jobs, RevealNeverWritesThroughLinksOrIntoForeignFolders) {
    {
        auto q = open_queue();
        insert(q, kJ1, "t1", lab_request_payload(patient("Muster", "Erika"), "PATIENTENDATEN"), 1);
    }
    const fs::path elsewhere = tmp / "elsewhere";
    const fs::path job_dir = reveal_base() / kJ1;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // True when the call must fail; false when it must succeed without touching the link's
        // target.
        bool refused;
    };
    const std::vector<Case> cases = {
        {"base folder is a link", [&] { fs::create_directory_symlink(elsewhere, reveal_base()); }, true},
        {"base folder is a file", [&] { write_file(reveal_base(), ""); }, true},
        {"job folder is a link",
         [&] {
             // The base is a real folder here and the link sits one level lower, so a check of the
             // base alone would miss it.
             fs::create_directories(reveal_base());
             fs::create_directory_symlink(elsewhere, job_dir);
         },
         true},
        {"file is a link",
         [&] {
             fs::create_directories(job_dir);
             // A file with known content, to show afterwards that nothing was written through the
             // link.
             write_file(elsewhere / "victim", "UNBERÜHRT");
             fs::create_symlink(elsewhere / "victim", job_dir / "EXPORT.GDT");
         },
         false},
        {"base folder of another user",
         [&] {
             fs::create_directories(reveal_base());
             // Open to everyone, so writing would be possible and the refusal must come from the
             // owner or the mode, not from a failed write.
             fs::permissions(reveal_base(), fs::perms(0777));
             ASSERT_EQ(::chown(reveal_base().c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "base folder of another user" && ::geteuid() != 0) {
            // Giving a folder to another user takes root; the other cases still run.
            std::cout << "skipped: " << c.name << " (needs root)\n";
            continue;
        }
        // Clears what the case before left. For a link remove_all deletes the link and not what it
        // points to, so elsewhere is removed on its own.
        fs::remove_all(reveal_base());
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        c.arrange();
        auto reply = call("reveal_job_file", R"({"jobId":")" + std::string(kJ1) + R"("})");
        if (c.refused) {
            ASSERT_FALSE(reply);
            EXPECT_TRUE(reply.error().starts_with("Das Verzeichnis konnte nicht angelegt werden: ")) << reply.error();
            // Checks both places the data could have reached: the file directly in the linked
            // folder, or in a job folder created there.
            EXPECT_FALSE(fs::exists(elsewhere / "EXPORT.GDT"));
            EXPECT_FALSE(fs::exists(elsewhere / kJ1));
        } else {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(read_file(elsewhere / "victim"), "UNBERÜHRT");
            // symlink_status looks at the entry itself, where is_regular_file on the path would
            // follow a link and pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(job_dir / "EXPORT.GDT")));
            EXPECT_EQ(read_file(job_dir / "EXPORT.GDT"), "PATIENTENDATEN");
        }
    }
}

// ---- clear_finished_jobs --------------------------------------------------------------------------------------

TEST_F(Jobs, ClearFinishedJobsRemovesOnlyClosedAndSettledJobs) {
    // Without a queue the command answers 0, logs no event and creates no file.
    EXPECT_EQ(dump(value_of("clear_finished_jobs")), "0");
    EXPECT_TRUE(events("jobs_cleared").empty());
    EXPECT_FALSE(fs::exists(state->queue_path));

    const auto p = patient("Muster", "Erika");
    const std::int64_t day = 1'700'000'000;  // 2023-11-14 UTC
    // One row for each status, and three finished jobs that must stay for another reason.
    // removed_for_t1 says what the first call for t1 does.
    struct JobCase {
        const char* id;
        const char* tenant;
        JobStatus status;
        bool removed_for_t1;
    };
    const JobCase jobs[] = {
        {"00000000-0000-4000-8000-000000000001", "t1", JobStatus::received, false},
        {"00000000-0000-4000-8000-000000000002", "t1", JobStatus::sent_to_device, false},
        {"00000000-0000-4000-8000-000000000003", "t1", JobStatus::awaiting_result, false},
        {"00000000-0000-4000-8000-000000000004", "t1", JobStatus::uploaded, true},
        {"00000000-0000-4000-8000-000000000005", "t1", JobStatus::failed, true},
        {"00000000-0000-4000-8000-000000000006", "t1", JobStatus::timeout, true},
        {"00000000-0000-4000-8000-000000000007", "t1", JobStatus::cancelled, true},
        {"00000000-0000-4000-8000-000000000008", "t1", JobStatus::result_processed, true},
        {"00000000-0000-4000-8000-000000000009", "t1", JobStatus::uploaded, false},   // result not uploaded
        {"00000000-0000-4000-8000-00000000000a", "t1", JobStatus::cancelled, false},  // status report queued
        {"00000000-0000-4000-8000-00000000000b", "t2", JobStatus::uploaded, false},   // other tenant
    };
    {
        auto q = open_queue();
        for (const auto& j : jobs)
            insert(q, j.id, j.tenant, lab_request_payload(p, std::string("DATEI ") + j.id), day, j.status);
        // This result still has to be uploaded, so its job is not settled although its status is.
        // The queued status report below holds back the cancelled job in the same way.
        insert_result(q, kR1, "t1", "00000000-0000-4000-8000-000000000009");
        ASSERT_TRUE(
            q.enqueue_job_status(uuid("00000000-0000-4000-8000-00000000000a"), "t1", JobStatus::cancelled, day));
    }
    // The five are the jobs ending in 4 to 8: uploaded, failed, timeout, cancelled and
    // result_processed.
    EXPECT_EQ(dump(value_of("clear_finished_jobs", R"({"tenantId":"t1"})")), "5");
    {
        auto q = open_queue();
        for (const auto& j : jobs) {
            SCOPED_TRACE(j.id);
            EXPECT_EQ(q.get_job(uuid(j.id)).value().has_value(), !j.removed_for_t1);
        }
    }
    // Each removed lab request is kept in the archive under the day of the job.
    const fs::path archived = state->archive_dir / "2023-11-14";
    // One archived file for each removed job and none for those that stayed.
    EXPECT_EQ(std::distance(fs::directory_iterator(archived), fs::directory_iterator()), 5);
    auto cleared = events("jobs_cleared");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].message, "Abgeschlossene Aufträge gelöscht: 5");
    EXPECT_EQ(cleared[0].tenant_id, std::optional<std::string>("t1"));
    EXPECT_EQ(cleared[0].level, proxy_core::EventLevel::info);

    EXPECT_EQ(dump(value_of("clear_finished_jobs", R"({"tenantId":"t1"})")), "0");
    // With a queue present, a call that removes nothing is logged too, with a count of 0.
    ASSERT_EQ(events("jobs_cleared").size(), 2u);
    EXPECT_EQ(events("jobs_cleared")[1].message, "Abgeschlossene Aufträge gelöscht: 0");

    // Null means every account. The job of t2 goes now, while the two held back for t1 stay, which
    // makes 1.
    EXPECT_EQ(dump(value_of("clear_finished_jobs", R"({"tenantId":null})")), "1");
    // A call for all accounts is logged without a tenant.
    EXPECT_EQ(events("jobs_cleared")[2].tenant_id, std::nullopt);
}

TEST_F(Jobs, ClearFinishedJobsReportsAnArchiveFailureAndKeepsThatJob) {
    {
        auto q = open_queue();
        // Both jobs are finished and could go; they differ in that the first has a file to
        // archive.
        insert(q, kJ1, "t1", lab_request_payload(patient("A", "B"), "DATEI"), 1, JobStatus::uploaded);
        insert(q, kJ2, "t1", exam_order_payload(patient("A", "B")), 1, JobStatus::uploaded);
    }
    // A file where the archive folder belongs makes creating the day's folder fail.
    write_file(state->archive_dir, "kein Ordner");
    // The call reports the error and yet has done part of its work: the event below counts the one
    // job that was removed.
    auto failed = error_of("clear_finished_jobs");
    EXPECT_TRUE(failed.starts_with("I/O-Fehler: ")) << failed;
    // The examination order has no file to keep and goes; the lab request stays for the next try.
    auto q = open_queue();
    EXPECT_TRUE(q.get_job(uuid(kJ1)).value().has_value());
    EXPECT_FALSE(q.get_job(uuid(kJ2)).value().has_value());
    ASSERT_EQ(events("jobs_cleared").size(), 1u);
    EXPECT_EQ(events("jobs_cleared")[0].message, "Abgeschlossene Aufträge gelöscht: 1");
}

// ---- open_archive_folder --------------------------------------------------------------------------------------

TEST_F(Jobs, OpenArchiveFolderCreatesAndOpensIt) {
    // The archive folder need not exist beforehand: the command creates it and then hands it to
    // the opener.
    EXPECT_EQ(dump(value_of("open_archive_folder")), "null");
    EXPECT_TRUE(fs::is_directory(state->archive_dir));
    EXPECT_EQ(app->fake_opener.opened(), std::vector<fs::path>{state->archive_dir});

    app->fake_opener.fail_with("kein Dateimanager");
    EXPECT_EQ(error_of("open_archive_folder"), "kein Dateimanager");

    fs::remove_all(state->archive_dir);
    // The folder was just removed and a file takes its place, so it cannot be created again.
    write_file(state->archive_dir, "");
    auto failed = error_of("open_archive_folder");
    EXPECT_TRUE(failed.starts_with("Archiv-Verzeichnis konnte nicht angelegt werden: ")) << failed;
    // The cause in German words, none of the C library's.
    for (int e = 1; e < 134; ++e) {
        const std::string english = std::generic_category().message(e);
        EXPECT_FALSE(failed.ends_with(english)) << failed;
    }
}

// ---- get_overview_counters ------------------------------------------------------------------------------------

TEST_F(Jobs, CountersWithoutQueueAreZeroWithOneEntryPerBinding) {
    // Bindings without any job still get their own entry, with zeros.
    add_binding("t1");
    add_binding("t2");
    EXPECT_EQ(dump(value_of("get_overview_counters")),
              R"({"open_jobs":0,"pending_results":0,"jobs_last_24h":0,"failed_last_24h":0,"per_account":[)"
              R"({"tenant_id":"t1","open_jobs":0,"pending_results":0},)"
              R"({"tenant_id":"t2","open_jobs":0,"pending_results":0}]})");
    EXPECT_FALSE(fs::exists(state->queue_path));
}

TEST_F(Jobs, CountersCountTheLastDayFromItsFirstSecond) {
    // Bound in this order on purpose: per_account follows the bindings and not the names.
    add_binding("t2");
    add_binding("t1");
    // A fixed time given to the counting function, so the border of the day can be tested to the
    // second.
    const std::int64_t now = 1'700'000'000;
    {
        auto q = open_queue();
        insert(q, "00000000-0000-4000-8000-000000000001", "t1", "{}", now - 86'400);                     // in
        // One second too old, so it is missing from both daily counts. As a closed job without a
        // waiting result it is not open either.
        insert(q, "00000000-0000-4000-8000-000000000002", "t1", "{}", now - 86'401, JobStatus::failed);  // out
        insert(q, "00000000-0000-4000-8000-000000000003", "t1", "{}", now - 10, JobStatus::failed);
        // t3 has no binding: its job counts in the totals but gets no entry in per_account. A
        // timeout counts as failed.
        insert(q, "00000000-0000-4000-8000-000000000004", "t3", "{}", now - 5, JobStatus::timeout);
        insert(q, "00000000-0000-4000-8000-000000000005", "t1", "{}", now, JobStatus::uploaded);
        insert(q, "00000000-0000-4000-8000-000000000006", "t1", "{}", now, JobStatus::cancelled);
        // Closed, but its result still waits: open.
        insert_result(q, kR1, "t1", "00000000-0000-4000-8000-000000000005");
        // Marked as uploaded in the next line, so this result neither counts as pending nor keeps
        // the cancelled job open.
        insert_result(q, kR2, "t3", "00000000-0000-4000-8000-000000000006");
        ASSERT_TRUE(q.mark_result_uploaded(uuid(kR2), now));
        // A result without a job raises the pending results of t1 but not its open jobs.
        ASSERT_TRUE(q.insert_result(uuid("cccccccc-cccc-4ccc-8ccc-cccccccccccc"), "t1", std::nullopt, "d1", "[]", "[]",
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, now));
    }
    auto counters = desktop::core_overview_counters(desktop::core(*state), now);
    ASSERT_TRUE(counters) << counters.error();
    // Open are the first job, still received, and the fifth, whose result waits. The five of the
    // last day are all but the second; failed among them are the third and the fourth. Pending are
    // kR1 and the result without a job.
    EXPECT_EQ(dump(counters->to_json()),
              R"({"open_jobs":2,"pending_results":2,"jobs_last_24h":5,"failed_last_24h":2,"per_account":[)"
              R"({"tenant_id":"t2","open_jobs":0,"pending_results":0},)"
              R"({"tenant_id":"t1","open_jobs":2,"pending_results":2}]})");
    // One second later the first job has left the day.
    EXPECT_EQ(desktop::core_overview_counters(desktop::core(*state), now + 1)->jobs_last_24h, 4u);
    // A clock before 1970 looks back from -86,400.
    EXPECT_EQ(desktop::core_overview_counters(desktop::core(*state), -5)->jobs_last_24h, 6u);

    // Through the command, at the real time: all six jobs lie long before it.
    auto live = value_of("get_overview_counters");
    // Just the daily counts depend on the time; open jobs and pending results stay at 2 however
    // old they are.
    EXPECT_EQ(live["jobs_last_24h"], 0);
    EXPECT_EQ(live["open_jobs"], 2);
    EXPECT_EQ(live["pending_results"], 2);
}

}  // namespace

}  // namespace jobs_test_file
