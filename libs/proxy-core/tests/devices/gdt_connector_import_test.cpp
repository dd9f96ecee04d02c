// Lab-request files and the import of one result file, on real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/fsutil.hpp"
#include "proxy_core/store/queue.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace gdt_connector_import_test_file {

using namespace proxy_core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vc_test::eventually;
using vc_test::read_file;
using vc_test::TempDir;
using vc_test::write_file;

namespace {

// Shared by the write_lab_request calls in these tests. The optional from parse is dereferenced
// without a check, so the literal has to stay a well-formed uuid.
const Uuid kLabJob = *Uuid::parse("7a3c0f00-0000-4000-8000-00000000000a");

// Takes the size as given and does not compare it with the base64 text, so a case can state a
// wrong one, such as 6 for the five bytes of "Hallo". A name of nullopt stands for a request
// without a file name, which makes the code under test fall back to the device's name.
GdtFile lab_file(std::optional<std::string> name, std::string b64, std::uint64_t size) {
    GdtFile f;
    f.filename = std::move(name);
    f.charset = "cp437";
    f.satzart = "6302";
    f.content_base64 = std::move(b64);
    f.byte_size = size;
    return f;
}

// The extra keys are written after export_dir is set, so an extra of the same key would replace
// it. The trailing empty list means the device is shared with no account, which the write tests do
// not need.
DeviceConfig lab_device(const fs::path& exp, json::Json extra = json::Json::object()) {
    DeviceConfig d{"lab", "Labor", "gdt", {{"export_dir", exp.string()}}, {}};
    for (auto& [k, v] : extra.items()) d.values[k] = v;
    return d;
}

// Sorted because a directory iterator gives no defined order. The error_code overload turns a
// missing folder into an empty list, so an empty result does not prove that the folder exists;
// tests that care about the difference ask fs::exists. Folders and links are listed too, but
// nothing below them.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The names in an archive folder without the result uuid each archived file's name starts with; a name without
// one is marked.
bool has_uuid_prefix(std::string_view name) {
    // A uuid in text form has 36 characters, so the underscore sits at index 36 and the name
    // proper starts at 37. The size test comes first because it keeps name[36] in range, and it
    // also demands at least one character after the underscore.
    return name.size() > 37 && name[36] == '_' && Uuid::parse(name.substr(0, 36)).has_value();
}
std::vector<std::string> archived_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : names_in(dir))
        out.push_back(has_uuid_prefix(name) ? name.substr(37) : "without a result uuid: " + name);
    // Sorted a second time because cutting the prefix changes the order: with random uuids,
    // "1..._r.gdt" comes before "9..._bild.pdf" in the folder, but after it once both prefixes are
    // gone.
    std::sort(out.begin(), out.end());
    return out;
}
// The one archived file of that name, or a path that is not there.
fs::path archived_file(const fs::path& dir, std::string_view name) {
    // Compares the whole remainder after the prefix, so a second copy that was given a unique name
    // is not found under the plain one. The path returned when nothing matches lets callers pass
    // the result straight to fs::exists.
    for (const auto& n : names_in(dir))
        if (has_uuid_prefix(n) && n.substr(37) == name) return dir / n;
    return dir / "not archived";
}

}  // namespace

// ---- lab-request files ----

TEST(LabRequest, DecodeChecksBase64SizeAndName) {
    // "SGFsbG8=" is "Hallo".
    struct Case {
        // Absent and empty are different inputs: nullopt takes the default name and succeeds,
        // while "" is a name that was given and is refused.
        std::optional<std::string> name;
        std::string b64;
        std::uint64_t size;
        // Holds the resulting file name when decoding succeeds and the exact error text when it
        // fails, so one comparison covers both kinds of case.
        std::string outcome;
    };
    // The base64 failures differ in where they break. A newline is symbol 10 at offset 4. Seven
    // symbols lack their padding, and five can never be valid since a lone fifth symbol carries
    // just 6 bits. In "SGFsbG9=" the last symbol '9' (character 57) has value 61, binary 111101;
    // with one '=' the two lowest bits belong to no byte and must be zero, as they are for '8'
    // with value 60, binary 111100.
    const Case cases[] = {
        {std::nullopt, "SGFsbG8=", 5, "DEF.GDT"},
        {"labor/x.gdt", "SGFsbG8=", 5, "labor/x.gdt"},
        {"./x.gdt", "SGFsbG8=", 5, "./x.gdt"},
        {"../x.gdt", "SGFsbG8=", 5, "Ungültiger Dateiname (Traversal-Schutz): ../x.gdt"},
        {"/tmp/x.gdt", "SGFsbG8=", 5, "Ungültiger Dateiname (Traversal-Schutz): /tmp/x.gdt"},
        {"a/../x.gdt", "SGFsbG8=", 5, "Ungültiger Dateiname (Traversal-Schutz): a/../x.gdt"},
        {"", "SGFsbG8=", 5, "Ungültiger Dateiname (Traversal-Schutz): "},
        {".", "SGFsbG8=", 5, "Ungültiger Dateiname (bezeichnet ein Verzeichnis): ."},
        {"sub/", "SGFsbG8=", 5, "Ungültiger Dateiname (bezeichnet ein Verzeichnis): sub/"},
        {"sub/.", "SGFsbG8=", 5, "Ungültiger Dateiname (bezeichnet ein Verzeichnis): sub/."},
        {"./", "SGFsbG8=", 5, "Ungültiger Dateiname (bezeichnet ein Verzeichnis): ./"},
        {"sub//", "SGFsbG8=", 5, "Ungültiger Dateiname (bezeichnet ein Verzeichnis): sub//"},
        {".x.gdt", "SGFsbG8=", 5, ".x.gdt"},
        {std::nullopt, "SGFs\nbG8=", 5, "content_base64 ist kein gültiges base64: Invalid symbol 10, offset 4."},
        {std::nullopt, "SGFsbG8", 5, "content_base64 ist kein gültiges base64: Invalid padding"},
        {std::nullopt, "SGFsb", 5, "content_base64 ist kein gültiges base64: Invalid input length: 5"},
        {std::nullopt, "SGFsbG9=", 5, "content_base64 ist kein gültiges base64: Invalid last symbol 57, offset 6."},
        {std::nullopt, "SGFsbG8=", 6, "byte_size 6 passt nicht zu den 5 dekodierten Bytes"},
        {std::nullopt, "", 0, "DEF.GDT"},
    };
    for (const auto& c : cases) {
        auto r = decode_lab_request(lab_file(c.name, c.b64, c.size), "DEF.GDT");
        EXPECT_EQ(r ? r->first : r.error(), c.outcome) << c.b64;
        // The last case succeeds with no content at all, so its size of 0 keeps it out of the
        // comparison with "Hallo".
        if (r && c.size) {
            EXPECT_EQ(r->second, "Hallo");
        }
    }
}

// The steps share one export folder and depend on their order: the file left by the first write is
// what makes the third one busy, and the listing later on counts on exactly two successful writes.
TEST(LabRequest, WriteUsesTheDeviceNameAndNeverOverwrites) {
    TempDir tmp;
    const fs::path exp = tmp / "export";
    fs::create_directories(exp);
    ASSERT_TRUE(write_lab_request(lab_device(exp), lab_file(std::nullopt, "SGFsbG8=", 5), kLabJob));
    EXPECT_EQ(read_file(exp / "EXPORT.GDT"), "Hallo");
    // With no name in the request, the device's "dateiname" value decides. The first write had
    // neither and landed in EXPORT.GDT.
    ASSERT_TRUE(
        write_lab_request(lab_device(exp, {{"dateiname", "LABOR.GDT"}}), lab_file(std::nullopt, "SGk=", 2), kLabJob));
    EXPECT_EQ(read_file(exp / "LABOR.GDT"), "Hi");

    // A file of that name still waiting in the folder counts as not yet fetched. The answer is
    // Busy, an outcome apart from a failure, and the waiting content must stay "Hallo" rather than
    // become "Hi".
    auto busy = write_lab_request(lab_device(exp), lab_file("EXPORT.GDT", "SGk=", 2), kLabJob);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, ConnectorError::Kind::Busy);
    EXPECT_EQ(read_file(exp / "EXPORT.GDT"), "Hallo");

    // The name "labor/x.gdt" is acceptable, but its sub-folder is not created on the fly: the
    // write fails as Io, and the listing below shows that neither the folder nor a partial file
    // was left.
    auto missing_sub = write_lab_request(lab_device(exp), lab_file("labor/x.gdt", "SGk=", 2), kLabJob);
    ASSERT_FALSE(missing_sub);
    EXPECT_EQ(missing_sub.error().kind, ConnectorError::Kind::Io);
    EXPECT_EQ(names_in(exp), (std::vector<std::string>{"EXPORT.GDT", "LABOR.GDT"}));  // no temporary files

    // A bad name from the device's own settings is reported as a configuration error, so it cannot
    // be mistaken for a folder problem or a busy name.
    EXPECT_EQ(write_lab_request(lab_device(exp, {{"dateiname", "../x"}}), lab_file(std::nullopt, "SGk=", 2), kLabJob)
                  .error()
                  .kind,
              ConnectorError::Kind::Config);
    DeviceConfig no_dir{"lab", "Labor", "gdt", json::Json::object(), {}};
    EXPECT_EQ(write_lab_request(no_dir, lab_file(std::nullopt, "SGk=", 2), kLabJob).error().message(),
              "Konfigurationsfehler: export_dir fehlt");
}

// A name of a folder would read as busy for ever: the job would neither be delivered nor fail.
TEST(LabRequest, NamesOfFoldersFailWithTheConfigurationError) {
    TempDir tmp;
    const fs::path exp = tmp / "export";
    fs::create_directories(exp / "sub");
    fs::create_directories(exp / "ordner");
    // Some of these denote a folder by their spelling alone (".", "sub/"), "ordner" does so
    // because such a folder exists on disk, and "sub/../sub" also climbs. Two different refusal
    // texts can therefore result, which is why the message is compared by its common beginning.
    for (const char* name : {".", "sub/", "sub/.", "./", "ordner", "sub/../sub"}) {
        auto r = write_lab_request(lab_device(exp), lab_file(name, "SGk=", 2), kLabJob);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind, ConnectorError::Kind::Config) << name;
        EXPECT_TRUE(r.error().message().starts_with("Konfigurationsfehler: Ungültiger Dateiname"))
            << r.error().message();
    }
    // The device's request name naming a folder: refused the same way, never busy.
    auto r = write_lab_request(lab_device(exp, {{"dateiname", "ordner"}}), lab_file(std::nullopt, "SGk=", 2), kLabJob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Konfigurationsfehler: Ungültiger Dateiname (bezeichnet ein Verzeichnis): ordner");
    // Both listings together show that a refused name leaves nothing behind, neither beside the
    // folders nor inside the one that was named.
    EXPECT_EQ(names_in(exp), (std::vector<std::string>{"ordner", "sub"}));
    EXPECT_TRUE(names_in(exp / "sub").empty());
}

TEST(LabRequest, ArchiveByUtcDayWithUniqueNames) {
    TempDir tmp;
    const fs::path archiv = tmp / "archiv";
    // The request names "labor/x.gdt", yet the copies are expected as x.gdt directly in the day
    // folder: the archive keeps the last part of the name and drops the sub-folder.
    const std::string payload =
        R"({"type":"gdt_file","patient":{"nummer":"1","name":"A","vorname":"B","geburtsdatum":"","geschlecht":""},)"
        R"("file":{"filename":"labor/x.gdt","charset":"cp437","satzart":"6302","content_base64":"SGk=","byte_size":2}})";
    struct Case {
        std::int64_t at;
        std::string day;
    };
    // The times sit on the edges of days. 86399 is the last second of day 0 and 86400 the first of
    // day 1. -1 has to round down to 1969-12-31, where a division that truncates towards zero
    // would give 1970-01-01. 1765756800 is 20437 times 86400, exactly midnight UTC, so a local
    // time zone west of it would show up as the day before.
    for (const auto& c : {Case{0, "1970-01-01"}, Case{86399, "1970-01-01"}, Case{86400, "1970-01-02"},
                          Case{-1, "1969-12-31"}, Case{1765756800, "2025-12-15"}}) {
        auto r = archive_lab_request(payload, archiv, c.at);
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
        EXPECT_EQ(read_file(archiv / c.day / "x.gdt"), "Hi") << c.at;
    }
    auto day = names_in(archiv / "1970-01-01");  // archived twice that day: the second copy under a unique name
    ASSERT_EQ(day.size(), 2u);
    // The order of the two names is fixed by their characters: '.' sorts before '_', so the plain
    // name comes first whatever the unique part of the other is.
    EXPECT_EQ(day[0], "x.gdt");
    EXPECT_TRUE(day[1].starts_with("x_")) << day[1];

    // Payloads with nothing to archive are not errors: the call succeeds and answers false. That
    // covers an empty object, another type, text that is no JSON, and a gdt_file whose content "!"
    // does not decode. The last check below shows that not even the archive folder is made for
    // them.
    for (const char* nothing :
         {"{}", R"({"type":"exam_order"})", "not json",
          R"({"type":"gdt_file","file":{"charset":"c","satzart":"s","content_base64":"!","byte_size":1}})"}) {
        auto r = archive_lab_request(nothing, tmp / "other", 0);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << nothing;
    }
    EXPECT_FALSE(fs::exists(tmp / "other"));
}

TEST(LabRequest, TargetValidation) {
    TenantRecord t;
    t.tenant_id = "t";
    t.company_uuid = "c1";
    std::vector<TenantRecord> bindings{t};
    // The last member lists the accounts a device is shared with. d2 is shared with c1 and fails
    // for its connector alone, while d3 is a GDT device and fails for its sharing alone, so each
    // message can be traced to one cause.
    std::vector<DeviceConfig> devices{{"d1", "EKG", "gdt", json::Json::object(), {"c1"}},
                                      {"d2", "Waage", "other", json::Json::object(), {"c1"}},
                                      {"d3", "Labor", "gdt", json::Json::object(), {"c2"}}};
    // Folds the result into one string, "ok" or the error text, so that the table below reads as
    // input and answer.
    auto check = [&](std::string company, std::optional<std::string> id) {
        auto r = validate_lab_request_target(company, id, devices, bindings);
        return r ? std::string("ok") : r.error();
    };
    // A request that names no device passes even for an account without a binding. As soon as a
    // device is named, the missing binding is what gets reported, although d1 is not shared with
    // "nobody" either.
    EXPECT_EQ(check("nobody", std::nullopt), "ok");
    EXPECT_EQ(check("nobody", "d1"), "Für diesen Account besteht keine Bindung");
    EXPECT_EQ(check("c1", "d9"), "Gerät d9 existiert nicht");
    EXPECT_EQ(check("c1", "d2"), "Gerät Waage ist kein GDT-Gerät");
    EXPECT_EQ(check("c1", "d3"), "Gerät Labor ist diesem Account nicht freigegeben");
    EXPECT_EQ(check("c1", "d1"), "ok");
}

// ---- result import ----

namespace {

// Gives each test a private import folder. The spool folder is named but not created, because
// several tests look at whether and how the import creates it. The temporary folder belongs to
// this object, so paths taken from it are good for as long as the object lives.
struct Import {
    TempDir tmp;
    ImportSettings s;
    Import() {
        s.import_dir = tmp / "import";
        s.spool_dir = tmp / "spool";
        s.device_id = "dev-1";
        fs::create_directories(s.import_dir);
    }
    // Names may contain a sub-folder that does not exist yet, such as "sub/bild2.pdf"; write_file
    // is relied on to make it. Putting the same name again replaces the content.
    fs::path put(const std::string& name, const std::string& bytes) {
        write_file(s.import_dir / name, bytes);
        return s.import_dir / name;
    }
};

// The sample result with its attachment references replaced. An empty list gives a valid result
// without attachments, used where the attachments would only distract.
std::string result_with(std::vector<std::string> references) {
    auto r = vc_test::sample_result();
    r.attachments = std::move(references);
    return vc_test::gdt_record("6310", vc_test::result_fields(r), gdt::Charset::Cp437);
}

}  // namespace

TEST(GdtImport, ResultFromEveryCharacterSet) {
    const auto sample = vc_test::sample_result();
    for (gdt::Charset cs : gdt::kAllCharsets) {
        // A new folder for each character set, so that a file or spool copy from the previous
        // round cannot satisfy the checks of this one.
        Import im;
        im.s.charset = cs;
        auto file = im.put("r.gdt", vc_test::sample_6310(cs));
        auto prepared = prepare_6310(file, im.s);
        ASSERT_TRUE(prepared);
        const auto& r = prepared->result;
        EXPECT_EQ(r.device_id, "dev-1");
        EXPECT_EQ(r.result_id.version(), 4);
        EXPECT_EQ(r.patient_ref, sample.patient.nummer);
        EXPECT_EQ(r.patient_svnr, sample.svnr);
        EXPECT_EQ(r.patient_match, (PatientMatch{sample.patient.name, sample.patient.vorname, "01021970"}));
        ASSERT_EQ(r.values.size(), 4u);
        // The units and names hold characters such as µ, ö, ±, ° and ² whose bytes differ between
        // the character sets. Equality with the text here shows that each set was converted on
        // reading instead of being passed through.
        EXPECT_EQ(r.values[1], (Measurement{"Kreatinin", "78", "µmol/l", "62-106"}));
        EXPECT_EQ(r.values[2], (Measurement{"Körpertemperatur ±0,1", "37,2", "°C", std::nullopt}));
        EXPECT_EQ(r.values[3], (Measurement{"BMI", "24,1", "kg/m²", std::nullopt}));  // named by 8410
        // The sample refers to befund.pdf, which was not put into the folder. A missing attachment
        // becomes a note and does not stop the result.
        EXPECT_EQ(r.notes, std::vector<std::string>{"Anhang nicht gefunden: befund.pdf"});
        // The sources are the files to be cleaned up once the result is stored. An attachment that
        // was not found has nothing to clean up, which leaves the result file alone in the list.
        EXPECT_EQ(prepared->sources, std::vector<fs::path>{file});
        EXPECT_TRUE(fs::exists(file));  // nothing is cleaned up before the result is stored
    }
}

TEST(GdtImport, PatientIdentityNeedsAllThreeFields) {
    Import im;
    auto only_two =
        im.put("a.gdt", vc_test::gdt_record("6310", {{3101, "A"}, {3102, "B"}, {8410, "GLU"}}, gdt::Charset::Cp437));
    auto p = prepare_6310(only_two, im.s);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->result.patient_match);
    EXPECT_FALSE(p->result.patient_ref);
    EXPECT_EQ(p->result.values, (std::vector<Measurement>{{"GLU", "", std::nullopt, std::nullopt}}));

    auto empty_date =
        im.put("b.gdt", vc_test::gdt_record("6310", {{3101, "A"}, {3102, "B"}, {3103, ""}, {8410, "X"}, {8411, ""}},
                                            gdt::Charset::Cp437));
    p = prepare_6310(empty_date, im.s);
    EXPECT_EQ(p->result.patient_match, (PatientMatch{"A", "B", ""}));
    EXPECT_EQ(p->result.values[0].name, "");
}

TEST(GdtImport, OtherRecordTypesStayAndUnreadableFilesAreSetAside) {
    Import im;
    // A readable file of another record type belongs to someone else: no result comes of it, and
    // its bytes must stay as they were, in the same place.
    auto other = im.put("o.gdt", vc_test::gdt_record("6311", {{3000, "1"}}, gdt::Charset::Cp437));
    const auto before = read_file(other);
    EXPECT_FALSE(prepare_6310(other, im.s));
    EXPECT_EQ(read_file(other), before);

    // The line itself is well formed: its length 013 counts 3 length digits, 4 for the field
    // number, 4 for "4711" and 2 for the line end. What makes the file unreadable is the lack of a
    // record type, so it is moved to "fehlgeschlagen".
    auto broken = im.put("b.gdt",
                         "0133000"
                         "4711\r\n");
    EXPECT_FALSE(prepare_6310(broken, im.s));
    EXPECT_FALSE(fs::exists(broken));
    EXPECT_EQ(names_in(im.s.import_dir / "fehlgeschlagen"), std::vector<std::string>{"b.gdt"});

    auto again = im.put("b.gdt",
                        "0133000"
                        "4711\r\n");
    EXPECT_FALSE(prepare_6310(again, im.s));
    EXPECT_EQ(names_in(im.s.import_dir / "fehlgeschlagen").size(), 2u);  // a unique name, nothing overwritten
    // An empty file is one its writer has only created: it waits.
    auto empty = im.put("e.gdt", "");
    EXPECT_FALSE(prepare_6310(empty, im.s));
    EXPECT_TRUE(fs::exists(empty));

    // A file that vanished between its report and its reading ends like the other refusals, with
    // no result and without an exception.
    EXPECT_FALSE(prepare_6310(im.s.import_dir / "missing.gdt", im.s));
}

TEST(GdtImport, AttachmentReferencesFollowTheRefusalRule) {
    Import im;
    im.put("bild.pdf", "PDF");
    im.put("sub/bild2.pdf", "PDF2");
    fs::create_directories(im.s.import_dir / "ordner");
    // Nine references, of which three give a copy (bild.pdf, sub/bild2.pdf, ./bild.pdf) and six
    // give a note. A leading "./" is harmless and accepted, whereas any ".." is refused even when
    // the path would come back to a file inside the folder, as sub/../bild.pdf does.
    auto file = im.put("r.gdt", result_with({"bild.pdf", "/tmp/x.pdf", "../x.pdf", "fehlt.pdf", "sub/bild2.pdf",
                                             "./bild.pdf", "sub/../bild.pdf", "", "ordner"}));
    auto p = prepare_6310(file, im.s);
    ASSERT_TRUE(p);
    // Each result has its own spool folder, named by its id. Copies land flat in it: sub/bild2.pdf
    // is expected as bild2.pdf.
    const fs::path spool = im.s.spool_dir / p->result.result_id.to_string();
    ASSERT_EQ(p->result.attachments.size(), 3u);
    EXPECT_EQ(p->result.attachments[0], spool / "bild.pdf");
    EXPECT_EQ(p->result.attachments[1], spool / "bild2.pdf");
    EXPECT_EQ(read_file(p->result.attachments[1]), "PDF2");
    // Sources keep the path as the file referred to it, so bild.pdf is listed twice under two
    // spellings. Clean-up then meets the same file again after moving it, which cleanup_source has
    // to tolerate.
    EXPECT_EQ(p->sources, (std::vector<fs::path>{file, im.s.import_dir / "bild.pdf", im.s.import_dir / "sub/bild2.pdf",
                                                 im.s.import_dir / "./bild.pdf"}));
    // Notes follow the order of the references, each with the reference as written, so staff can
    // find the line in question even for an empty one.
    ASSERT_EQ(p->result.notes.size(), 6u);
    EXPECT_EQ(p->result.notes[0], "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): /tmp/x.pdf");
    EXPECT_EQ(p->result.notes[1], "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): ../x.pdf");
    EXPECT_EQ(p->result.notes[2], "Anhang nicht gefunden: fehlt.pdf");
    EXPECT_EQ(p->result.notes[3], "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): sub/../bild.pdf");
    EXPECT_EQ(p->result.notes[4], "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): ");
    // A folder passes the name check and fails at the copy. The text after the prefix comes from
    // the system, so it is left out of the comparison.
    EXPECT_TRUE(p->result.notes[5].starts_with("Spool-Fehler für Anhang ordner: ")) << p->result.notes[5];
}

TEST(GdtImport, LinkedSourcesAreRefusedLikeTraversal) {
    Import im;
    TempDir outside;
    write_file(outside / "secret.txt", "geheim");
    // Three ways a link can lead elsewhere: the file itself is a link, a folder on the way is one,
    // and a link whose target is missing. The last is expected as a refusal too, not as "nicht
    // gefunden", so the decision rests on the link and not on its target.
    fs::create_symlink(outside / "secret.txt", im.s.import_dir / "link.pdf");
    fs::create_directory_symlink(outside.path(), im.s.import_dir / "linked");
    fs::create_symlink(im.s.import_dir / "nowhere", im.s.import_dir / "dangling.pdf");
    auto file = im.put("r.gdt", result_with({"link.pdf", "linked/secret.txt", "dangling.pdf"}));
    auto p = prepare_6310(file, im.s);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->result.attachments.empty());
    EXPECT_EQ(p->result.notes, (std::vector<std::string>{
                                   "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): link.pdf",
                                   "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): linked/secret.txt",
                                   "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): dangling.pdf",
                               }));
    // Only the result file is a source. If a refused link were listed here, the clean-up after
    // storing would go on to move or delete it.
    EXPECT_EQ(p->sources.size(), 1u);
}

TEST(GdtImport, CleanupArchivesWithUniqueNamesOrDeletes) {
    Import im;
    auto a = im.put("r.gdt", "1");
    // Called without a result id, so the archived names carry no uuid prefix; the retention test
    // below passes one.
    cleanup_source(a, im.s.import_dir, true);
    auto b = im.put("r.gdt", "2");
    cleanup_source(b, im.s.import_dir, true);
    auto att = im.put("sub/bild.pdf", "3");
    cleanup_source(att, im.s.import_dir, true);  // attachments from sub-folders land flat
    auto names = names_in(im.s.import_dir / "archiv");
    ASSERT_EQ(names.size(), 3u);
    // The listing order is fixed by the characters: "bild.pdf" comes first, then "r.gdt" before
    // "r_...", as '.' sorts before '_'. The unique part goes in front of the extension, so the
    // second copy is still a .gdt file.
    EXPECT_EQ(names[0], "bild.pdf");
    EXPECT_EQ(names[1], "r.gdt");
    EXPECT_TRUE(names[2].starts_with("r_") && names[2].ends_with(".gdt")) << names[2];
    // The first file keeps the plain name and its content. A move that replaced its target would
    // leave "2" here.
    EXPECT_EQ(read_file(im.s.import_dir / "archiv" / "r.gdt"), "1");

    auto c = im.put("d.gdt", "4");
    // With the archive switched off the file is deleted outright, so it may turn up in neither
    // place.
    cleanup_source(c, im.s.import_dir, false);
    EXPECT_FALSE(fs::exists(c));
    EXPECT_FALSE(fs::exists(im.s.import_dir / "archiv" / "d.gdt"));
    cleanup_source(c, im.s.import_dir, false);  // already gone: only a warning
}

// The retention removes, of a folder where staff may keep files too, exactly what the import archived for the
// results it deletes; the diagnostics' count follows.
TEST(GdtImport, RetentionRemovesOnlyTheArchivedFilesOfRemovedResults) {
    Import im;
    const fs::path archiv = im.s.import_dir / "archiv";
    // Both ids contain hex letters, which matters further down where the upper-case form has to
    // differ from the stored one.
    const Uuid old_result = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    const Uuid new_result = *Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
    const std::string old_id = old_result.to_string(), new_id = new_result.to_string();
    auto q = Queue::open(im.tmp / "queue.sqlite");
    ASSERT_TRUE(q) << q.error().message();
    constexpr std::int64_t kNow = 1'700'000'000;
    // With a retention of 30 days the old result, uploaded 40 days before kNow, is due, and the
    // one uploaded 60 seconds before is not. A fixed kNow keeps the outcome independent of the
    // clock.
    for (const auto& [r, uploaded] : {std::pair{old_result, kNow - 40 * 86'400}, std::pair{new_result, kNow - 60}}) {
        ASSERT_TRUE(q->insert_result(r, "t", std::nullopt, "dev-1", "[]", "[]", std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, 1));
        ASSERT_TRUE(q->mark_result_uploaded(r, uploaded));
    }
    // What the import archived: the old result's file twice under one name (the second gets a unique name),
    // an attachment, a file kept because the result could not carry it, and the newer result's file.
    cleanup_source(im.put("r.gdt", "alt-1"), im.s.import_dir, true, old_id);
    cleanup_source(im.put("r.gdt", "alt-2"), im.s.import_dir, true, old_id);
    cleanup_source(im.put("sub/bild.pdf", "pdf"), im.s.import_dir, true, old_id);
    cleanup_source(im.put("kept.gdt", "kept"), im.s.import_dir, true, old_id);
    cleanup_source(im.put("neu.gdt", "neu"), im.s.import_dir, true, new_id);
    // What staff put there themselves, some with names close to the archive's.
    const std::vector<std::string> users = {"r.gdt", old_id + ".gdt", old_id + "-r.gdt", "x" + old_id + "_r.gdt",
                                            old_id.substr(0, 35) + "_r.gdt"};
    for (const auto& name : users) write_file(archiv / name, "eigen");
    // The same uuid in capitals followed by "_r.gdt". The import writes its ids in lower case, so
    // such a file is not its own and has to stay.
    std::string upper = old_id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_file(archiv / (upper + "_r.gdt"), "eigen");
    // A folder and a link whose names match the archive's form exactly. They stay because of what
    // they are, not because of their names, and the link's target outside must not be touched
    // either.
    fs::create_directories(archiv / (old_id + "_ordner"));
    write_file(im.tmp / "outside.gdt", "draussen");
    fs::create_symlink(im.tmp / "outside.gdt", archiv / (old_id + "_link.gdt"));
    // Five archived files, five near misses, the upper-case one, the folder and the link: 13
    // entries.
    ASSERT_EQ(names_in(archiv).size(), 13u);

    auto before = archive_usage(im.s.import_dir);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->files, 11u);  // regular files only: neither the folder nor the link
    // The five archived files hold 5, 5, 3, 4 and 3 bytes, and the six files of "eigen" 5 each,
    // which makes 20 + 30 = 50. The link's target does not count.
    EXPECT_EQ(before->bytes, 5u + 5u + 3u + 4u + 3u + 6u * 5u);

    std::vector<std::pair<std::string, std::string>> asked;
    // purge_results hands over the removed results as pairs of result uuid and device id. The
    // queue does not know the folders, so the callback has to find the right one; here there is a
    // single device and the pairs are just collected.
    auto removed = q->purge_results(30 * 24h, kNow, im.s.spool_dir,
                                    [&](std::span<const std::pair<std::string, std::string>> results) {
                                        asked.insert(asked.end(), results.begin(), results.end());
                                        std::vector<std::string> uuids;
                                        for (const auto& r : results) uuids.push_back(r.first);
                                        // The four files of the old result. The unique copy of
                                        // r.gdt is among them because the uuid prefix stays in
                                        // front of the changed name.
                                        EXPECT_EQ(remove_archived_files(im.s.import_dir, uuids), 4u);
                                    });
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{old_id, "dev-1"}}));

    std::vector<std::string> left = users;
    left.push_back(upper + "_r.gdt");
    left.push_back(old_id + "_link.gdt");
    left.push_back(old_id + "_ordner");
    left.push_back(new_id + "_neu.gdt");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(archiv), left);
    EXPECT_EQ(read_file(im.tmp / "outside.gdt"), "draussen");
    auto after = archive_usage(im.s.import_dir);
    ASSERT_TRUE(after);
    // Eleven files less the four removed. The bytes fall from 50 to 33: "neu" with 3 and the six
    // files of staff with 30.
    EXPECT_EQ(after->files, 7u);
    EXPECT_EQ(after->bytes, 3u + 6u * 5u);
    // Nothing the retention could name: nothing goes.
    EXPECT_EQ(remove_archived_files(im.s.import_dir, std::vector<std::string>{"", "r.gdt", old_id.substr(0, 35)}), 0u);
    EXPECT_EQ(names_in(archiv), left);
    // A folder that cannot be read gives no figure at all, which the diagnostics can tell apart
    // from an archive with zero files.
    EXPECT_FALSE(archive_usage(im.tmp / "nowhere"));
}

// A discarded result and the rows of a removed account take their archived files with them, as the retention
// does: exactly the files the import archived for those results, in the folder of each result's device as the
// settings name it; the other results' files, what staff keep there and other devices' folders stay.
TEST(GdtImport, DiscardAndAccountRemovalRemoveOnlyTheArchivedFilesOfTheirResults) {
    const std::string r1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";  // t1, dev-1, waiting
    const std::string r2 = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";  // t1, dev-2, uploaded
    const std::string r3 = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";  // t2, dev-1, waiting
    const std::string r4 = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";  // t1, a device no longer configured
    // One way of removing results together with the ids whose files must disappear. The setup and
    // the comparison are the same for all cases, so a new way of removal needs just one more
    // entry.
    struct Case {
        const char* what;
        std::function<void(Queue&, SettingsStore&, TokenStore&, const fs::path& spool)> remove;
        std::vector<std::string> gone;  // result uuids whose archived files go
    };
    const std::vector<Case> cases = {
        {"a discarded result",
         [&](Queue& q, SettingsStore& store, TokenStore&, const fs::path&) {
             // archived_files_remover supplies the callback that deletes the archived files,
             // finding each folder through the device list in the settings. The row and its files
             // therefore go in one call.
             auto done = q.discard_result(*Uuid::parse(r1), archived_files_remover(store));
             ASSERT_TRUE(done && *done);
         },
         {r1}},
        {"an uploaded result is not discarded, its files stay",
         [&](Queue& q, SettingsStore& store, TokenStore&, const fs::path&) {
             // r2 is already uploaded. The call succeeds but answers false, and since nothing was
             // discarded the callback must not have removed its files.
             auto done = q.discard_result(*Uuid::parse(r2), archived_files_remover(store));
             ASSERT_TRUE(done);
             EXPECT_FALSE(*done);
         },
         {}},
        {"an account's rows",
         [&](Queue& q, SettingsStore& store, TokenStore& tokens, const fs::path& spool) {
             // Tenant t1 also owns r4, but r4 came from dev-9, which is missing from the settings.
             // With no folder to look in, its files stay, so the expected list has r1 and r2
             // alone.
             auto done = purge_binding(q, store, tokens, spool, "t1", archived_files_remover(store));
             ASSERT_TRUE(done) << done.error().message();
         },
         {r1, r2}},
        {"the rows of a binding",
         [&](Queue& q, SettingsStore& store, TokenStore&, const fs::path&) {
             ASSERT_TRUE(q.delete_tenant_rows("t2", archived_files_remover(store)));
         },
         {r3}},
        {"a reset of all local data",
         [&](Queue&, SettingsStore& store, TokenStore& tokens, const fs::path& spool) {
             // The queue file lies beside the spool folder, so both paths can be derived from one.
             // purge_all is given the path of the database and not the open queue, because the
             // file itself goes.
             const fs::path base = spool.parent_path();
             auto done = purge_all(base / "queue.sqlite", store, tokens, spool, base / "lab-archiv",
                                   archived_files_remover(store));
             ASSERT_TRUE(done) << done.error().message();
             EXPECT_FALSE(fs::exists(base / "queue.sqlite"));
         },
         {r1, r2, r3}},
    };
    // Every case starts from new folders, settings and rows, as the removals cannot be undone for
    // the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path import1 = tmp / "import1", import2 = tmp / "import2", import9 = tmp / "import9";
        // Secrets are kept in memory and shared by the key provider of the settings and the token
        // store, so the test does not touch the keyring of the machine it runs on.
        auto secrets = std::make_shared<platform::MemorySecretStore>();
        SettingsStore store(tmp / "config.bin", std::make_shared<KeyringKeyProvider>(secrets));
        KeyringTokenStore tokens(secrets);
        auto gdt_device = [](std::string id, const fs::path& import) {
            DeviceConfig d;
            d.id = std::move(id);
            d.name = d.id;
            d.connector = "gdt";
            d.values = json::Json{{"import_dir", import.string()}};
            return d;
        };
        ASSERT_TRUE(store.update([&](ConfigFile& doc) {
            // dev-9 is left out on purpose although r4 refers to it: that is the device no longer
            // configured.
            doc.devices = {gdt_device("dev-1", import1), gdt_device("dev-2", import2)};
        }));
        auto q = Queue::open(tmp / "queue.sqlite").value();
        for (const auto& [uuid, tenant, device, uploaded] :
             {std::tuple{r1, "t1", "dev-1", false}, std::tuple{r2, "t1", "dev-2", true},
              std::tuple{r3, "t2", "dev-1", false}, std::tuple{r4, "t1", "dev-9", false}}) {
            ASSERT_TRUE(q.insert_result(*Uuid::parse(uuid), tenant, std::nullopt, device, "[]", "[]", std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, 1));
            if (uploaded) {
                ASSERT_TRUE(q.mark_result_uploaded(*Uuid::parse(uuid), 2));
            }
        }
        // Each result's files in its device's archive, named as the import names them; staff's files beside them.
        std::map<fs::path, std::vector<std::pair<std::string, std::string>>> files;  // folder -> (name, result)
        // Two files for each result, with its uuid as the second member of the pair. That member
        // is compared with the case's list of removed results later, so the expectation does not
        // have to be parsed from the names.
        for (const auto& [uuid, import] :
             {std::pair{r1, import1}, std::pair{r2, import2}, std::pair{r3, import1}, std::pair{r4, import9}})
            for (const char* name : {"r.gdt", "bild.pdf"}) files[import].emplace_back(uuid + "_" + name, uuid);
        // Files of staff carry an empty owner. No case lists an empty id as gone, so they are
        // expected to remain in all three folders. The names again come close to the archive's
        // form, as in the retention test.
        for (const auto& import : {import1, import2, import9})
            for (const std::string& own :
                 {std::string("r.gdt"), r1 + ".gdt", "x" + r1 + "_r.gdt", r3.substr(0, 35) + "_r.gdt"})
                files[import].emplace_back(own, "");
        for (const auto& [import, names] : files)
            for (const auto& [name, uuid] : names) write_file(import / "archiv" / name, "x");

        c.remove(q, store, tokens, tmp / "spool");

        // What should remain is computed from the owners. For the discarded r1, the folder import1
        // starts with 8 names, two each of r1 and r3 and four of staff, and keeps 6; import2 and
        // import9 keep all of their 6.
        for (const auto& [import, names] : files) {
            std::vector<std::string> left;
            for (const auto& [name, uuid] : names)
                if (std::find(c.gone.begin(), c.gone.end(), uuid) == c.gone.end()) left.push_back(name);
            std::sort(left.begin(), left.end());
            EXPECT_EQ(names_in(import / "archiv"), left) << import;
        }
    }
}

// ---- delivery and clean-up ----

namespace {

// Runs one import and then reports its end on a second channel. The report comes after the
// clean-up that follows the engine's answer, so a test that waits for it can look at the folders
// without a race. Parameters are taken by value because the coroutine runs on after the function
// that spawned it has moved on.
runtime::Task<void> import_then_signal(fs::path file, ImportSettings s, runtime::Sender<IncomingResult> tx,
                                       runtime::Sender<runtime::Unit> done) {
    co_await process_6310(file, s, tx);
    runtime::Unit unit;
    co_await done.send(unit);
}

// The ways an engine can respond: stored() confirms, complete(false) says the result was not
// stored, and a dropped result gives no answer at all. The last two are expected to end alike,
// with the sources left in place.
enum class Answer { Stored, NotStored, Dropped };

}  // namespace

// The test plays the engine: it takes the result and answers whether it is stored.
TEST(GdtImport, SourcesAreCleanedUpOnlyAfterTheResultIsStored) {
    for (Answer answer : {Answer::Stored, Answer::NotStored, Answer::Dropped}) {
        Import im;
        im.put("bild.pdf", "PDF");
        auto file = im.put("r.gdt", result_with({"bild.pdf"}));
        runtime::Runtime rt(1);
        auto [tx, rx] = runtime::channel<IncomingResult>(4);
        auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
        rt.spawn(import_then_signal(file, im.s, std::move(tx), std::move(done_tx)));

        auto result = rt.block_on(rx.recv());
        ASSERT_TRUE(result);
        ASSERT_EQ(result->attachments.size(), 1u);
        EXPECT_EQ(read_file(result->attachments[0]), "PDF");
        // The attachment is already readable in the spool while its original is still in the
        // import folder, so a failure at this point loses neither.
        EXPECT_TRUE(fs::exists(file));  // not before the answer
        EXPECT_TRUE(fs::exists(im.s.import_dir / "bild.pdf"));

        // Taken before the result is let go, since the archived names are checked against it
        // afterwards.
        const std::string uuid = result->result_id.to_string();
        if (answer == Answer::Stored) result->ack.stored();
        if (answer == Answer::NotStored) result->ack.complete(false);
        result.reset();  // Dropped: the result goes away unanswered
        // The answer wakes the import, which cleans up on the runtime's own thread. Looking at the
        // folders before this signal would race with it.
        EXPECT_TRUE(rt.block_on(done_rx.recv()));

        if (answer == Answer::Stored) {
            EXPECT_FALSE(fs::exists(file));
            // Both the attachment and the result file carry the same uuid prefix. This is what
            // later lets the retention find all files of one result.
            EXPECT_EQ(names_in(im.s.import_dir / "archiv"),
                      (std::vector<std::string>{uuid + "_bild.pdf", uuid + "_r.gdt"}));
        } else {
            EXPECT_TRUE(fs::exists(file));
            EXPECT_TRUE(fs::exists(im.s.import_dir / "bild.pdf"));
            // Without a confirmed result the archive folder is not even created.
            EXPECT_FALSE(fs::exists(im.s.import_dir / "archiv"));
        }
    }
}

TEST(GdtImport, NothingMovesWhenTheEngineIsGone) {
    Import im;
    // With the archive off, a finished import would delete the file. Its survival below therefore
    // shows that nothing was cleaned up, and not just that it was kept elsewhere.
    im.s.debug_archive = false;
    auto file = im.put("r.gdt", result_with({}));
    runtime::Runtime rt(1);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    // Closed before the import starts, so handing over the result fails at the first attempt.
    rx.close();
    rt.spawn(import_then_signal(file, im.s, std::move(tx), std::move(done_tx)));
    EXPECT_TRUE(rt.block_on(done_rx.recv()));
    EXPECT_EQ(read_file(file), result_with({}));
}

TEST(GdtImport, AttachmentsWithTheSameNameKeepTheirOwnSpoolCopies) {
    Import im;
    im.put("bild.pdf", "eins");
    im.put("sub/bild.pdf", "zwei");
    // The same base name from two folders, and the first file referred to a second time. Copies
    // are flat, so all three compete for one name.
    auto file = im.put("r.gdt", result_with({"bild.pdf", "sub/bild.pdf", "bild.pdf"}));
    auto p = prepare_6310(file, im.s);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->result.attachments.size(), 3u);
    // The first copy keeps the plain name. The later ones must get names of their own in the same
    // folder, or "zwei" would overwrite "eins" and the engine would send the wrong document.
    EXPECT_EQ(p->result.attachments[0].filename(), "bild.pdf");
    EXPECT_EQ(read_file(p->result.attachments[0]), "eins");
    EXPECT_EQ(read_file(p->result.attachments[1]), "zwei");
    EXPECT_EQ(read_file(p->result.attachments[2]), "eins");
    EXPECT_NE(p->result.attachments[1], p->result.attachments[0]);
    EXPECT_NE(p->result.attachments[2], p->result.attachments[1]);
    EXPECT_EQ(p->result.attachments[1].parent_path(), p->result.attachments[0].parent_path());
}

// ---- the import loop of run ----

namespace {

// The counterpart of import_then_signal for the whole loop: the signal comes when import_events
// has returned, so after it no further result can be on its way.
runtime::Task<void> events_then_signal(runtime::Receiver<WatchEvent> events, ImportSettings s,
                                       runtime::Sender<IncomingResult> tx, runtime::Sender<runtime::Unit> done) {
    co_await import_events(events, s, tx);
    runtime::Unit unit;
    co_await done.send(unit);
}

}  // namespace

TEST(GdtRun, ImportsTheReadyFilesSkipsFailedOnesAndEndsWithTheWatch) {
    Import im;
    auto a = im.put("a.gdt", result_with({}));
    auto other = im.put("b.gdt", vc_test::gdt_record("6311", {{3000, "1"}}, gdt::Charset::Cp437));
    runtime::Runtime rt(1);
    auto [ev_tx, ev_rx] = runtime::channel<WatchEvent>(64);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    WatchEvent e1 = WatchReady{a};
    WatchEvent e2 = WatchFailed{im.s.import_dir / "x.gdt", "Permission denied", std::nullopt};
    WatchEvent e3 = WatchReady{other};
    // The events are queued before anything reads them. The channel has room for 64, so try_send
    // succeeds without a running consumer.
    for (auto* e : {&e1, &e2, &e3}) ASSERT_EQ(ev_tx.try_send(std::move(*e)), runtime::TrySend::Sent);
    ev_tx.close();  // the watch ends after these events
    rt.spawn(events_then_signal(std::move(ev_rx), im.s, std::move(tx), std::move(done_tx)));

    auto result = rt.block_on(rx.recv());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->patient_ref, "4711");
    result->ack.stored();
    EXPECT_TRUE(rt.block_on(done_rx.recv()));
    // Conclusive because the loop has already ended. The failed event and the 6311 file were
    // passed over, and neither stopped the loop.
    EXPECT_FALSE(rx.try_recv());  // the other record type gave no result
    EXPECT_EQ(archived_names(im.s.import_dir / "archiv"), std::vector<std::string>{"a.gdt"});
    EXPECT_TRUE(fs::exists(other));
}

namespace {

// The next value within the limit; none when nothing came (or the channel closed).
template <class T>
std::optional<T> recv_within(runtime::Runtime& rt, runtime::Receiver<T>& rx, std::chrono::milliseconds limit) {
    // The lambda captures nothing and gets the receiver and limit as parameters, so the coroutine
    // does not depend on the closure object. The references stay good because block_on holds this
    // function until the wait is over. The first case yields an optional itself, so a closed
    // channel returns none just as the timer does.
    auto wait = [](runtime::Receiver<T>& rx, std::chrono::milliseconds limit) -> runtime::Task<std::optional<T>> {
        auto r = co_await runtime::select_biased(rx.recv_case(), runtime::timer_case(limit));
        if (r.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(r));
    };
    return rt.block_on(wait(rx, limit));
}

}  // namespace

// The test plays the engine and answers none of them before all have arrived.
TEST(GdtRun, ReadyFilesAreHandedOverTogetherInTheirOrderAndEachKeepsItsFilesUntilStored) {
    Import im;
    constexpr std::size_t kFiles = 6;
    // All six results must be on their way before the first is answered. If fewer imports could
    // run at once, the sixth would wait for an answer that this test gives only later, and the
    // test would run into its time limit.
    static_assert(kFiles <= kImportsInFlight);
    std::vector<fs::path> files, pdfs;
    runtime::Runtime rt(2);
    auto [ev_tx, ev_rx] = runtime::channel<WatchEvent>(64);
    auto [tx, rx] = runtime::channel<IncomingResult>(kFiles);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string n = std::to_string(i);
        // The attachment is written before the record that refers to it, and each pair has its own
        // number in the patient reference and the content, so a mix-up between parallel imports
        // would be seen.
        pdfs.push_back(im.put("a" + n + ".pdf", "PDF " + n));
        files.push_back(
            im.put("r" + n + ".gdt",
                   vc_test::gdt_record("6310", {{3000, "p" + n}, {6305, "a" + n + ".pdf"}}, gdt::Charset::Cp437)));
        WatchEvent e = WatchReady{files.back()};
        ASSERT_EQ(ev_tx.try_send(std::move(e)), runtime::TrySend::Sent);
    }
    ev_tx.close();
    rt.spawn(events_then_signal(std::move(ev_rx), im.s, std::move(tx), std::move(done_tx)));

    std::vector<IncomingResult> got;
    // Receives without answering. Each wait has its own limit, so a loop that imports one file at
    // a time fails at result 1 with a message instead of hanging.
    for (std::size_t i = 0; i < kFiles; ++i) {
        auto r = recv_within(rt, rx, 30s);
        ASSERT_TRUE(r) << "result " << i << " was not handed over while the earlier ones wait for their answer";
        EXPECT_EQ(r->patient_ref, "p" + std::to_string(i)) << "in the order the files became ready";
        ASSERT_EQ(r->attachments.size(), 1u);
        EXPECT_EQ(read_file(r->attachments[0]), "PDF " + std::to_string(i));
        got.push_back(std::move(*r));
    }
    for (std::size_t i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(fs::exists(files[i])) << i << ": not before its answer";
        EXPECT_TRUE(fs::exists(pdfs[i])) << i;
    }
    // Answered from the last to the first; one of them is not stored.
    constexpr std::size_t kRefused = 2;
    // Counts 5, 4, ... 0: the decrement happens in the condition, which keeps the unsigned index
    // from wrapping before its use. Answering in reverse shows that each import waits for its own
    // result's answer and not for its turn.
    for (std::size_t i = kFiles; i-- > 0;) got[i].ack.complete(i != kRefused);
    ASSERT_TRUE(recv_within(rt, done_rx, 30s)) << "the import ends once the watch has ended and its files are done";
    std::vector<std::string> archived;
    for (std::size_t i = 0; i < kFiles; ++i) {
        // File 2 was answered as not stored, so its two files stay while the other ten move to the
        // archive. One refusal must not affect its neighbours.
        EXPECT_EQ(fs::exists(files[i]), i == kRefused) << i;
        EXPECT_EQ(fs::exists(pdfs[i]), i == kRefused) << i;
        if (i == kRefused) continue;
        archived.push_back(files[i].filename().string());
        archived.push_back(pdfs[i].filename().string());
    }
    std::sort(archived.begin(), archived.end());
    EXPECT_EQ(archived_names(im.s.import_dir / "archiv"), archived);
}

TEST(GdtRun, AFileReportedAgainWhileItsImportRunsIsReadOnlyAfterThatImport) {
    Import im;
    auto file = im.put("r.gdt", result_with({}));
    runtime::Runtime rt(2);
    auto [ev_tx, ev_rx] = runtime::channel<WatchEvent>(64);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    // The same path twice, both queued before the loop starts, so the second report is there while
    // the first import still waits for its answer.
    for (int i = 0; i < 2; ++i) {
        WatchEvent e = WatchReady{file};
        ASSERT_EQ(ev_tx.try_send(std::move(e)), runtime::TrySend::Sent);
    }
    ev_tx.close();
    rt.spawn(events_then_signal(std::move(ev_rx), im.s, std::move(tx), std::move(done_tx)));
    auto first = recv_within(rt, rx, 30s);
    ASSERT_TRUE(first);
    first->ack.stored();
    ASSERT_TRUE(recv_within(rt, done_rx, 30s));
    // Once the first import ends, the file has been moved to the archive, so the second report
    // finds nothing to read. Had it been read in parallel, a second result with another id would
    // be waiting here and the patient would get the finding twice.
    EXPECT_FALSE(rx.try_recv()) << "the file was read a second time before its first import had ended";
    EXPECT_EQ(archived_names(im.s.import_dir / "archiv"), std::vector<std::string>{"r.gdt"});
}

// The results channel has room for one: the second file waits for room, the third for its turn behind it.
TEST(GdtRun, AFileWrittenToWhileItWaitsForItsTurnIsReadAgainBeforeItIsHandedOver) {
    Import im;
    runtime::Runtime rt(2);
    auto [ev_tx, ev_rx] = runtime::channel<WatchEvent>(64);
    auto [tx, rx] = runtime::channel<IncomingResult>(1);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    // Builds a record with just a patient reference and one attachment, so that a rewritten file
    // can be told by its reference.
    auto record = [](const std::string& patient, const std::string& pdf) {
        return vc_test::gdt_record("6310", {{3000, patient}, {6305, pdf}}, gdt::Charset::Cp437);
    };
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        im.put("a" + n + ".pdf", "PDF " + n);
        files.push_back(im.put("r" + n + ".gdt", record("p" + n, "a" + n + ".pdf")));
        WatchEvent e = WatchReady{files.back()};
        ASSERT_EQ(ev_tx.try_send(std::move(e)), runtime::TrySend::Sent);
    }
    ev_tx.close();
    rt.spawn(events_then_signal(std::move(ev_rx), im.s, std::move(tx), std::move(done_tx)));
    // All three read and their attachments copied.
    const auto copied = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(im.s.spool_dir, ec); !ec && it != fs::end(it); it.increment(ec))
            n += it->is_regular_file() && it->path().extension() == ".pdf";
        return n == 3;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!copied() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(copied());
    // Changed only after all three were read. Written earlier, the first reading would already
    // have found the new text and the test would pass without a second reading.
    write_file(files[2], record("p2-neu", "a2.pdf"));

    // The third result must show "p2-neu": its content was read as "p2" and then went stale while
    // it waited behind the others. Receiving the first result frees the single place in the
    // channel and sets the rest moving.
    for (const std::string patient : {"p0", "p1", "p2-neu"}) {
        auto r = recv_within(rt, rx, 30s);
        ASSERT_TRUE(r) << patient;
        EXPECT_EQ(r->patient_ref, patient);
        ASSERT_EQ(r->attachments.size(), 1u);
        r->ack.stored();
    }
    ASSERT_TRUE(recv_within(rt, done_rx, 30s));
    EXPECT_FALSE(rx.try_recv()) << "a file was handed over twice";
}

TEST(GdtRun, EndsWhenTheEngineClosesTheResults) {
    Import im;
    auto a = im.put("a.gdt", result_with({}));
    auto b = im.put("b.gdt", result_with({}));
    runtime::Runtime rt(1);
    auto [ev_tx, ev_rx] = runtime::channel<WatchEvent>(64);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    WatchEvent e1 = WatchReady{a};
    WatchEvent e2 = WatchReady{b};
    for (auto* e : {&e1, &e2}) ASSERT_EQ(ev_tx.try_send(std::move(*e)), runtime::TrySend::Sent);
    // The event channel is left open here, so the closed results channel is the one reason the
    // loop has to end. Both files stay, including the one whose hand-over failed.
    rx.close();
    rt.spawn(events_then_signal(std::move(ev_rx), im.s, std::move(tx), std::move(done_tx)));
    EXPECT_TRUE(rt.block_on(done_rx.recv()));  // ends although the watch goes on
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_FALSE(fs::exists(im.s.import_dir / "archiv"));
}

TEST(GdtRun, PollIntervalFromTheHiddenKey) {
    struct Case {
        json::Json value;
        std::int64_t ms;
    };
    // The longest interval a clock's nanoseconds hold.
    constexpr auto kTopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count();
    // Whatever is not a whole number of zero or more (a string, a fraction, a negative number,
    // null) counts as not set and gives the 3000 ms default. Whole numbers are clamped to the
    // range from 100 ms to kTopMs. The largest unsigned value is the case that would turn into -1
    // when read as signed.
    const Case cases[] = {{500, 500},
                          {"500", 3000},
                          {2.5, 3000},
                          {-1, 3000},
                          {nullptr, 3000},
                          // clamped: never below 100 ms, a stored value being the page's as much as a test's;
                          // the largest value held instead of wrapping to -1 ms
                          {0, 100},
                          {9, 100},
                          {99, 100},
                          {100, 100},
                          {101, 101},
                          {std::numeric_limits<std::int64_t>::max(), kTopMs},
                          {std::numeric_limits<std::uint64_t>::max(), kTopMs}};
    for (const auto& c : cases) {
        DeviceConfig d{"d", "n", "gdt", {{"_test_poll_ms", c.value}}, {}};
        EXPECT_EQ(poll_interval(d).count(), c.ms) << c.value.dump();
    }
    // A device without the key gets the same default as one with an unusable value.
    EXPECT_EQ(poll_interval(DeviceConfig{}).count(), 3000);
}

namespace {

// Counts the log lines holding `needle` while installed as the default logger.
class LogCount final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogCount(std::string needle) : needle_(std::move(needle)) {}
    // Read from the test's thread without the sink's mutex while other threads may be logging,
    // which is why the counter is atomic.
    int count() const { return count_.load(); }

protected:
    // The base class calls this with its mutex held. The payload is a view that need not end in a
    // zero byte, hence the length is passed along. A line counts once even if it holds the text
    // several times.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).find(needle_) != std::string_view::npos) ++count_;
    }
    // The base class demands this method; nothing is buffered here, so there is nothing to do.
    void flush_() override {}

private:
    std::string needle_;
    std::atomic<int> count_{0};
};

// Swaps the process-wide default logger for one that counts, and puts the previous one back when
// it goes out of scope, also when an ASSERT leaves the test early. While it lives, log lines do
// not reach the usual output. Several of them have to end in the reverse order of their creation,
// which nested scopes ensure.
class CountedLog {
public:
    explicit CountedLog(std::string needle)
        : sink_(std::make_shared<LogCount>(std::move(needle))), previous_(spdlog::default_logger()) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("counted", sink_));
    }
    ~CountedLog() { spdlog::set_default_logger(previous_); }
    int count() const { return sink_->count(); }

private:
    std::shared_ptr<LogCount> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace

TEST(GdtRun, UnreadableSettingsEndRunAtOnce) {
    runtime::Runtime rt(1);
    GdtConnector c("/nonexistent");
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    // Has an export folder but no import folder. run is expected to return the error itself rather
    // than start a watch on a missing path, so block_on comes back without any signal.
    DeviceConfig d{"d", "n", "gdt", {{"export_dir", "/tmp"}}, {}};
    auto r = rt.block_on(c.run(d, std::move(tx)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Konfigurationsfehler: import_dir fehlt");
}

namespace {

// Holds the connector through a shared pointer for as long as run is going, because the coroutine
// uses the object after each wait. How run ended does not matter to these tests; they wait only
// for the fact that it has.
runtime::Task<void> run_then_signal(std::shared_ptr<GdtConnector> c, DeviceConfig d, ResultSender tx,
                                    runtime::Sender<runtime::Unit> done) {
    auto r = co_await c->run(d, std::move(tx));
    (void)r;
    runtime::Unit unit;
    co_await done.send(unit);
}

}  // namespace

TEST(GdtRun, WatchesTheImportFolderAndEndsOnceTheEngineIsGone) {
    Import im;
    // The poll value of 20 lies below the lower bound, so the watch works with 100 ms. That is
    // still much shorter than the default of 3000 and keeps the test quick.
    DeviceConfig d{"dev-1",
                   "EKG",
                   "gdt",
                   {{"export_dir", im.tmp.path().string()},
                    {"import_dir", im.s.import_dir.string()},
                    {"gdt_id_geraet", "EKGGERAT"},
                    {"gdt_id_edv", "VIVEDEZE"},
                    {"_test_poll_ms", 20}},
                   {}};
    auto c = std::make_shared<GdtConnector>(im.s.spool_dir);
    runtime::Runtime rt(1);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    // Put there before the watch starts: files already waiting at start must be imported as well
    // as later ones.
    auto file = im.put("RESULT.GDT", result_with({}));
    rt.spawn(run_then_signal(c, d, std::move(tx), std::move(done_tx)));

    auto result = rt.block_on(rx.recv());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->device_id, "dev-1");
    result->ack.stored();
    // Closed only after the first result was answered, so that its clean-up still counts as
    // stored. Nothing wakes run through the closed channel by itself here, which is why another
    // file follows.
    rx.close();
    im.put("second.gdt", result_with({}));  // the next report finds the engine gone and ends run
    EXPECT_TRUE(rt.block_on(done_rx.recv()));
    EXPECT_EQ(archived_names(im.s.import_dir / "archiv"), std::vector<std::string>{"RESULT.GDT"});
    // The second file was reported but could not be handed over, so it waits in the import folder
    // for the next run.
    EXPECT_TRUE(fs::exists(im.s.import_dir / "second.gdt"));
}

// A publish cut short by a crash leaves its temporary file in the export folder; the device's run removes this
// connector's own stale temporaries when it starts, and nothing else.
TEST(GdtRun, RemovesItsOwnStaleTemporariesFromTheExportFolderAtStart) {
    Import im;
    const fs::path exp = im.tmp / "export";
    const std::string id = Uuid::new_v4().to_string();
    std::string upper = id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The form of a temporary is a dot, the target's name, a dot, a lower-case uuid and ".tmp".
    // The second example has a space in the name, which must not hide it.
    const std::vector<std::string> stale{".EXPORT.GDT." + id + ".tmp",
                                         ".labor 1.gdt." + Uuid::new_v4().to_string() + ".tmp"};
    // Each of these departs from that form in one place: the finished file itself, no uuid, no
    // leading dot, the uuid in capitals, something after ".tmp", an empty target name, and a uuid
    // with its first character missing. They may belong to the device and have to survive.
    const std::vector<std::string> kept{"EXPORT.GDT",
                                        ".EXPORT.GDT.tmp",
                                        "EXPORT.GDT." + id + ".tmp",
                                        ".EXPORT.GDT." + upper + ".tmp",
                                        ".EXPORT.GDT." + id + ".tmp.bak",
                                        ".." + id + ".tmp",
                                        ".EXPORT.GDT." + id.substr(1) + ".tmp"};
    for (const auto& n : stale) write_file(exp / n, "halb");
    for (const auto& n : kept) write_file(exp / n, "geraet");
    // A folder, a file one level down and a link, all with names of the exact form. The removal is
    // expected to take regular files directly in the export folder and to leave these three.
    fs::create_directories(exp / (".ordner." + id + ".tmp"));
    write_file(exp / "labor" / (".x.gdt." + id + ".tmp"), "unter");
    fs::create_symlink(exp / "EXPORT.GDT", exp / (".link." + id + ".tmp"));

    DeviceConfig d{"dev-1",
                   "EKG",
                   "gdt",
                   {{"export_dir", exp.string()},
                    {"import_dir", im.s.import_dir.string()},
                    {"gdt_id_geraet", "EKGGERAT"},
                    {"gdt_id_edv", "VIVEDEZE"},
                    {"_test_poll_ms", 20}},
                   {}};
    auto c = std::make_shared<GdtConnector>(im.s.spool_dir);
    runtime::Runtime rt(1);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    im.put("RESULT.GDT", result_with({}));
    rt.spawn(run_then_signal(c, d, std::move(tx), std::move(done_tx)));
    auto result = rt.block_on(rx.recv());  // run has started
    ASSERT_TRUE(result);
    // Closing the channel and then dropping the unanswered result releases the import that still
    // waits for its answer, so that run can come to an end.
    rx.close();
    result.reset();
    EXPECT_TRUE(rt.block_on(done_rx.recv()));

    // What remains is the list of near misses plus the folder, the link and the sub-folder. Both
    // stale files are absent from it, so the comparison proves the removal and the restraint at
    // once.
    auto expected = kept;
    expected.push_back(".link." + id + ".tmp");
    expected.push_back(".ordner." + id + ".tmp");
    expected.push_back("labor");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(exp), expected);
    for (const auto& n : kept) EXPECT_EQ(read_file(exp / n), "geraet") << n;
    EXPECT_TRUE(fs::exists(exp / "labor" / (".x.gdt." + id + ".tmp")));  // sub-folders are the device's
}

// The removal never takes the temporary file of a publish that is still going on.
TEST(GdtRun, StaleTemporaryRemovalSparesPublishesInProgress) {
    TempDir tmp;
    const fs::path exp = tmp / "export";
    fs::create_directories(exp);
    DeviceConfig d{"dev-1",
                   "EKG",
                   "gdt",
                   {{"export_dir", exp.string()},
                    {"import_dir", tmp.path().string()},
                    {"gdt_id_geraet", "EKGGERAT"},
                    {"gdt_id_edv", "VIVEDEZE"}},
                   {}};
    GdtConnector c(tmp / "spool");
    Job j;
    j.job_id = Uuid::new_v4();
    j.untersuchungsart = "EKG";
    j.patient = {"4711", "Müller", "Jürgen", "01021970", "M"};
    std::atomic<bool> done{false};
    // Sweeps without a pause while the main thread publishes, so that over 200 rounds a sweep is
    // likely to fall between the writing of a temporary file and its renaming. Taking the file at
    // that moment would make the publish fail.
    std::thread sweeper([&] {
        while (!done) remove_stale_temporaries(exp);
    });
    // Failures are collected and checked at the end. An ASSERT inside the loop would return while
    // the thread is still running, and destroying a thread that was not joined ends the whole
    // program.
    std::string failure;
    for (int i = 0; i < 200 && failure.empty(); ++i) {
        if (auto r = c.start_exam_blocking(j, d); !r)
            failure = "round " + std::to_string(i) + ": " + r.error().message();
        // Frees the name for the next round, which would otherwise meet the file of this one.
        fs::remove(exp / "EXPORT.GDT");  // the device takes it
    }
    done = true;
    sweeper.join();
    EXPECT_EQ(failure, "");
}

// The largest poll interval must not wrap to a negative one: the watch would then pass over the missing import
// folder without pause, warning at every pass.
TEST(GdtRun, TheLargestPollIntervalWaitsInsteadOfSpinning) {
    TempDir tmp;
    DeviceConfig d{"dev-1",
                   "EKG",
                   "gdt",
                   {{"export_dir", tmp.path().string()},
                    {"import_dir", (tmp / "fehlt").string()},
                    {"gdt_id_geraet", "EKGGERAT"},
                    {"gdt_id_edv", "VIVEDEZE"},
                    {"_test_poll_ms", std::numeric_limits<std::uint64_t>::max()}},
                   {}};
    // Created outside the block below, so the runtime and its thread are gone before the count is
    // read and before the usual logger comes back.
    CountedLog passes("Verzeichnis nicht lesbar");
    {
        auto c = std::make_shared<GdtConnector>(tmp / "spool");
        runtime::Runtime rt(1);
        auto [tx, rx] = runtime::channel<IncomingResult>(4);
        auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
        rt.spawn(run_then_signal(c, d, std::move(tx), std::move(done_tx)));
        // run is not expected to end here, so nothing waits for its signal; leaving the block ends
        // the runtime with run still pending.
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LE(passes.count(), 2);  // spinning makes thousands
}

// ---- limits of what is taken from outside ----

TEST(LabRequest, NamesWithControlCharactersFailWithTheConfigurationError) {
    TempDir tmp;
    const fs::path exp = tmp / "export";
    fs::create_directories(exp);
    struct Case {
        std::string name;
        std::string shown;
    };
    // The explicit length of 7 keeps the zero byte in the name; built from the literal alone, the
    // string would stop at "a". The expected texts show each control character as \x and two hex
    // digits, so the message itself carries no raw control characters into a log or terminal.
    const Case cases[] = {
        {std::string("a\0b.gdt", 7), "a\\x00b.gdt"},  // would be cut short to "a"
        {"x\n.gdt", "x\\x0a.gdt"},
        {"\x1b[2J.gdt", "\\x1b[2J.gdt"},
        {"del\x7f.gdt", "del\\x7f.gdt"},
    };
    for (const auto& c : cases) {
        auto r = write_lab_request(lab_device(exp), lab_file(c.name, "SGk=", 2), kLabJob);
        ASSERT_FALSE(r) << c.shown;
        EXPECT_EQ(r.error().kind, ConnectorError::Kind::Config) << c.shown;
        EXPECT_EQ(r.error().message(), "Konfigurationsfehler: Ungültiger Dateiname (Steuerzeichen): " + c.shown);
    }
    // The device's own name stands for a request without one: held to the same rule.
    auto r =
        write_lab_request(lab_device(exp, {{"dateiname", "L\tB.GDT"}}), lab_file(std::nullopt, "SGk=", 2), kLabJob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConnectorError::Kind::Config);
    // Every name was refused before anything was written, temporary files included.
    EXPECT_TRUE(names_in(exp).empty());
}

TEST(LabRequest, ArchiveCopiesArePrivateAndSurviveAPowerCut) {
    // With the umask at 0 the modes below are the ones the code asks for. Under a usual umask, a
    // folder made with open permissions could look tighter than intended.
    vc_test::ScopedUmask open_mask(0);
    TempDir tmp;
    const fs::path archiv = tmp / "archiv";
    std::mutex m;
    std::vector<fs::path> synced;
    // The observer is shared by the whole process and may be called from another thread, hence the
    // mutex around the list.
    set_sync_dir_observer([&](const fs::path& dir) {
        std::lock_guard lock(m);
        synced.push_back(dir);
    });
    const std::string payload =
        R"({"type":"gdt_file","patient":{"nummer":"1","name":"A","vorname":"B","geburtsdatum":"","geschlecht":""},)"
        R"("file":{"filename":"x.gdt","charset":"cp437","satzart":"6302","content_base64":"SGk=","byte_size":2}})";
    auto r = archive_lab_request(payload, archiv, 0);
    // Removed before the first ASSERT, since that may return early and leave an observer that
    // refers to locals which no longer exist.
    set_sync_dir_observer({});
    ASSERT_TRUE(r && *r);
    const fs::path day = archiv / "1970-01-01";
    EXPECT_EQ(vc_test::mode_of(archiv), 0700u);
    EXPECT_EQ(vc_test::mode_of(day), 0700u);
    EXPECT_EQ(vc_test::mode_of(day / "x.gdt"), 0600u);
    // Each new entry is flushed in the folder that holds it: the file, the day folder, the archive folder.
    for (const fs::path& dir : {day, archiv, tmp.path()})
        EXPECT_NE(std::find(synced.begin(), synced.end(), dir), synced.end()) << dir;
}

// A result file over the cap is never read into memory: set aside at once, with the reason in the log.
TEST(GdtImport, AResultFileOverTheCapIsSetAsideUnread) {
    Import im;
    CountedLog log("ist zu groß");
    auto file = im.put("gross.gdt", vc_test::sample_6310(gdt::Charset::Cp437));
    // One byte over the limit, the smallest size that has to be refused. The beginning is still a
    // valid record, so the refusal can come from the size alone.
    fs::resize_file(file, kMaxResultFileBytes + 1);  // sparse: no disk space taken
    EXPECT_FALSE(prepare_6310(file, im.s));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(names_in(im.s.import_dir / "fehlgeschlagen"), std::vector<std::string>{"gross.gdt"});
    EXPECT_EQ(log.count(), 1);

    auto fits = im.put("ok.gdt", vc_test::sample_6310(gdt::Charset::Cp437));
    auto p = prepare_6310(fits, im.s);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->result.source);
    EXPECT_EQ(p->result.source->name, "ok.gdt");
    // The result also describes the file it came from. The size is compared with the file on disk,
    // which still lies in the import folder after prepare_6310. The digest has 64 characters, two
    // hex digits for each of the 32 bytes of a SHA-256.
    EXPECT_EQ(p->result.source->size, fs::file_size(fits));
    EXPECT_EQ(p->result.source->sha256.size(), 64u);
}

// ---- the result folder made ahead ----

namespace {

// The folders `sync_dir` flushes while it lives, from any thread.
class SyncedDirs {
public:
    SyncedDirs() {
        set_sync_dir_observer([this](const fs::path& dir) {
            std::lock_guard lock(m_);
            dirs_.push_back(dir);
        });
    }
    ~SyncedDirs() { set_sync_dir_observer({}); }
    // Hands over the list and empties it, so each call returns the flushes since the previous one.
    // Tests call it once just to discard what the preparation caused.
    std::vector<fs::path> take() {
        std::lock_guard lock(m_);
        return std::exchange(dirs_, {});
    }
    // Looks without emptying, for use in a condition that is polled until it holds.
    bool saw(const fs::path& dir) {
        std::lock_guard lock(m_);
        return std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end();
    }

private:
    std::mutex m_;
    std::vector<fs::path> dirs_;
};

}  // namespace

// Only a result with something to copy takes the spare; without one, each result makes its own folder, its
// entry flushed in the spool as before.
TEST(GdtImport, OnlyAResultWithAttachmentsTakesTheFolderMadeAhead) {
    Import im;
    im.s.spare = std::make_shared<SpareResultDir>(im.s.spool_dir);
    // refill returns an error when there is one, so false means the spare was made. Its folder
    // then stands in the spool under a new uuid, and that name becomes the id of the result that
    // takes it.
    ASSERT_FALSE(im.s.spare->refill());
    const auto spare = names_in(im.s.spool_dir);
    ASSERT_EQ(spare.size(), 1u);
    im.put("bild.pdf", "PDF");
    fs::create_directories(im.s.import_dir / "ordner");

    // No reference, a missing file, a refused path and a folder: four ways to end without an
    // attachment. Each must get an id other than the spare's and leave the spool listing
    // unchanged, so the spare is still there for the next result.
    for (const auto& refs : {std::vector<std::string>{}, {"fehlt.pdf"}, {"../aussen.pdf"}, {"ordner"}}) {
        auto p = prepare_6310(im.put("leer.gdt", result_with(refs)), im.s);
        ASSERT_TRUE(p) << ::testing::PrintToString(refs);
        EXPECT_TRUE(p->result.attachments.empty());
        EXPECT_NE(p->result.result_id.to_string(), spare[0]);
        EXPECT_EQ(names_in(im.s.spool_dir), spare) << "no folder for a result without attachments";
    }

    // Starts after the refill, so the flush that recorded the spare in the spool is not counted
    // against the result that uses it.
    SyncedDirs synced;
    // The first reference fails and the second succeeds, so the folder must be taken at the first
    // real copy and not decided by the first reference.
    auto with = prepare_6310(im.put("mit.gdt", result_with({"fehlt.pdf", "bild.pdf"})), im.s);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->result.result_id.to_string(), spare[0]);
    ASSERT_EQ(with->result.attachments.size(), 1u);
    EXPECT_EQ(with->result.attachments[0], im.s.spool_dir / spare[0] / "bild.pdf");
    EXPECT_EQ(read_file(with->result.attachments[0]), "PDF");
    // One flush, of the result's own folder for the new file in it. The entry of that folder in
    // the spool was made durable in advance, and sparing that step is what the spare is for.
    EXPECT_EQ(synced.take(), std::vector<fs::path>{im.s.spool_dir / spare[0]});

    // None made since: the next one makes its own folder, flushed in the spool, under an id of its own.
    auto next = prepare_6310(im.put("noch.gdt", result_with({"bild.pdf"})), im.s);
    ASSERT_TRUE(next);
    const std::string id = next->result.result_id.to_string();
    EXPECT_NE(id, spare[0]);
    ASSERT_EQ(next->result.attachments.size(), 1u);
    EXPECT_EQ(read_file(next->result.attachments[0]), "PDF");
    // Two flushes in this order: the spool first, for the entry of the new folder, then the
    // folder, for the entry of the copy.
    EXPECT_EQ(synced.take(), (std::vector<fs::path>{im.s.spool_dir, im.s.spool_dir / id}));

    // A spare that vanished before its result came: the copy makes the folder again, as durable as ever.
    ASSERT_FALSE(im.s.spare->refill());
    // Removes the spare together with the whole spool, so every level has to be made again. The
    // flushes of the refill are then discarded to leave only those of the import.
    fs::remove_all(im.s.spool_dir);
    synced.take();
    auto again = prepare_6310(im.put("wieder.gdt", result_with({"bild.pdf"})), im.s);
    ASSERT_TRUE(again);
    const std::string again_id = again->result.result_id.to_string();
    ASSERT_EQ(again->result.attachments.size(), 1u);
    EXPECT_EQ(again->result.attachments[0], im.s.spool_dir / again_id / "bild.pdf");
    EXPECT_EQ(read_file(again->result.attachments[0]), "PDF");
    EXPECT_EQ(vc_test::mode_of(im.s.spool_dir / again_id), 0700u);
    // One level more than before: the parent holds the new entry of the spool, the spool that of
    // the folder, and the folder that of the file. Skipping any of the three could lose the copy
    // in a power cut, although the result was reported.
    EXPECT_EQ(synced.take(), (std::vector<fs::path>{im.tmp.path(), im.s.spool_dir, im.s.spool_dir / again_id}));
}

// A device's run keeps the next result's folder ready, from its start and after each result: on its way to the
// engine a result with an attachment flushes only its own folder, and no two results share an id.
TEST(GdtRun, AResultWithAnAttachmentFlushesOnlyItsOwnFolderOnItsWay) {
    Import im;
    DeviceConfig d{"dev-1",
                   "EKG",
                   "gdt",
                   {{"export_dir", im.tmp.path().string()},
                    {"import_dir", im.s.import_dir.string()},
                    {"gdt_id_geraet", "EKGGERAT"},
                    {"gdt_id_edv", "VIVEDEZE"},
                    {"_test_poll_ms", 20},
                    {"debug_archive", false}},
                   {}};
    auto c = std::make_shared<GdtConnector>(im.s.spool_dir);
    runtime::Runtime rt(1);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    SyncedDirs synced;
    rt.spawn(run_then_signal(c, d, std::move(tx), std::move(done_tx)));

    std::vector<std::string> ids;
    // The folders made ahead, one for each import that may run at once, their entries flushed in the spool
    // together.
    ASSERT_TRUE(eventually([&] {
        // Waits for the number of folders and also for the flush of the spool, since the folders
        // are visible slightly before their entries are durable.
        return names_in(im.s.spool_dir).size() == kImportsInFlight && synced.saw(im.s.spool_dir);
    })) << "no folders made ahead";
    for (const std::string n : {"1", "2", "3"}) {
        // Folders of earlier results stay in the spool and count here too, hence ids.size() on
        // top. Half of the reserve is enough to be sure that the next result finds a folder ready;
        // the listing taken next is compared with the id it gets.
        ASSERT_TRUE(eventually([&] { return names_in(im.s.spool_dir).size() >= ids.size() + kImportsInFlight / 2; }));
        const auto ahead = names_in(im.s.spool_dir);
        // Forgets everything flushed up to now, including refills, so the list checked after the
        // result holds what happened on its way.
        synced.take();
        im.put("bild" + n + ".pdf", "PDF " + n);
        im.put("r" + n + ".gdt", result_with({"bild" + n + ".pdf"}));
        auto result = rt.block_on(rx.recv());
        ASSERT_TRUE(result);
        const std::string spare = result->result_id.to_string();
        // An exact comparison: a flush of the spool would show that the result had to make its own
        // folder after all.
        EXPECT_EQ(synced.take(), std::vector<fs::path>{im.s.spool_dir / spare}) << "result " << n;
        EXPECT_NE(std::find(ahead.begin(), ahead.end(), spare), ahead.end()) << "its folder was made ahead";
        EXPECT_EQ(std::find(ids.begin(), ids.end(), spare), ids.end()) << "an id handed out twice";
        ids.push_back(spare);
        ASSERT_EQ(result->attachments.size(), 1u);
        EXPECT_EQ(result->attachments[0], im.s.spool_dir / spare / ("bild" + n + ".pdf"));
        EXPECT_EQ(read_file(result->attachments[0]), "PDF " + n);
        result->ack.stored();
    }
    rx.close();
    im.put("last.gdt", result_with({}));  // the next report finds the engine gone and ends run
    EXPECT_TRUE(rt.block_on(done_rx.recv()));
}

// ---- files as devices and practice programs write them ----

namespace {

// Replaces each CR LF by the given line end and keeps whatever follows the last one. The text is
// taken by value because it is used up from the front. The length digits stay as they are and
// still count two bytes for the line end, as in files that were converted by another program.
std::string ended_with(std::string crlf, std::string_view end) {
    std::string out;
    for (std::size_t at; (at = crlf.find("\r\n")) != std::string::npos; crlf.erase(0, at + 2))
        out.append(crlf, 0, at).append(end);
    return out + crlf;
}

// A weighing as the scale writes it, every line in CR LF.
std::string weighing(const std::string& nummer, const std::string& name, const std::string& kg) {
    return vc_test::gdt_record("6310",
                               {{3000, nummer},
                                {3101, name},
                                {3102, "Anna"},
                                {3103, "01021970"},
                                {8410, "GEW"},
                                {8411, "Gewicht"},
                                {8420, kg},
                                {8421, "kg"},
                                {8410, "BMI"},
                                {8420, "24,1"}},
                               gdt::Charset::Cp437);
}

// Counts finished lines. A last line without its CR LF is not counted, so callers add 1 to get the
// number of the line that is cut off or that would come next.
std::size_t lines_in(const std::string& crlf) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = crlf.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    return n;
}

// Asks for as many entries as the buffer can hold, so that an entry with the wanted code is not
// missed behind newer ones.
std::vector<EventEntry> entries_of(const EventBuffer& events, std::string_view code) {
    std::vector<EventEntry> out;
    for (auto& e : events.recent(events.capacity()))
        if (e.code == code) out.push_back(std::move(e));
    return out;
}

// The values keep the decimal sign of the file, a point in one and a comma in the other: the
// import passes them on as text and does not turn them into numbers.
const std::vector<Measurement> kWeighing{{"Gewicht", "75.25", "kg", std::nullopt},
                                         {"BMI", "24,1", std::nullopt, std::nullopt}};

}  // namespace

TEST(GdtImport, EveryLineEndReadsAsTheCrLfOriginal) {
    const std::string original = weighing("4711", "Müller", "75.25");
    std::string some_lf = original;  // only the line that opens the first test ends in LF alone
    // The search finds "GEW", and 3 characters further stands its CR LF. Those two bytes become a
    // single LF, which leaves a file of mixed line ends.
    some_lf.replace(some_lf.find("GEW\r\n") + 3, 2, "\n");
    const std::string lf = ended_with(original, "\n");
    struct Case {
        const char* what;
        std::string file;
    };
    // The files with a byte-order mark still hold their text in code page 437, and "Müller" is
    // expected from them all the same. The mark is skipped and does not switch the character set.
    const Case cases[] = {
        {"CR LF", original},
        {"LF", lf},
        {"CR", ended_with(original, "\r")},
        {"some lines in LF", some_lf},
        {"byte-order mark", "\xEF\xBB\xBF" + original},
        {"byte-order mark, LF", "\xEF\xBB\xBF" + lf},
        {"LF, no last line end", lf.substr(0, lf.size() - 1)},
    };
    for (const auto& c : cases) {
        Import im;
        auto file = im.put("r.gdt", c.file);
        auto p = prepare_6310(file, im.s);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->result.patient_ref, "4711") << c.what;
        EXPECT_EQ(p->result.patient_match, (PatientMatch{"Müller", "Anna", "01021970"})) << c.what;
        EXPECT_EQ(p->result.values, kWeighing) << c.what;
        EXPECT_FALSE(fs::exists(im.s.import_dir / "fehlgeschlagen")) << c.what;
    }
}

TEST(GdtImport, AFileOfSeveralRecordsIsSetAsideNeverMerged) {
    const std::string a = weighing("4711", "Müller", "75.25");
    const std::string b = weighing("4712", "Schmidt", "91,5");
    const std::string second = std::to_string(lines_in(a) + 1);
    struct Case {
        const char* what;
        std::string file;
        std::string why;
    };
    // The last case is no file of several records; it shows that a different cause is named in the
    // same way and takes the same path.
    const Case cases[] = {
        {"two patients", a + b, "enthält 2 Datensätze (der zweite beginnt in Zeile " + second + ")"},
        {"two patients, LF", ended_with(a + b, "\n"),
         "enthält 2 Datensätze (der zweite beginnt in Zeile " + second + ")"},
        {"three records", a + b + a, "enthält 3 Datensätze (der zweite beginnt in Zeile " + second + ")"},
        {"the same patient twice", a + a, "enthält 2 Datensätze"},
        {"no record type",
         "0133000"
         "4711\r\n",
         "Pflichtfeld fehlt: 8000 (Satzart)"},
    };
    for (const auto& c : cases) {
        Import im;
        im.s.events = std::make_shared<EventBuffer>();
        CountedLog log(c.why);
        auto file = im.put("waage.gdt", c.file);
        EXPECT_FALSE(prepare_6310(file, im.s)) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        EXPECT_EQ(read_file(im.s.import_dir / "fehlgeschlagen" / "waage.gdt"), c.file) << c.what;
        // Refused before anything was copied, so not even the spool folder exists.
        EXPECT_FALSE(fs::exists(im.s.spool_dir)) << c.what;
        EXPECT_EQ(log.count(), 1) << c.what << ": the log names the cause";
        auto set_aside = entries_of(*im.s.events, "result_file_set_aside");
        ASSERT_EQ(set_aside.size(), 1u) << c.what;
        EXPECT_EQ(set_aside[0].level, EventLevel::warn);
        EXPECT_NE(set_aside[0].message.find("\"waage.gdt\" liegt jetzt in fehlgeschlagen/"), std::string::npos)
            << set_aside[0].message;
        EXPECT_NE(set_aside[0].message.find(c.why), std::string::npos) << set_aside[0].message;
        // The message goes to the event list, where patient data must not appear. It may name the
        // file, the line and the cause, but none of the names, numbers or values in the record.
        for (const char* content : {"Müller", "Schmidt", "4711", "75.25"})
            EXPECT_EQ(set_aside[0].message.find(content), std::string::npos) << set_aside[0].message;
    }
    // Records of other types are still left alone, however many.
    Import im;
    // Joined records of another type would also be two in one file, but the type decides first:
    // the file is left alone and not set aside.
    const std::string others = vc_test::gdt_record("6311", {{3000, "1"}}, gdt::Charset::Cp437) +
                               vc_test::gdt_record("6311", {{3000, "2"}}, gdt::Charset::Cp437);
    auto file = im.put("o.gdt", others);
    EXPECT_FALSE(prepare_6310(file, im.s));
    EXPECT_EQ(read_file(file), others);
}

TEST(GdtImport, ACutFileStaysUntouchedAndReadsOnceComplete) {
    const std::string full = weighing("4711", "Müller", "75.25");
    const std::string cut = full.substr(0, full.find("75.25") + 3);  // "75." of "75.25", no line end
    const std::string line = std::to_string(lines_in(cut) + 1);
    // Cut in the middle of a value, the same with LF line ends, and cut inside the next line's
    // length: "GEW" stands 7 characters into its line, so stepping back 5 leaves the first two
    // length digits. All three look like a writer that has not finished.
    for (const std::string& file_bytes : {cut, ended_with(cut, "\n"), full.substr(0, full.find("GEW") - 5)}) {
        Import im;
        im.s.events = std::make_shared<EventBuffer>();
        CountedLog log("GDT-Datei ist unvollständig");
        auto file = im.put("waage.gdt", file_bytes);
        EXPECT_FALSE(prepare_6310(file, im.s));
        EXPECT_EQ(read_file(file), file_bytes);
        // Unlike a broken file, an incomplete one may still become whole. Moving it now would take
        // it away from the program that is writing it.
        EXPECT_EQ(names_in(im.s.import_dir), std::vector<std::string>{"waage.gdt"}) << "nothing moved or archived";
        EXPECT_EQ(log.count(), 1);
        auto waiting = entries_of(*im.s.events, "result_file_incomplete");
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_NE(waiting[0].message.find("\"waage.gdt\" ist unvollständig"), std::string::npos) << waiting[0].message;
        // The half-read value would be wrong as well as private: "75." is not what the scale
        // measured.
        EXPECT_EQ(waiting[0].message.find("75."), std::string::npos) << waiting[0].message;
    }
    Import im;
    auto file = im.put("waage.gdt", cut);
    EXPECT_FALSE(prepare_6310(file, im.s));
    {
        // The inner block closes the stream before the file is read again; otherwise the rest
        // could still sit in the buffer and the file would look cut as before.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << full.substr(cut.size());
    }
    auto p = prepare_6310(file, im.s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->result.values, kWeighing);
    // The line of the cut is named.
    Import named;
    named.s.events = std::make_shared<EventBuffer>();
    EXPECT_FALSE(prepare_6310(named.put("w.gdt", cut), named.s));
    auto waiting = entries_of(*named.s.events, "result_file_incomplete");
    ASSERT_EQ(waiting.size(), 1u);
    // The blank after the number matters: without it, a search for "Zeile 1" would also be
    // satisfied by "Zeile 12".
    EXPECT_NE(waiting[0].message.find("Zeile " + line + " "), std::string::npos) << waiting[0].message;
}

TEST(GdtImport, AnObjectOfGdt3EndsTheTestBeforeIt) {
    Import im;
    // 8002 opens an object and 8003 closes it. The second object has a unit, "cm", but no test of
    // its own. Since the new object ends the test RR, "cm" is not taken for it, and RR keeps "142"
    // with "mmHg".
    auto file = im.put("rr.gdt", vc_test::gdt_record("6310",
                                                     {{9218, "3.5"},
                                                      {3000, "4711"},
                                                      {8002, "Obj_Blutdruck"},
                                                      {8410, "RR"},
                                                      {8420, "142"},
                                                      {8421, "mmHg"},
                                                      {8003, "Obj_Blutdruck"},
                                                      {8002, "Obj_Koerper"},
                                                      {3622, "180"},
                                                      {8421, "cm"},
                                                      {8003, "Obj_Koerper"}},
                                                     gdt::Charset::Cp437));
    auto p = prepare_6310(file, im.s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->result.values, (std::vector<Measurement>{{"RR", "142", "mmHg", std::nullopt}}));
}

namespace {

// A result record of `fields` in code page 437, with real line lengths.
std::string result_of(const std::vector<vc_test::GdtField>& fields, gdt::Charset cs = gdt::Charset::Cp437) {
    return vc_test::gdt_record("6310", fields, cs);
}

// Writes the bytes as given, without converting a character set, so a case can hold single bytes
// such as \xFC or padding blanks. The optional is dereferenced unchecked, so the content must be
// one that encode_line accepts.
std::string raw_line(std::uint16_t id, std::string_view bytes) { return *gdt::encode_line(id, bytes); }

}  // namespace

// Each fixture is a way devices write that lost or changed what the file says.
TEST(GdtImport, WhatTheFileSaysReachesTheResult) {
    // Long enough to need four length digits: 4 for the digits, 4 for the field number, 1000
    // characters and 2 for the line end make 1010.
    const std::string text(1000, 'x');
    struct Case {
        const char* what;
        std::string file;
        std::vector<Measurement> values;
        // Most fixtures share this patient, so it is the default; the padded one shows that the
        // blanks after "4711" do not become part of the reference.
        std::optional<std::string> patient_ref = "4711";
    };
    // Several of these turn on what belongs to a test. After a nested object closes, the unit
    // "mmHg" still belongs to the outer one. Two ranges are joined by a line break, and limits
    // without a range become "3,5 - 5,1". A result text fills an empty value, but beside a value
    // it becomes a row of its own. In the padded file the length reads " 14": 3 + 4 for the digits
    // and field number, 5 for "6310 " and 2 for the line end.
    const Case cases[] = {
        {"objects of GDT 3.01 end the test",
         result_of({{9218, "03.01"},
                    {3000, "4711"},
                    {8200, "Obj_Blutdruck"},
                    {8410, "SYS"},
                    {8420, "142"},
                    {8201, "Obj_Blutdruck"},
                    {8200, "Obj_Koerper"},
                    {8421, "cm"},
                    {8201, "Obj_Koerper"}}),
         {{"SYS", "142", std::nullopt, std::nullopt}}},
        {"a unit after a nested object",
         result_of({{9218, "3.5"},
                    {3000, "4711"},
                    {8002, "Obj_Messung"},
                    {8410, "SYS"},
                    {8420, "142"},
                    {8002, "Obj_Geraet"},
                    {8003, "Obj_Geraet"},
                    {8421, "mmHg"},
                    {8003, "Obj_Messung"}}),
         {{"SYS", "142", "mmHg", std::nullopt}}},
        {"two ranges",
         result_of({{3000, "4711"}, {8410, "HB"}, {8420, "14"}, {8460, "M 13-17"}, {8460, "F 12-16"}}),
         {{"HB", "14", std::nullopt, "M 13-17\nF 12-16"}}},
        {"the result text of a test without a value",
         result_of({{3000, "4711"}, {8410, "NIT"}, {8411, "Nitrit"}, {8480, "positiv"}}),
         {{"Nitrit", "positiv", std::nullopt, std::nullopt}}},
        {"limits without a range",
         result_of({{3000, "4711"}, {8410, "K"}, {8420, "5,9"}, {8461, "3,5"}, {8462, "5,1"}}),
         {{"K", "5,9", std::nullopt, "3,5 - 5,1"}}},
        {"an echo report",
         result_of({{3000, "4711"},
                    {8410, "EF"},
                    {8420, "67.28"},
                    {8421, "%"},
                    {8470, "gute Schallbarkeit"},
                    {8480, "normal"},
                    {6220, "Linker Ventrikel normal."},
                    {6220, "Keine Klappenvitien."},
                    {6228, "EF   67 %"},
                    {6227, "Kontrolle in 1 Jahr"}}),
         {{"EF", "67.28", "%", std::nullopt},
          {"EF: Ergebnistext", "normal", std::nullopt, std::nullopt},
          {"EF: Kommentar", "gute Schallbarkeit", std::nullopt, std::nullopt},
          {"Befund", "Linker Ventrikel normal.\nKeine Klappenvitien.", std::nullopt, std::nullopt},
          {"Ergebnistabelle", "EF   67 %", std::nullopt, std::nullopt},
          {"Kommentar", "Kontrolle in 1 Jahr", std::nullopt, std::nullopt}}},
        {"only a finding",
         result_of({{3000, "4711"}, {6221, "Fremdbefund liegt bei"}, {6205, "I10.90"}}),
         {{"Fremdbefund", "Fremdbefund liegt bei", std::nullopt, std::nullopt},
          {"Diagnose", "I10.90", std::nullopt, std::nullopt}}},
        {"padded length digits, record type and values",
         " 1480006310 \r\n" + raw_line(3000, "4711   ") + " 128410GEW\r\n" + raw_line(8420, " 75.25 ") +
             raw_line(8421, "kg  "),
         {{"GEW", "75.25", "kg", std::nullopt}}},
        {"a line of four length digits",
         result_of({{3000, "4711"}}) +
             "1010"
             "6220" +
             text + "\r\n",
         {{"Befund", text, std::nullopt, std::nullopt}}},
        {"an empty last record",
         result_of({{3000, "4711"}, {8410, "A"}, {8420, "1"}}) + raw_line(8000, "6310"),
         {{"A", "1", std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        Import im;
        im.s.events = std::make_shared<EventBuffer>();
        auto p = prepare_6310(im.put("r.gdt", c.file), im.s);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->result.patient_ref, c.patient_ref) << c.what;
        EXPECT_EQ(p->result.values, c.values) << c.what;
        EXPECT_FALSE(fs::exists(im.s.import_dir / "fehlgeschlagen")) << c.what;
        // A result alone would not be enough: the file must also have raised no complaint, or
        // staff would be told to look at a file that was read correctly.
        EXPECT_TRUE(entries_of(*im.s.events, "result_file_set_aside").empty()) << c.what;
    }
}

TEST(GdtImport, AFileThatCannotBeReadWithoutAGuessIsSetAsideNamingTheLine) {
    struct Case {
        const char* what;
        std::string file;
        std::string why;
        gdt::Charset device = gdt::Charset::Cp437;
    };
    const std::string head = raw_line(8000, "6310") + raw_line(3000, "4711");
    // Each file has two possible readings, and picking one could give a patient a wrong value. In
    // the split line the lone CR ends "Befund:", which makes 3 + 4 + 7 + 2 = 16 bytes against the
    // stated 20. In the long line "1012" fits neither way: four digits should be 1010, and read as
    // three they say 101.
    const Case cases[] = {
        {"a second value", head + raw_line(8410, "SYS") + raw_line(8420, "142") + raw_line(8420, "88"),
         "Zeile 5: ein zweiter Wert in Feld 8420 für den Test aus Zeile 3"},
        {"a name without its own test",
         head + raw_line(8410, "SYS") + raw_line(8411, "Systole") + raw_line(8420, "142") + raw_line(8411, "Puls") +
             raw_line(8420, "61"),
         "Zeile 6: ein zweiter Wert in Feld 8411 für den Test aus Zeile 3"},
        {"ISO-8859-1 stated on a device set to code page 437", head + raw_line(9206, "3") + raw_line(3101, "M\xFCller"),
         "Zeile 4: Feld 9206 nennt ISO-8859-1 (3), das Gerät ist auf IBM-Codepage 437 eingestellt"},
        {"code page 437 stated on a device set to ISO-8859-1", head + raw_line(9206, "2") + raw_line(3101, "M\x81ller"),
         "Zeile 4: Feld 9206 nennt IBM-Codepage 437 (2), das Gerät ist auf ISO-8859-1 eingestellt",
         gdt::Charset::Iso8859_1},
        {"control characters from a set that does not fit", head + raw_line(3101, "M\x81ller"),
         "Zeile 3: Zeichen, die im eingestellten Zeichensatz iso8859-1 keine Schrift sind", gdt::Charset::Iso8859_1},
        {"the rest of a split line", head + "0206220Befund:\r123456789 mm\r\n",
         "Zeile 3: Längenangabe 20 passt nicht zur Zeile mit 16 Bytes"},
        {"four length digits that do not fit",
         head +
             "1012"
             "6220" +
             std::string(1000, 'x') + "\r\n",
         "Zeile 3: Längenangabe 101 passt nicht zur Zeile mit 1010 Bytes"},
    };
    for (const auto& c : cases) {
        Import im;
        im.s.charset = c.device;
        im.s.events = std::make_shared<EventBuffer>();
        auto file = im.put("r.gdt", c.file);
        EXPECT_FALSE(prepare_6310(file, im.s)) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        EXPECT_EQ(read_file(im.s.import_dir / "fehlgeschlagen" / "r.gdt"), c.file) << c.what;
        auto set_aside = entries_of(*im.s.events, "result_file_set_aside");
        ASSERT_EQ(set_aside.size(), 1u) << c.what;
        EXPECT_NE(set_aside[0].message.find(c.why), std::string::npos) << set_aside[0].message;
        // "ller" finds the patient's name whichever way its second letter was decoded.
        for (const char* content : {"4711", "ller", "142", "Befund"})
            EXPECT_EQ(set_aside[0].message.find(content), std::string::npos) << set_aside[0].message;
    }
}

TEST(GdtImport, TheSamePatientTwiceIsNotSaidToBeTwoPatients) {
    const std::string a = weighing("4711", "Müller", "75.25");
    struct Case {
        std::string file;
        bool two_patients;
    };
    // The same record twice, then two different patients. Both are refused for holding 2 records,
    // but the message may speak of several patients only in the second case, as staff would
    // otherwise search for a mix-up that did not happen.
    for (const auto& c : {Case{a + a, false}, Case{a + weighing("4712", "Schmidt", "91,5"), true}}) {
        Import im;
        im.s.events = std::make_shared<EventBuffer>();
        EXPECT_FALSE(prepare_6310(im.put("r.gdt", c.file), im.s));
        auto set_aside = entries_of(*im.s.events, "result_file_set_aside");
        ASSERT_EQ(set_aside.size(), 1u);
        EXPECT_NE(set_aside[0].message.find("enthält 2 Datensätze"), std::string::npos) << set_aside[0].message;
        EXPECT_EQ(set_aside[0].message.find("mehrerer Patienten") != std::string::npos, c.two_patients)
            << set_aside[0].message;
    }
}

// A file that says more than its result carries is kept, also when processed files are otherwise deleted.
TEST(GdtImport, AFileWithContentTheResultCannotCarryIsNeverDeleted) {
    struct Case {
        const char* what;
        std::string file;
        bool kept;
    };
    // Field 3623 has no place in the result, so deleting the file would lose the weight. Field
    // 6200 in the second case raises no note, and that file may go.
    const Case cases[] = {
        {"a weight in the patient's field", result_of({{3000, "4711"}, {3623, "80"}, {8410, "A"}, {8420, "1"}}), true},
        {"everything carried", result_of({{3000, "4711"}, {6200, "15122026"}, {8410, "A"}, {8420, "1"}}), false},
    };
    for (const auto& c : cases) {
        Import im;
        im.s.debug_archive = false;
        auto file = im.put("r.gdt", c.file);
        runtime::Runtime rt(1);
        auto [tx, rx] = runtime::channel<IncomingResult>(4);
        auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
        rt.spawn(import_then_signal(file, im.s, std::move(tx), std::move(done_tx)));
        auto result = rt.block_on(rx.recv());
        ASSERT_TRUE(result) << c.what;
        // The note and the keeping belong together: whoever sees the result is told that the file
        // says more and where to find it.
        EXPECT_EQ(result->notes.empty(), !c.kept) << c.what;
        if (c.kept) {
            EXPECT_EQ(result->notes, (std::vector<std::string>{
                                         "Felder der Datei, die das Ergebnis nicht enthält: 3623; die Datei bleibt "
                                         "im Ordner archiv/ erhalten"}));
        }
        result->ack.stored();
        result.reset();
        EXPECT_TRUE(rt.block_on(done_rx.recv()));
        EXPECT_FALSE(fs::exists(file)) << c.what;
        // In both cases the file leaves the import folder; the difference is whether it went to
        // the archive or was deleted. The archive is switched off for both, so the first case
        // shows that uncarried content outweighs the setting.
        EXPECT_EQ(fs::exists(archived_file(im.s.import_dir / "archiv", "r.gdt")), c.kept) << c.what;
    }
}

// The watcher reports the cut file once; the import warns once and leaves it; the writer's last bytes change its
// size, and the complete file is imported.
TEST(GdtRun, ACutFileWarnsOnceAndIsImportedOnceItsWriterCompletesIt) {
    Import im;
    DeviceConfig d{"dev-1",
                   "Waage",
                   "gdt",
                   {{"export_dir", im.tmp.path().string()},
                    {"import_dir", im.s.import_dir.string()},
                    {"gdt_id_geraet", "WAAGE"},
                    {"gdt_id_edv", "VIVEDEZE"},
                    {"_test_poll_ms", 20}},
                   {}};
    auto events = std::make_shared<EventBuffer>();
    auto c = std::make_shared<GdtConnector>(im.s.spool_dir, events);
    CountedLog log("GDT-Datei ist unvollständig");
    const std::string full = weighing("4711", "Müller", "75.25");
    // Ends in the middle of the weight, after "75.", as a file does whose writer has paused.
    const std::string cut = full.substr(0, full.find("75.25") + 3);
    auto file = im.put("waage.gdt", cut);
    runtime::Runtime rt(1);
    auto [tx, rx] = runtime::channel<IncomingResult>(4);
    auto [done_tx, done_rx] = runtime::channel<runtime::Unit>(1);
    rt.spawn(run_then_signal(c, d, std::move(tx), std::move(done_tx)));

    ASSERT_TRUE(eventually([&] { return !entries_of(*events, "result_file_incomplete").empty(); }));
    // Another file becomes ready meanwhile: the watcher has looked at the cut one in every pass since.
    im.put("andere.gdt", weighing("1", "Berg", "60"));
    auto other = recv_within(rt, rx, 30s);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->patient_ref, "1");
    other->ack.stored();
    // The second file came through the same watch, so further passes have gone by since the
    // warning. A cut file that was reported in each of them would have been counted more than once
    // by now.
    EXPECT_EQ(log.count(), 1) << "one warning, not one per pass";
    EXPECT_EQ(entries_of(*events, "result_file_incomplete").size(), 1u);
    EXPECT_EQ(read_file(file), cut);

    {
        // Appends just the missing rest, as the writer would. The size changes, which makes the
        // watcher report the file again although it had already reported it once.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << full.substr(cut.size());
    }
    auto result = recv_within(rt, rx, 30s);
    ASSERT_TRUE(result) << "the completed file is imported";
    EXPECT_EQ(result->patient_ref, "4711");
    EXPECT_EQ(result->values, kWeighing);
    result->ack.stored();
    // The archiving follows the answer on another thread and run goes on, so there is no end
    // signal to wait for; the folder is polled instead.
    ASSERT_TRUE(eventually([&] { return fs::exists(archived_file(im.s.import_dir / "archiv", "waage.gdt")); }));
    EXPECT_EQ(read_file(archived_file(im.s.import_dir / "archiv", "waage.gdt")), full);
    // Still one warning after the completed import: the second reading found a whole file and had
    // nothing to complain about.
    EXPECT_EQ(log.count(), 1);
    rx.close();
    im.put("last.gdt", weighing("2", "C", "1"));  // the next report finds the engine gone and ends run
    EXPECT_TRUE(recv_within(rt, done_rx, 30s));
}

}  // namespace gdt_connector_import_test_file
