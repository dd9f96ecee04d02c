// Damaged queue files, damaged by the tests themselves: checked at open, set aside, readable rows carried.
#include <fstream>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "queue_test_util.hpp"
#include "support/temp_dir.hpp"

using namespace proxy_core;
using queue_test::RawDb;

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string marker(int i) { return "MARK-" + std::to_string(i) + "-END"; }

// 50 pending results of about 1 KB each (three or four to a page) and one job, checkpointed into the main file.
std::vector<Uuid> fill(const fs::path& file) {
    std::vector<Uuid> ids;
    auto q = queue_test::open_queue(file);
    EXPECT_TRUE(
        q.insert_job(queue_test::id(queue_test::kJ), "t1", "dev1", R"({"patient":{"nummer":"12"}})", 100).has_value());
    EXPECT_TRUE(q.set_job_status(queue_test::id(queue_test::kJ), JobStatus::awaiting_result, std::nullopt, 100));
    for (int i = 0; i < 50; ++i) {
        ids.push_back(Uuid::new_v4());
        const std::string values = "[\"" + marker(i) + std::string(1000, 'v') + "\"]";
        auto r = q.insert_result(ids.back(), "t1", std::nullopt, "dev1", values, "[]", std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, 1000 + i);
        EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    return ids;
}

void checkpoint(const fs::path& file) {
    RawDb raw(file);
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::set<std::string> kept_files(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find("beschaedigt") != std::string::npos)
            out.insert(e.path().filename().string());
    return out;
}

struct Damage {
    const char* name;
    // Damages the file; returns the markers of the rows on the damaged part.
    std::function<std::set<int>(const fs::path&)> apply;
    bool rows_survive;  // whether the other rows can still be read (not without the first page)
};

}  // namespace

TEST(QueueRecover, DamagedFileIsKeptAndEveryReadableRowCarried) {
    const std::vector<Damage> cases = {
        {"leaf page of results overwritten",
         [](const fs::path& file) {
             std::string bytes = read_all(file);
             const std::size_t at = bytes.find(marker(25));
             const std::size_t page = at / 4096 * 4096;
             std::set<int> lost;
             for (int i = 0; i < 50; ++i) {
                 auto m = bytes.find(marker(i));
                 if (m >= page && m < page + 4096) lost.insert(i);
             }
             for (std::size_t k = page; k < page + 4096; ++k) bytes[k] = static_cast<char>(0xA5 ^ (k * 31));
             write_all(file, bytes);
             return lost;
         },
         true},
        {"file cut in the middle of its results",
         [](const fs::path& file) {
             std::string bytes = read_all(file);
             std::set<int> lost;
             // Behind the schema, which a file this small has in the half a cut in half would take.
             const std::size_t cut = bytes.find(marker(25)) / 4096 * 4096;
             for (int i = 0; i < 50; ++i)
                 if (bytes.find(marker(i)) >= cut) lost.insert(i);
             fs::resize_file(file, cut);
             return lost;
         },
         true},
        {"junk first page",
         [](const fs::path& file) {
             std::string bytes = read_all(file);
             for (std::size_t k = 0; k < 4096; ++k) bytes[k] = static_cast<char>(k * 7 + 3);
             write_all(file, bytes);
             return std::set<int>{};
         },
         false},
        {"folder in its place",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
             return std::set<int>{};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vc_test::TempDir dir;
        const auto file = dir / "queue.sqlite";
        auto ids = fill(file);
        checkpoint(file);
        const auto lost = c.apply(file);
        const std::string damaged = fs::is_regular_file(file) ? read_all(file) : std::string();

        std::optional<QueueRecovery> recovered;
        auto q = Queue::open_checked(file, dir / "spool", recovered);
        ASSERT_TRUE(q.has_value()) << q.error().message();
        ASSERT_TRUE(recovered.has_value());

        // The damaged file lies beside the new one, byte for byte as it was.
        EXPECT_EQ(kept_files(dir.path()).count(recovered->kept.filename().string()), 1u);
        if (!damaged.empty()) {
            EXPECT_EQ(read_all(recovered->kept), damaged);
        }
        EXPECT_NE(recovered->message().find("für den Support erhalten"), std::string::npos);
        EXPECT_NE(recovered->message().find(std::to_string(recovered->carried) + " Eintr"), std::string::npos);

        // Every row that was not on the damaged part is in the new queue, which is whole and takes writes.
        auto pending = q->results_pending_upload_all();
        ASSERT_TRUE(pending.has_value()) << pending.error().message();
        std::set<std::string> present;
        for (const auto& r : *pending) present.insert(r.uuid.to_string());
        if (c.rows_survive) {
            EXPECT_EQ(present.size(), 50 - lost.size());
            for (int i = 0; i < 50; ++i)
                if (!lost.contains(i)) {
                    EXPECT_TRUE(present.contains(ids[i].to_string())) << i;
                }
            EXPECT_EQ(recovered->carried, present.size() + 1);  // the job too
            EXPECT_TRUE(q->get_job(queue_test::id(queue_test::kJ)).value().has_value());
            // The carried job is found by a result's lookup: its index holds the rows carried.
            EXPECT_EQ(q->jobs_awaiting_result({"t1"}, "dev1", "12").value().size(), 1u);
            EXPECT_GE(recovered->unreadable, 1u);
        }
        EXPECT_GE(recovered->carried, present.size());
        auto added = q->insert_result(Uuid::new_v4(), "t1", std::nullopt, "dev1", "[]", "[]", std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, 5000);
        EXPECT_TRUE(added.has_value());
        RawDb raw(file);
        EXPECT_EQ(raw.value("PRAGMA quick_check"), "ok");
        // The kept job counts are those of the rows carried, not the damaged file's.
        EXPECT_EQ(raw.column("SELECT tenant_id || '|' || status || '=' || n FROM job_counts ORDER BY 1"),
                  raw.column("SELECT COALESCE(tenant_id, '') || '|' || status || '=' || COUNT(*) FROM jobs "
                             "GROUP BY tenant_id, status ORDER BY 1"));
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_jobs_awaiting_result'"), "1");
    }
}

TEST(QueueRecover, WholeFileIsNeitherMovedNorChanged) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    fill(file);
    checkpoint(file);
    const std::string before = read_all(file);
    std::optional<QueueRecovery> recovered;
    auto q = Queue::open_checked(file, dir / "spool", recovered);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(recovered.has_value());
    EXPECT_TRUE(kept_files(dir.path()).empty());
    EXPECT_EQ(q->results_pending_upload_all().value().size(), 50u);
    auto healed = q->heal();
    ASSERT_TRUE(healed.has_value());
    EXPECT_FALSE(healed->wal_reopened);
    EXPECT_FALSE(healed->recovered.has_value());
    EXPECT_EQ(read_all(file), before);
}

// A cleaner deletes the WAL under the running connection, then the process is killed: what was committed before
// and after must be in the file.
TEST(QueueRecover, WalDeletedUnderRunningQueueHealsWithoutLoss) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::optional<QueueRecovery> recovered;
        auto q = Queue::open_checked(file, dir / "spool", recovered);
        if (!q) ::_exit(2);
        auto add = [&](int n, std::int64_t at) {
            for (int i = 0; i < n; ++i)
                if (!q->insert_job(Uuid::new_v4(), "t1", "dev1", "{}", at)) ::_exit(3);
        };
        add(100, 1);
        if (::unlink((file.native() + "-wal").c_str()) != 0) ::_exit(4);
        add(50, 2);  // into the WAL that no name leads to any more
        auto healed = q->heal();
        if (!healed || !healed->wal_reopened) ::_exit(5);
        add(25, 3);
        ::_exit(0);  // as a kill: no close, no checkpoint
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM jobs"), "175");
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM jobs WHERE created_at = 2"), "50");
    EXPECT_EQ(raw.value("PRAGMA quick_check"), "ok");
}

// A WAL cut short under a running queue (a cleaner truncating it): what it held past the cut is gone, but the
// rows already in the main file stay whole (no checkpoint writes the gap into it) and what is written after the
// next heal lands in a WAL that a restart reads. Cut to nothing, inside its header, and inside a frame.
TEST(QueueRecover, WalCutShortUnderRunningQueueSpoilsNeitherTheMainFileNorLaterRows) {
    for (const off_t cut : {off_t{0}, off_t{20}, off_t{5000}}) {
        SCOPED_TRACE(cut);
        vc_test::TempDir dir;
        const auto file = dir / "queue.sqlite";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::optional<QueueRecovery> recovered;
            auto q = Queue::open_checked(file, dir / "spool", recovered);
            if (!q) ::_exit(2);
            auto add = [&](int n, std::int64_t at) {
                int written = 0;
                for (int i = 0; i < n; ++i) written += q->insert_job(Uuid::new_v4(), "t1", "dev1", "{}", at) ? 1 : 0;
                return written;
            };
            if (add(100, 1) != 100) ::_exit(3);
            RawDb(file).exec("PRAGMA wal_checkpoint(PASSIVE)");
            if (auto h = q->heal(); !h || h->wal_cut) ::_exit(4);
            add(50, 2);  // only in the WAL
            if (::truncate((file.native() + "-wal").c_str(), cut) != 0) ::_exit(5);
            add(200, 3);  // more than SQLite's own checkpoint would let grow
            auto healed = q->heal();
            if (!healed || !healed->wal_cut) ::_exit(6);
            if (add(25, 4) != 25) ::_exit(7);
            ::_exit(0);  // as a kill: no close, no checkpoint
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        std::optional<QueueRecovery> recovered;
        auto q = Queue::open_checked(file, dir / "spool", recovered);
        ASSERT_TRUE(q.has_value()) << q.error().message();
        EXPECT_FALSE(recovered.has_value()) << "the main file must not be damaged";
        RawDb raw(file);
        EXPECT_EQ(raw.value("PRAGMA quick_check"), "ok");
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM jobs WHERE created_at = 1"), "100");
        EXPECT_EQ(raw.value("SELECT COUNT(*) FROM jobs WHERE created_at = 4"), "25");
    }
    EXPECT_NE(QueueHeal::wal_cut_message().find("gekürzt"), std::string::npos);
}

// Checkpoints by frames wait for the WAL to be seen whole, but never for heal(): a long run of commits without
// one (uploads while no result comes in) keeps the WAL as small as SQLite's own checkpoint would.
TEST(QueueRecover, ManyCommitsWithoutAHealKeepTheWalBounded) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    std::optional<QueueRecovery> recovered;
    auto q = Queue::open_checked(file, dir / "spool", recovered);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    for (int i = 0; i < 6000; ++i) ASSERT_TRUE(q->insert_job(Uuid::new_v4(), "t1", "dev1", "{}", i));
    // 1,000 frames of 4 KiB and what the commit that crossed the mark added.
    EXPECT_LT(fs::file_size(file.native() + "-wal"), 6u * 1024 * 1024);
    EXPECT_EQ(RawDb(file).value("SELECT COUNT(*) FROM jobs"), "6000");
}

TEST(QueueRecover, CausesPeopleCanActOnAreGerman) {
    struct Case {
        int code;
        const char* expect;
    };
    for (const Case& c :
         {Case{SQLITE_READONLY, "schreibgeschützt"}, Case{SQLITE_FULL, "kein Platz"},
          Case{SQLITE_CORRUPT, "beschädigt"}, Case{SQLITE_NOTADB, "beschädigt"},
          Case{SQLITE_IOERR, "Ein-/Ausgabefehler"}, Case{SQLITE_CANTOPEN, "Datenordner"}, Case{SQLITE_BUSY, "gesperrt"},
          Case{SQLITE_LOCKED, "gesperrt"}, Case{SQLITE_PROTOCOL, "gesperrt"}, Case{SQLITE_NOMEM, "Arbeitsspeicher"}}) {
        QueueError e = QueueError::sqlite("database or disk is full");
        e.code = c.code;
        EXPECT_NE(e.message().find(c.expect), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find("SQLite"), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find("disk"), std::string::npos) << e.message();
    }
    EXPECT_EQ(QueueError::sqlite("constraint failed").message(), "SQLite-Fehler: constraint failed");
}

// Another program holding the file's write lock longer than the busy time: the write fails with a German cause,
// nothing is half written, and the same write goes through once the lock is given back.
TEST(QueueRecover, AWriteLockHeldByAnotherProgramIsToldInGermanAndWaitedOut) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    std::optional<QueueRecovery> recovered;
    auto q = Queue::open_checked(file, dir / "spool", recovered);
    ASSERT_TRUE(q.has_value());
    const Uuid job = Uuid::new_v4();
    {
        RawDb other(file);
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO job_status_queue (job_id, status, created_at) VALUES ('x', 'received', 1)");
        auto refused = q->insert_job(job, "t1", "dev1", "{}", 1);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message().find("von einem anderen Programm gesperrt"), std::string::npos)
            << refused.error().message();
        EXPECT_EQ(refused.error().message().find("locked"), std::string::npos) << refused.error().message();
        EXPECT_EQ(refused.error().message().find("SQLite"), std::string::npos) << refused.error().message();
        other.exec("COMMIT");
    }
    ASSERT_TRUE(q->insert_job(job, "t1", "dev1", "{}", 1).has_value());
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM jobs"), "1");
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM job_status_queue"), "1");
}

// A folder the queue lies in that cannot take the file is a cause in German, not a reason to set anything aside.
TEST(QueueRecover, MissingFolderIsToldNotRecovered) {
    vc_test::TempDir dir;
    std::optional<QueueRecovery> recovered;
    auto q = Queue::open_checked(dir / "gone" / "queue.sqlite", dir / "spool", recovered);
    ASSERT_FALSE(q.has_value());
    EXPECT_FALSE(recovered.has_value());
    EXPECT_EQ(q.error().code, SQLITE_CANTOPEN);
    EXPECT_NE(q.error().message().find("Datenordner"), std::string::npos);
}

// A page that goes bad while the engine runs: the connection notes SQLite's answer and the next heal() sets the
// file aside and carries what can be read, without a restart.
TEST(QueueRecover, DamageMetWhileRunningIsHealedOnTheSpot) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    auto ids = fill(file);
    std::optional<QueueRecovery> recovered;
    auto q = Queue::open_checked(file, dir / "spool", recovered);
    ASSERT_TRUE(q.has_value());
    ASSERT_FALSE(recovered.has_value());
    checkpoint(file);
    std::string bytes = read_all(file);
    const std::size_t page = bytes.find(marker(10)) / 4096 * 4096;
    std::set<int> lost;
    for (int i = 0; i < 50; ++i)
        if (auto m = bytes.find(marker(i)); m >= page && m < page + 4096) lost.insert(i);
    for (std::size_t k = page; k < page + 4096; ++k) bytes[k] = static_cast<char>(0x3C ^ (k * 13));
    {
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(page));
        out.write(bytes.data() + page, 4096);
    }
    {
        // Another connection's commit makes this one read the file afresh.
        RawDb raw(file);
        raw.exec("INSERT INTO job_status_queue (job_id, status, created_at) VALUES ('x', 'received', 1)");
    }
    auto before = q->results_pending_upload_all();
    ASSERT_FALSE(before.has_value());
    EXPECT_NE(before.error().message().find("beschädigt"), std::string::npos) << before.error().message();

    auto healed = q->heal();
    ASSERT_TRUE(healed.has_value()) << healed.error().message();
    ASSERT_TRUE(healed->recovered.has_value());
    EXPECT_TRUE(fs::exists(healed->recovered->kept));
    auto after = q->results_pending_upload_all();
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(after->size(), 50 - lost.size());
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM job_status_queue"), "1");
    EXPECT_EQ(raw.value("PRAGMA quick_check"), "ok");
    for (int i = 0; i < 50; ++i)
        if (!lost.contains(i)) {
            EXPECT_TRUE(q->get_result(ids[i]).value().has_value()) << i;
        }
}

// A stop after the damaged file was set aside and before the new one took its name: the next open takes the new one.
TEST(QueueRecover, AnInterruptedRecoveryIsFinishedAtTheNextOpen) {
    vc_test::TempDir dir;
    const auto file = dir / "queue.sqlite";
    fill(file);
    checkpoint(file);
    fs::rename(file, dir / "queue.sqlite.neu");  // as the recovery leaves it between its two renames
    std::optional<QueueRecovery> recovered;
    auto q = Queue::open_checked(file, dir / "spool", recovered);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(recovered.has_value());
    EXPECT_EQ(q->results_pending_upload_all().value().size(), 50u);
    EXPECT_FALSE(fs::exists(dir / "queue.sqlite.neu"));
}
