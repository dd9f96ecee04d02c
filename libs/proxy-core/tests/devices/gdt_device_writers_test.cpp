// Devices that write their files slowly, keep them open, create them empty or write an attachment late: through
// the real watcher and connector, with a real writer process.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proxy_core/devices/connectors/gdt.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/child_process.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace gdt_device_writers_test_file {

using namespace proxy_core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vc_test::eventually;
using vc_test::read_file;
using vc_test::TempDir;
using vc_test::write_file;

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

std::vector<EventEntry> entries_of(const EventBuffer& events, std::string_view code) {
    std::vector<EventEntry> out;
    for (auto& e : events.recent(events.capacity()))
        if (e.code == code) out.push_back(std::move(e));
    return out;
}

std::string record(const std::string& nummer, std::vector<vc_test::GdtField> tests) {
    std::vector<vc_test::GdtField> fields{{3000, nummer}, {3101, "Berg"}, {3102, "Anna"}, {3103, "01021970"}};
    fields.insert(fields.end(), tests.begin(), tests.end());
    return vc_test::gdt_record("6310", fields, gdt::Charset::Cp437);
}

// A device program: writes `first`, keeps its handle open until `go` exists, writes `rest`, closes.
struct Writer {
    vc_test::ChildProcess child;
    Writer(const fs::path& file, const std::string& first, const fs::path& go, const std::string& rest,
           const fs::path& log)
        : child("/bin/sh",
                {"-c",
                 "exec 3>\"$1\"; printf '%s' \"$2\" >&3; while [ ! -e \"$3\" ]; do sleep 0.01; done; "
                 "printf '%s' \"$4\" >&3; exec 3>&-",
                 "sh", file.string(), first, go.string(), rest},
                log) {}
    bool done() { return child.wait_for_exit(30s).has_value(); }
};

struct Device {
    TempDir tmp;
    fs::path import_dir = tmp / "import";
    fs::path export_dir = tmp / "export";
    std::shared_ptr<EventBuffer> events = std::make_shared<EventBuffer>();
    DeviceConfig config;
    explicit Device(int poll_ms = 100) {
        fs::create_directories(import_dir);
        fs::create_directories(export_dir);
        config = DeviceConfig{"dev-1",
                              "Waage",
                              "gdt",
                              {{"export_dir", export_dir.string()},
                               {"import_dir", import_dir.string()},
                               {"gdt_id_geraet", "WAAGE"},
                               {"gdt_id_edv", "PRAXIS"},
                               {"_test_poll_ms", poll_ms}},
                              {}};
    }
};

runtime::Task<void> run_connector(std::shared_ptr<GdtConnector> c, DeviceConfig d, ResultSender tx) {
    auto r = co_await c->run(std::move(d), std::move(tx));
    (void)r;
}

// Takes results until one of patient `nummer` comes; acknowledges each as stored.
std::optional<IncomingResult> result_of(runtime::Runtime& rt, runtime::Receiver<IncomingResult>& rx,
                                        const std::string& nummer, std::vector<std::string>* others = nullptr) {
    for (;;) {
        auto r = recv_within(rt, rx);
        if (!r) return std::nullopt;
        r->ack.stored();
        if (r->patient_ref == nummer) return r;
        if (others) others->push_back(r->patient_ref.value_or(""));
    }
}

const std::vector<vc_test::GdtField> kFirstTest{{8410, "SYS"}, {8420, "142"}, {8421, "mmHg"}};
const std::vector<vc_test::GdtField> kSecondTest{{8410, "DIA"}, {8420, "88"}, {8421, "mmHg"}};

}  // namespace

// The watcher's lone file is reported no sooner than two intervals after it was first seen: two counted checks.
TEST(DeviceWriters, ALoneFileIsReportedAfterTwoCountedChecks) {
    TempDir tmp;
    runtime::Runtime rt(2);
    WatchConfig cfg;
    cfg.dir = tmp.path();
    cfg.patterns = {"*.gdt"};
    cfg.poll_interval = 400ms;
    auto [events, handle] = watch(rt.executor(), std::move(cfg));
    const auto written = std::chrono::steady_clock::now();
    write_file(tmp / "r.gdt", "x");
    auto ev = recv_within(rt, events);
    ASSERT_TRUE(ev);
    EXPECT_GE(std::chrono::steady_clock::now() - written, 800ms);
}

// A device that pauses between two tests keeps its file open: the file is reported only once it is closed, and
// the result holds both tests. A file written at the same moment and closed shows that the checks were made.
TEST(DeviceWriters, AFileHeldOpenForWritingIsNotImportedUntilItsWriterCloses) {
    Device dev;
    auto c = std::make_shared<GdtConnector>(dev.tmp / "spool", dev.events);
    const std::string both = vc_test::gdt_record("6310",
                                                 {{3000, "4711"},
                                                  {3101, "Berg"},
                                                  {3102, "Anna"},
                                                  {3103, "01021970"},
                                                  {8410, "SYS"},
                                                  {8420, "142"},
                                                  {8421, "mmHg"},
                                                  {8410, "DIA"},
                                                  {8420, "88"},
                                                  {8421, "mmHg"}},
                                                 gdt::Charset::Cp437);
    const std::string first = both.substr(0, both.find("DIA") - 7);  // whole lines: a readable first test
    const fs::path file = dev.import_dir / "rr.gdt";
    Writer writer(file, first, dev.tmp / "go", both.substr(first.size()), dev.tmp / "writer.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) == first.size(); }));
    write_file(dev.import_dir / "andere.gdt", record("1", {kFirstTest.begin(), kFirstTest.end()}));

    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<IncomingResult>(8);
    rt.spawn(run_connector(c, dev.config, std::move(tx)));
    std::vector<std::string> before;
    auto other = result_of(rt, rx, "1", &before);
    ASSERT_TRUE(other);
    EXPECT_TRUE(before.empty()) << "the held file was imported while its writer had it open";
    EXPECT_EQ(read_file(file), first) << "nothing moved while it is written";

    write_file(dev.tmp / "go", "");
    ASSERT_TRUE(writer.done());
    auto result = result_of(rt, rx, "4711");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->values.size(), 2u);
    EXPECT_EQ(result->values[1].name, "DIA");
    EXPECT_EQ(result->values[1].wert, "88");
}

// A device that creates its file first: the empty file waits and is imported once written; one that stays
// empty, or stays cut, is set aside after the bound with its German reason.
TEST(DeviceWriters, EmptyAndCutFilesWaitWithinTheBound) {
    {
        Device dev;
        auto c = std::make_shared<GdtConnector>(dev.tmp / "spool", dev.events);
        const fs::path file = dev.import_dir / "leer.gdt";
        write_file(file, "");
        runtime::Runtime rt(2);
        auto [tx, rx] = runtime::channel<IncomingResult>(8);
        rt.spawn(run_connector(c, dev.config, std::move(tx)));
        ASSERT_TRUE(eventually([&] { return !entries_of(*dev.events, "result_file_incomplete").empty(); }));
        EXPECT_TRUE(fs::exists(file));
        write_file(file, record("4711", {kFirstTest.begin(), kFirstTest.end()}));
        auto result = result_of(rt, rx, "4711");
        ASSERT_TRUE(result);
        EXPECT_FALSE(fs::exists(dev.import_dir / "fehlgeschlagen"));
        EXPECT_EQ(entries_of(*dev.events, "result_file_incomplete").size(), 1u);
    }
    const std::string full = record("4711", {kFirstTest.begin(), kFirstTest.end()});
    struct Case {
        std::string bytes;
        std::string reason;
    } cases[] = {{"", "Datei ist leer"}, {full.substr(0, full.size() - 4), "unvollständig: Zeile "}};
    for (const auto& k : cases) {
        Device dev;
        GdtTiming timing;
        timing.incomplete_limit = 600ms;
        auto c = std::make_shared<GdtConnector>(dev.tmp / "spool", dev.events, timing);
        const fs::path file = dev.import_dir / "w.gdt";
        write_file(file, k.bytes);
        runtime::Runtime rt(2);
        auto [tx, rx] = runtime::channel<IncomingResult>(8);
        rt.spawn(run_connector(c, dev.config, std::move(tx)));
        ASSERT_TRUE(eventually([&] { return fs::exists(dev.import_dir / "fehlgeschlagen" / "w.gdt"); })) << k.reason;
        EXPECT_EQ(read_file(dev.import_dir / "fehlgeschlagen" / "w.gdt"), k.bytes);
        auto aside = entries_of(*dev.events, "result_file_set_aside");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(aside[0].message.find(k.reason), std::string::npos) << aside[0].message;
        EXPECT_EQ(entries_of(*dev.events, "result_file_incomplete").size(), 1u);
    }
}

// A PDF that the device writes after its result, and slowly: the result waits for it and takes it whole.
TEST(DeviceWriters, AnAttachmentWrittenLateIsWaitedForAndCopiedWhole) {
    Device dev;
    auto c = std::make_shared<GdtConnector>(dev.tmp / "spool", dev.events);
    std::vector<vc_test::GdtField> fields{kFirstTest.begin(), kFirstTest.end()};
    fields.push_back({6305, "befund.pdf"});
    write_file(dev.import_dir / "ekg.gdt", record("4711", fields));
    write_file(dev.import_dir / "andere.gdt", record("1", {kFirstTest.begin(), kFirstTest.end()}));
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<IncomingResult>(8);
    rt.spawn(run_connector(c, dev.config, std::move(tx)));
    std::vector<std::string> before;
    ASSERT_TRUE(result_of(rt, rx, "1", &before));
    EXPECT_TRUE(before.empty()) << "the result went without its attachment";

    const std::string pdf = "%PDF-1.4 " + std::string(4000, 'p') + " %%EOF";
    Writer writer(dev.import_dir / "befund.pdf", pdf.substr(0, 20), dev.tmp / "go", pdf.substr(20),
                  dev.tmp / "writer.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(dev.import_dir / "befund.pdf"); }));
    write_file(dev.import_dir / "dritte.gdt", record("2", {kFirstTest.begin(), kFirstTest.end()}));
    ASSERT_TRUE(result_of(rt, rx, "2", &before));
    EXPECT_TRUE(before.empty()) << "the result went with a half-written attachment";

    write_file(dev.tmp / "go", "");
    ASSERT_TRUE(writer.done());
    auto result = result_of(rt, rx, "4711");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->notes.empty()) << result->notes.front();
    ASSERT_EQ(result->attachments.size(), 1u);
    EXPECT_EQ(read_file(result->attachments[0]), pdf);
}

// A reference whose file never comes: the result goes after the bound, with its note.
TEST(DeviceWriters, AMissingAttachmentIsWaitedForWithinTheBound) {
    Device dev;
    GdtTiming timing;
    timing.attachment_wait = 500ms;
    auto c = std::make_shared<GdtConnector>(dev.tmp / "spool", dev.events, timing);
    std::vector<vc_test::GdtField> fields{kFirstTest.begin(), kFirstTest.end()};
    fields.push_back({6305, "fehlt.pdf"});
    write_file(dev.import_dir / "ekg.gdt", record("4711", fields));
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<IncomingResult>(8);
    const auto start = std::chrono::steady_clock::now();
    rt.spawn(run_connector(c, dev.config, std::move(tx)));
    auto result = result_of(rt, rx, "4711");
    ASSERT_TRUE(result);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(result->notes, std::vector<std::string>{"Anhang nicht gefunden: fehlt.pdf"});
    // It comes after all: not left in the import folder for ever.
    write_file(dev.import_dir / "fehlt.pdf", "%PDF");
    ASSERT_TRUE(eventually([&] { return fs::exists(dev.import_dir / "fehlgeschlagen" / "fehlt.pdf"); }));
    EXPECT_FALSE(fs::exists(dev.import_dir / "fehlt.pdf"));
    auto late = entries_of(*dev.events, "attachment_late");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NE(late[0].message.find("\"fehlt.pdf\""), std::string::npos) << late[0].message;
}

// Staff are told once of a request in the import folder, once that the import folder is missing and once that it
// is back; a folder named as an attachment gets a German note.
TEST(DeviceWriters, StaffAreToldOnceInGerman) {
    Device dev;
    fs::remove_all(dev.import_dir);
    auto c = std::make_shared<GdtConnector>(dev.tmp / "spool", dev.events);
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<IncomingResult>(8);
    rt.spawn(run_connector(c, dev.config, std::move(tx)));
    ASSERT_TRUE(eventually([&] { return !entries_of(*dev.events, "device_folder_missing").empty(); }));
    auto missing = entries_of(*dev.events, "device_folder_missing");
    EXPECT_NE(missing[0].message.find("Importordner von Gerät \u201EWaage\u201C fehlt"), std::string::npos)
        << missing[0].message;
    EXPECT_NE(missing[0].message.find("Datei oder Ordner nicht vorhanden"), std::string::npos) << missing[0].message;

    fs::create_directories(dev.import_dir / "ordner");
    write_file(dev.import_dir / "anfrage.gdt", vc_test::gdt_record("6302", {{3000, "9"}}, gdt::Charset::Cp437));
    std::vector<vc_test::GdtField> fields{kFirstTest.begin(), kFirstTest.end()};
    fields.push_back({6305, "ordner"});
    write_file(dev.import_dir / "ekg.gdt", record("4711", fields));
    auto result = result_of(rt, rx, "4711");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->notes,
              std::vector<std::string>{"Spool-Fehler für Anhang ordner: Anhang ist ein Ordner, keine Datei"});
    ASSERT_TRUE(eventually([&] { return !entries_of(*dev.events, "result_file_other_record").empty(); }));
    write_file(dev.import_dir / "zweite.gdt", record("2", {kFirstTest.begin(), kFirstTest.end()}));
    ASSERT_TRUE(result_of(rt, rx, "2"));
    auto other = entries_of(*dev.events, "result_file_other_record");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].message.find("\"anfrage.gdt\" im Importordner ist kein Ergebnis (Satzart 6302)"),
              std::string::npos)
        << other[0].message;
    EXPECT_EQ(entries_of(*dev.events, "device_folder_missing").size(), 1u);
    EXPECT_EQ(entries_of(*dev.events, "device_folder_back").size(), 1u);
    EXPECT_TRUE(fs::exists(dev.import_dir / "anfrage.gdt"));
}

namespace {

// No descriptor beyond those open now: the system's change notification cannot be had while it lasts.
class NoMoreFiles {
public:
    NoMoreFiles() {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // a new descriptor takes the lowest
        ::close(lowest_free);
        rlimit limit = previous_;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &previous_); }

private:
    rlimit previous_{};
};

runtime::Task<void> watch_taken_of(std::shared_ptr<GdtConnector> c, DeviceConfig d, runtime::Sender<std::string> tx) {
    co_await c->watch_taken(std::move(d), std::move(tx));
}

}  // namespace

// Without change notification a request that the device takes between two passes is still seen to go, and staff
// are told once that the folder is polled.
TEST(DeviceWriters, WithoutNotificationTheRequestFileIsPolled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime checks memory through a pipe of its own: with no descriptor left it takes every
    // object for invalid. The plain build runs this test.
    GTEST_SKIP() << "needs every descriptor of the process";
#endif
    Device dev(300);
    auto c = std::make_shared<GdtConnector>(dev.tmp / "spool", dev.events);
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::channel<std::string>(8);
    EXPECT_FALSE(recv_within(rt, rx, 1ms));  // the runtime's timers have their descriptors now
    {
        NoMoreFiles limit;
        rt.spawn(watch_taken_of(c, dev.config, std::move(tx)));
        ASSERT_TRUE(eventually([&] { return !entries_of(*dev.events, "device_folder_polled").empty(); }));
    }
    auto polled = entries_of(*dev.events, "device_folder_polled");
    EXPECT_NE(polled[0].message.find("Exportordner von Gerät \u201EWaage\u201C"), std::string::npos)
        << polled[0].message;
    EXPECT_NE(polled[0].message.find("durch Abfrage alle 0,3 s"), std::string::npos) << polled[0].message;
    for (int i = 0; i < 3; ++i) {
        Job job;
        job.job_id = Uuid::new_v4();
        job.untersuchungsart = "EKG";
        ASSERT_TRUE(c->start_exam_blocking(job, dev.config));
        fs::remove(dev.export_dir / "EXPORT.GDT");  // the device takes it at once
        auto taken = recv_within(rt, rx);
        ASSERT_TRUE(taken) << i;
        EXPECT_EQ(*taken, "dev-1");
    }
    EXPECT_EQ(entries_of(*dev.events, "device_folder_polled").size(), 1u);
}

}  // namespace gdt_device_writers_test_file
