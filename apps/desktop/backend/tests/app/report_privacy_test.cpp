// Whole engine runs with error reports agreed to: the program's log pipeline hands warnings and errors to the
// report client as breadcrumbs, the event log's errors become reports, and a receiver on 127.0.0.1 records
// every envelope that leaves. What it holds is checked against the patients' and the practice's data and the
// machine's names.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "desktop/app/logging.hpp"
#include "desktop/app/run.hpp"
#include "desktop/reports/sentry_report.hpp"
#include "support/engine_harness.hpp"
#include "support/gdt_fixtures.hpp"
#include "support/report_envelopes.hpp"

namespace report_privacy_test_file {

namespace {

namespace sr = desktop::sentry_report;
using namespace std::chrono_literals;
using nlohmann::json;
using proxy_core::EventLevel;
using vc_test::EngineHarness;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

constexpr const char* kEnvelopePath = "/api/7/envelope/";
const std::string kLookup = FakeCloud::resource("customers/lookup");
const std::string kResults = FakeCloud::resource("results");
constexpr const char* kTenant = "tenant-aurora";
constexpr const char* kPractice = "Praxis Dr. Wendelin Ostermeier";

struct Patient {
    std::string number, last, first, birth, dotted_birth, insurance;
};
// The first is known to the cloud, which then refuses the upload; the second is known to nobody.
const Patient kKnown{"12", "Sommerfeldt", "Annemarie", "01021980", "01.02.1980", "A123456789"};
const Patient kUnknown{"4711", "Oberhuber", "Maximilian", "24121955", "24.12.1955", "B987654321"};

std::string result_file(const Patient& p) {
    return vc_test::gdt_record("6310",
                               {{8315, "PRAXEDV1"},
                                {8316, "GERAET01"},
                                {3000, p.number},
                                {3101, p.last},
                                {3102, p.first},
                                {3103, p.birth},
                                {3105, p.insurance},
                                {8410, "HF"},
                                {8411, "Herzfrequenz"},
                                {8420, "72"},
                                {8421, "1/min"}},
                               gdt::Charset::Cp437);
}

// The program's log pipeline as the default logger, installed once before any engine logs (the engine's logger
// copies the default logger's sinks on first use). Breadcrumbs go to whichever client the process holds.
void install_log_pipeline() {
    static const bool installed = [] {
        static vc_test::TempDir logs;
        desktop::logging::Options o;
        o.log_dir = logs / "logs";
        o.colours = false;
        o.out = std::fopen((logs / "console.txt").c_str(), "w");
        auto pipeline = desktop::logging::make_pipeline(o);
        spdlog::set_default_logger(pipeline.logger);
        return true;
    }();
    (void)installed;
}

sr::ClientOptions options_for(const FakeCloud& receiver) {
    sr::ClientOptions o;
    o.dsn = "http://abc123@127.0.0.1:" + std::to_string(receiver.port()) + "/7";
    o.release = "1.0.0";
    o.retry_delay = 10ms;
    return o;
}

std::vector<json> received_events(const FakeCloud& receiver) {
    return vc_test::received_items(receiver, kEnvelopePath, "event");
}

// An order for a device the practice does not have, under the cloud's id for it, which names the patient.
json order_for_unknown_device_naming(const Patient& p) {
    return json{{"job_id", "0b6f4d0e-1c1a-4c3e-9a55-000000000777"},
                {"status", "received"},
                {"payload",
                 {{"type", "exam_order"},
                  {"device_id", p.first + "." + p.last + ".A4711"},
                  {"untersuchungsart", "EKG"},
                  {"patient",
                   {{"nummer", p.number},
                    {"name", p.last},
                    {"vorname", p.first},
                    {"geburtsdatum", p.birth},
                    {"geschlecht", "w"}}}}}};
}

std::string user_name() {
    if (const passwd* pw = getpwuid(geteuid())) return pw->pw_name;
    return {};
}
std::string host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

TEST(ReportPrivacy, AfterARunWithPatientResultsNothingPersonalLeaves) {
    install_log_pipeline();
    FakeCloud receiver;
    ASSERT_FALSE(sr::init_with(options_for(receiver)));
    sr::enable(true);

    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding(kTenant, "C1");
    ASSERT_TRUE(h.store->update([](proxy_core::ConfigFile& doc) { doc.tenants.back().company_name = kPractice; }));
    h.cloud.set_me(json{{"company", {{"uuid", "C1"}, {"name", kPractice}}},
                        {"device", {{"id", 1}, {"name", "Empfang"}}},
                        {"connected_since", 1700000000},
                        {"last_seen_at", 1700000000}});
    h.cloud.on("GET", kLookup, [](const vc_test::RecordedRequest& r) {
        if (r.query_value("customer_number") != kKnown.number) return FakeResponse::oauth_error(404, "not_found");
        return FakeResponse::data(json{{"customer",
                                        {{"id", "cust-1"},
                                         {"customer_number", kKnown.number},
                                         {"last_name", kKnown.last},
                                         {"first_name", kKnown.first},
                                         {"record_url", "https://x/cust-1"}}}});
    });
    h.cloud.set("POST", kResults,
                FakeResponse::json(400, json{{"error", "Kunde " + kKnown.last + ", " + kKnown.first + " gesperrt"}}));
    h.cloud.set_open_jobs(json::array({order_for_unknown_device_naming(kKnown)}));
    h.events->set_observer(std::make_shared<const proxy_core::EventBuffer::Observer>(sr::event_observer(h.store)));
    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(h.cloud.wait_for("POST", FakeCloud::resource("jobs/*/status"), 2, 20s));  // "received", "failed"

    // A refused upload, a result nobody can assign, and a file that is no GDT and names a patient.
    h.write_import("ekg", "befund_" + kKnown.last + ".gdt", result_file(kKnown));
    ASSERT_TRUE(EngineHarness::wait_until([&] { return h.events_with("result_upload_rejected") == 1; }, 20s));
    h.write_import("ekg", "befund_" + kUnknown.last + ".gdt", result_file(kUnknown));
    ASSERT_TRUE(EngineHarness::wait_until([&] { return h.events_with("result_open_unmatched") == 1; }, 20s));
    const std::string broken = kUnknown.last + "_" + kUnknown.dotted_birth + ".gdt";
    h.write_import("ekg", broken,
                   "Patient " + kUnknown.last + ", " + kUnknown.first + " " + kUnknown.insurance + "\r\n");
    // Set aside into "fehlgeschlagen/" with a warning.
    ASSERT_TRUE(EngineHarness::wait_until([&] { return !std::filesystem::exists(h.import_dir("ekg") / broken); }, 20s));

    // Every text the engine put into the event log comes back as an error: whatever it holds must not leave.
    const auto engine_events = h.events->recent(500);
    ASSERT_GE(engine_events.size(), 2u);
    std::size_t reports = 0;
    for (const auto& e : engine_events) {
        h.events->push_entry(e.tenant_id, EventLevel::error, e.code, e.message);
        ++reports;
    }
    // A failure text of the program's own that is reported with its message: a path and data in it.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    h.events->push_entry(std::nullopt, EventLevel::error, "engine_restart_failed",
                         "Einstellungen " + home + "/" + kKnown.last + "/settings.json nicht lesbar (" +
                             kKnown.dotted_birth + ", " + kKnown.insurance + ")");
    ++reports;
    spdlog::error("Datei {}/Befunde/{}.gdt nicht lesbar, Versicherung {}", (h.dir / "import").string(), kKnown.last,
                  kKnown.insurance);
    h.events->push_for_tenant(kTenant, EventLevel::error, "result_store_failed",
                              "Ergebnis von " + kKnown.last + " nicht gespeichert");
    ++reports;
    ASSERT_TRUE(EngineHarness::wait_until([&] { return received_events(receiver).size() >= reports; }, 30s))
        << received_events(receiver).size() << " of " << reports;
    h.stop();
    sr::shutdown();

    // What left is real: reports with their codes, the binding's tags and the run's warnings as breadcrumbs.
    const auto events = received_events(receiver);
    std::size_t with_tenant = 0, engine_crumbs = 0;
    for (const auto& e : events) {
        ASSERT_TRUE(e.contains("tags"));
        EXPECT_TRUE(e["tags"].contains("code"));
        if (e["tags"].contains("tenant_id")) {
            ++with_tenant;
            EXPECT_EQ(e["tags"]["company_uuid"], "C1");
            EXPECT_FALSE(e["tags"].contains("account"));
        }
        if (e.contains("breadcrumbs"))
            for (const auto& b : e["breadcrumbs"]["values"])
                if (b.value("message", "").starts_with("GDT-Parse-Fehler")) ++engine_crumbs;
        EXPECT_FALSE(e.contains("user"));
        EXPECT_FALSE(e.contains("server_name"));
    }
    EXPECT_GE(with_tenant, 2u);
    EXPECT_GE(engine_crumbs, 1u) << events.back().dump(1);  // the connector's warning on the broken file

    std::string all;
    for (const auto& r : receiver.requests("POST", kEnvelopePath)) {
        all += r.body;
        for (const auto& [name, value] : r.headers) all += "\n" + name + ": " + value;
    }
    std::vector<std::string> personal{
        kPractice,  "Ostermeier",         "acc-" + std::string(kTenant), "ref-" + std::string(kTenant),
        home + "/", h.dir.path().string()};
    for (const Patient& p : {kKnown, kUnknown})
        for (const std::string& s : {p.last, p.first, p.birth, p.dotted_birth, p.insurance}) personal.push_back(s);
    if (auto u = user_name(); u.size() >= 3) personal.push_back("\"" + u + "\"");
    if (auto u = user_name(); u.size() >= 3) personal.push_back("/" + u);
    if (auto host = host_name(); host.size() >= 3) personal.push_back(host);
    for (const auto& s : personal) EXPECT_EQ(all.find(s), std::string::npos) << "left the process: " << s;
}

// The engine's own lines name patients too: an attachment's file name in a spool error, the cloud's refusal of an
// attachment with its own text. Breadcrumbs of such lines keep their category and level alone; a crash report
// keeps the exception's type and where it was thrown, and the crashed run's breadcrumbs, not the text.
TEST(ReportPrivacy, AttachmentNamesRefusalTextsAndCrashesLeaveNoPatientsName) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot run a thread in a child forked from a threaded process";
#endif
    install_log_pipeline();
    FakeCloud receiver;
    ASSERT_FALSE(sr::init_with(options_for(receiver)));
    sr::enable(true);

    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding(kTenant, "C1");
    h.cloud.on("GET", kLookup, [](const vc_test::RecordedRequest& r) {
        return FakeResponse::data(json{{"customer",
                                        {{"id", "cust-1"},
                                         {"customer_number", r.query_value("customer_number").value_or("")},
                                         {"last_name", "X"},
                                         {"record_url", "https://x/1"}}}});
    });
    const std::string attachment = kKnown.last + "_" + kKnown.first + ".pdf";
    const std::string refusal =
        "Datei von " + kKnown.first + " " + kKnown.last + " (geb. " + kKnown.dotted_birth + ") zu groß";
    h.cloud.set("POST", kResults,
                FakeResponse::data(json{{"skipped", json::array({json{{"file", attachment}, {"reason", refusal}}})}}));
    h.cloud.set_open_jobs(json::array({order_for_unknown_device_naming(kKnown)}));
    h.events->set_observer(std::make_shared<const proxy_core::EventBuffer::Observer>(sr::event_observer(h.store)));
    ASSERT_TRUE(h.start().has_value());
    ASSERT_TRUE(h.cloud.wait_for("POST", FakeCloud::resource("jobs/*/status"), 2, 20s));  // "received", "failed"

    // An attachment named after the patient that the cloud refuses, and a reference to a folder named after one.
    vc_test::write_file(h.import_dir("ekg") / attachment, "%PDF-1.4");
    h.write_import("ekg", "r1.gdt", EngineHarness::result_6310(kKnown.number, {attachment}));
    const std::string folder = kUnknown.last + " " + kUnknown.first;
    std::filesystem::create_directories(h.import_dir("ekg") / folder);
    h.write_import("ekg", "r2.gdt", EngineHarness::result_6310(kUnknown.number, {folder}));
    ASSERT_TRUE(EngineHarness::wait_until(
        [&] { return h.events_with("result_file_rejected") >= 1 && h.cloud.count("POST", kResults) >= 2; }, 30s));
    h.events->push_entry(std::nullopt, EventLevel::error, "engine_restart_failed", "Neustart fehlgeschlagen");
    ASSERT_TRUE(EngineHarness::wait_until([&] { return !received_events(receiver).empty(); }, 30s));
    h.stop();

    // A crash of this run: an uncaught exception whose text names a patient.
    vc_test::TempDir crash;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sr::install_crash_capture(crash / "reports");
        std::thread([] {
            throw std::runtime_error("Befund von " + kUnknown.first + " " + kUnknown.last + " nicht lesbar");
        }).join();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    {
        auto next = sr::Reporter::create(options_for(receiver));
        ASSERT_TRUE(next);
        (*next)->set_crash_file(crash / "reports" / "crash-report");
        (*next)->enable(true);
        (*next)->shutdown(10s);
    }
    sr::shutdown();

    const auto events = received_events(receiver);
    std::size_t silent_engine_crumbs = 0, fatal = 0;
    for (const auto& e : events) {
        if (e.value("level", "") == "fatal") {
            ++fatal;
            const auto& x = e["exception"]["values"][0];
            EXPECT_EQ(x["type"], "std::runtime_error");
            EXPECT_FALSE(x.contains("value"));
            EXPECT_TRUE(e.contains("breadcrumbs")) << "the crashed run's breadcrumbs";
        }
        if (!e.contains("breadcrumbs")) continue;
        for (const auto& b : e["breadcrumbs"]["values"]) {
            EXPECT_EQ(b["type"], "log");
            if (b["category"] == "proxy_core::engine" || b["category"] == "vartel_connect")
                silent_engine_crumbs += !b.contains("message");
        }
    }
    EXPECT_EQ(fatal, 1u);
    EXPECT_GE(silent_engine_crumbs, 2u) << "the spool error and the refused attachment, by category and level";

    std::string all;
    for (const auto& r : receiver.requests("POST", kEnvelopePath)) all += r.body;
    for (const Patient& p : {kKnown, kUnknown})
        for (const std::string& s : {p.last, p.first, p.birth, p.dotted_birth, p.insurance})
            EXPECT_EQ(all.find(s), std::string::npos) << "left the process: " << s;
}

TEST(ReportPrivacy, AHangingReceiverBlocksNeitherTheEngineNorShutdownAndTheQueueStaysBounded) {
    install_log_pipeline();
    FakeCloud receiver;
    receiver.set("POST", kEnvelopePath, FakeResponse::json(200, json::object()).after(60s));
    auto o = options_for(receiver);
    o.request_timeout = 120s;
    o.queue_capacity = 8;
    auto made = sr::Reporter::create(o);
    ASSERT_TRUE(made);
    std::shared_ptr<sr::Reporter> reporter = std::move(*made);
    reporter->enable(true);

    EngineHarness h;
    h.add_device("ekg", "EKG", {"C1"});
    h.add_binding(kTenant, "C1");
    h.cloud.on("GET", kLookup, [](const vc_test::RecordedRequest& r) {
        return FakeResponse::data(json{{"customer",
                                        {{"id", "cust-1"},
                                         {"customer_number", r.query_value("customer_number").value_or("")},
                                         {"last_name", "X"},
                                         {"record_url", "https://x/1"}}}});
    });
    h.cloud.set_open_jobs(json::array());
    h.events->set_observer(std::make_shared<const proxy_core::EventBuffer::Observer>(sr::event_observer(
        h.store, [reporter](sr::Event e) { reporter->capture(std::move(e)); },
        [reporter] { return reporter->gate(); })));
    ASSERT_TRUE(h.start().has_value());

    // Two thousand error entries while the receiver hangs: each append returns, the queue keeps at most 8.
    constexpr std::size_t kReports = 2000;
    for (std::size_t i = 0; i < kReports; ++i)
        h.events->push_for_tenant(kTenant, EventLevel::error, "result_store_failed", "Fehler " + std::to_string(i));
    EXPECT_GE(reporter->dropped(), kReports - o.queue_capacity - 2);  // one session envelope, one in flight

    // The engine goes on meanwhile: a result is imported and uploaded.
    h.write_import("ekg", "result.gdt", EngineHarness::result_6310("12"));
    EXPECT_TRUE(EngineHarness::wait_until([&] { return h.cloud.count("POST", kResults) == 1; }, 30s));
    h.stop();

    const auto before = std::chrono::steady_clock::now();
    reporter->shutdown(1s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    RecordProperty("shutdown_ms", std::to_string(took.count()));
    // Far below the request's own time-out of two minutes: the transfer in flight was given up.
    EXPECT_LT(took, 30s);
}

// The page reports straight to the service: the window's connect-src names exactly that origin beside its own.
TEST(ReportPrivacy, TheWindowLetsThePageReachTheReportOriginAndNoOther) {
    const std::string base = "connect-src 'self' ipc: http://ipc.localhost";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"https://k@o1.errors.example.org/7", base + " https://o1.errors.example.org;"},
        {"https://k:s@sentry.vartel.de:8443/base/42", base + " https://sentry.vartel.de:8443;"},
        {"https://PLATZHALTER@sentry.vartel.de/0", base + ";"},
        {"https://k@host/1; connect-src *", base + ";"},
        {std::nullopt, base + ";"},
    };
    for (const auto& [dsn, connect] : cases) {
        const std::string policy = desktop::window_policy(dsn);
        EXPECT_NE(policy.find(connect), std::string::npos) << dsn.value_or("none") << ": " << policy;
        EXPECT_EQ(policy.find('*'), std::string::npos) << policy;
    }
}

}  // namespace

}  // namespace report_privacy_test_file
