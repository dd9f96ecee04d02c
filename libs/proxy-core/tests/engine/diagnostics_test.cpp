/*
 * Writes diagnostic bundles from small folders made for each test, reads the ZIP back and compares
 * names, bytes, warnings and file modes. The fixture prepares log, spool and output folders and a
 * queue database, then hands out a complete input that a test alters before writing. Every bundle
 * of a test goes to the same destination, so a later write replaces the earlier one and can be
 * read back after the call. The tests go from the archive layout through the JSON documents, the
 * read-me and the log budget to refused, failed and concurrent writes. Most expected texts are
 * exact, so a change of wording or key order in the bundle has to be made here too.
 */
#include "proxy_core/engine/diagnostics.hpp"

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/error_text.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/queue.hpp"
#include "support/file_limits.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"
#include "support/zip_reader.hpp"

namespace diagnostics_test_file {

namespace {

namespace fs = std::filesystem;
namespace diag = proxy_core::diagnostics;
using diag::BundleInput;
using diag::DiagnosticsError;
using proxy_core::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vc_test::read_file;
using vc_test::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Lines "<file>:<n> ..." of `size` bytes in all, each ended by a line feed except perhaps the last.
std::string log_lines(const std::string& file, std::uint64_t size) {
    // Whole lines are added until the size is reached or passed, then the surplus is cut off,
    // which is why the last line can be incomplete. The running number makes every line different,
    // so a tail taken from the wrong offset does not compare equal.
    std::string out;
    out.reserve(size);
    for (int n = 0; out.size() < size; ++n) out += file + ":" + std::to_string(n) + " Protokollzeile mit etwas Text\n";
    out.resize(size);
    return out;
}

// Sets access and modification time to a whole second; negative values lie before 1970. The flag
// makes the call act on a link itself, not on its target. A failed ASSERT only leaves this helper,
// the calling test goes on.
void set_mtime(const fs::path& file, std::int64_t secs) {
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A final line feed ends the last line and does not add an empty one, while empty lines in between
// are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "ä" with its two bytes
// counts once. Valid UTF-8 is assumed, nothing is checked.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The fixture is created anew for each test, so no test sees the files of another.
class Bundle : public ::testing::Test {
protected:
    Bundle() {
        fs::create_directories(tmp / "logs");
        fs::create_directories(tmp / "spool");
        fs::create_directories(tmp / "out");
        // Opened once so that the database exists before a bundle reads it; the handle is gone
        // when the constructor ends. The constructor throws because ASSERT macros return from
        // their function, which a constructor does not allow.
        auto q = proxy_core::Queue::open(tmp / "queue.sqlite");
        if (!q) throw std::runtime_error(q.error().message());
    }

    // A fresh input at each call, so a test can change or move its copy freely. The store holds a
    // default snapshot: readable, without devices and with default settings. The log folder starts
    // empty, which alone causes a warning; a test that counts warnings adds a log first.
    BundleInput input() const {
        BundleInput in;
        in.log_dir = tmp / "logs";
        in.spool_dir = tmp / "spool";
        in.queue_path = tmp / "queue.sqlite";
        in.app_version = "3.1.4";
        in.os = "linux";
        in.arch = "x86_64";
        in.started_at_unix = 1700000000;
        in.store = diag::StoreSnapshot{};
        return in;
    }

    // Writes the bundle and reads it back; the test stops when the call fails.
    vc_test::ZipArchive write(BundleInput in, diag::BundleSummary* summary = nullptr) {
        auto result = diag::write_debug_bundle(std::move(in), dest());
        // Thrown, not asserted: ASSERT macros work only in functions that return void, and without
        // a bundle there is nothing to read back.
        if (!result) throw std::runtime_error(result.error().message());
        if (summary) *summary = *result;
        return vc_test::read_zip(dest());
    }
    // Returns the warnings only, but the bundle stays at dest() and can still be opened by the
    // test afterwards.
    std::vector<std::string> warnings(BundleInput in) {
        diag::BundleSummary s;
        write(std::move(in), &s);
        return s.warnings;
    }
    // The output folder is used for nothing else by the fixture, so listing it reveals leftover
    // temporary files.
    fs::path dest() const { return tmp / "out" / "bundle.zip"; }
    std::string log_dir_text() const { return (tmp / "logs").string(); }
    void some_log() { write_file(tmp / "logs" / "app.log", "x\n"); }  // no warning about logs

    vc_test::TempDir tmp;
};

// ---- archive layout ---------------------------------------------------------------------------------------

TEST_F(Bundle, EntriesInOrderWithFixedTimeModeAndDeflate) {
    // Written in reverse order, so that the ascending order in the archive cannot come from the
    // order of creation.
    write_file(tmp / "logs" / "b.log", "zwei\n");
    write_file(tmp / "logs" / "a.log", "eins\n");
    diag::BundleSummary summary;
    auto zip = write(input(), &summary);

    EXPECT_THAT(zip.names(), ElementsAre("README.txt", "logs/a.log", "logs/b.log", "events.json", "system.json",
                                         "devices.json", "queue.json", "spool.json"));
    EXPECT_EQ(zip.comment_length, 0);
    for (const auto& e : zip.entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.method, 8);  // deflate
        EXPECT_EQ(e.dos_time, 0);
        // A DOS date keeps the years since 1980 from bit 9 up, the month from bit 5 and the day in
        // the lowest bits: 0, 1 and 1 give 33.
        EXPECT_EQ(e.dos_date, (1 << 5) | 1);  // 1980-01-01
        EXPECT_EQ(e.made_by_os, 3);           // Unix
        // For entries marked as made on Unix the upper 16 bits hold the file mode: a regular file
        // with 0644. This is the mode after unpacking and independent of the mode of the bundle
        // itself.
        EXPECT_EQ(e.external_attributes >> 16, 0100644u);
        EXPECT_EQ(e.central_extra, 0);  // no ZIP64 or other extra fields
        EXPECT_EQ(e.local_extra, 0);
        EXPECT_FALSE(e.name.ends_with("/"));
    }
    EXPECT_EQ(zip.at("logs/a.log").bytes, "eins\n");
    EXPECT_EQ(zip.at("logs/b.log").bytes, "zwei\n");

    EXPECT_EQ(summary.path, dest().string());
    EXPECT_EQ(summary.bytes, fs::file_size(dest()));
    EXPECT_TRUE(summary.warnings.empty());
    // The summary keeps the order path, bytes, warnings, unlike the sorted keys of system.json.
    // The path is put in unescaped here, so the comparison relies on a temporary folder without
    // quotes or backslashes in its name.
    EXPECT_EQ(proxy_core::json::dump(summary.to_json()), R"({"path":")" + dest().string() + R"(","bytes":)" +
                                                             std::to_string(summary.bytes) + R"(,"warnings":[]})");
    EXPECT_FALSE(fs::exists(dest().string() + ".tmp"));
}

// The bundle holds logs and the event log: readable by its owner only, whatever the umask.
TEST_F(Bundle, NewFileIsTheOwnersAloneAndReplacesAnOldOne) {
    write_file(dest(), "alter Inhalt");
    ::chmod(dest().c_str(), 0644);
    {
        // Under this mask a file requested with 0666 would end as 0640, and the replaced file had
        // 0644. Only a mode set for the new file gives 0600.
        vc_test::ScopedUmask mask(027);
        write(input());
    }
    EXPECT_EQ(vc_test::mode_of(dest()), 0600u);
    EXPECT_NE(read_file(dest()), "alter Inhalt");

    fs::remove(dest());
    // The opposite extreme: a mask of 0 takes no bits away, so nothing but the requested mode
    // keeps group and others out.
    vc_test::ScopedUmask mask(0);
    write(input());
    EXPECT_EQ(vc_test::mode_of(dest()), 0600u);
}

// ---- documents --------------------------------------------------------------------------------------------

TEST_F(Bundle, SystemDocumentHasSortedKeysAndTheInputsFacts) {
    auto in = input();
    in.paired = true;
    in.engine_running = true;
    in.last_exit = "revoked";
    // Given with t-2 first: keys are sorted in the document, but the list keeps the order of the
    // input.
    in.bindings = {{"t-2", true, std::nullopt}, {"t-1", false, "revoked"}};
    // A variable that is set but empty is written as an empty string, not dropped.
    in.env = {{"VARTEL_BASE_URL", "https://x.example"}, {"VARTEL_CLIENT_ID", ""}};
    // Only this setting differs from a default snapshot; the other values in the expected text are
    // the defaults, so changing a default breaks this comparison.
    in.store->settings.abruf_sekunden = 45;
    auto zip = write(std::move(in));
    EXPECT_EQ(zip.at("system.json").bytes, R"({
  "app_version": "3.1.4",
  "arch": "x86_64",
  "bindings": [
    {
      "connected": true,
      "last_exit": null,
      "tenant_id": "t-2"
    },
    {
      "connected": false,
      "last_exit": "revoked",
      "tenant_id": "t-1"
    }
  ],
  "engine_running": true,
  "env": {
    "VARTEL_BASE_URL": "https://x.example",
    "VARTEL_CLIENT_ID": ""
  },
  "last_exit": "revoked",
  "os": "linux",
  "paired": true,
  "settings": {
    "abruf_sekunden": 45,
    "auto_update": true,
    "ergebnis_tage": 30,
    "error_reporting": false,
    "karenz_stunden": 24,
    "update_channel": "stable"
  },
  "started_at_unix": 1700000000
})");
}

TEST_F(Bundle, DevicesSayHowMuchTheirArchiveHolds) {
    some_log();
    // Needed only for its schema; nothing is sent to or read from a device.
    proxy_core::GdtConnector gdt(tmp / "spool");
    const fs::path import = tmp / "import";
    fs::create_directories(import / "archiv" / "ordner");
    // Two regular files of 5 and 3 bytes give the expected count of 2 and total of 8. The
    // subfolder and the link beside them add neither to the count nor to the size.
    vc_test::write_file(import / "archiv" / "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa_r.gdt", "12345");
    vc_test::write_file(import / "archiv" / "eigen.txt", "abc");
    fs::create_symlink(tmp / "logs", import / "archiv" / "link");
    proxy_core::DeviceConfig with{
        "dev-1", "EKG", "gdt", Json{{"import_dir", import.string()}, {"export_dir", (tmp / "out").string()}}, {}};
    // The import folder of this device is never created. The archive key is then missing
    // altogether, which keeps "no archive yet" apart from an archive with zero files.
    proxy_core::DeviceConfig without{
        "dev-2", "Waage", "gdt", Json{{"import_dir", (tmp / "leer").string()}, {"export_dir", "/out"}}, {}};
    auto in = input();
    in.store->devices = {{with, gdt.config_schema()}, {without, gdt.config_schema()}};
    auto zip = write(std::move(in));
    const auto devices = Json::parse(zip.at("devices.json").bytes);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].at("archive"), (Json{{"files", 2}, {"size_bytes", 8}}));
    EXPECT_FALSE(devices[1].contains("archive"));  // no archive folder yet
}

TEST_F(Bundle, DevicesKeepOnlyTheSchemasFieldsAndNeverTheirReleases) {
    some_log();
    proxy_core::GdtConnector gdt(tmp / "spool");
    // passwort is no field of the schema and has to vanish from the values; the two companies are
    // the releases of the device, which have no place in the document.
    proxy_core::DeviceConfig known{"dev-1",
                                   "EKG",
                                   "gdt",
                                   Json{{"import_dir", "/in"}, {"export_dir", "/out"}, {"passwort", "geheim"}},
                                   {"company-a", "company-b"}};
    // Without a schema nobody can tell which values may be shown, so none are: the document says
    // "schema": null in place of values, and a warning names the device.
    proxy_core::DeviceConfig unknown{"dev-2", "Waage", "serial", Json{{"port", "/dev/ttyS0"}}, {"company-a"}};
    auto in = input();
    in.store->devices = {{known, gdt.config_schema()}, {unknown, std::nullopt}};
    diag::BundleSummary summary;
    auto zip = write(std::move(in), &summary);

    EXPECT_EQ(zip.at("devices.json").bytes, R"([
  {
    "connector": "gdt",
    "id": "dev-1",
    "name": "EKG",
    "values": {
      "export_dir": "/out",
      "import_dir": "/in"
    }
  },
  {
    "connector": "serial",
    "id": "dev-2",
    "name": "Waage",
    "schema": null
  }
])");
    EXPECT_THAT(summary.warnings, ElementsAre("Gerät \"Waage\" (dev-2): kein Schema für Rorizaror \"serial\" gefunden, "
                                              "Konfigurationswerte fehlen in devices.json."));
    // Every entry is searched, not just devices.json, because a value could also slip out through
    // the read-me or another document.
    for (const auto& e : zip.entries) {
        EXPECT_THAT(e.bytes, ::testing::Not(HasSubstr("company-a"))) << e.name;
        EXPECT_THAT(e.bytes, ::testing::Not(HasSubstr("geheim"))) << e.name;
    }
}

TEST_F(Bundle, UnreadableStoreGivesErrorObjectsAndANote) {
    some_log();
    auto in = input();
    // The store is an expected value, so a read failure travels as its text into the bundle. The
    // bundle is still written: devices.json becomes an error object, system.json loses its
    // settings and gains a note on the paired flag.
    in.store = std::unexpected(std::string("Schlüsselfehler: kein Schlüssel"));
    diag::BundleSummary summary;
    auto zip = write(std::move(in), &summary);

    EXPECT_EQ(zip.at("devices.json").bytes, "{\n  \"error\": \"Schlüsselfehler: kein Schlüssel\"\n}");
    auto system = *proxy_core::json::parse(zip.at("system.json").bytes);
    EXPECT_FALSE(system.contains("settings"));
    EXPECT_EQ(system["paired_note"],
              "Wert unzuverlässig — der Gerätespeicher ist nicht lesbar. `TokenStore::load()` liefert nur `Option` "
              "und meldet einen defekten Schlüsselbund nicht als Fehler, `paired: false` kann hier also auch "
              "\"Schlüsselbund kaputt\" bedeuten. Grund: Schlüsselfehler: kein Schlüssel");
    EXPECT_THAT(summary.warnings, ElementsAre("Gerätekonfiguration nicht lesbar: Schlüsselfehler: kein Schlüssel"));
}

TEST_F(Bundle, EventsKeepTheirFieldOrderAndBadTextFallsBackToAnErrorObject) {
    some_log();
    auto in = input();
    in.events = {{100, proxy_core::EventLevel::warn, "engine_started", "Engine gestartet", std::nullopt},
                 {101, proxy_core::EventLevel::info, "binding_added", "Account verbunden", "t-1"}};
    // Passed as a copy, since the same input gets one more event below and is written again.
    auto zip = write(in);
    EXPECT_EQ(zip.at("events.json").bytes, R"([
  {
    "ts": 100,
    "level": "warn",
    "code": "engine_started",
    "message": "Engine gestartet",
    "tenant_id": null
  },
  {
    "ts": 101,
    "level": "info",
    "code": "binding_added",
    "message": "Account verbunden",
    "tenant_id": "t-1"
  }
])");

    // The byte FF never occurs in valid UTF-8. The space after it matters: a hex digit there would
    // be read as part of the escape.
    in.events.push_back({102, proxy_core::EventLevel::error, "x", "Pfad \xFF kaputt", std::nullopt});
    diag::BundleSummary summary;
    zip = write(in, &summary);
    auto events = *proxy_core::json::parse(zip.at("events.json").bytes);
    // One bad text replaces the whole list, the two good events included, by an object with an
    // error, so a reader has to expect either an array or an object.
    ASSERT_TRUE(events.is_object());
    EXPECT_THAT(events["error"].get<std::string>(), HasSubstr("UTF-8"));
    ASSERT_EQ(summary.warnings.size(), 1u);
    EXPECT_EQ(summary.warnings[0], "Ereignisprotokoll nicht serialisierbar: Text ist kein gültiges UTF-8");
    // Warnings appear twice: in the returned summary and as list items at the end of the read-me.
    EXPECT_THAT(zip.at("README.txt").bytes, HasSubstr("\n- " + summary.warnings[0] + "\n"));
}

TEST_F(Bundle, QueueCountersOrTheQueuesError) {
    some_log();
    {
        // The inner block closes this connection before the bundle reads the database. The single
        // job shows up once by status and once by binding, and its time of 500 is the oldest.
        auto q = proxy_core::Queue::open(tmp / "queue.sqlite").value();
        auto job = *proxy_core::Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
        ASSERT_TRUE(q.insert_job(job, "t-1", "dev-1", R"({"type":"invalid","reason":"x"})", 500).has_value());
    }
    auto queue = *proxy_core::json::parse(write(input()).at("queue.json").bytes);
    EXPECT_EQ(queue["jobs_by_status"], (Json{{"received", 1}}));
    EXPECT_EQ(queue["jobs_by_binding"], (Json{{"t-1", 1}}));
    EXPECT_EQ(queue["oldest_job_created_at"], 500);

    auto in = input();
    in.queue_path = tmp / "missing.sqlite";
    diag::BundleSummary summary;
    auto zip = write(in, &summary);
    ASSERT_EQ(summary.warnings.size(), 1u);
    EXPECT_THAT(summary.warnings[0], ::testing::StartsWith("Warteschlange nicht lesbar: "));
    auto error = *proxy_core::json::parse(zip.at("queue.json").bytes);
    // Both places carry the same cause; only the warning puts the German prefix before it.
    EXPECT_EQ("Warteschlange nicht lesbar: " + error["error"].get<std::string>(), summary.warnings[0]);
    EXPECT_FALSE(fs::exists(tmp / "missing.sqlite"));  // opened read-only
}

TEST_F(Bundle, SpoolListsFilesSortedWithoutContentOrLinks) {
    // Created in a different order than listed, with a name and a content that can be told apart:
    // the file name may appear in the bundle, the text inside may not.
    write_file(tmp / "spool" / "r2" / "Mustermann_Anna.pdf", "PATIENTENINHALT");
    write_file(tmp / "spool" / "r1" / "b.txt", "12345");
    write_file(tmp / "spool" / "r1" / "sub" / "a.txt", "");
    // One link to a file and one to a folder: neither is listed, and the files behind the folder
    // link are not reached through it.
    fs::create_symlink(tmp / "spool" / "r1" / "b.txt", tmp / "spool" / "r1" / "link.txt");
    fs::create_directory_symlink(tmp / "logs", tmp / "spool" / "r3");
    // Five seconds before 1970, so the time has to stay signed all the way into the document.
    set_mtime(tmp / "spool" / "r1" / "b.txt", -5);
    set_mtime(tmp / "spool" / "r1" / "sub" / "a.txt", 1700000000);
    set_mtime(tmp / "spool" / "r2" / "Mustermann_Anna.pdf", 1700000001);
    auto zip = write(input());
    EXPECT_EQ(zip.at("spool.json").bytes, R"([
  {
    "relative_path": "r1/b.txt",
    "name": "b.txt",
    "size_bytes": 5,
    "mtime_unix": -5
  },
  {
    "relative_path": "r1/sub/a.txt",
    "name": "a.txt",
    "size_bytes": 0,
    "mtime_unix": 1700000000
  },
  {
    "relative_path": "r2/Mustermann_Anna.pdf",
    "name": "Mustermann_Anna.pdf",
    "size_bytes": 15,
    "mtime_unix": 1700000001
  }
])");
    for (const auto& e : zip.entries) EXPECT_THAT(e.bytes, ::testing::Not(HasSubstr("PATIENTENINHALT"))) << e.name;
}

TEST_F(Bundle, MissingSpoolIsWarnedAnEmptyOneIsNot) {
    some_log();
    EXPECT_TRUE(warnings(input()).empty());
    // Both an empty and a missing folder give the same empty list; the warning alone tells them
    // apart.
    EXPECT_EQ(vc_test::read_zip(dest()).at("spool.json").bytes, "[]");

    fs::remove(tmp / "spool");
    EXPECT_THAT(warnings(input()), ElementsAre("Spool-Verzeichnis nicht gefunden: " + (tmp / "spool").string()));
    EXPECT_EQ(vc_test::read_zip(dest()).at("spool.json").bytes, "[]");
}

// ---- read-me ----------------------------------------------------------------------------------------------

TEST_F(Bundle, ReadmeEndsWithTheSupportAddressOrTheWarnings) {
    // Gives a bundle without warnings, whose read-me serves as the base for the comparison further
    // down.
    some_log();
    auto plain = write(input()).at("README.txt").bytes;
    auto lines = lines_of(plain);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Vartel Rorizar — Diagnose-Bundle");
    EXPECT_EQ(lines[3], "App-Version: 3.1.4");
    EXPECT_EQ(lines[4], "System: linux (x86_64)");
    EXPECT_TRUE(plain.ends_with("\n\nWeitergabe an: " + std::string(diag::support_email()) + "\n")) << plain;
    EXPECT_THAT(std::string(diag::support_email()), HasSubstr("@"));
    EXPECT_THAT(plain, HasSubstr("\nBei erhöhter Protokollstufe (SPDLOG_LEVEL=debug) stehen"));
    EXPECT_THAT(plain, HasSubstr("zusammen auf 10 MB begrenzt;"));
    // Every heading is underlined to its length.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& l = lines[i];
        // An underline is a line made of one repeated character, either = or -. Its length in
        // bytes is compared with the characters of the line above, not with its bytes: the title
        // has 32 characters but 34 bytes, because its dash takes three.
        if (!l.empty() && l.find_first_not_of(l[0]) == std::string::npos && (l[0] == '=' || l[0] == '-')) {
            EXPECT_EQ(l.size(), code_points(lines[i - 1])) << lines[i - 1];
        }
    }

    // Removing the only log changes nothing in the read-me but the warnings. They are appended, so
    // the whole earlier text, support address included, remains as the beginning.
    fs::remove(tmp / "logs" / "app.log");
    auto warned = write(input()).at("README.txt").bytes;
    EXPECT_TRUE(warned.starts_with(plain));
    EXPECT_EQ(warned.substr(plain.size()),
              "\nHinweise zur Erstellung\n-----------------------\n"
              "- Keine Protokolldateien in " +
                  log_dir_text() + " gefunden.\n");
}

// ---- log files --------------------------------------------------------------------------------------------

TEST_F(Bundle, LogsNewestFirstWithinTheBudget) {
    // 6, 6 and 1 MiB, newest first in that order.
    const auto first = log_lines("first", 6 * kMiB), second = log_lines("second", 6 * kMiB),
               third = log_lines("third", kMiB);
    // The names run against the ages (c, a, b from new to old), so choosing by name would keep the
    // wrong files. The newest takes 6 MiB and leaves 4 MiB for the second; nothing remains for the
    // third, although it is the smallest.
    write_file(tmp / "logs" / "c.log", first);
    write_file(tmp / "logs" / "a.log", second);
    write_file(tmp / "logs" / "b.log", third);
    set_mtime(tmp / "logs" / "c.log", 3000);
    set_mtime(tmp / "logs" / "a.log", 2000);
    set_mtime(tmp / "logs" / "b.log", 1000);
    diag::BundleSummary summary;
    auto zip = write(input(), &summary);

    // Age decides what is kept, the name decides the place in the archive: a.log comes before the
    // newer c.log.
    EXPECT_THAT(zip.names(), ElementsAre("README.txt", "logs/a.log", "logs/c.log", "events.json", "system.json",
                                         "devices.json", "queue.json", "spool.json"));
    EXPECT_EQ(zip.at("logs/c.log").bytes, first);
    // The last 4 MiB of the second, from its first whole line on.
    std::string tail = second.substr(second.size() - 4 * kMiB);
    // Drops the partial line at the cut together with its line feed, so that the rest begins with
    // a complete line.
    tail.erase(0, tail.find('\n') + 1);
    EXPECT_EQ(zip.at("logs/a.log").bytes, tail);
    EXPECT_TRUE(tail.starts_with("second:"));
    EXPECT_LE(first.size() + tail.size(), diag::kLogBudget);
    EXPECT_THAT(
        summary.warnings,
        ElementsAre("Protokolldateien im Archiv auf zusammen 10 MB gekürzt, damit das Bundle per E-Mail "
                    "versendbar bleibt. Vollständig liegen sie unverändert im Logverzeichnis " +
                    log_dir_text() + ". Nur das Ende enthalten: a.log. Wegen des Budgets nicht enthalten: b.log."));
}

TEST_F(Bundle, TheCutPartStartsAtTheNextLine) {
    struct Case {
        const char* what;
        std::string content;  // of one file above the budget
        std::string kept;     // what the archive holds of it
    };
    const std::string big = log_lines("x", 12 * kMiB);
    const std::string cut_mid_line = big.substr(big.size() - diag::kLogBudget);
    const std::string no_lf(12 * kMiB, 'a');
    // Two MiB too long, with a line feed only at the very end. The kept part would start after
    // that line feed, where nothing is left, so the entry exists but is empty.
    const std::string lf_last = std::string(2 * kMiB, 'a') + std::string(diag::kLogBudget - 1, 'b') + "\n";
    // Without any line feed there is no line start to move to, and the full budget is kept from
    // the cut on, since dropping up to the next line would lose everything.
    const Case cases[] = {
        {"cut in the middle of a line", big, cut_mid_line.substr(cut_mid_line.find('\n') + 1)},
        {"no line feed at all", no_lf, std::string(diag::kLogBudget, 'a')},
        {"the only line feed is the last byte", lf_last, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites the same file, so the log folder holds one candidate at a time.
        write_file(tmp / "logs" / "one.log", c.content);
        diag::BundleSummary summary;
        auto zip = write(input(), &summary);
        EXPECT_EQ(zip.at("logs/one.log").bytes, c.kept);
        ASSERT_EQ(summary.warnings.size(), 1u);
        EXPECT_TRUE(summary.warnings[0].ends_with(" Nur das Ende enthalten: one.log.")) << summary.warnings[0];
    }
    ASSERT_NE(big[big.size() - diag::kLogBudget - 1], '\n');  // the cut did fall inside a line
}

TEST_F(Bundle, EqualTimesGoByDescendingNameAndTheArchiveByAscending) {
    // Two 6 MiB files of the same time: the later name is taken whole, the earlier cut.
    write_file(tmp / "logs" / "2024-01-01.log", log_lines("old", 6 * kMiB));
    // With equal times the descending name decides, which for dated names means the later day goes
    // first and is kept whole.
    write_file(tmp / "logs" / "2024-01-02.log", log_lines("new", 6 * kMiB));
    set_mtime(tmp / "logs" / "2024-01-01.log", 5000);
    set_mtime(tmp / "logs" / "2024-01-02.log", 5000);
    diag::BundleSummary summary;
    auto zip = write(input(), &summary);
    // Entry 0 is the read-me, so the logs begin at 1.
    EXPECT_EQ(zip.entries[1].name, "logs/2024-01-01.log");
    EXPECT_EQ(zip.entries[2].name, "logs/2024-01-02.log");
    EXPECT_EQ(zip.at("logs/2024-01-02.log").bytes.size(), 6 * kMiB);
    // Strictly less than the remaining 4 MiB, because the partial line at the cut is dropped as
    // well.
    EXPECT_LT(zip.at("logs/2024-01-01.log").bytes.size(), 4 * kMiB);
    ASSERT_EQ(summary.warnings.size(), 1u);
    EXPECT_TRUE(summary.warnings[0].ends_with(" Nur das Ende enthalten: 2024-01-01.log.")) << summary.warnings[0];
}

TEST_F(Bundle, OnlyRegularLogFilesThatAreNoStores) {
    write_file(tmp / "logs" / "app.log", "gut\n");
    // Names that belong to databases or the configuration. Their content is a plain word, so they
    // can only be recognized by name.
    for (const char* name : {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm", "config.bin",
                             "queue.sqlite-journal", "jobs.db-journal"})
        write_file(tmp / "logs" / name, "Datenbank");
    fs::create_directory(tmp / "logs" / "old");
    write_file(tmp / "logs" / "old" / "inner.log", "Unterordner");
    // Lies outside the log folder and is reachable only through the link, so following links would
    // carry a foreign file into the bundle.
    write_file(tmp / "secret.txt", "Ziel eines Links");
    fs::create_symlink(tmp / "secret.txt", tmp / "logs" / "link.log");
    // Opening a FIFO for reading normally blocks until a writer appears, and here none does. Code
    // that opens every name before checking its type would hang.
    ASSERT_EQ(::mkfifo((tmp / "logs" / "pipe.log").c_str(), 0600), 0);

    // Besides the fixed names, every name that begins with the queue file's own name is the database's.
    struct Case {
        const char* queue_file;
        std::vector<std::string> names;
    };
    // queue.sqlite, its -wal and -shm files and config.bin stay out in both rows. The two journals
    // swap roles: with the queue named queue.sqlite its journal is left out and that of jobs.db is
    // kept, with jobs.db it is the other way round.
    const Case cases[] = {
        {"queue.sqlite", {"README.txt", "logs/app.log", "logs/jobs.db-journal"}},
        {"jobs.db", {"README.txt", "logs/app.log", "logs/queue.sqlite-journal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue_file);
        auto in = input();
        // The queue lies one folder above the logs, so a log is matched by file name alone, not by
        // its full path.
        in.queue_path = tmp / c.queue_file;
        ASSERT_TRUE(proxy_core::Queue::open(in.queue_path).has_value());
        auto expected = c.names;
        for (const char* doc : {"events.json", "system.json", "devices.json", "queue.json", "spool.json"})
            expected.push_back(doc);
        EXPECT_EQ(write(in).names(), expected);
    }
}

TEST_F(Bundle, UnreadableOrEmptyLogDirectoryIsAWarning) {
    auto in = input();
    // A missing log folder does not stop the export: it turns into a warning with the system's
    // cause in German. An existing but empty folder gets a different text, checked below.
    in.log_dir = tmp / "nowhere";
    auto w = warnings(in);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "Protokollverzeichnis nicht lesbar (" + (tmp / "nowhere").string() +
                        "): Datei oder Ordner nicht vorhanden");

    EXPECT_THAT(warnings(input()), ElementsAre("Keine Protokolldateien in " + log_dir_text() + " gefunden."));
}

// ---- destination ------------------------------------------------------------------------------------------

TEST_F(Bundle, DestinationMustBeAnAbsoluteFileInAnExistingFolder) {
    fs::create_directory(tmp / "folder");
    struct Case {
        fs::path dest;
        std::string detail;  // empty: any text of the system
    };
    // The first four are refused by rules of their own, each with a fixed text. The last is an
    // absolute path whose parent folder does not exist, so its error comes from the system.
    const Case cases[] = {
        {"bundle.zip", "kein absoluter Pfad"}, {"", "kein absoluter Pfad"},          {tmp / "folder", "ist ein Ordner"},
        {tmp / "folder/", "ist ein Ordner"},   {tmp / "missing" / "bundle.zip", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest.string());
        auto result = diag::write_debug_bundle(input(), c.dest);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, DiagnosticsError::Kind::TargetNotWritable);
        EXPECT_EQ(result.error().path, c.dest.string());
        if (!c.detail.empty()) {
            EXPECT_EQ(result.error().detail, c.detail);
            // A refusal by such a rule carries no system code, so a caller can tell it from a
            // failed system call.
            EXPECT_FALSE(result.error().code);
        } else {
            // The system's cause: its kind kept, German for a person, its own words for the log.
            EXPECT_EQ(result.error().code, std::error_code(ENOENT, std::generic_category()));
            EXPECT_EQ(result.error().detail, result.error().code.message());
        }
        // The message for people uses the German text, while log_text() keeps the detail as it is.
        // The two differ only where a system code is present.
        const std::string reason = c.detail.empty() ? "Datei oder Ordner nicht vorhanden" : c.detail;
        EXPECT_EQ(result.error().message(), "Zielpfad nicht beschreibbar (" + c.dest.string() + "): " + reason);
        EXPECT_EQ(result.error().log_text(),
                  "Zielpfad nicht beschreibbar (" + c.dest.string() + "): " + result.error().detail);
    }
    EXPECT_TRUE(fs::is_empty(tmp / "folder"));
    EXPECT_FALSE(fs::exists(tmp / "missing"));
    EXPECT_FALSE(fs::exists(tmp / "bundle.zip"));
}

// The C form of a path ends at a NUL: "a.zip\0b.zip" would write a.zip. The message echoes a path cut and on one
// line, so the reason always follows it.
TEST_F(Bundle, ADestinationWithANulWritesNothingAndLongOnesAreEchoedCut) {
    // The fixture has already created this folder; create_directory then returns false and does
    // not throw.
    fs::create_directory(tmp / "out");
    // The NUL is added as a separate string of length one, because a string built from a plain
    // literal would end there and the second half would be lost.
    const fs::path nul = (tmp / "out").string() + "/a.zip" + std::string(1, '\0') + "b.zip";
    auto refused = diag::write_debug_bundle(input(), nul);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "enthält ein Nullzeichen");
    // The NUL is shown as the four visible characters \x00, and the part after it is still echoed,
    // so the reader sees the whole name that was refused.
    EXPECT_EQ(refused.error().message(),
              "Zielpfad nicht beschreibbar (" + (tmp / "out").string() + "/a.zip\\x00b.zip): enthält ein Nullzeichen");
    EXPECT_TRUE(fs::is_empty(tmp / "out"));

    // Each part is below the 255 bytes that common Linux file systems allow for a name, so the
    // failure is the missing folder and not a name too long. Together the parts exceed 500 bytes,
    // which forces the echo to be cut.
    const fs::path deep = tmp / "missing" / std::string(250, 'a') / std::string(250, 'b') / "bundle.zip";
    auto missing = diag::write_debug_bundle(input(), deep);
    ASSERT_FALSE(missing.has_value());
    const std::string message = missing.error().message();
    EXPECT_TRUE(message.starts_with("Zielpfad nicht beschreibbar (" + tmp.path().string())) << message;
    const std::string reason = platform::german_error_text(missing.error().code);
    // The three bytes are the ellipsis in UTF-8. It marks the cut and is followed by the closing
    // bracket and the full reason.
    EXPECT_TRUE(message.ends_with("\xE2\x80\xA6): " + reason)) << message;
    const std::string frame = "Zielpfad nicht beschreibbar (): ";
    // The echoed path, ellipsis included, may take at most 200 bytes; the fixed words and the
    // reason come on top and are not shortened.
    EXPECT_LE(message.size(), frame.size() + 200 + reason.size());
}

TEST_F(Bundle, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    write_file(dest(), "das alte Bundle");
    // Large enough that even the compressed archive passes the limit of 4096 bytes below, so the
    // write fails partway and not at the start.
    write_file(tmp / "logs" / "a.log", log_lines("a", kMiB));
    // Declared outside the block, so that the limit has ended before the checks and before the
    // second export, which has to succeed.
    std::expected<diag::BundleSummary, DiagnosticsError> result;
    {
        vc_test::FileSizeLimit limit(4096);
        result = diag::write_debug_bundle(input(), dest());
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DiagnosticsError::Kind::Zip);
    // The write's failure by its kind: German words, never the C library's.
    ASSERT_TRUE(result.error().code);
    EXPECT_EQ(result.error().message(), "ZIP-Fehler: " + platform::german_error_text(result.error().code));
    EXPECT_EQ(result.error().log_text(), "ZIP-Fehler: " + result.error().code.message());
    // The old bundle survives because the new one takes its place only after it was written
    // completely.
    EXPECT_EQ(read_file(dest()), "das alte Bundle");
    EXPECT_FALSE(fs::exists(dest().string() + ".tmp"));

    EXPECT_EQ(vc_test::names_in(tmp / "out"), std::set<std::string>{"bundle.zip"});

    // Files of the user beside it that look like a temporary are neither taken nor removed.
    fs::create_directory(dest().string() + ".tmp");
    write_file(dest().string() + ".x.tmp", "Notiz");
    ASSERT_TRUE(diag::write_debug_bundle(input(), dest()).has_value());
    EXPECT_EQ(read_file(dest().string() + ".x.tmp"), "Notiz");
    EXPECT_EQ(vc_test::names_in(tmp / "out"),
              (std::set<std::string>{"bundle.zip", "bundle.zip.tmp", "bundle.zip.x.tmp"}));
}

TEST_F(Bundle, ExportsToTheSameFileAtOnceEachWriteAWholeArchive) {
    write_file(tmp / "logs" / "a.log", log_lines("a", 2 * kMiB));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads with five exports each give 20 writes to one path. They share only the
    // fixture's paths and the atomic counter, as every call builds its own input.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (!diag::write_debug_bundle(input(), dest())) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto zip = vc_test::read_zip(dest());
    // Which thread came last does not matter: all archive the same log, so the result must be
    // complete and equal. A mix of two writers would fail to read or to compare.
    EXPECT_EQ(zip.at("logs/a.log").bytes, log_lines("a", 2 * kMiB));
    // None of the 20 writes leaves a temporary file behind.
    EXPECT_EQ(vc_test::names_in(tmp / "out"), std::set<std::string>{"bundle.zip"});
}

}  // namespace

}  // namespace diagnostics_test_file
