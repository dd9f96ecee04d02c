// The GDT connector's blocking operations on real folders: settings, requests, lab-request files and the
// import of one result file.
#include "proxy_core/devices/connectors/gdt.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "gdt/writer.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace gdt_connector_test_file {

using namespace proxy_core;
namespace fs = std::filesystem;
using vc_test::read_file;
using vc_test::TempDir;
using vc_test::write_file;

namespace {

// Fixed id that stands for the job behind the lab requests. The other job in the lab part of the
// delivery test differs from it only in the last digit, b instead of a.
const Uuid kLabJob = *Uuid::parse("7a3c0f00-0000-4000-8000-00000000000a");

// One temporary root per test. The member order matters: tmp is declared first, so the three paths
// can be built from it and it is destroyed last. The constructor creates only the export and
// import folders; spool is just a path handed to the connector.
struct Folders {
    TempDir tmp;
    fs::path exp = tmp / "export";
    fs::path imp = tmp / "import";
    fs::path spool = tmp / "spool";
    Folders() {
        fs::create_directories(exp);
        fs::create_directories(imp);
    }
};

// Builds settings that pass validation as they stand, so a test names only what it wants
// different. A key in extra replaces the entry of the same name or adds a new one, such as
// dateiname or charset, which are not set here.
DeviceConfig device(const Folders& f, json::Json extra = json::Json::object()) {
    DeviceConfig d;
    d.id = "dev-1";
    d.name = "EKG Praxis";
    d.connector = "gdt";
    d.values = {{"export_dir", f.exp.string()},
                {"import_dir", f.imp.string()},
                {"gdt_id_geraet", "EKGGERAT"},
                {"gdt_id_edv", "VIVEDEZE"}};
    for (auto& [k, v] : extra.items()) d.values[k] = v;
    return d;
}

// Every call draws a new id but fills in the same order data. Two calls with the same name
// therefore give two jobs whose request files are equal byte for byte, which the tests on
// ownership of a file rely on.
Job job(std::string name = "Müller") {
    Job j;
    j.job_id = Uuid::new_v4();
    j.device_id = "dev-1";
    j.untersuchungsart = "EKG";
    j.patient = {"4711", std::move(name), "Jürgen", "01021970", "M"};
    return j;
}

// The expected file content, built with the GDT writer directly from the job. The two ids and the
// charset must match what device() configures, or each comparison fails. The result is
// dereferenced unchecked, so pass only jobs that can be encoded; a name of 991 bytes, for one,
// cannot.
std::string request_bytes(const Job& j, gdt::Charset cs = gdt::Charset::Cp437) {
    gdt::ExamRequest r{
        {j.patient.nummer, j.patient.name, j.patient.vorname, j.patient.geburtsdatum, j.patient.geschlecht},
        j.untersuchungsart,
        "EKGGERAT",
        "VIVEDEZE",
        "02.10",
        cs};
    return *gdt::write_6302(r);
}

// Directory iteration has no fixed order, hence the sort. Hidden files and subfolders are listed
// too, so a temporary file left beside a request shows up in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Folds success and failure into one string so that tables of cases can compare both alike. It
// serves the start, cancel and lab-request calls as well as validation.
std::string config_error(const std::expected<void, ConnectorError>& r) {
    if (r) return "ok";
    return r.error().message();
}

}  // namespace

// ---- settings ----

TEST(GdtConfig, DefaultsAndTolerantOptionalKeys) {
    Folders f;
    auto cfg = GdtConnector::extract_config(device(f));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->charset, gdt::Charset::Cp437);
    EXPECT_EQ(cfg->dateiname, "EXPORT.GDT");
    EXPECT_TRUE(cfg->debug_archive);

    // Optional keys of the wrong type fall back to their defaults: the number 5 leaves Cp437, and
    // the string "false" leaves the archive on. An empty dateiname has the right type, so it is
    // kept here and refused only by validation.
    cfg = GdtConnector::extract_config(device(f, {{"charset", 5}, {"debug_archive", "false"}, {"dateiname", ""}}));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->charset, gdt::Charset::Cp437);
    EXPECT_TRUE(cfg->debug_archive);
    EXPECT_EQ(cfg->dateiname, "");

    cfg = GdtConnector::extract_config(device(f, {{"charset", "windows-1252"}, {"debug_archive", false}}));
    EXPECT_EQ(cfg->charset, gdt::Charset::Windows1252);
    EXPECT_FALSE(cfg->debug_archive);

    // Charset names must match exactly: "utf8" is accepted in a later test, while "UTF-8" and the
    // upper-case "CP437" are not. The error is the bare text; the prefix "Konfigurationsfehler: "
    // appears only when a connector operation reports it.
    for (const char* bad : {"UTF-8", "CP437"})
        EXPECT_EQ(GdtConnector::extract_config(device(f, {{"charset", bad}})).error(),
                  std::string("Unbekannter Charset: ") + bad);
    for (const char* key : {"export_dir", "import_dir", "gdt_id_geraet", "gdt_id_edv"}) {
        auto d = device(f);
        d.values[key] = 1;  // the wrong type counts as missing
        EXPECT_EQ(GdtConnector::extract_config(d).error(), std::string(key) + " fehlt");
    }
}

TEST(GdtConfig, ValidateChecksInOrder) {
    Folders f;
    GdtConnector c(f.spool);
    const std::string equal =
        "Konfigurationsfehler: gdt_id_geraet und gdt_id_edv müssen unterschiedlich sein, sind aber beide 'EKGGERAT'. "
        "gdt_id_geraet ist die Kennung der Gerätesoftware (Empfänger), gdt_id_edv die von Vartel Rorizar (Sender)";
    struct Case {
        json::Json extra;
        std::string message;
    };
    // The length is counted in characters, not bytes: "EKGGERÄT" takes 9 bytes in UTF-8 and still
    // passes as 8. Where both folders are missing, only export_dir is reported, which pins the
    // order of the checks and that the first fault ends them.
    const Case cases[] = {
        {json::Json::object(), "ok"},
        {{{"gdt_id_geraet", "EKGGERA"}}, "Konfigurationsfehler: gdt_id_geraet muss genau 8 Zeichen haben, hat aber 7"},
        {{{"gdt_id_geraet", "EKGGERÄT"}}, "ok"},
        {{{"gdt_id_edv", "VIVEDEZE9"}}, "Konfigurationsfehler: gdt_id_edv muss genau 8 Zeichen haben, hat aber 9"},
        {{{"gdt_id_edv", "EKGGERAT"}}, equal},
        {{{"export_dir", (f.tmp / "nope").string()}, {"import_dir", (f.tmp / "nope2").string()}},
         "Konfigurationsfehler: export_dir: Verzeichnis existiert nicht: \"" + (f.tmp / "nope").string() + "\""},
        {{{"import_dir", (f.tmp / "nope2").string()}},
         "Konfigurationsfehler: import_dir: Verzeichnis existiert nicht: \"" + (f.tmp / "nope2").string() + "\""},
    };
    for (const auto& c2 : cases) EXPECT_EQ(config_error(c.validate_config_blocking(device(f, c2.extra))), c2.message);
    EXPECT_TRUE(names_in(f.exp).empty());  // no probe left behind
}

TEST(GdtConfig, RequestFileNameMustBeAPlainName) {
    Folders f;
    GdtConnector c(f.spool);
    // These would name the folder itself, leave it or reach into another one. "sub/" is refused
    // for its slash although nothing follows it.
    for (const char* bad : {"", ".", "..", "a/b.gdt", "/tmp/x.gdt", "../EXPORT.GDT", "sub/"}) {
        const std::string expected =
            std::string(
                "Konfigurationsfehler: dateiname muss ein einfacher Dateiname ohne Pfad sein (nicht leer, "
                "ohne \"/\", nicht \".\" oder \"..\"), ist aber '") +
            bad + "'";
        EXPECT_EQ(config_error(c.validate_config_blocking(device(f, {{"dateiname", bad}}))), expected) << bad;
        // The same name is refused by the operations that would write or delete at it.
        EXPECT_EQ(config_error(c.start_exam_blocking(job(), device(f, {{"dateiname", bad}}))), expected);
        EXPECT_EQ(config_error(c.cancel_exam_blocking(job(), device(f, {{"dateiname", bad}}))), expected);
    }
    // Only "/" separates paths here, so a backslash or a drive prefix is an ordinary part of a
    // name. "..." is a legal name too, as only one or two dots alone are special.
    for (const char* good : {"EXPORT.GDT", ".hidden", "auftrag 1.gdt", "...", "C:\\x.gdt"})
        EXPECT_EQ(config_error(c.validate_config_blocking(device(f, {{"dateiname", good}}))), "ok") << good;
}

TEST(GdtConfig, SchemaListsTheNineFields) {
    // The schema and capabilities need no folder on disk, so a spool path that does not exist will
    // do.
    GdtConnector c("/nonexistent");
    EXPECT_EQ(c.kind(), "gdt");
    EXPECT_TRUE(c.capabilities().supports_orders);
    EXPECT_TRUE(c.capabilities().supports_cancel);
    auto s = c.config_schema();
    std::vector<std::string> keys;
    for (const auto& field : s.fields) keys.push_back(field.key);
    // The order is part of the check, and the indexes below depend on it: 3 is gdt_id_edv, 6 is
    // timeout_minuten and 8 is debug_archive.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"export_dir", "import_dir", "gdt_id_geraet", "gdt_id_edv", "charset",
                                        "dateiname", "timeout_minuten", "retry_intervall_sekunden", "debug_archive"}));
    EXPECT_EQ(s.fields[3].default_value, json::Json("VIVEDEZE"));
    EXPECT_EQ(s.fields[6].kind, FieldType(FieldType::Number{1, 480}));
    EXPECT_EQ(s.fields[8].label, "Verarbeitete Dateien archivieren (Debug)");
}

// ---- examination requests ----

TEST(GdtRequest, WritesTheRecordAtomicallyAndReportsBusy) {
    Folders f;
    GdtConnector c(f.spool);
    const auto a = job(), b = job("Schmidt");
    ASSERT_TRUE(c.start_exam_blocking(a, device(f)));
    EXPECT_EQ(names_in(f.exp), std::vector<std::string>{"EXPORT.GDT"});  // no temporary file left
    EXPECT_EQ(read_file(f.exp / "EXPORT.GDT"), request_bytes(a));

    // The mask can be read only by setting a new one, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((f.exp / "EXPORT.GDT").c_str(), &st), 0);
    // The request gets the mode of any ordinarily created file, for example 0644 under a mask of
    // 022. A temporary file created as 0600 and then renamed would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    auto busy = c.start_exam_blocking(b, device(f));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Gerät ist beschäftigt");
    EXPECT_EQ(read_file(f.exp / "EXPORT.GDT"), request_bytes(a));
    EXPECT_EQ(names_in(f.exp), std::vector<std::string>{"EXPORT.GDT"});

    write_file(f.exp / "AUFTRAG.GDT", "");  // a leftover empty file is busy too
    EXPECT_EQ(config_error(c.start_exam_blocking(b, device(f, {{"dateiname", "AUFTRAG.GDT"}}))),
              "Gerät ist beschäftigt");

    fs::create_directories(f.exp / "ordner");  // a folder under the request name is no busy device
    EXPECT_EQ(config_error(c.start_exam_blocking(b, device(f, {{"dateiname", "ordner"}}))),
              "Konfigurationsfehler: Ungültiger Dateiname (bezeichnet ein Verzeichnis): ordner");
    fs::remove(f.exp / "ordner");

    // EXPORT.GDT is still waiting in the same folder, yet this start succeeds: busy applies to one
    // file name, not to the device as a whole. The ü in the first name makes the bytes differ
    // between the charsets.
    ASSERT_TRUE(c.start_exam_blocking(b, device(f, {{"charset", "utf8"}, {"dateiname", "U.GDT"}})));
    EXPECT_EQ(read_file(f.exp / "U.GDT"), request_bytes(b, gdt::Charset::Utf8));
}

TEST(GdtRequest, AFileThatIsAlreadyTheJobsOwnRequestCountsAsDelivered) {
    // A kill between the write and the commit of the job's state leaves the request in place for the next run.
    Folders f;
    const auto a = job(), same_order = job(), other = job("Schmidt");
    GdtConnector before_kill(f.spool);
    ASSERT_TRUE(before_kill.start_exam_blocking(a, device(f)));
    // Plays the run after the kill. This connector did not write the file itself, so it has to
    // recognise the request as the job's own.
    GdtConnector c(f.spool);
    // The order of the cases matters. The last one offers bytes equal to those in the file, and it
    // is refused because the job before it has already been accepted as the owner.
    struct Case {
        const char* what;
        const Job& job;
        std::string result;
    } cases[] = {
        {"another order's request is a busy device", other, "Gerät ist beschäftigt"},
        {"the job's own request is delivered", a, "ok"},
        {"once more in the same run", a, "ok"},
        {"the same bytes of another job of this run are that job's", same_order, "Gerät ist beschäftigt"},
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(config_error(c.start_exam_blocking(cs.job, device(f))), cs.result) << cs.what;
        EXPECT_EQ(read_file(f.exp / "EXPORT.GDT"), request_bytes(a)) << cs.what;
    }
    EXPECT_EQ(names_in(f.exp), std::vector<std::string>{"EXPORT.GDT"});
    ASSERT_TRUE(c.cancel_exam_blocking(a, device(f)));  // and it is withdrawn as its own
    EXPECT_TRUE(names_in(f.exp).empty());

    GdtFile lab{"LAB.GDT", "CP437", "6302", "aGFsbG8=", 5};  // "hallo"
    ASSERT_TRUE(write_lab_request(device(f), lab, kLabJob));
    EXPECT_TRUE(write_lab_request(device(f), lab, kLabJob));
    // Same length as the first content, so comparing sizes would not be enough to notice the
    // change.
    GdtFile changed{"LAB.GDT", "CP437", "6302", "aGFsbE8=", 5};  // "hallO"
    EXPECT_EQ(config_error(write_lab_request(device(f), changed, kLabJob)), "Gerät ist beschäftigt");
    // The same bytes for another job are the first job's request, still waiting for the device.
    const Uuid other_job = *Uuid::parse("7a3c0f00-0000-4000-8000-00000000000b");
    EXPECT_EQ(config_error(write_lab_request(device(f), lab, other_job)), "Gerät ist beschäftigt");
    EXPECT_EQ(read_file(f.exp / "LAB.GDT"), "hallo");
}

TEST(GdtRequest, FailuresWriteNothing) {
    Folders f;
    GdtConnector c(f.spool);
    // One byte over the limit of 990 for a field value. The record cannot be built, so the export
    // folder stays empty.
    auto long_name = job(std::string(991, 'x'));
    EXPECT_EQ(config_error(c.start_exam_blocking(long_name, device(f))),
              "Konfigurationsfehler: 6302 konnte nicht erzeugt werden: Feldwert zu lang: max. 990 Bytes, gefunden "
              "991 Bytes");
    EXPECT_TRUE(names_in(f.exp).empty());

    // A folder that is not there is a device not there yet (a share not mounted): the job waits for it.
    auto missing = c.start_exam_blocking(job(), device(f, {{"export_dir", (f.tmp / "gone").string()}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ConnectorError::Kind::Absent);
    EXPECT_EQ(missing.error().message(), "Ordner des Geräts nicht erreichbar: Datei oder Ordner nicht vorhanden");
    GdtFile lab{"LAB.GDT", "CP437", "6302", "aGFsbG8=", 5};
    // Two levels are missing here. The check on the parent below shows that the writer does not
    // create folders on the way.
    auto lab_missing = write_lab_request(device(f, {{"export_dir", (f.tmp / "gone" / "sub").string()}}), lab, kLabJob);
    ASSERT_FALSE(lab_missing);
    EXPECT_EQ(lab_missing.error().kind, ConnectorError::Kind::Absent);
    EXPECT_FALSE(fs::exists(f.tmp / "gone"));
    // A file where the folder belongs is a fault of the settings, not a device that comes later.
    vc_test::write_file(f.tmp / "plain", "x");
    auto not_a_folder = c.start_exam_blocking(job(), device(f, {{"export_dir", (f.tmp / "plain").string()}}));
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().kind, ConnectorError::Kind::Io);

    auto d = device(f);
    // Start and cancel read the settings themselves, so a device that was never validated gets the
    // same error from both.
    d.values.erase("export_dir");
    EXPECT_EQ(config_error(c.start_exam_blocking(job(), d)), "Konfigurationsfehler: export_dir fehlt");
    EXPECT_EQ(config_error(c.cancel_exam_blocking(job(), d)), "Konfigurationsfehler: export_dir fehlt");
}

TEST(GdtRequest, CancelWithdrawsOnlyTheJobsOwnRequest) {
    Folders f;
    GdtConnector c(f.spool);
    const auto a = job(), b = job("Schmidt");
    EXPECT_TRUE(c.cancel_exam_blocking(a, device(f)));  // nothing there

    ASSERT_TRUE(c.start_exam_blocking(a, device(f)));
    // Removing the file is how these tests play a device that has picked up its request; the name
    // is then free for the next job.
    fs::remove(f.exp / "EXPORT.GDT");  // the device took A's request
    ASSERT_TRUE(c.start_exam_blocking(b, device(f)));
    // Success means that no request of this job is waiting any more, not that a file was deleted.
    EXPECT_TRUE(c.cancel_exam_blocking(a, device(f)));
    EXPECT_EQ(read_file(f.exp / "EXPORT.GDT"), request_bytes(b));  // B's request stays

    EXPECT_TRUE(c.cancel_exam_blocking(b, device(f)));
    EXPECT_FALSE(fs::exists(f.exp / "EXPORT.GDT"));

    // Within one run the connector knows the bytes it published, also for a job that names only its id.
    ASSERT_TRUE(c.start_exam_blocking(a, device(f)));
    // Without patient data the request bytes cannot be rebuilt from this job, so the file can be
    // matched only through its id.
    Job only_id;
    only_id.job_id = a.job_id;
    only_id.status = JobStatus::awaiting_result;
    EXPECT_TRUE(c.cancel_exam_blocking(only_id, device(f)));
    EXPECT_FALSE(fs::exists(f.exp / "EXPORT.GDT"));

    // A request published before a restart: recognised by its content.
    write_file(f.exp / "EXPORT.GDT", request_bytes(a));
    GdtConnector fresh(f.spool);
    // B is tried first because its content differs and must leave the file alone; A then matches
    // and removes it.
    EXPECT_TRUE(fresh.cancel_exam_blocking(b, device(f)));
    EXPECT_TRUE(fs::exists(f.exp / "EXPORT.GDT"));
    EXPECT_TRUE(fresh.cancel_exam_blocking(a, device(f)));
    EXPECT_FALSE(fs::exists(f.exp / "EXPORT.GDT"));
}

// The device took A's request and another file stands in its place. ext4 hands a freed inode straight back, so
// the new file may look like A's by device and inode: only its bytes tell whose it is.
TEST(GdtRequest, CancelLeavesAFileThatTookTheRequestsPlace) {
    Folders f;
    const auto a = job(), twin = job();  // twin: another job with the same request bytes
    // The replacement receives the connector because the twin's request must be started on the
    // same one that published A's. The last member is the content that must survive the cancel.
    struct Case {
        const char* what;
        std::function<void(GdtConnector&)> replace;
        std::string stays;
    };
    const std::string lab = "Labor-Auftrag";
    // The three cases differ in what could mislead the cancel: a new file that may reuse the
    // inode, the same inode with new bytes since truncating keeps the file, and a new file with
    // equal bytes that belongs to another job.
    const Case cases[] = {
        {"lab request written after the device took A's",
         [&](GdtConnector&) {
             fs::remove(f.exp / "EXPORT.GDT");
             // No file name is set, and the lab request lands in EXPORT.GDT, right where A's
             // request was.
             GdtFile file;
             file.charset = "cp437";
             file.satzart = "6302";
             file.content_base64 = "TGFib3ItQXVmdHJhZw==";
             file.byte_size = lab.size();
             ASSERT_TRUE(write_lab_request(device(f), file, kLabJob));
         },
         lab},
        {"the same file rewritten in place",
         [&](GdtConnector&) { std::ofstream(f.exp / "EXPORT.GDT", std::ios::binary | std::ios::trunc) << lab; }, lab},
        {"another job's request with the same bytes",
         [&](GdtConnector& c) {
             fs::remove(f.exp / "EXPORT.GDT");
             ASSERT_TRUE(c.start_exam_blocking(twin, device(f)));
         },
         request_bytes(a)},
    };
    for (const auto& cs : cases) {
        // Repeated: inode reuse is likely, not certain, on each round.
        for (int round = 0; round < 20; ++round) {
            // A new connector for each round, so nothing remembered from the last one affects the
            // result.
            GdtConnector c(f.spool);
            ASSERT_TRUE(c.start_exam_blocking(a, device(f)));
            // A failed ASSERT inside the replacement leaves only that lambda; the checks below
            // still run.
            cs.replace(c);
            EXPECT_TRUE(c.cancel_exam_blocking(a, device(f)));
            ASSERT_TRUE(fs::exists(f.exp / "EXPORT.GDT")) << cs.what << ", round " << round;
            EXPECT_EQ(read_file(f.exp / "EXPORT.GDT"), cs.stays) << cs.what;
            // Clears the name for the next round, whose start would otherwise find the device
            // busy.
            fs::remove(f.exp / "EXPORT.GDT");
        }
    }
}

}  // namespace gdt_connector_test_file
