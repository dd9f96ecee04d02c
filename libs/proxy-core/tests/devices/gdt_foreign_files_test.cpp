// Result files as other programs and devices write them, through the import and through the real watcher and
// connector on real folders: each is taken whole, or set aside or left with a German word, never read past.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy_core/devices/connectors/gdt.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace gdt_foreign_files_test_file {

using namespace proxy_core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vc_test::eventually;
using vc_test::read_file;
using vc_test::TempDir;
using vc_test::write_file;

namespace {

std::string line(std::uint16_t id, std::string_view bytes) { return *gdt::encode_line(id, bytes); }

struct Import {
    TempDir tmp;
    ImportSettings s;
    explicit Import(gdt::Charset cs = gdt::Charset::Cp437) {
        s.import_dir = tmp / "import";
        s.spool_dir = tmp / "spool";
        s.device_id = "dev-1";
        s.charset = cs;
        s.events = std::make_shared<EventBuffer>();
        fs::create_directories(s.import_dir);
    }
    fs::path put(const std::string& name, const std::string& bytes) {
        write_file(s.import_dir / name, bytes);
        return s.import_dir / name;
    }
};

std::vector<EventEntry> entries_of(const EventBuffer& events, std::string_view code) {
    std::vector<EventEntry> out;
    for (auto& e : events.recent(events.capacity()))
        if (e.code == code) out.push_back(std::move(e));
    return out;
}

bool has_control(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

const std::string kHead = line(8000, "6310") + line(3000, "4711");
const std::string kPatient = line(3101, "M\x81ller") + line(3102, "Anna") + line(3103, "01021970");  // code page 437
const std::string kTest = line(8410, "GEW") + line(8420, "75") + line(8421, "kg");
const std::string kFile = kHead + kPatient + kTest;
const std::string kOpenEnd = kFile.substr(0, kFile.size() - 2);  // no line end after the last line

// `crlf` as a writer that counts each line without its line end writes it.
std::string uncounted(std::string crlf) {
    std::string out;
    for (std::size_t at; (at = crlf.find("\r\n")) != std::string::npos; crlf.erase(0, at + 2)) {
        const std::string counted = crlf.substr(0, at);
        out += fmt::format("{:03}", counted.size()) + counted.substr(3) + "\r\n";
    }
    return out;
}

// The text as a program that saves "Unicode" writes it.
std::string utf16(std::string_view text, bool little_endian, bool mark) {
    std::string out = mark ? (little_endian ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char c : text) {
        if (!little_endian) out.push_back('\0');
        out.push_back(c);
        if (little_endian) out.push_back('\0');
    }
    return out;
}

}  // namespace

TEST(ForeignFiles, EachFileIsTakenWholeOrSetAsideNamingWhy) {
    struct Case {
        const char* what;
        std::string file;
        const char* why = nullptr;  // nullptr: taken, with 4711 Müller and the weight
        gdt::Charset device = gdt::Charset::Cp437;
    };
    const Case cases[] = {
        {"the end-of-file mark", kFile + "\x1a"},
        {"NUL bytes to the end of a block", kFile + std::string(300, '\0')},
        {"the end-of-file mark after a last line without its end", kOpenEnd + "\x1a"},
        {"NUL bytes after a last line without its end", kOpenEnd + std::string(20, '\0')},
        {"a byte-order mark", "\xEF\xBB\xBF" + kFile},
        {"an empty character-set field", kHead + line(9206, "") + kPatient + kTest},
        {"the record length wrong", line(8000, "6310") + line(8100, "99999") + kFile.substr(13)},
        {"the patient after the tests", line(8000, "6310") + kTest + line(3000, "4711") + kPatient},
        {"a writer that counts no line end", uncounted(kFile)},
        {"the patient number twice alike", kHead + line(3000, "4711 ") + kPatient + kTest},
        {"another patient number in the same record", kHead + kPatient + line(3000, "4712") + kTest,
         "Zeile 6: ein zweiter Wert in Feld 3000 (der erste steht in Zeile 2)"},
        {"another surname in the same record", kHead + kPatient + kTest + line(3101, "Schmidt"),
         "Zeile 9: ein zweiter Wert in Feld 3101 (der erste steht in Zeile 3)"},
        {"another birth date in the same record", kHead + kPatient + line(3103, "02011970") + kTest,
         "Zeile 6: ein zweiter Wert in Feld 3103 (der erste steht in Zeile 5)"},
        {"ISO-8859-1 umlauts on a code page 437 device", kHead + line(3101, "M\xFCller") + kTest,
         "Zeile 3: der Name enthält Zeichen, die in keinem Namen vorkommen (eingestellter Zeichensatz cp437)"},
        {"UTF-8 umlauts on a code page 437 device", kHead + line(3102, "J\xC3\xBCrgen") + kTest,
         "Zeile 3: der Name enthält Zeichen, die in keinem Namen vorkommen (eingestellter Zeichensatz cp437)"},
        {"UTF-8 umlauts on an ISO-8859-15 device", kHead + line(3101, "M\xC3\xA4rz") + kTest,
         "Zeile 3: der Name enthält Zeichen, die in keinem Namen vorkommen (eingestellter Zeichensatz iso8859-15)",
         gdt::Charset::Iso8859_15},
        {"UTF-8 behind its mark on a code page 437 device",
         "\xEF\xBB\xBF" + kHead + line(3101, "M\xC3\xBCller") + kTest,
         "Zeile 3: die Datei beginnt mit der Kennung für UTF-8, das Gerät ist auf IBM-Codepage 437 eingestellt"},
        {"UTF-16 with its mark", utf16(kFile, true, true), "die Datei ist in UTF-16 geschrieben"},
        {"UTF-16 big-endian without a mark", utf16(kFile, false, false), "die Datei ist in UTF-16 geschrieben"},
        {"UTF-16 without a mark, cut", utf16(kFile.substr(0, 30), true, false), "die Datei ist in UTF-16 geschrieben"},
    };
    for (const auto& c : cases) {
        Import im(c.device);
        auto file = im.put("r.gdt", c.file);
        auto p = prepare_6310(file, im.s);
        auto set_aside = entries_of(*im.s.events, "result_file_set_aside");
        if (!c.why) {
            ASSERT_TRUE(p) << c.what << ": " << (set_aside.empty() ? "" : set_aside[0].message);
            EXPECT_EQ(p->result.patient_ref, "4711") << c.what;
            EXPECT_EQ(p->result.patient_match, (PatientMatch{"Müller", "Anna", "01021970"})) << c.what;
            EXPECT_EQ(p->result.values, (std::vector<Measurement>{{"GEW", "75", "kg", std::nullopt}})) << c.what;
            EXPECT_TRUE(set_aside.empty()) << c.what;
            continue;
        }
        EXPECT_FALSE(p) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        EXPECT_EQ(read_file(im.s.import_dir / "fehlgeschlagen" / "r.gdt"), c.file) << c.what;
        ASSERT_EQ(set_aside.size(), 1u) << c.what;
        EXPECT_NE(set_aside[0].message.find(c.why), std::string::npos) << set_aside[0].message;
        for (const char* content : {"4712", "ller", "Schmidt", "rgen"})
            EXPECT_EQ(set_aside[0].message.find(content), std::string::npos) << set_aside[0].message;
    }
}

// A reported file that went before it was read (another device of a shared folder took it, or staff did): no
// word that it could not be set aside, no folder made.
TEST(ForeignFiles, AFileGoneBeforeItsReadingIsNoFault) {
    Import im;
    EXPECT_FALSE(prepare_6310(im.s.import_dir / "weg.gdt", im.s));
    EXPECT_TRUE(im.s.events->recent(im.s.events->capacity()).empty());
    EXPECT_FALSE(fs::exists(im.s.import_dir / "fehlgeschlagen"));
    // A folder where the file was is still set aside, saying why.
    fs::create_directories(im.s.import_dir / "ordner.gdt");
    EXPECT_FALSE(prepare_6310(im.s.import_dir / "ordner.gdt", im.s));
    auto told = entries_of(*im.s.events, "result_file_set_aside");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].message.find("Ist ein Ordner"), std::string::npos) << told[0].message;
}

// A NUL in a reference ends the path early: "a.pdf\0b" would name a.pdf. Devices, pipes and control characters
// are never opened, and staff read each reference written out.
TEST(ForeignFiles, AReferenceIsOpenedOnlyAsItIsWritten) {
    Import im;
    write_file(im.s.import_dir / "a.pdf", "PDF of another result");
    write_file(im.s.import_dir / "ok.pdf", "PDF");
    ASSERT_EQ(::mknod((im.s.import_dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(::mkfifo((im.s.import_dir / "pipe").c_str(), 0600), 0);
    fs::create_directories(im.s.import_dir / "ordner");
    std::string file = kFile;
    for (std::string_view ref :
         {std::string_view("a.pdf\0b", 7), std::string_view("a.pdf\x1b"), std::string_view("null"),
          std::string_view("pipe"), std::string_view("ordner"), std::string_view("ok.pdf")})
        file += line(6305, ref);
    auto p = prepare_6310(im.put("r.gdt", file), im.s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->result.notes, (std::vector<std::string>{
                                   "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): a.pdf\\x00b",
                                   "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): a.pdf\\x1b",
                                   "Spool-Fehler für Anhang null: Anhang ist keine gewöhnliche Datei",
                                   "Spool-Fehler für Anhang pipe: Anhang ist keine gewöhnliche Datei",
                                   "Spool-Fehler für Anhang ordner: Anhang ist ein Ordner, keine Datei",
                               }));
    for (const auto& note : p->result.notes) EXPECT_FALSE(has_control(note)) << note;
    ASSERT_EQ(p->result.attachments.size(), 1u);
    EXPECT_EQ(read_file(p->result.attachments[0]), "PDF");
    EXPECT_EQ(p->sources, (std::vector<fs::path>{im.s.import_dir / "r.gdt", im.s.import_dir / "ok.pdf"}));
}

// The archived name takes the result's id before the file's name; a long name is cut within its stem, so that
// the file leaves the import folder and is not imported again at the next start.
TEST(ForeignFiles, ALongFileNameIsArchivedAndLeavesTheImportFolder) {
    const std::string uuid = "7a3c0f00-0000-4000-8000-00000000000a";
    struct Case {
        std::string name;
        std::string archived;
    };
    const std::string umlauts(120, 'x');  // then "ü" twice over the cut
    const Case cases[] = {
        {std::string(218, 'a') + ".gdt", uuid + "_" + std::string(214, 'a') + ".gdt"},
        {std::string(251, 'b') + ".gdt", uuid + "_" + std::string(214, 'b') + ".gdt"},
        {std::string(255, 'c'), uuid + "_" + std::string(218, 'c')},
        {std::string(213, 'd') + "\xC3\xBC" + "e.GDT", uuid + "_" + std::string(213, 'd') + ".GDT"},
        {std::string(230, 'f') + "." + std::string(20, 'g'), uuid + "_" + std::string(218, 'f')},
    };
    for (const auto& c : cases) {
        Import im;
        auto file = im.put(c.name, "content");
        cleanup_source(file, im.s.import_dir, true, uuid);
        EXPECT_FALSE(fs::exists(file)) << c.name;
        ASSERT_LE(c.archived.size(), 255u);
        EXPECT_EQ(read_file(im.s.import_dir / "archiv" / c.archived), "content") << c.name.size();
    }
}

// Set aside twice under one long name: the second takes a unique name that still fits.
TEST(ForeignFiles, ALongFileNameIsSetAsideEachTime) {
    for (const std::string& name : {std::string(250, 'a') + ".gdt", std::string(236, 'b') + ".gdt"}) {
        Import im;
        const std::string two = kFile + line(8000, "6310") + line(3000, "4712");
        for (int i = 0; i < 2; ++i) {
            auto file = im.put(name, two + line(3102, std::to_string(i)));
            EXPECT_FALSE(prepare_6310(file, im.s));
            EXPECT_FALSE(fs::exists(file)) << i;
        }
        std::vector<std::string> kept;
        for (const auto& e : fs::directory_iterator(im.s.import_dir / "fehlgeschlagen")) {
            kept.push_back(read_file(e.path()));
            EXPECT_TRUE(e.path().filename().string().ends_with(".gdt")) << e.path();
        }
        std::ranges::sort(kept);
        EXPECT_EQ(kept, (std::vector<std::string>{two + line(3102, "0"), two + line(3102, "1")}));
        for (const auto& e : entries_of(*im.s.events, "result_file_set_aside"))
            EXPECT_NE(e.message.find("liegt jetzt in fehlgeschlagen/"), std::string::npos) << e.message;
    }
}

namespace {

template <class T>
std::optional<T> recv_within(runtime::Runtime& rt, runtime::Receiver<T>& rx, std::chrono::milliseconds limit = 30s) {
    auto wait = [](runtime::Receiver<T>& rx, std::chrono::milliseconds limit) -> runtime::Task<std::optional<T>> {
        auto r = co_await runtime::select_biased(rx.recv_case(), runtime::timer_case(limit));
        if (r.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(r));
    };
    return rt.block_on(wait(rx, limit));
}

runtime::Task<void> events_then_signal(runtime::Receiver<WatchEvent> events, ImportSettings s, ResultSender tx,
                                       runtime::Sender<runtime::Unit> done) {
    co_await import_events(events, s, tx);
    runtime::Unit unit;
    co_await done.send(unit);
}

// A run ends once its engine is gone and it reports a file: each test ends its runs so, and none is left
// suspended when the runtime goes.
runtime::Task<void> run_connector(std::shared_ptr<GdtConnector> c, DeviceConfig d, ResultSender tx,
                                  runtime::Sender<runtime::Unit> done) {
    auto r = co_await c->run(std::move(d), std::move(tx));
    (void)r;
    runtime::Unit unit;
    co_await done.send(unit);
}

std::string result_for(const std::string& nummer) {
    return vc_test::gdt_record("6310", {{3000, nummer}, {3101, "Berg"}, {8410, "GEW"}, {8420, "75"}},
                               gdt::Charset::Cp437);
}

}  // namespace

// A file the watcher could not open and set aside: staff learn of it in German, not only the log.
TEST(ForeignFiles, AFileThatCannotBeOpenedIsToldToStaff) {
    Import im;
    runtime::Runtime rt(1);
    auto [ev_tx, ev_rx] = runtime::channel<WatchEvent>(8);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    const std::error_code denied(EACCES, std::system_category());
    WatchEvent moved = WatchFailed{im.s.import_dir / "a\x1b.gdt", denied.message(),
                                   im.s.import_dir / "fehlgeschlagen" / "a\x1b.gdt", denied};
    WatchEvent stays = WatchFailed{im.s.import_dir / "b.gdt", denied.message(), std::nullopt, denied};
    ASSERT_EQ(ev_tx.try_send(std::move(moved)), runtime::TrySend::Sent);
    ASSERT_EQ(ev_tx.try_send(std::move(stays)), runtime::TrySend::Sent);
    ev_tx.close();
    rt.spawn(events_then_signal(std::move(ev_rx), im.s, std::move(tx), std::move(done_tx)));
    ASSERT_TRUE(recv_within(rt, done_rx));
    auto told = entries_of(*im.s.events, "result_file_set_aside");
    ASSERT_EQ(told.size(), 2u);
    std::vector<std::string> messages{told[0].message, told[1].message};
    std::ranges::sort(messages);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Ergebnisdatei \"a\\x1b.gdt\" liegt jetzt in fehlgeschlagen/: nicht zu öffnen (Zugriff "
                            "verweigert)",
                            "Ergebnisdatei \"b.gdt\" ist nicht zu öffnen (Zugriff verweigert) und bleibt liegen"}));
}

// Through the real watcher: files renamed in, written in place, padded, with long or odd names are each imported
// once and leave the folder; links, sub-folders and what they point to are never read.
TEST(ForeignFiles, TheWatcherTakesEachWrittenFileOnceAndNothingElse) {
    TempDir tmp;
    const fs::path import_dir = tmp / "import", outside = tmp / "outside";
    fs::create_directories(import_dir / "unter");
    fs::create_directories(outside);
    DeviceConfig d{"dev-1",
                   "Waage",
                   "gdt",
                   {{"export_dir", (tmp / "export").string()},
                    {"import_dir", import_dir.string()},
                    {"gdt_id_geraet", "WAAGE"},
                    {"gdt_id_edv", "PRAXIS"},
                    {"_test_poll_ms", 50}},
                   {}};
    fs::create_directories(tmp / "export");
    auto events = std::make_shared<EventBuffer>();
    auto connector = std::make_shared<GdtConnector>(tmp / "spool", events);
    // What must never be read: a link to a result outside, a result in a sub-folder.
    write_file(outside / "fremd.gdt", result_for("L1"));
    fs::create_symlink(outside / "fremd.gdt", import_dir / "link.gdt");
    write_file(import_dir / "unter" / "tief.gdt", result_for("S1"));

    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<IncomingResult>(16);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    rt.spawn(run_connector(connector, d, std::move(tx), std::move(done_tx)));

    const std::string long_name = std::string(240, 'w') + ".gdt";
    write_file(tmp / "staging.tmp", result_for("R1"));
    fs::rename(tmp / "staging.tmp", import_dir / "umbenannt.gdt");  // renamed in
    write_file(import_dir / "Müller Anna.gdt", result_for("U1"));
    write_file(import_dir /
                   "a\x01"
                   "b.gdt",
               result_for("C1"));
    write_file(import_dir / long_name, result_for("W1"));
    write_file(import_dir / "dos.gdt", result_for("D1") + "\x1a" + std::string(100, '\0'));
    std::set<std::string> got;
    for (int i = 0; i < 5; ++i) {
        auto r = recv_within(rt, rx);
        ASSERT_TRUE(r) << "after " << got.size() << " results";
        EXPECT_TRUE(got.insert(r->patient_ref.value_or("")).second) << *r->patient_ref << " twice";
        r->ack.stored();
    }
    EXPECT_EQ(got, (std::set<std::string>{"R1", "U1", "C1", "W1", "D1"}));
    // Each left the import folder for the archive; what was never to be read is as it was.
    ASSERT_TRUE(eventually([&] {
        std::size_t left = 0;
        for (const auto& e : fs::directory_iterator(import_dir))
            left += e.is_regular_file();  // links are followed here: the link itself counts below
        return left == 1;                 // link.gdt, followed
    }));
    EXPECT_TRUE(fs::is_symlink(import_dir / "link.gdt"));
    EXPECT_EQ(read_file(outside / "fremd.gdt"), result_for("L1"));
    EXPECT_EQ(read_file(import_dir / "unter" / "tief.gdt"), result_for("S1"));
    std::size_t archived = 0;
    for (const auto& e : fs::directory_iterator(import_dir / "archiv")) archived += e.is_regular_file();
    EXPECT_EQ(archived, 5u);
    EXPECT_TRUE(entries_of(*events, "result_file_set_aside").empty());
    // A last file goes through after all of them: nothing else was reported meanwhile.
    write_file(import_dir / "last.gdt", result_for("Z1"));
    auto last = recv_within(rt, rx);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->patient_ref, "Z1");
    last->ack.stored();
    rx.close();
    write_file(import_dir / "ende.gdt", result_for("X1"));
    EXPECT_TRUE(recv_within(rt, done_rx));
}

// Devices that write every result under one name: the next patient's file may take the place of the one just
// read before its result is stored. That file is the next result, never archived or deleted as the first.
TEST(ForeignFiles, AFileThatTookThePlaceOfAHandedOverOneStays) {
    for (bool archive : {true, false}) {
        Import im;
        im.s.debug_archive = archive;
        const fs::path file = im.put("EXPORT.GDT", result_for("A1") + line(6305, "befund.pdf"));
        const fs::path pdf = im.put("befund.pdf", "PDF A1");
        const std::string next = result_for("B22") + line(6305, "befund.pdf");
        runtime::Runtime rt(1);
        auto [ev_tx, ev_rx] = runtime::channel<WatchEvent>(8);
        auto [tx, rx] = runtime::channel<IncomingResult>(4);
        auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
        WatchEvent ready = WatchReady{file};
        ASSERT_EQ(ev_tx.try_send(std::move(ready)), runtime::TrySend::Sent);
        ev_tx.close();
        rt.spawn(events_then_signal(std::move(ev_rx), im.s, std::move(tx), std::move(done_tx)));
        auto first = recv_within(rt, rx);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->patient_ref, "A1");
        ASSERT_EQ(first->attachments.size(), 1u);
        EXPECT_EQ(read_file(first->attachments[0]), "PDF A1");
        // The device's next result, while the first is being stored.
        write_file(im.tmp / "next.tmp", "PDF of B22");
        fs::rename(im.tmp / "next.tmp", pdf);
        write_file(im.tmp / "next.tmp", next);
        fs::rename(im.tmp / "next.tmp", file);
        first->ack.stored();
        ASSERT_TRUE(recv_within(rt, done_rx));
        EXPECT_EQ(read_file(file), next) << "archive " << archive;
        EXPECT_EQ(read_file(pdf), "PDF of B22") << "archive " << archive;
        EXPECT_FALSE(fs::exists(im.s.import_dir / "archiv")) << "archive " << archive;
    }
}

// Through the real watcher: the file that took the place of the stored one is the next result.
TEST(ForeignFiles, TheNextResultUnderTheSameNameIsImportedAfterTheFirst) {
    TempDir tmp;
    const fs::path import_dir = tmp / "import";
    fs::create_directories(import_dir);
    fs::create_directories(tmp / "export");
    DeviceConfig d{"dev-1",
                   "Waage",
                   "gdt",
                   {{"export_dir", (tmp / "export").string()},
                    {"import_dir", import_dir.string()},
                    {"gdt_id_geraet", "WAAGE"},
                    {"gdt_id_edv", "PRAXIS"},
                    {"_test_poll_ms", 50}},
                   {}};
    auto connector = std::make_shared<GdtConnector>(tmp / "spool", std::make_shared<EventBuffer>());
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<IncomingResult>(16);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    rt.spawn(run_connector(connector, d, std::move(tx), std::move(done_tx)));
    write_file(import_dir / "EXPORT.GDT", result_for("A1"));
    auto first = recv_within(rt, rx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->patient_ref, "A1");
    write_file(tmp / "next.tmp", result_for("B22"));
    fs::rename(tmp / "next.tmp", import_dir / "EXPORT.GDT");
    first->ack.stored();
    auto second = recv_within(rt, rx);
    ASSERT_TRUE(second) << "the next patient's result was taken away with the first";
    EXPECT_EQ(second->patient_ref, "B22");
    second->ack.stored();
    ASSERT_TRUE(eventually([&] { return !fs::exists(import_dir / "EXPORT.GDT"); }));
    std::vector<std::string> archived;
    for (const auto& e : fs::directory_iterator(import_dir / "archiv")) archived.push_back(read_file(e.path()));
    EXPECT_EQ(archived, std::vector<std::string>{result_for("B22")});
    rx.close();
    write_file(import_dir / "EXPORT.GDT", result_for("X1"));
    EXPECT_TRUE(recv_within(rt, done_rx));
}

// Two devices set up with one import folder: each result is its sender's (field 8316 against the device's GDT id),
// imported once; a file that names neither is set aside once, saying why.
TEST(ForeignFiles, AFolderOfTwoDevicesGivesEachResultOnceToItsSender) {
    TempDir tmp;
    const fs::path import_dir = tmp / "import";
    fs::create_directories(import_dir);
    fs::create_directories(tmp / "export");
    auto device = [&](const std::string& id, const std::string& gdt_id) {
        return DeviceConfig{id,
                            "Gerät " + id,
                            "gdt",
                            {{"export_dir", (tmp / "export").string()},
                             {"import_dir", import_dir.string()},
                             {"gdt_id_geraet", gdt_id},
                             {"gdt_id_edv", "PRAXIS"},
                             {"_test_poll_ms", 50}},
                            {}};
    };
    auto events = std::make_shared<EventBuffer>();
    // A spool each, so that the folder each run makes ahead tells that it reads the import folder.
    auto ekg = std::make_shared<GdtConnector>(tmp / "spool-ekg", events);
    auto waage = std::make_shared<GdtConnector>(tmp / "spool-waage", events);
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<IncomingResult>(16);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(2);
    rt.spawn(run_connector(ekg, device("ekg", "EKG01"), tx, done_tx));
    rt.spawn(run_connector(waage, device("waage", "WAAGE"), std::move(tx), std::move(done_tx)));
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return !fs::is_empty(tmp / "spool-ekg", ec) && !ec && !fs::is_empty(tmp / "spool-waage", ec) && !ec;
    }));
    auto from = [](const std::string& sender, const std::string& nummer) {
        std::vector<vc_test::GdtField> fields{{3000, nummer}, {8410, "GEW"}, {8420, "75"}};
        if (!sender.empty()) fields.insert(fields.begin(), {8316, sender});
        return vc_test::gdt_record("6310", fields, gdt::Charset::Cp437);
    };
    write_file(import_dir / "keiner.gdt", from("", "N1"));
    ASSERT_TRUE(eventually([&] { return fs::exists(import_dir / "fehlgeschlagen" / "keiner.gdt"); }));
    write_file(import_dir / "ekg.gdt", from("EKG01", "E1"));
    write_file(import_dir / "waage.gdt", from(" waage ", "W1"));
    write_file(import_dir / "fremd.gdt", from("SONO", "F1"));
    write_file(import_dir / "kaputt.gdt", "kein GDT");
    std::map<std::string, std::string> got;  // patient number: device
    for (int i = 0; i < 2; ++i) {
        auto r = recv_within(rt, rx);
        ASSERT_TRUE(r) << "after " << got.size();
        EXPECT_TRUE(got.emplace(r->patient_ref.value_or(""), r->device_id).second) << *r->patient_ref << " twice";
        r->ack.stored();
    }
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"E1", "ekg"}, {"W1", "waage"}}));
    ASSERT_TRUE(eventually([&] {
        return fs::exists(import_dir / "fehlgeschlagen" / "fremd.gdt") &&
               fs::exists(import_dir / "fehlgeschlagen" / "kaputt.gdt") && !fs::exists(import_dir / "ekg.gdt") &&
               !fs::exists(import_dir / "waage.gdt");
    }));
    // A last file of each: nothing more came meanwhile.
    write_file(import_dir / "last.gdt", from("EKG01", "E2"));
    auto last = recv_within(rt, rx);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->patient_ref, "E2");
    EXPECT_EQ(last->device_id, "ekg");
    last->ack.stored();
    auto told = entries_of(*events, "result_file_set_aside");
    ASSERT_EQ(told.size(), 3u);
    std::size_t unclaimed = 0;
    for (const auto& e : told) {
        unclaimed += e.message.find(
                         "der Importordner wird von den Geräten „Gerät ekg“, „Gerät waage“ gelesen, und "
                         "Feld 8316 der Datei (Absender) nennt keines davon eindeutig") != std::string::npos;
        EXPECT_EQ(e.message.find("nicht nach fehlgeschlagen/ verschoben"), std::string::npos) << e.message;
    }
    EXPECT_EQ(unclaimed, 2u);
    rx.close();
    write_file(import_dir / "ende-ekg.gdt", from("EKG01", "X1"));
    write_file(import_dir / "ende-waage.gdt", from("WAAGE", "X2"));
    EXPECT_TRUE(recv_within(rt, done_rx));
    EXPECT_TRUE(recv_within(rt, done_rx));
}

}  // namespace gdt_foreign_files_test_file
