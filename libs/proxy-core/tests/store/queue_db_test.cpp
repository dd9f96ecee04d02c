// Opening, schema, the migration ladder from every old version, row readers and error texts.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "proxy_core/store/queue.hpp"
#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace queue_db_test_file {

using namespace proxy_core;
using queue_test::id;
using queue_test::open_queue;
using queue_test::RawDb;

namespace {

constexpr const char* kJob1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kJob2 = "22222222-2222-4222-8222-222222222222";
// These sort in the order of their numbers, which the checks that use ORDER BY uuid may count on.
constexpr const char* kRes1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kRes2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kRes3 = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// Whole seconds, the unit of the stored times, so a stamp set between two calls lies within both
// readings, ends included.
std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first schema: no tenant columns, no customer columns, German states.
void make_v0(RawDb& db) {
    // Sets no user_version, so the file keeps SQLite's default of 0. Rows inserted without a
    // column list must give values in this order: seven for jobs, eight for results.
    db.exec(
        "CREATE TABLE jobs (uuid TEXT PRIMARY KEY NOT NULL, device_id TEXT NOT NULL, payload_json TEXT NOT NULL,"
        " status TEXT NOT NULL, error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE TABLE results (uuid TEXT PRIMARY KEY NOT NULL, job_uuid TEXT, device_id TEXT NOT NULL,"
        " values_json TEXT NOT NULL, attachments_json TEXT NOT NULL, uploaded_at INTEGER,"
        " patient_match_json TEXT, notes_json TEXT);"
        "CREATE TABLE job_status_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL,"
        " status TEXT NOT NULL, created_at INTEGER NOT NULL);");
}

void upgrade_raw_to_v2(RawDb& db) {
    // Needs the tables of make_v0 and brings them to version 2 by hand, without the queue's own
    // migration. Rows keep their state texts. ALTER TABLE appends, so tenant_id becomes the eighth
    // and last column of jobs, and results grows from 8 to 17 columns. The NOT NULL columns carry
    // a default because SQLite demands one when it adds them.
    db.exec(
        "ALTER TABLE jobs ADD COLUMN tenant_id TEXT; ALTER TABLE results ADD COLUMN tenant_id TEXT;"
        "ALTER TABLE job_status_queue ADD COLUMN tenant_id TEXT;"
        "ALTER TABLE results ADD COLUMN match_state TEXT NOT NULL DEFAULT 'pending';"
        "ALTER TABLE results ADD COLUMN customer_ref TEXT; ALTER TABLE results ADD COLUMN customer_label TEXT;"
        "ALTER TABLE results ADD COLUMN customer_url TEXT; ALTER TABLE results ADD COLUMN patient_ref TEXT;"
        "ALTER TABLE results ADD COLUMN patient_svnr TEXT;"
        "ALTER TABLE results ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE results ADD COLUMN upload_error TEXT; PRAGMA user_version = 2;");
}

// The current tables without any index.
constexpr const char* kFullSchema =
    "CREATE TABLE jobs (uuid TEXT PRIMARY KEY NOT NULL, device_id TEXT NOT NULL, payload_json TEXT NOT NULL,"
    " status TEXT NOT NULL, error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, tenant_id TEXT);"
    "CREATE TABLE results (uuid TEXT PRIMARY KEY NOT NULL, job_uuid TEXT, device_id TEXT NOT NULL,"
    " values_json TEXT NOT NULL, attachments_json TEXT NOT NULL, uploaded_at INTEGER, patient_match_json TEXT,"
    " notes_json TEXT, tenant_id TEXT, match_state TEXT NOT NULL DEFAULT 'pending', customer_ref TEXT,"
    " customer_label TEXT, customer_url TEXT, patient_ref TEXT, patient_svnr TEXT,"
    " created_at INTEGER NOT NULL DEFAULT 0, upload_error TEXT, skipped_files_json TEXT, source_name TEXT,"
    " source_size INTEGER, source_sha256 TEXT, wait_reason TEXT, upload_failures INTEGER NOT NULL DEFAULT 0,"
    " retry_at INTEGER);"
    "CREATE TABLE job_status_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL,"
    " status TEXT NOT NULL, created_at INTEGER NOT NULL, tenant_id TEXT);";

class QueueDbTest : public ::testing::Test {
protected:
    // Declared before the path that is built from it; each test gets a folder of its own, and no
    // queue is opened until the test does so.
    vc_test::TempDir dir;
    std::filesystem::path file = dir / "queue.sqlite";
};

TEST_F(QueueDbTest, NewFileGetsFullSchemaIndexesAndVersion) {
    {
        // The inner scope closes the queue, so the checks below read what the file itself holds.
        auto q = Queue::open(file);
        ASSERT_TRUE(q) << q.error().message();
    }
    RawDb db(file);
    EXPECT_EQ(db.user_version(), kQueueSchemaVersion);
    // WAL mode is stored in the database file, which is why a separate connection can see it.
    EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
    // The filter drops SQLite's own tables, such as sqlite_sequence, which comes with the
    // AUTOINCREMENT column. A table added to the schema must be added to this list.
    EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "ORDER BY name"),
              (std::vector<std::string>{"dropped_sources", "job_counts", "job_status_queue", "jobs", "results"}));
    // Primary keys bring automatic indexes named sqlite_autoindex_..., which the idx_ pattern
    // leaves out.
    EXPECT_EQ(
        db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
        (std::vector<std::string>{"idx_results_created_at", "idx_results_pending_upload", "idx_results_uploaded_at"}));
    // 17 columns as of version 2, then skipped_files_json, three source columns and three for
    // waiting and retrying: 17 + 1 + 3 + 3 = 24.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM pragma_table_info('results')"), "24");
    // A second open of a current file changes nothing.
    ASSERT_TRUE(Queue::open(file));
    EXPECT_EQ(db.user_version(), kQueueSchemaVersion);
}

TEST_F(QueueDbTest, VersionZeroFileMigratesStatesTenantsAndResultTimes) {
    {
        RawDb db(file);
        make_v0(db);
        // One German state per table or case: two jobs, one of them with an error text, and a
        // queued report. The result has no creation time at all, since its table lacks the column.
        db.exec(std::string("INSERT INTO jobs VALUES ('") + kJob1 + "', 'd1', '{}', 'empfangen', NULL, 10, 10);" +
                "INSERT INTO jobs VALUES ('" + kJob2 + "', 'd1', '{}', 'abgebrochen', 'weg', 20, 30);" +
                "INSERT INTO results VALUES ('" + kRes1 + "', '" + kJob1 + "', 'd1', '[]', '[]', NULL, NULL, NULL);" +
                "INSERT INTO job_status_queue (job_id, status, created_at) VALUES ('" + kJob1 +
                "', 'hochgeladen', 40);");
    }
    // The migration has to invent a creation time for the old result and takes the current one.
    // The two readings around the open bound it without a fixed clock.
    const auto before = now_s();
    auto q = open_queue(file);
    const auto after = now_s();

    auto j1 = q.get_job(id(kJob1));
    ASSERT_TRUE(j1 && *j1) << (j1 ? "" : j1.error().message());
    // "empfangen" became received and, below, "abgebrochen" became cancelled, with its error text
    // kept.
    EXPECT_EQ((*j1)->status, JobStatus::received);
    // Nothing in the old file tells whose job it is, so the tenant stays empty instead of being
    // filled with a guess.
    EXPECT_EQ((*j1)->tenant_id, std::nullopt);
    auto j2 = q.get_job(id(kJob2));
    ASSERT_TRUE(j2 && *j2);
    EXPECT_EQ((*j2)->status, JobStatus::cancelled);
    EXPECT_EQ((*j2)->error, "weg");

    auto r = q.get_result(id(kRes1));
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
    EXPECT_EQ((*r)->match_state, MatchState::Pending);
    EXPECT_EQ((*r)->tenant_id, std::nullopt);
    EXPECT_GE((*r)->created_at, before);
    EXPECT_LE((*r)->created_at, after);

    RawDb db(file);
    // Read past the queue: the stored text itself was rewritten, not merely translated while
    // reading.
    EXPECT_EQ(db.value("SELECT status FROM job_status_queue"), "uploaded");
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM job_status_queue WHERE tenant_id IS NULL"), "1");
    EXPECT_EQ(db.user_version(), kQueueSchemaVersion);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_results_%'"), "3");
}

TEST_F(QueueDbTest, VersionTwoGermanStateWithoutPairStaysAndReadsAsCorrupt) {
    {
        RawDb db(file);
        make_v0(db);
        upgrade_raw_to_v2(db);
        // The eighth value is the tenant, the column that the upgrade appended.
        db.exec(std::string("INSERT INTO jobs VALUES ('") + kJob1 +
                "', 'd1', '{}', 'zeitueberschreitung', NULL, 1, 1, 't1')");
    }
    auto q = open_queue(file);
    RawDb db(file);
    // The open succeeds and leaves the text as it is. Only reading the row fails, so one odd state
    // does not keep the whole file from opening.
    EXPECT_EQ(db.value("SELECT status FROM jobs"), "zeitueberschreitung");
    auto job = q.get_job(id(kJob1));
    ASSERT_FALSE(job);
    // Corrupt, not Sqlite: the database answered properly, but the value is no known state.
    EXPECT_EQ(job.error().kind, QueueError::Kind::Corrupt);
    EXPECT_EQ(job.error().message(),
              "Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in jobs: \"zeitueberschreitung\"");
}

TEST_F(QueueDbTest, VersionFourBackfillMarksOldSkippedEntriesNotRetryable) {
    {
        RawDb db(file);
        make_v0(db);
        upgrade_raw_to_v2(db);
        // Version 4 here means that the list of skipped files exists while its entries may still
        // lack "retryable".
        db.exec("ALTER TABLE results ADD COLUMN skipped_files_json TEXT; PRAGMA user_version = 4;");
        // Three kinds of stored list: one whose entry lacks the flag and is followed by a bare 7,
        // one that already has the flag, and one that is not JSON.
        db.exec(std::string("INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at, "
                            "skipped_files_json) VALUES ('") +
                kRes1 + "', 'd', '[]', '[]', 5, '[{\"reason\":\"zu groß\",\"file\":\"a.pdf\"}, 7]'), ('" + kRes2 +
                "', 'd', '[]', '[]', 5, '[{\"file\":\"b.pdf\",\"reason\":\"x\", \"retryable\":true}]'), ('" + kRes3 +
                "', 'd', '[]', '[]', 5, 'kein json')");
    }
    auto q = open_queue(file);
    RawDb db(file);
    // The entry gains "retryable":false and is written anew, with its keys in alphabetical order
    // and no spaces. The 7 is not an object and is carried over as it stands.
    EXPECT_EQ(db.value(std::string("SELECT skipped_files_json FROM results WHERE uuid = '") + kRes1 + "'"),
              R"([{"file":"a.pdf","reason":"zu groß","retryable":false},7])");
    // Nothing to add here, so the text stays byte for byte, down to the space after the comma.
    EXPECT_EQ(db.value(std::string("SELECT skipped_files_json FROM results WHERE uuid = '") + kRes2 + "'"),
              R"([{"file":"b.pdf","reason":"x", "retryable":true}])");
    // Text that cannot be parsed is kept and does not stop the migration.
    EXPECT_EQ(db.value(std::string("SELECT skipped_files_json FROM results WHERE uuid = '") + kRes3 + "'"),
              "kein json");
    EXPECT_EQ(db.user_version(), kQueueSchemaVersion);

    auto r1 = q.get_result(id(kRes1));
    auto r2 = q.get_result(id(kRes2));
    auto r3 = q.get_result(id(kRes3));
    ASSERT_TRUE(r1 && *r1 && r2 && *r2 && r3 && *r3);
    // False on two grounds: the flag was filled in as false, and the strict reader rejects a list
    // with an element like 7.
    EXPECT_FALSE(has_retryable_skipped(**r1));
    EXPECT_TRUE(has_retryable_skipped(**r2));
    EXPECT_FALSE(has_retryable_skipped(**r3));
}

TEST_F(QueueDbTest, VersionFourBackfillCoversEntriesWithARepeatedUnknownKey) {
    // Such an entry reads without error and, lacking "retryable", would count as retryable if left out.
    {
        RawDb db(file);
        make_v0(db);
        upgrade_raw_to_v2(db);
        db.exec("ALTER TABLE results ADD COLUMN skipped_files_json TEXT; PRAGMA user_version = 4;");
        // The key "hinweis" appears twice in the same entry, which a parser that rejects repeated
        // keys would refuse, leaving the row out of the backfill.
        db.exec(std::string("INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at, "
                            "skipped_files_json) VALUES ('") +
                kRes1 + "', 'd', '[]', '[]', 5, '" + R"([{"file":"a.pdf","hinweis":1,"reason":"r","hinweis":2}])" +
                "')");
    }
    auto q = open_queue(file);
    // Only the known keys are written back, so both "hinweis" values are gone and the flag is
    // present.
    EXPECT_EQ(RawDb(file).value(std::string("SELECT skipped_files_json FROM results WHERE uuid = '") + kRes1 + "'"),
              R"([{"file":"a.pdf","reason":"r","retryable":false}])");
    auto row = q.get_result(id(kRes1));
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE(has_retryable_skipped(**row));
}

// A version 6 file keeps its results, which wait for nothing and have failed no upload yet.
TEST_F(QueueDbTest, VersionSixGetsTheWaitColumns) {
    {
        RawDb db(file);
        make_v0(db);
        upgrade_raw_to_v2(db);
        // Together with the version 2 columns this gives 21 columns, all but the three that the
        // test is about.
        db.exec(
            "ALTER TABLE results ADD COLUMN skipped_files_json TEXT; ALTER TABLE results ADD COLUMN source_name TEXT;"
            "ALTER TABLE results ADD COLUMN source_size INTEGER; ALTER TABLE results ADD COLUMN source_sha256 TEXT;"
            "PRAGMA user_version = 6;");
        // The old row names none of the later columns, so what is read below comes from the
        // migration alone.
        db.exec(
            std::string("INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at) VALUES ('") +
            kRes1 + "', 'd', '[]', '[]', 5)");
    }
    auto q = Queue::open(file);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(RawDb(file).user_version(), kQueueSchemaVersion);
    auto row = q->get_result(*Uuid::parse(kRes1)).value().value();
    // No reason, no failures, no retry time: the old result is free to be uploaded at once.
    EXPECT_EQ(row.wait_reason, std::nullopt);
    EXPECT_EQ(row.upload_failures, 0);
    EXPECT_EQ(row.retry_at, std::nullopt);
    // Count, time and reason are written in one call and read back together below.
    ASSERT_TRUE(q->set_result_retry(row.uuid, 2, 99, "Upload fehlgeschlagen"));
    row = q->get_result(row.uuid).value().value();
    EXPECT_EQ(row.wait_reason, "Upload fehlgeschlagen");
    EXPECT_EQ(row.upload_failures, 2);
    EXPECT_EQ(row.retry_at, 99);
    // The inner value matters as well as the success of the call, hence value() inside the
    // assertion.
    ASSERT_TRUE(q->assign_result_customer(row.uuid, "c", std::nullopt, std::nullopt).value());
    row = q->get_result(row.uuid).value().value();
    EXPECT_EQ(row.wait_reason, std::nullopt) << "an assignment by hand starts afresh";
    EXPECT_EQ(row.upload_failures, 0);
    EXPECT_EQ(row.retry_at, std::nullopt);
}

// A version 5 file keeps its results; they have no file identity (NULL), and results stored from now on do.
TEST_F(QueueDbTest, VersionFiveGetsTheResultFileColumns) {
    {
        RawDb db(file);
        make_v0(db);
        upgrade_raw_to_v2(db);
        // Version 5 as built here lacks the three source columns, so they must come from the open
        // below.
        db.exec("ALTER TABLE results ADD COLUMN skipped_files_json TEXT; PRAGMA user_version = 5;");
        db.exec(
            std::string("INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at) VALUES ('") +
            kRes1 + "', 'd', '[]', '[]', 5)");
    }
    auto q = Queue::open(file);
    ASSERT_TRUE(q) << q.error().message();
    RawDb db(file);
    EXPECT_EQ(db.user_version(), kQueueSchemaVersion);
    // COALESCE turns NULL into a text that the comparison can tell from an empty string.
    EXPECT_EQ(db.column("SELECT COALESCE(source_sha256, 'NULL') FROM results"), std::vector<std::string>{"NULL"});
    // 64 characters is the length of a SHA-256 digest in hex, so the value has the shape of a real
    // one.
    const SourceFile f{"r.gdt", 3, 7, std::string(64, 'c')};
    // The old result belongs to device "d", but its NULL source matches no file, so it cannot be
    // taken for this one.
    EXPECT_EQ(q->result_with_source("d", f).value(), std::nullopt);
    ASSERT_TRUE(q->set_result_source(*Uuid::parse(kRes1), f));
    // Found now that the source is stored. The lookup also goes by device: the same file under
    // "other", below, is not a match.
    EXPECT_EQ(q->result_with_source("d", f).value(), Uuid::parse(kRes1));
    EXPECT_EQ(q->result_with_source("other", f).value(), std::nullopt);
}

TEST_F(QueueDbTest, HigherVersionIsLeftAloneButGetsIndexes) {
    { auto q = open_queue(file); }
    {
        RawDb db(file);
        // 9 has to lie above kQueueSchemaVersion for this test to mean anything; when the schema
        // reaches it, raise the number here and in the later case with version 9.
        db.exec("DROP INDEX idx_results_created_at; PRAGMA user_version = 9;");
    }
    auto q = Queue::open(file);
    ASSERT_TRUE(q) << q.error().message();
    RawDb db(file);
    // The version is not lowered, although the index was put back: indexes are created apart from
    // the numbered steps.
    EXPECT_EQ(db.user_version(), 9);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_results_created_at'"), "1");
}

TEST_F(QueueDbTest, FailedStepKeepsPreviousVersionAndRunsAgainNextOpen) {
    {
        RawDb db(file);
        make_v0(db);
        // Version 1 by hand: the tenant columns are there, the rest of version 2 is not.
        db.exec(
            "ALTER TABLE jobs ADD COLUMN tenant_id TEXT; ALTER TABLE results ADD COLUMN tenant_id TEXT;"
            "ALTER TABLE job_status_queue ADD COLUMN tenant_id TEXT; PRAGMA user_version = 1;");
        // A row is needed for the failure to happen at all, because an SQLite trigger fires per
        // updated row and an empty table would let the UPDATE pass.
        db.exec(std::string("INSERT INTO results (uuid, device_id, values_json, attachments_json) VALUES ('") + kRes1 +
                "', 'd', '[]', '[]')");
        // Stands in for a full disk: the backfill UPDATE of step B fails after its ALTERs went through.
        db.exec(
            "CREATE TRIGGER fail_update BEFORE UPDATE ON results BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    }
    auto failed = Queue::open(file);
    ASSERT_FALSE(failed);
    // The text given to RAISE arrives as the error message behind the usual prefix.
    EXPECT_EQ(failed.error().message(), "SQLite-Fehler: disk I/O error");
    {
        RawDb db(file);
        // The version was not raised, which is what makes the next open start again with the same
        // step.
        EXPECT_EQ(db.user_version(), 1);
        db.exec("DROP TRIGGER fail_update");
    }
    auto q = Queue::open(file);
    ASSERT_TRUE(q) << q.error().message();
    RawDb db(file);
    EXPECT_EQ(db.user_version(), kQueueSchemaVersion);
    // 0 is the default that the ALTER gives old rows, so any other value shows that the backfill
    // ran this time.
    EXPECT_NE(db.value("SELECT created_at FROM results"), "0");
}

TEST_F(QueueDbTest, FileAndCompanionsArePrivateWhateverTheUmask) {
    // A umask of 0 removes no bits, so the modes seen below are those the queue itself asks for.
    vc_test::ScopedUmask no_mask(0);
    {
        auto q = open_queue(file);
        ASSERT_TRUE(q.insert_job(id(kJob1), "t", "d", "{}", 1));  // the log and its index exist now
        // The empty suffix is the database file itself. The check runs while the queue is open,
        // since SQLite removes the -wal and -shm files when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::filesystem::path p = file.string() + suffix;
            EXPECT_EQ(vc_test::mode_of(p), 0600u) << p;
        }
    }
    // A file an earlier version left readable to others is narrowed at the next open.
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    auto q = open_queue(file);
    EXPECT_EQ(vc_test::mode_of(file), 0600u);
    // The value is an optional that must hold the job: narrowing the rights did not cost any data.
    EXPECT_TRUE(q.get_job(id(kJob1)).value());
}

// Each step is one transaction: when its last statement fails, nothing of the step stays, and the next open
// runs the whole step again.
TEST_F(QueueDbTest, FailedStepLeavesNoPartOfItBehind) {
    // A case pairs an old file that is bound to fail with a check that this file looks as it did
    // before. Both functions get a raw connection, so the queue's code has no part in either.
    struct Case {
        const char* name;
        std::function<void(RawDb&)> make;  // the old file with a trigger that fails the step's last write
        std::function<void(RawDb&)> unchanged;
    };
    // std::string rather than const char*, so that the SQL below can be joined with +. The lambdas
    // capture both by reference and run within this test, while they still exist.
    const std::string res1 = kRes1, res2 = kRes2;
    const std::vector<Case> cases = {
        {"version 1: the columns of step B come with its update or not at all",
         [&](RawDb& db) {
             make_v0(db);
             db.exec(
                 "ALTER TABLE jobs ADD COLUMN tenant_id TEXT; ALTER TABLE results ADD COLUMN tenant_id TEXT;"
                 "ALTER TABLE job_status_queue ADD COLUMN tenant_id TEXT; PRAGMA user_version = 1;");
             // Gives the trigger a row to fire on.
             db.exec("INSERT INTO results (uuid, device_id, values_json, attachments_json) VALUES ('" + res1 +
                     "', 'd', '[]', '[]')");
             db.exec("CREATE TRIGGER fail BEFORE UPDATE ON results BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
         },
         [](RawDb& db) {
             EXPECT_EQ(db.user_version(), 1);
             // The eight columns of version 0 and tenant_id. Were the ALTERs kept without the
             // update, the count would be higher, and the next run would fail on columns that
             // already exist.
             EXPECT_EQ(db.value("SELECT COUNT(*) FROM pragma_table_info('results')"), "9");
         }},
        {"version 4: the backfill writes every row or none",
         [&](RawDb& db) {
             make_v0(db);
             upgrade_raw_to_v2(db);
             db.exec("ALTER TABLE results ADD COLUMN skipped_files_json TEXT; PRAGMA user_version = 4;");
             // Two rows with the same list, so that one can be updated while the other fails.
             for (const auto& r : {res1, res2})
                 db.exec(
                     "INSERT INTO results (uuid, device_id, values_json, attachments_json, created_at, "
                     "skipped_files_json) VALUES ('" +
                     r + R"(', 'd', '[]', '[]', 5, '[{"file":"a","reason":"r"}]'))");
             // Fires for the second row only; an update of the first may already have gone through
             // by then and has to be undone with the rest.
             db.exec("CREATE TRIGGER fail BEFORE UPDATE ON results WHEN OLD.uuid = '" + res2 +
                     "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
         },
         [](RawDb& db) {
             EXPECT_EQ(db.user_version(), 4);
             // A vector of two equal texts: neither row has gained "retryable".
             EXPECT_EQ(db.column("SELECT skipped_files_json FROM results ORDER BY uuid"),
                       (std::vector<std::string>(2, R"([{"file":"a","reason":"r"}])")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, because the cases start from different old files.
        vc_test::TempDir d;
        const auto path = d / "queue.sqlite";
        {
            RawDb db(path);
            c.make(db);
        }
        auto failed = Queue::open(path);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "SQLite-Fehler: disk I/O error");
        // A new connection opened after the failure, so it sees what was really committed.
        RawDb db(path);
        c.unchanged(db);
        // With the cause gone, the same file must migrate to the end, which shows that no
        // half-finished step stands in the way.
        db.exec("DROP TRIGGER fail");
        ASSERT_TRUE(Queue::open(path));
        EXPECT_EQ(db.user_version(), kQueueSchemaVersion);
    }
}

// The indexes are extra: a file of any version gets the full set on open, as a new file has it.
TEST_F(QueueDbTest, FilesOfEveryVersionGetEveryIndex) {
    // Unlike the first test this takes all indexes, the automatic ones of the primary keys
    // included.
    const std::string indexes = "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name";
    { open_queue(file); }
    // The expected names come from a new file instead of a fixed list, so a new index needs no
    // change here.
    const auto expected = RawDb(file).column(indexes);
    struct Case {
        const char* name;
        std::function<void(RawDb&)> make;
    };
    // Version 0, 2 and 4 go through the migration; the file with version 9 does not, so its
    // indexes can come only from the part that runs for every file.
    const std::vector<Case> cases = {
        {"version 0", [](RawDb& db) { make_v0(db); }},
        {"version 2",
         [](RawDb& db) {
             make_v0(db);
             upgrade_raw_to_v2(db);
         }},
        {"version 4",
         [](RawDb& db) {
             make_v0(db);
             upgrade_raw_to_v2(db);
             db.exec("ALTER TABLE results ADD COLUMN skipped_files_json TEXT; PRAGMA user_version = 4;");
         }},
        {"version 9 without indexes",
         [&](RawDb& db) {
             // The tables alone, as a file might have them whose indexes were dropped; the version
             // is set separately.
             db.exec(kFullSchema);
             db.exec("PRAGMA user_version = 9");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vc_test::TempDir d;
        const auto path = d / "queue.sqlite";
        {
            RawDb db(path);
            c.make(db);
        }
        ASSERT_TRUE(Queue::open(path));
        EXPECT_EQ(RawDb(path).column(indexes), expected);
    }
}

TEST_F(QueueDbTest, MissingFolderIsNotCreated) {
    // SQLite creates a file that does not exist, but not the folder it should lie in, so the open
    // has to fail.
    auto q = Queue::open(dir / "nope" / "queue.sqlite");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind, QueueError::Kind::Sqlite);
    // A cause in German with what to check; SQLite's English stays in the detail for the log.
    EXPECT_NE(q.error().message().find("Datenordner"), std::string::npos) << q.error().message();
    EXPECT_FALSE(q.error().detail.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

// Each damaged value names the stored text in its debug form.
TEST_F(QueueDbTest, CorruptValuesAreDescribedExactly) {
    // A statement that damages one value, and the full message that reading it must give.
    struct Case {
        std::string poke;
        std::string expected;
    };
    const std::string j = kJob1;
    const std::string r = kRes1;
    const std::vector<Case> cases = {
        {"UPDATE jobs SET uuid = 'not-a-\"uuid\"'",
         R"(Korrupter Datenbank-Wert: Ungültige UUID in jobs: "not-a-\"uuid\"")"},
        {"UPDATE jobs SET status = 'Received '",
         R"(Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in jobs: "Received ")"},
        {"UPDATE results SET uuid = 'a\\b'", R"(Korrupter Datenbank-Wert: Ungültige UUID in results: "a\\b")"},
        {"UPDATE results SET match_state = 'Assigned'",
         R"(Korrupter Datenbank-Wert: Unbekannter match_state-Wert in results: "Assigned")"},
        {"UPDATE results SET job_uuid = 'x' || char(10) || 'y'",
         R"(Korrupter Datenbank-Wert: Ungültige job_uuid in results: "x\ny")"},
        {"UPDATE job_status_queue SET job_id = ''",
         R"(Korrupter Datenbank-Wert: Ungültige job_id in job_status_queue: "")"},
        {"UPDATE job_status_queue SET status = 'hochgeladen'",
         R"(Korrupter Datenbank-Wert: Unbekannter Status-Wire-Wert in job_status_queue: "hochgeladen")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poke);
        vc_test::TempDir d;
        auto path = d / "queue.sqlite";
        auto q = open_queue(path);
        // One row in each table, so that the statements, which have no WHERE, hit exactly one
        // value.
        ASSERT_TRUE(q.insert_job(id(kJob1), "t", "d", "{}", 1));
        ASSERT_TRUE(q.enqueue_job_status(id(kJob1), "t", JobStatus::received, 1));
        ASSERT_TRUE(q.insert_result(id(kRes1), "t", id(kJob1), "d", "[]", "[]", std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, 1));
        RawDb(path).exec(c.poke);
        // No single reader meets every damage. With a broken jobs.uuid, get_job finds no row and
        // reports no error, and jobs_by_status does; with a broken jobs.status it is the other way
        // round, since the text no longer matches the filter. The last two readers cover
        // job_status_queue and results.
        std::optional<QueueError> err;
        if (auto v = q.get_job(id(kJob1)); !v) err = v.error();
        if (auto v = q.jobs_by_status({"t"}, {JobStatus::received}); !v) err = v.error();
        if (auto v = q.job_status_pending("t"); !v) err = v.error();
        if (auto v = q.results_pending_upload_all(); !v) err = v.error();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind, QueueError::Kind::Corrupt);
        // Compared in full, so quotes, backslashes and the line break must appear escaped, as in
        // "x\ny".
        EXPECT_EQ(err->message(), c.expected);
    }
}

TEST_F(QueueDbTest, WrongStorageClassIsAnSqliteErrorNotAConversion) {
    auto q = open_queue(file);
    ASSERT_TRUE(q.insert_job(id(kJob1), "t", "d", "{}", 1));
    // The statements build on each other: the second restores device_id before it spoils
    // created_at, and the third restores created_at before it spoils error, so one value is wrong
    // at a time. SQLite keeps a blob in a TEXT column and 1.5 in an INTEGER column as they are,
    // which is how such values get in.
    for (const char* poke : {"UPDATE jobs SET device_id = X'41'", "UPDATE jobs SET device_id = 'd', created_at = 1.5",
                             "UPDATE jobs SET created_at = 1, error = X'ff'"}) {
        SCOPED_TRACE(poke);
        RawDb(file).exec(poke);
        auto job = q.get_job(id(kJob1));
        ASSERT_FALSE(job);
        // Sqlite, not Corrupt: the type is wrong before the content is looked at. Rounding 1.5 to
        // 1 would hide the damage.
        EXPECT_EQ(job.error().kind, QueueError::Kind::Sqlite);
        EXPECT_TRUE(job.error().message().starts_with("SQLite-Fehler: ")) << job.error().message();
    }
}

TEST(QueueErrorTest, DisplayTexts) {
    EXPECT_EQ(QueueError::sqlite("database is locked").message(), "SQLite-Fehler: database is locked");
    EXPECT_EQ(QueueError::json("missing field `file`").message(), "JSON-Fehler: missing field `file`");
    // Given in capitals, printed in lower case: the message shows the normalised form of the UUID.
    EXPECT_EQ(QueueError::not_found(id("ABCDEF01-2345-4789-8BCD-EF0123456789")).message(),
              "Job nicht gefunden: abcdef01-2345-4789-8bcd-ef0123456789");
    EXPECT_EQ(QueueError::corrupt("x").message(), "Korrupter Datenbank-Wert: x");
}

TEST(SkippedRetryableTest, StrictReadOfStoredList) {
    struct Case {
        // nullopt stands for a NULL column, a result without a list.
        std::optional<std::string> text;
        bool expected;
    };
    // The list counts only if it can be read as a whole. An entry with "retryable":true yields
    // false once a 7 stands beside it, while a lone entry without the flag yields true, which is
    // why the version 4 backfill writes false into old entries.
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {"[]", false},
        {"not json", false},
        {R"({"file":"a","reason":"r"})", false},
        {R"([{"file":"a","reason":"r","retryable":false}])", false},
        {R"([{"file":"a","reason":"r","retryable":false},{"file":"b","reason":"r","retryable":true}])", true},
        {R"([{"file":"a","reason":"r"}])", true},                             // missing reads as true
        {R"([{"file":"a","reason":"r","retryable":true,"extra":1}])", true},  // unlisted members skipped
        {R"([{"file":"a","retryable":true}])", false},                        // missing reason
        {R"([{"file":"a","reason":"r","retryable":true}, 7])", false},        // one bad element
        {R"([{"file":"a","reason":"r","retryable":"yes"}])", false},
        {R"([{"file":"a","file":"b","reason":"r","retryable":true}])", false},  // duplicate key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("NULL"));
        EXPECT_EQ(skipped_json_has_retryable(c.text), c.expected);
    }
}

}  // namespace

}  // namespace queue_db_test_file
