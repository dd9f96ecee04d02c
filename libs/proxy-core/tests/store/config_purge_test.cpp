/*
 * Checks what is deleted when one binding, only its tokens, or all stored data is purged, and what
 * must remain. The fixture builds two complete bindings over a temporary folder, a queue database,
 * a sealed settings file and an in-memory secret store that holds both the settings key and the
 * tokens. Purging a binding goes through queue rows and attachments, then the settings record,
 * then the tokens, and the failure tests block a later step to see that the earlier ones took
 * effect. The last tests cover removing single attachments, where the path comes from stored data
 * and must not lead out of the spool.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include "proxy_core/store/config.hpp"
#include "proxy_core/store/token_store.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/store/queue.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace config_purge_test_file {

namespace {

namespace fs = std::filesystem;
using platform::MemorySecretStore;
using namespace proxy_core;
using vc_test::read_file;
using vc_test::write_file;

// The other fields keep their defaults, so a record read back can be compared with a newly built
// one of the same id.
TenantRecord tenant(std::string id) {
    TenantRecord t;
    t.tenant_id = std::move(id);
    return t;
}

// The members are initialised in the order they are declared: the paths need dir, and store and
// tokens need secrets. Keep that order when adding members.
struct Purge : ::testing::Test {
    vc_test::TempDir dir;
    fs::path db = dir / "queue.sqlite";
    fs::path spool = dir / "spool";
    fs::path archive = dir / "archiv";
    // One secret store serves both the settings key and the tokens. A failure set on it can
    // therefore hit either, which is why the tests choose the failing operation with care.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    SettingsStore store{dir / "config.bin", std::make_shared<KeyringKeyProvider>(secrets)};
    KeyringTokenStore tokens{secrets};
    Uuid job_a = Uuid::new_v4(), job_b = Uuid::new_v4(), result_a = Uuid::new_v4(), result_b = Uuid::new_v4();

    // Lays the file out as the spool expects it, in a folder named by the result's id, and returns
    // the path for the result row. Relies on write_file to make the missing folders.
    fs::path attachment(const Uuid& result, const std::string& name) {
        fs::path p = spool / result.to_string() / name;
        write_file(p, "pdf");
        return p;
    }

    // Two bindings, each with a job, a queued report, a result with a spooled attachment, a record and tokens.
    void fill() {
        // This queue is closed when fill returns; the tests open their own. A failed ASSERT in
        // here ends only fill, not the test that called it.
        auto q = Queue::open(db);
        ASSERT_TRUE(q) << q.error().message();
        for (auto [tenant_id, job, result] : {std::tuple{"a", job_a, result_a}, std::tuple{"b", job_b, result_b}}) {
            ASSERT_TRUE(q->insert_job(job, tenant_id, "ekg", "{}", 1));
            ASSERT_TRUE(q->enqueue_job_status(job, tenant_id, JobStatus::received, 1));
            // The row stores the full attachment paths as a JSON array, and these are what the
            // purge has to follow to the files.
            json::Json files = json::Json::array({attachment(result, "bericht.pdf").string()});
            ASSERT_TRUE(q->insert_result(result, tenant_id, job, "ekg", "[]", json::dump(files), std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, 1));
            ASSERT_TRUE(tokens.save_tokens(tenant_id, TokenSet{"at", "rt", 9, std::nullopt}));
        }
        ASSERT_TRUE(store.update([](ConfigFile& d) { d.tenants = {tenant("a"), tenant("b")}; }));
    }

    std::vector<std::string> token_ids() {
        std::vector<std::string> ids;
        auto all = tokens.load_all();
        // A load failure becomes an entry such as "<message>", so that the comparison in the test
        // fails and shows the cause instead of looking like an empty store.
        if (!all) return {"<" + all.error().message + ">"};
        for (const auto& b : *all) ids.push_back(b.tenant_id);
        return ids;
    }
};

TEST_F(Purge, BindingLeavesNothingOfItselfAndEverythingOfOthers) {
    fill();
    auto q = Queue::open(db);
    ASSERT_TRUE(q);
    // Run while the queue is open, and through that same queue, so the checks below see the rows
    // as the purge left them.
    auto purged = purge_binding(*q, store, tokens, spool, "a");
    ASSERT_TRUE(purged) << purged.error().message();

    EXPECT_FALSE(q->get_job(job_a).value());
    EXPECT_FALSE(q->get_result(result_a).value());
    EXPECT_TRUE(q->job_status_pending("a").value().empty());
    EXPECT_FALSE(fs::exists(spool / result_a.to_string()));
    EXPECT_TRUE(q->get_job(job_b).value());
    EXPECT_TRUE(q->get_result(result_b).value());
    EXPECT_EQ(q->job_status_pending("b").value().size(), 1u);
    EXPECT_TRUE(fs::exists(spool / result_b.to_string() / "bericht.pdf"));
    EXPECT_EQ(store.read().value().tenants, std::vector{tenant("b")});
    EXPECT_EQ(token_ids(), std::vector<std::string>{"b"});
}

TEST_F(Purge, BindingWithNothingStoredStillWritesTheFileAndForgetsTheTokens) {
    auto q = Queue::open(db);
    ASSERT_TRUE(q);
    // Purging an unknown id succeeds. The settings are still read, changed and written, so a file
    // with the defaults exists afterwards where there was none.
    ASSERT_TRUE(purge_binding(*q, store, tokens, spool, "x"));
    auto d = store.read();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->settings, AppSettings{});
    EXPECT_TRUE(d->tenants.empty());
    EXPECT_TRUE(fs::exists(store.path()));
    EXPECT_TRUE(tokens.load_all().value().empty());
}

TEST_F(Purge, BindingStopsAtTheFirstFailure) {
    fill();
    auto q = Queue::open(db);
    ASSERT_TRUE(q);

    // An unreadable settings file: rows and attachments are gone, the file and the tokens stay.
    const std::string sealed = read_file(store.path());
    // Four bytes are too few for the header, so reading the settings fails before any decryption.
    write_file(store.path(), "ZLP1");
    auto purged = purge_binding(*q, store, tokens, spool, "a");
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error().message(), "Konfigurationsfehler: Ungültiges Dateiformat: Datei zu kurz");
    EXPECT_FALSE(q->get_result(result_a).value());
    EXPECT_EQ(read_file(store.path()), "ZLP1");
    EXPECT_EQ(token_ids(), (std::vector<std::string>{"a", "b"}));

    // A token store that refuses: everything else is gone by then.
    write_file(store.path(), sealed);
    // Only writing secrets is refused. The settings key can still be read, so the settings step
    // passes and the failure comes from the token step. The queue rows of "a" went in the first
    // attempt; that a second one finds none of them is no error.
    secrets->fail(MemorySecretStore::Op::set, "verweigert");
    purged = purge_binding(*q, store, tokens, spool, "a");
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error().kind, PurgeError::Token);
    EXPECT_TRUE(purged.error().message().starts_with("Token-Fehler: ")) << purged.error().message();
    EXPECT_TRUE(purged.error().message().ends_with("verweigert")) << purged.error().message();
    secrets->fail(MemorySecretStore::Op::set, std::nullopt);
    // The record of "a" is gone although its tokens are still there. A purge that failed can be
    // run again, as the second attempt has just shown.
    EXPECT_EQ(store.read().value().tenants, std::vector{tenant("b")});
    EXPECT_EQ(token_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Purge, TokensOnlyLeavesTheRecordAndTheQueue) {
    fill();
    // Every write of the settings draws a new nonce, so equal bytes afterwards prove that the file
    // was not rewritten, not merely that its content is the same.
    const std::string config = read_file(store.path());
    ASSERT_TRUE(purge_tokens_only(tokens, "a"));
    EXPECT_EQ(token_ids(), std::vector<std::string>{"b"});
    EXPECT_EQ(read_file(store.path()), config);
    auto q = Queue::open(db);
    EXPECT_TRUE(q->get_job(job_a).value());

    // The tokens are read before they are changed, so a refused read already makes the purge fail.
    secrets->fail(MemorySecretStore::Op::get, "gesperrt");
    auto refused = purge_tokens_only(tokens, "b");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Token-Fehler: ")) << refused.error().message();
}

TEST_F(Purge, AllWipesTheDataButKeepsTheSettingsKey) {
    fill();
    write_file(archive / "2026-01-01" / "lab.gdt", "x");
    // Remembered so that the same key, not just some key, is found afterwards.
    const auto key = secrets->peek("vartel-connect", "config-key");
    ASSERT_TRUE(key);
    {
        // The queue stays open during the purge so that the side files of the write-ahead log
        // exist and their removal is really tested.
        auto q = Queue::open(db);  // leaves -wal and -shm behind while open
        ASSERT_TRUE(purge_all(db, store, tokens, spool, archive));
    }
    for (const auto& gone : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"), store.path(), archive})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::is_directory(spool));
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_TRUE(tokens.load_all().value().empty());
    EXPECT_EQ(secrets->peek("vartel-connect", "config-key"), key);
    // With the file gone, reading gives the defaults rather than an error.
    EXPECT_EQ(store.read().value().settings, AppSettings{});

    // Again, in a data folder that now holds only the empty spool.
    fs::remove(spool);
    // Nothing is left to delete this time. Missing files count as done, and the spool folder is
    // made again.
    ASSERT_TRUE(purge_all(db, store, tokens, spool, archive));
    EXPECT_TRUE(fs::is_directory(spool));
}

TEST_F(Purge, AllLeavesAPrivateEmptySpoolWhateverTheUmask) {
    fill();
    // With an umask of 0 the system takes no permission bits away, so the 0700 below has to be set
    // by the purge itself.
    vc_test::ScopedUmask no_mask(0);
    ASSERT_TRUE(purge_all(db, store, tokens, spool, archive));
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_EQ(vc_test::mode_of(spool), 0700u);
}

TEST_F(Purge, AllReportsWhatItCouldNotRemove) {
    struct Case {
        fs::path blocked;  // made a non-empty folder, so it cannot be removed as a file
        std::string message_start;
    };
    // Each path is blocked alone. The message must name the file that could not be removed, except
    // for the settings file, whose error comes wrapped as a configuration error.
    const Case cases[] = {
        {db, "I/O-Fehler bei " + db.string() + ": "},
        {fs::path(db.string() + "-wal"), "I/O-Fehler bei " + db.string() + "-wal: "},
        {store.path(), "Konfigurationsfehler: I/O-Fehler: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        write_file(c.blocked / "inside", "x");
        auto r = purge_all(db, store, tokens, spool, archive);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
        // The system's cause in German, none of its English.
        EXPECT_TRUE(r.error().message().ends_with(": Ordner ist nicht leer")) << r.error().message();
        // Clears the way for the next case, which would otherwise stop at this path again.
        fs::remove_all(c.blocked);
    }
    // Wiping all tokens removes secrets, whereas purging one binding writes them; hence remove is
    // the operation to block here, not set.
    secrets->fail(MemorySecretStore::Op::remove, "verweigert");
    auto r = purge_all(db, store, tokens, spool, archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PurgeError::Token);
}

TEST(RemoveAttachment, TakesTheResultFolderOnlyWhenItIsNamedByAUuid) {
    vc_test::TempDir dir;
    const auto spool = dir / "spool";
    const auto id = Uuid::new_v4().to_string();
    write_file(spool / id / "a.pdf", "x");
    write_file(spool / id / "b.pdf", "x");
    write_file(spool / "other" / "a.pdf", "x");
    write_file(spool / "other" / "b.pdf", "x");

    // Naming one file of a UUID folder takes the whole folder, b.pdf included.
    remove_attachment(spool, spool / id / "a.pdf");
    EXPECT_FALSE(fs::exists(spool / id));
    // In a folder with any other name only the named file goes, and its neighbour stays.
    remove_attachment(spool, spool / "other" / "a.pdf");
    EXPECT_FALSE(fs::exists(spool / "other" / "a.pdf"));
    EXPECT_TRUE(fs::exists(spool / "other" / "b.pdf"));
    // A file or folder that is already gone is passed over, and an existing neighbour is not
    // touched.
    remove_attachment(spool, spool / "other" / "gone.pdf");
    remove_attachment(spool, spool / Uuid::new_v4().to_string() / "gone.pdf");
    EXPECT_TRUE(fs::exists(spool / "other" / "b.pdf"));
}

TEST(RemoveAttachment, NeverReachesOutsideTheSpool) {
    // A damaged row may name any path; a UUID-named folder elsewhere, or the spool itself, must survive.
    vc_test::TempDir dir;
    const auto spool = dir / "spool";
    const auto id = Uuid::new_v4().to_string();
    write_file(dir / "data" / id / "keep.txt", "x");
    write_file(spool / "x.txt", "x");
    remove_attachment(spool, dir / "data" / id / "keep.txt");
    // This path begins with the spool but leaves it through "..", so comparing the beginning of
    // the text alone would let it pass.
    remove_attachment(spool, spool / ".." / "data" / id / "keep.txt");
    // The spool itself, plain or written with a trailing ".", is not an attachment; taking it for
    // one would delete the files of every result.
    remove_attachment(spool, spool);
    remove_attachment(spool, spool / ".");
    EXPECT_TRUE(fs::exists(dir / "data" / id / "keep.txt"));
    EXPECT_TRUE(fs::exists(spool / "x.txt"));
}

}  // namespace

}  // namespace config_purge_test_file
