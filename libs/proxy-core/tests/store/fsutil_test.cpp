#include "proxy_core/store/fsutil.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace fsutil_test_file {

using namespace proxy_core;
namespace fs = std::filesystem;
using vc_test::read_file;
using vc_test::TempDir;
using vc_test::write_file;

TEST(SpoolCopy, CreatesTheSpoolAndKeepsSameNamedAttachmentsApart) {
    TempDir tmp;
    auto id = Uuid::new_v4();
    write_file(tmp / "dev1/bericht.pdf", "first");
    write_file(tmp / "dev2/bericht.pdf", "second");
    const fs::path spool = tmp / "data/spool";
    auto a = spool_copy(spool, id, tmp / "dev1/bericht.pdf");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, spool / id.to_string() / "bericht.pdf");
    auto b = spool_copy(spool, id, tmp / "dev2/bericht.pdf");
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(*a, *b);
    EXPECT_EQ(b->parent_path(), spool / id.to_string());
    EXPECT_TRUE(b->filename().string().starts_with("bericht_"));
    EXPECT_EQ(b->extension(), ".pdf");
    EXPECT_EQ(read_file(*a), "first");
    EXPECT_EQ(read_file(*b), "second");
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(spool / id.to_string()), fs::directory_iterator()), 2);
}

// After a power cut the queue's row must not name a folder that is gone: every new entry is flushed in the
// folder that holds it, the result folder in the spool included. All copies or none: a failed one takes the
// result's folder with it.
TEST(SpoolCopy, EveryNewEntryIsSyncedInItsFolderAndCopiesAreAllOrNone) {
    TempDir tmp;
    write_file(tmp / "dev/a.pdf", "a");
    const fs::path spool = tmp / "spool";
    ASSERT_FALSE(create_private_dirs(spool));
    const auto id = Uuid::new_v4();
    std::vector<fs::path> synced;
    set_sync_dir_observer([&](const fs::path& dir) { synced.push_back(dir); });
    auto copy = spool_copy(spool, id, tmp / "dev/a.pdf");
    set_sync_dir_observer({});
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(synced, (std::vector<fs::path>{spool, spool / id.to_string()}));

    const auto other = Uuid::new_v4();
    auto all = spool_copies(spool, other, {tmp / "dev/a.pdf", tmp / "dev/fehlt.pdf"});
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().starts_with("Anhang konnte nicht gespooled werden: ")) << all.error();
    EXPECT_FALSE(fs::exists(spool / other.to_string()));
}

TEST(SpoolCopy, FoldersAndCopiesArePrivateWhateverTheUmask) {
    TempDir tmp;
    vc_test::ScopedUmask no_mask(0);
    write_file(tmp / "dev/bericht.pdf", "pdf");
    fs::permissions(tmp / "dev/bericht.pdf", fs::perms(0666));  // the device's file is open to everyone
    const fs::path data = tmp / "data";
    const auto id = Uuid::new_v4();
    auto first = spool_copy(data / "spool", id, tmp / "dev/bericht.pdf");
    ASSERT_TRUE(first) << first.error();
    auto second = spool_copy(data / "spool", id, tmp / "dev/bericht.pdf");
    ASSERT_TRUE(second) << second.error();
    for (const auto& folder : {data, data / "spool", data / "spool" / id.to_string()})
        EXPECT_EQ(vc_test::mode_of(folder), 0700u) << folder;
    for (const auto& copy : {*first, *second}) EXPECT_EQ(vc_test::mode_of(copy), 0600u) << copy;
    EXPECT_EQ(read_file(*second), "pdf");
}

TEST(SpoolCopy, Failures) {
    TempDir tmp;
    auto missing = spool_copy(tmp / "spool", Uuid::new_v4(), tmp / "nope.pdf");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Anhang konnte nicht gespooled werden: ")) << missing.error();
    write_file(tmp / "blocker", "x");
    write_file(tmp / "a.pdf", "x");
    auto blocked = spool_copy(tmp / "blocker", Uuid::new_v4(), tmp / "a.pdf");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Spool-Verzeichnis konnte nicht angelegt werden: ")) << blocked.error();
    // The note goes with the result to the cloud: the system's cause in German, none of its English.
    EXPECT_EQ(missing.error(), "Anhang konnte nicht gespooled werden: Datei oder Ordner nicht vorhanden");
    EXPECT_EQ(blocked.error(), "Spool-Verzeichnis konnte nicht angelegt werden: Kein Ordner");
    fs::create_directories(tmp / "ordner");
    auto folder = spool_copy(tmp / "spool", Uuid::new_v4(), tmp / "ordner");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Anhang konnte nicht gespooled werden: Ist ein Ordner");
}

TEST(UniqueDest, NamesFollowStemMillisCounterExtension) {
    TempDir tmp;
    const std::int64_t T = 1700000000123;
    EXPECT_EQ(unique_dest_in(tmp.path(), "a.gdt", T), tmp / "a.gdt");
    write_file(tmp / "a.gdt", "");
    EXPECT_EQ(unique_dest_in(tmp.path(), "a.gdt", T), tmp / "a_1700000000123_0.gdt");
    write_file(tmp / "a_1700000000123_0.gdt", "");
    EXPECT_EQ(unique_dest_in(tmp.path(), "a.gdt", T), tmp / "a_1700000000123_1.gdt");

    struct Case {
        const char* name;
        const char* expect;
    };
    for (auto c :
         {Case{"archive.tar.gz", "archive.tar_5_0.gz"}, Case{"README", "README_5_0"}, Case{".hidden", "_5_0.hidden"}}) {
        write_file(tmp / c.name, "");
        EXPECT_EQ(unique_dest_in(tmp.path(), c.name, 5), tmp / c.expect) << c.name;
    }
    // A dangling link occupies its name.
    fs::create_symlink(tmp / "gone", tmp / "link.gdt");
    EXPECT_EQ(unique_dest_in(tmp.path(), "link.gdt", 5), tmp / "link_5_0.gdt");
    // The clock-reading form names a taken file differently from the file itself.
    EXPECT_NE(unique_dest_in(tmp.path(), "a.gdt"), tmp / "a.gdt");
}

TEST(CheckDirWritable, MissingNotADirAndWritable) {
    TempDir tmp;
    auto missing = check_dir_writable("export_dir", tmp / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Konfigurationsfehler: export_dir: Verzeichnis existiert nicht: \"" + (tmp / "nope").string() + "\"");
    EXPECT_FALSE(fs::exists(tmp / "nope"));

    write_file(tmp / "file", "");
    auto not_dir = check_dir_writable("import_dir", tmp / "file");
    ASSERT_FALSE(not_dir);
    EXPECT_TRUE(
        not_dir.error().message().starts_with("Konfigurationsfehler: import_dir: Verzeichnis nicht schreibbar: "));

    if (::geteuid() != 0) {
        fs::create_directory(tmp / "ro");
        fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(check_dir_writable("export_dir", tmp / "ro"));
        fs::permissions(tmp / "ro", fs::perms::owner_all);
    }

    fs::create_directory(tmp / "ok");
    EXPECT_TRUE(check_dir_writable("export_dir", tmp / "ok"));
    EXPECT_TRUE(fs::is_empty(tmp / "ok"));
}

// A path with a NUL names, in its C form, whatever stands before the NUL: a file of the user must come out of
// the probe as it went in, and no folder is taken for one that is not there.
TEST(CheckDirWritable, ThePathIsTheWholePathAndNoExistingFileIsOpened) {
    TempDir tmp;
    write_file(tmp / "brief.txt", "Inhalt des Nutzers");
    fs::create_directory(tmp / "ok");
    const std::string nul(1, '\0');
    const fs::path hostile[] = {
        tmp.path().string() + "/brief.txt" + nul + "x",
        tmp.path().string() + "/brief.txt" + nul,
        tmp.path().string() + "/ok" + nul + "/../brief.txt",
        tmp.path().string() + nul,
    };
    for (const auto& dir : hostile) {
        SCOPED_TRACE(dir.string());
        auto probed = check_dir_writable("export_dir", dir);
        ASSERT_FALSE(probed);
        const std::string message = probed.error().message();
        EXPECT_TRUE(message.starts_with("Konfigurationsfehler: export_dir: Verzeichnis existiert nicht: ")) << message;
        EXPECT_EQ(message.find('\0'), std::string::npos);
        EXPECT_NE(message.find("\\x00"), std::string::npos) << message;
        EXPECT_EQ(read_file(tmp / "brief.txt"), "Inhalt des Nutzers");
        EXPECT_TRUE(fs::is_empty(tmp / "ok"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);

    // A long path is echoed cut.
    const fs::path deep = tmp / std::string(150, 'a') / std::string(150, 'b');
    auto missing = check_dir_writable("import_dir", deep);
    ASSERT_FALSE(missing);
    const std::string frame = "Konfigurationsfehler: import_dir: Verzeichnis existiert nicht: \"\"";
    EXPECT_LE(missing.error().message().size(), frame.size() + kShownPathBytes);
}

TEST(SpoolFolders, StoredIdsOnlyReachTheirOwnFolder) {
    TempDir tmp;
    const fs::path spool = tmp / "spool";
    auto id = Uuid::new_v4();
    write_file(spool / id.to_string() / "a.pdf", "x");
    write_file(tmp / "precious/keep.txt", "x");

    for (const char* bad : {"", ".", "..", "../precious", "/", "not-a-uuid"}) {
        EXPECT_FALSE(spool_dir_for(spool, bad)) << bad;
        EXPECT_FALSE(remove_spool_dir(spool, bad)) << bad;
    }
    EXPECT_TRUE(fs::exists(tmp / "precious/keep.txt"));

    std::string upper = id.to_string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(spool_dir_for(spool, upper), spool / id.to_string());

    // A link planted in the spool is removed as a link; its target stays.
    auto other = Uuid::new_v4();
    fs::create_directories(spool);
    fs::create_directory_symlink(tmp / "precious", spool / other.to_string());
    EXPECT_TRUE(remove_spool_dir(spool, other.to_string()));
    EXPECT_TRUE(fs::exists(tmp / "precious/keep.txt"));

    EXPECT_TRUE(remove_spool_dir(spool, id.to_string()));
    EXPECT_FALSE(fs::exists(spool / id.to_string()));
    EXPECT_TRUE(fs::exists(spool));
    EXPECT_FALSE(remove_spool_dir(spool, id.to_string()));
}

TEST(SpoolFolders, ContainingFolderOnlyInsideTheSpool) {
    TempDir tmp;
    const fs::path spool = tmp / "spool";
    auto id = Uuid::new_v4();
    write_file(spool / id.to_string() / "a.pdf", "x");
    EXPECT_EQ(spool_dir_containing(spool, spool / id.to_string() / "a.pdf"),
              fs::weakly_canonical(spool / id.to_string()));
    EXPECT_EQ(spool_dir_containing(spool, spool / id.to_string() / "gone.pdf"),
              fs::weakly_canonical(spool / id.to_string()));
    EXPECT_FALSE(spool_dir_containing(spool, tmp / "elsewhere" / id.to_string() / "a.pdf"));
    EXPECT_FALSE(spool_dir_containing(spool, spool / id.to_string() / "sub/a.pdf"));
    EXPECT_FALSE(spool_dir_containing(spool, spool / "a.pdf"));
    EXPECT_FALSE(spool_dir_containing(spool, spool / id.to_string() / "../../x/a.pdf"));
    EXPECT_FALSE(spool_dir_containing(spool, "a.pdf"));
    // A linked attachment stays in its folder; a linked result folder is refused.
    fs::create_symlink(tmp / "elsewhere.pdf", spool / id.to_string() / "link.pdf");
    EXPECT_EQ(spool_dir_containing(spool, spool / id.to_string() / "link.pdf"),
              fs::weakly_canonical(spool / id.to_string()));
    auto linked = Uuid::new_v4();
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", spool / linked.to_string());
    EXPECT_FALSE(spool_dir_containing(spool, spool / linked.to_string() / "a.pdf"));
}

namespace {

// The folders `sync_dir` flushes while it lives.
struct SyncedDirs {
    SyncedDirs() {
        set_sync_dir_observer([this](const fs::path& dir) { dirs.push_back(dir); });
    }
    ~SyncedDirs() { set_sync_dir_observer({}); }
    std::vector<fs::path> dirs;
};

std::vector<std::string> folders_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_directory()) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// The spare's entry in the spool is flushed when it is made; a copy into it flushes only its own folder.
TEST(SpareResultDir, IsMadeAheadAndHandedOutOnce) {
    TempDir tmp;
    vc_test::ScopedUmask open_mask(0);
    write_file(tmp / "dev/a.pdf", "a");
    const fs::path spool = tmp / "spool";
    ASSERT_FALSE(create_private_dirs(spool));
    SpareResultDir spare(spool);
    std::vector<std::string> made;
    {
        SyncedDirs synced;
        ASSERT_FALSE(spare.refill());
        EXPECT_EQ(synced.dirs, std::vector<fs::path>{spool});
        made = folders_in(spool);
        ASSERT_EQ(made.size(), 1u);
        ASSERT_FALSE(spare.refill());  // one is held: nothing more is made
        EXPECT_EQ(folders_in(spool), made);
        EXPECT_EQ(synced.dirs.size(), 1u);
    }
    EXPECT_EQ(vc_test::mode_of(spool / made[0]), 0700u);
    auto id = spare.take();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), made[0]);
    EXPECT_EQ(made[0][14], '4') << made[0];  // a version 4 id
    EXPECT_FALSE(spare.take());
    {
        SyncedDirs synced;
        auto copy = spool_copy(spool, *id, tmp / "dev/a.pdf");
        ASSERT_TRUE(copy) << copy.error();
        EXPECT_EQ(*copy, spool / made[0] / "a.pdf");
        EXPECT_EQ(synced.dirs, std::vector<fs::path>{spool / made[0]});
    }
    ASSERT_FALSE(spare.refill());
    auto next = spare.take();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *id);
    EXPECT_TRUE(fs::is_directory(spool / next->to_string()));
}

// Spares made in a batch share one sync of the spool, and the batch is made again only once half of it is gone.
TEST(SpareResultDir, ABatchOfSparesSharesOneSyncOfTheSpool) {
    TempDir tmp;
    const fs::path spool = tmp / "spool";
    ASSERT_FALSE(create_private_dirs(spool));
    SpareResultDir spare(spool, 8);
    SyncedDirs synced;
    ASSERT_FALSE(spare.refill());
    EXPECT_EQ(synced.dirs, std::vector<fs::path>{spool});
    EXPECT_EQ(folders_in(spool).size(), 8u);
    std::set<std::string> taken;
    for (int i = 0; i < 4; ++i) taken.insert(spare.take().value().to_string());
    ASSERT_FALSE(spare.refill());  // half is held: nothing is made
    EXPECT_EQ(folders_in(spool).size(), 8u);
    EXPECT_EQ(synced.dirs.size(), 1u);
    taken.insert(spare.take().value().to_string());
    ASSERT_FALSE(spare.refill());  // three held: five more, one sync
    EXPECT_EQ(folders_in(spool).size(), 13u);
    EXPECT_EQ(synced.dirs, (std::vector<fs::path>{spool, spool}));
    for (int i = 0; i < 8; ++i) {
        auto id = spare.take();
        ASSERT_TRUE(id);
        EXPECT_TRUE(fs::is_directory(spool / id->to_string()));
        EXPECT_TRUE(taken.insert(id->to_string()).second) << "handed out once";
    }
    EXPECT_FALSE(spare.take());
}

// A spare deleted meanwhile (a purge, a hand) is made again by the copy, its entry flushed in the spool as
// before; one that cannot be made leaves nothing held.
TEST(SpareResultDir, AVanishedSpareIsMadeAgainAndAFailedOneHoldsNothing) {
    TempDir tmp;
    write_file(tmp / "dev/a.pdf", "inhalt");
    const fs::path spool = tmp / "spool";
    SpareResultDir spare(spool);
    ASSERT_FALSE(spare.refill());
    fs::remove_all(spool);
    auto id = spare.take();
    ASSERT_TRUE(id);
    SyncedDirs synced;
    auto copy = spool_copy(spool, *id, tmp / "dev/a.pdf");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(read_file(*copy), "inhalt");
    EXPECT_EQ(vc_test::mode_of(spool / id->to_string()), 0700u);
    for (const fs::path& dir : {tmp.path(), spool, spool / id->to_string()})
        EXPECT_NE(std::find(synced.dirs.begin(), synced.dirs.end(), dir), synced.dirs.end()) << dir;

    write_file(tmp / "blocked", "a file where the spool should be");
    SpareResultDir blocked(tmp / "blocked" / "spool");
    EXPECT_TRUE(blocked.refill());
    EXPECT_FALSE(blocked.take());
}

// Imports of one device may run side by side: each id is handed out once, and each one handed out has its folder.
TEST(SpareResultDir, ImportsSideBySideNeverShareAnId) {
    TempDir tmp;
    const fs::path spool = tmp / "spool";
    SpareResultDir spare(spool);
    std::mutex m;
    std::vector<Uuid> taken;
    std::vector<std::thread> imports;
    for (int t = 0; t < 4; ++t)
        imports.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                EXPECT_FALSE(spare.refill());
                if (auto id = spare.take()) {
                    std::lock_guard lock(m);
                    taken.push_back(*id);
                }
            }
        });
    for (auto& t : imports) t.join();
    ASSERT_FALSE(taken.empty());
    std::vector<std::string> names;
    for (const auto& id : taken) names.push_back(id.to_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "an id handed out twice";
    auto on_disk = folders_in(spool);
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, names) << "every id handed out has its folder, and no folder is left over";
}

}  // namespace fsutil_test_file
