#include "desktop/reports/sentry_report.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "platform/secret_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/report_envelopes.hpp"
#include "support/temp_dir.hpp"

namespace sentry_report_test_file {

namespace {

namespace sr = desktop::sentry_report;
using namespace std::chrono_literals;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

constexpr const char* kEnvelopePath = "/api/7/envelope/";

// What the receiver got: every event payload, in arrival order.
std::vector<nlohmann::json> events(const FakeCloud& receiver) {
    return vc_test::received_items(receiver, kEnvelopePath, "event");
}
std::size_t sessions(const FakeCloud& receiver, const std::string& status) {
    std::size_t n = 0;
    for (const auto& s : vc_test::received_items(receiver, kEnvelopePath, "session")) n += s.at("status") == status;
    return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

sr::ClientOptions options_for(const FakeCloud& receiver) {
    sr::ClientOptions o;
    o.dsn = "http://abc123@127.0.0.1:" + std::to_string(receiver.port()) + "/7";
    o.release = "1.2.3";
    o.retry_delay = 10ms;
    return o;
}

sr::Event numbered(int n) {
    sr::Event e;
    e.message = "Fehler";
    e.set_tag("n", std::to_string(n));
    return e;
}

class Reports : public ::testing::Test {
protected:
    void SetUp() override { receiver.set("POST", kEnvelopePath, FakeResponse::json(200, {{"id", "x"}})); }
    std::unique_ptr<sr::Reporter> make(sr::ClientOptions o) {
        auto r = sr::Reporter::create(std::move(o));
        EXPECT_TRUE(r) << r.error();
        return std::move(*r);
    }
    FakeCloud receiver;
};

TEST(Dsn, PlaceholderAndMalformedDsnsGiveTheirTexts) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://PLATZHALTER@sentry.vartel.de/0", "Fehlerberichte sind in diesem Bau nicht konfiguriert"},
        {"", "Fehlerberichte sind in diesem Bau nicht konfiguriert"},
        {"sentry.vartel.de/1", "Fehlerberichte sind falsch konfiguriert (ungültige DSN)"},
        {"https://sentry.vartel.de/1", "Fehlerberichte sind falsch konfiguriert (ungültige DSN)"},
        {"ftp://k@sentry.vartel.de/1", "Fehlerberichte sind falsch konfiguriert (ungültige DSN)"},
        {"https://k@sentry.vartel.de/", "Fehlerberichte sind falsch konfiguriert (ungültige DSN)"},
        {"https://k@/1", "Fehlerberichte sind falsch konfiguriert (ungültige DSN)"},
        {"https://k@host/1\r\nX: y", "Fehlerberichte sind falsch konfiguriert (ungültige DSN)"},
        {"https://k:secret@sentry.vartel.de:8443/base/42", std::nullopt},
    };
    for (const auto& [dsn, error] : cases) {
        sr::ClientOptions o;
        o.dsn = dsn;
        auto r = sr::Reporter::create(o);
        if (error) {
            ASSERT_FALSE(r) << dsn;
            EXPECT_EQ(r.error(), *error);
        } else {
            ASSERT_TRUE(r) << dsn << ": " << r.error();
        }
    }
    EXPECT_EQ(sr::parse_dsn("https://k:secret@sentry.vartel.de:8443/base/42")->envelope_url(),
              "https://sentry.vartel.de:8443/base/api/42/envelope/");
}

// The origin the page's reports go to, for the window's connect-src: scheme, host and port, nothing else.
TEST(Dsn, TheReportOriginIsSchemeHostAndPort) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://k:secret@sentry.vartel.de:8443/base/42", "https://sentry.vartel.de:8443"},
        {"https://k@o1.errors.example.org/7", "https://o1.errors.example.org"},
        {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000"},
        {"https://PLATZHALTER@sentry.vartel.de/0", ""},
        {"https://sentry.vartel.de/1", ""},
        {"https://k@host/1; script-src *", ""},
        {"", ""},
    };
    for (const auto& [dsn, origin] : cases) EXPECT_EQ(sr::report_origin(dsn), origin) << dsn;
}

TEST_F(Reports, UndecidedHoldsThirtyTwoInOrderYesSendsExactlyThoseNoDropsThem) {
    for (bool choice : {true, false}) {
        SCOPED_TRACE(choice);
        receiver.clear_requests();
        auto r = make(options_for(receiver));
        for (int i = 0; i < 40; ++i) r->capture(numbered(i));
        EXPECT_EQ(r->held(), sr::kMaxHeld);
        EXPECT_EQ(r->gate(), sr::Gate::undecided);
        r->enable(choice);
        EXPECT_EQ(r->held(), 0u);
        r->shutdown(10s);  // waits for what was queued
        auto got = events(receiver);
        if (!choice) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 32u);
        for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i]["tags"]["n"], std::to_string(i));
        EXPECT_EQ(got[0]["release"], "1.2.3");
        EXPECT_EQ(got[0]["tags"]["os"], "linux");
        EXPECT_EQ(sessions(receiver, "ok"), 1u);
        EXPECT_EQ(sessions(receiver, "exited"), 1u);
        const auto auth = receiver.requests("POST", kEnvelopePath)[0].header("x-sentry-auth").value_or("");
        EXPECT_NE(auth.find("sentry_key=abc123"), std::string::npos) << auth;
    }
}

TEST_F(Reports, NothingLeavesWhileDisabledAndBreadcrumbsFollowTheGate) {
    auto r = make(options_for(receiver));
    sr::Breadcrumb early;
    early.message = "Verzeichnis nicht lesbar: /home/anna/x.gdt";
    early.data = proxy_core::json::OJson{{"k", "v"}};
    r->add_breadcrumb(early);  // undecided: kept, scrubbed, without data
    r->enable(false);
    sr::Breadcrumb dropped;
    dropped.message = "verworfen";
    r->add_breadcrumb(dropped);
    for (int i = 0; i < 5; ++i) r->capture(numbered(i));
    EXPECT_EQ(r->held(), 0u);
    r->enable(true);
    r->capture(numbered(99));
    r->shutdown(10s);
    auto got = events(receiver);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tags"]["n"], "99");
    const auto& crumbs = got[0]["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0]["message"], "Verzeichnis nicht lesbar: <pfad>");
    EXPECT_FALSE(crumbs[0].contains("data"));
}

// A line that can name a file, a patient or carry a text of the cloud keeps its category and level alone; the
// program's own texts are scrubbed; a line no list knows counts as one that can name someone.
TEST_F(Reports, BreadcrumbsKeepTheTextOfTheProgramsOwnLinesOnly) {
    const std::string job = "0b6f4d0e-1c1a-4c3e-9a55-000000000001";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Spool-Fehler für Anhang: Anhang konnte nicht gespooled werden: Ist ein Verzeichnis result_uuid=" + job +
             " datei=Oberhuber Maximilian",
         std::nullopt},
        {"Anhang von der Cloud nicht übernommen result_uuid=" + job +
             " datei=Sommerfeldt.pdf grund=Datei von Annemarie Sommerfeldt (geb. 01.02.1980) zu groß",
         std::nullopt},
        {"Upload-Worker: Upload fehlgeschlagen für " + job + ": HTTP 400: Kunde Sommerfeldt gesperrt", std::nullopt},
        {"Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz) result_uuid=" + job + " datei=../Huber.pdf",
         std::nullopt},
        {"Job " + job + " hat einen nicht ausführbaren Payload: Job x konnte nicht eingefügt werden: Huber",
         std::nullopt},
        {"Gerät ohne ID wird nicht betrieben (name=\"Praxis Huber\")", std::nullopt},
        {"Maria Huber", std::nullopt},
        // The device id of an order is the cloud's, and the bundle's destination the user's: neither leaves.
        {"Unbekannte device_id: Erika.Mustermann.A123456", std::nullopt},
        {"Diagnose-Bundle konnte nicht geschrieben werden: Zielpfad nicht beschreibbar (/home/anna/Befunde/Patient "
         "Erika Mustermann 01.02.1980 A123456.zip): Permission denied",
         std::nullopt},
        {"Diagnose-Bundle konnte nicht geschrieben werden: ZIP-Fehler: No space left on device",
         "Diagnose-Bundle konnte nicht geschrieben werden: ZIP-Fehler: No space left on device"},
        {"Verzeichnis nicht lesbar: /home/anna/Befunde/x", "Verzeichnis nicht lesbar: <pfad>"},
        {"Job " + job + " konnte nicht eingefügt werden: database is locked",
         "Job " + job + " konnte nicht eingefügt werden: database is locked"},
        {"Status-Sweep: Statusmeldung von der Cloud abgelehnt: HTTP 409 (job_id=" + job + ", status=uploaded)",
         "Status-Sweep: Statusmeldung von der Cloud abgelehnt: HTTP <zahl> (job_id=" + job + ", status=uploaded)"},
        {"GDT-Parse-Fehler (kein Inhalt geloggt): Zeile 3 zu kurz",
         "GDT-Parse-Fehler (kein Inhalt geloggt): Zeile 3 zu kurz"},
        {"Engine-Start ohne Token — Aktivierung fehlt", "Engine-Start ohne Token — Aktivierung fehlt"},
    };
    auto r = make(options_for(receiver));
    r->enable(true);
    for (const auto& [text, kept] : cases) {
        sr::Breadcrumb b;
        b.type = "log";
        b.category = "proxy_core::engine";
        b.level = sr::Level::warning;
        b.message = text;
        r->add_breadcrumb(b);
    }
    r->capture(numbered(1));
    r->shutdown(10s);
    auto got = events(receiver);
    ASSERT_EQ(got.size(), 1u);
    const auto& crumbs = got[0]["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), std::size(cases));
    for (std::size_t i = 0; i < crumbs.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(crumbs[i]["category"], "proxy_core::engine");
        EXPECT_EQ(crumbs[i]["level"], "warning");
        EXPECT_EQ(crumbs[i]["type"], "log");
        if (cases[i].second)
            EXPECT_EQ(crumbs[i].value("message", ""), *cases[i].second);
        else
            EXPECT_FALSE(crumbs[i].contains("message"));
    }
}

// The session's end names the session's own start, not the time of the end.
TEST_F(Reports, TheExitedUpdateCarriesTheSessionsStart) {
    auto r = make(options_for(receiver));
    r->enable(true);
    std::this_thread::sleep_for(1100ms);  // the end falls into a later second than the start
    r->shutdown(10s);
    const auto all = vc_test::received_items(receiver, kEnvelopePath, "session");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["status"], "ok");
    EXPECT_EQ(all[1]["status"], "exited");
    EXPECT_EQ(all[1]["sid"], all[0]["sid"]);
    EXPECT_EQ(all[1]["started"], all[0]["started"]);
    EXPECT_NE(all[1]["timestamp"], all[1]["started"]);
}

TEST_F(Reports, AnUnsendableReportIsTriedABoundedNumberOfTimesThenDropped) {
    receiver.set("POST", kEnvelopePath, FakeResponse::text(503, "busy"));
    auto o = options_for(receiver);
    o.max_attempts = 3;
    auto r = make(o);
    r->enable(true);  // one session envelope
    r->capture(numbered(1));
    ASSERT_TRUE(eventually([&] { return r->dropped() == 2; }));
    EXPECT_EQ(receiver.count("POST", kEnvelopePath), 6u);
    EXPECT_EQ(r->sent(), 0u);
    r->shutdown(0ms);
}

TEST_F(Reports, AHangingReceiverBlocksNeitherCallersNorShutdownAndTheQueueIsBounded) {
    receiver.set("POST", kEnvelopePath, FakeResponse::json(200, {}).after(60s));
    auto o = options_for(receiver);
    o.request_timeout = 120s;
    o.queue_capacity = 8;
    // The drops are counted, not logged one by one.
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(5000);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("reports", lines));
    auto r = make(o);
    r->enable(true);
    for (int i = 0; i < 2000; ++i) r->capture(numbered(i));  // returns at once: the queue takes 8, drops the rest
    EXPECT_GE(r->dropped(), 2000u - 9u);
    const auto before = std::chrono::steady_clock::now();
    r->shutdown(1s);
    // Far below the request's own time-out: the transfer in flight was cancelled.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    spdlog::set_default_logger(previous);
    std::size_t drop_lines = 0, counted = 0;
    for (const auto& line : lines->last_formatted()) {
        const auto at = line.find("Fehlerberichte verworfen: ");
        if (at == std::string::npos) continue;
        ++drop_lines;
        counted += std::stoul(line.substr(at + std::string_view("Fehlerberichte verworfen: ").size()));
    }
    EXPECT_LE(drop_lines, 2u);  // the first drop at once, the rest of the minute at shutdown
    EXPECT_EQ(counted, r->dropped());
}

TEST_F(Reports, WithoutAClientTheGateStillWorksAndNothingIsHeld) {
    auto r = sr::Reporter::without_client();
    r->capture(numbered(1));
    EXPECT_EQ(r->held(), 0u);
    r->enable(true);
    EXPECT_EQ(r->gate(), sr::Gate::enabled);
    r->shutdown();
}

// ---- crashes ------------------------------------------------------------------------------------------------

// A child with a client of its own (another release, its own breadcrumbs and session) that crashes: by a signal
// (0) or an exception whose text names a patient (1).
void crash_child(const std::filesystem::path& dir, int how, const FakeCloud& receiver) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto o = options_for(receiver);
        o.release = "0.9.0";
        (void)sr::init_with(o);
        sr::enable(true);
        sr::install_crash_capture(dir);
        sr::add_breadcrumb(sr::Level::warning, "proxy_core::engine", "Verzeichnis nicht lesbar: /home/anna/x");
        sr::add_breadcrumb(sr::Level::error, "proxy_core::engine",
                           "Spool-Fehler für Anhang: kaputt result_uuid=1 datei=Oberhuber Maximilian");
        if (how == 0) raise(SIGSEGV);
        std::thread([] { throw std::runtime_error("Befund von Maximilian Oberhuber nicht lesbar"); }).join();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(Reports, ACrashIsWrittenAtOnceWithItsOwnRunAndSentAtTheNextStartOnlyWithConsent) {
#if defined(__SANITIZE_THREAD__)
    // The crashing child is forked from this multi-threaded process and starts a thread, which TSan refuses.
    GTEST_SKIP() << "ThreadSanitizer cannot run a thread in a child forked from a threaded process";
#endif
    vc_test::TempDir tmp;
    const auto dir = tmp / "reports";
    struct Case {
        int how;
        bool choice;
        const char* type;
    } cases[] = {{0, true, "SIGSEGV"}, {1, true, "std::runtime_error"}, {0, false, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        crash_child(dir, c.how, receiver);
        ASSERT_TRUE(std::filesystem::exists(dir / "crash-report"));
        EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        receiver.clear_requests();             // what the child itself may have sent before it died
        auto r = make(options_for(receiver));  // the next start: release 1.2.3, breadcrumbs of its own
        r->set_crash_file(dir / "crash-report");
        sr::Breadcrumb next;
        next.message = "Engine-Start ohne Token — Aktivierung fehlt";
        r->add_breadcrumb(next);
        r->enable(c.choice);
        r->shutdown(10s);
        EXPECT_FALSE(std::filesystem::exists(dir / "crash-report"));
        auto got = events(receiver);
        if (!c.type) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(sessions(receiver, "crashed"), 0u);
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const auto& e = got[0];
        EXPECT_EQ(e["level"], "fatal");
        EXPECT_EQ(e["release"], "0.9.0");
        EXPECT_EQ(e["tags"]["code"], "panic");
        EXPECT_TRUE(e["contexts"].contains("os"));
        const auto& x = e["exception"]["values"][0];
        EXPECT_EQ(x["type"], c.type);
        EXPECT_FALSE(x.contains("value"));  // the text stays behind; it can name a patient
        if (c.how == 1) {
            ASSERT_TRUE(x.contains("stacktrace")) << x.dump();
            EXPECT_FALSE(x["stacktrace"]["frames"].empty());
            EXPECT_TRUE(x["stacktrace"]["frames"].back().contains("instruction_addr"));
        }
        // The crashed run's breadcrumbs, not those of the next start.
        const auto& crumbs = e["breadcrumbs"]["values"];
        ASSERT_EQ(crumbs.size(), 2u) << e.dump();
        EXPECT_EQ(crumbs[0]["message"], "Verzeichnis nicht lesbar: <pfad>");
        EXPECT_EQ(crumbs[0]["type"], "log");
        EXPECT_FALSE(crumbs[1].contains("message"));
        EXPECT_EQ(crumbs[1]["level"], "error");
        // The crashed run's session ends as crashed, with its own start.
        const auto all = vc_test::received_items(receiver, kEnvelopePath, "session");
        std::size_t crashed = 0;
        for (const auto& s : all)
            if (s["status"] == "crashed") {
                ++crashed;
                EXPECT_FALSE(s["started"].get<std::string>().empty());
                EXPECT_EQ(s["errors"], 1);
            }
        EXPECT_EQ(crashed, 1u);
        std::string bodies;
        for (const auto& req : receiver.requests("POST", kEnvelopePath)) bodies += req.body;
        EXPECT_EQ(bodies.find("Oberhuber"), std::string::npos);
        EXPECT_EQ(bodies.find("Maximilian"), std::string::npos);
    }
}

// ---- reports from the event log -----------------------------------------------------------------------------

class CountingKeys final : public proxy_core::KeyProvider {
public:
    std::expected<proxy_core::ConfigKey, std::string> key_bytes() const override {
        ++reads;
        proxy_core::ConfigKey k{};
        k.fill(7);
        return k;
    }
    mutable std::atomic<int> reads{0};
};

struct ObserverFixture {
    vc_test::TempDir tmp;
    std::shared_ptr<CountingKeys> keys = std::make_shared<CountingKeys>();
    std::shared_ptr<proxy_core::SettingsStore> store =
        std::make_shared<proxy_core::SettingsStore>(tmp / "config.bin", keys);
    std::vector<sr::Event> captured;
    sr::Gate gate = sr::Gate::undecided;
    std::chrono::steady_clock::time_point now{};
    std::function<void(const proxy_core::EventEntry&)> observer = sr::event_observer(
        store, [this](sr::Event e) { captured.push_back(std::move(e)); }, [this] { return gate; },
        [this] { return now; });

    void write_tenant(std::optional<std::string> company_uuid, std::optional<std::int64_t> device_id) {
        proxy_core::ConfigFile doc;
        proxy_core::TenantRecord t;
        t.tenant_id = "t-1";
        t.company_uuid = std::move(company_uuid);
        t.company_name = "Praxis Dr. Huber";
        t.device_id = device_id;
        doc.tenants.push_back(t);
        ASSERT_TRUE(store->write(doc));
        keys->reads = 0;
    }
    static proxy_core::EventEntry entry(proxy_core::EventLevel level, std::string code,
                                        std::optional<std::string> tenant = std::nullopt) {
        return proxy_core::EventEntry{0, level, std::move(code), "Ergebnis für Maria Huber", std::move(tenant)};
    }
    std::string tag(const sr::Event& e, const std::string& name) {
        for (const auto& [n, v] : e.tags)
            if (n == name) return v;
        return "<none>";
    }
};

TEST(EventReports, OnlyErrorsBecomeReportsAndNoneWhileDisabled) {
    ObserverFixture f;
    using L = proxy_core::EventLevel;
    f.observer(f.entry(L::warn, "result_upload_rejected"));
    f.observer(f.entry(L::info, "engine_started"));
    f.observer(f.entry(L::error, "panic"));
    EXPECT_TRUE(f.captured.empty());
    f.gate = sr::Gate::disabled;
    f.observer(f.entry(L::error, "engine_restart_failed", "t-1"));
    EXPECT_TRUE(f.captured.empty());
    EXPECT_EQ(f.keys->reads, 0);  // disabled: the settings are not even read
    f.gate = sr::Gate::undecided;
    f.observer(f.entry(L::error, "engine_restart_failed"));
    ASSERT_EQ(f.captured.size(), 1u);
    EXPECT_EQ(f.captured[0].fingerprint, std::vector<std::string>{"engine_restart_failed"});
    EXPECT_EQ(f.captured[0].tags.size(), 1u);
    EXPECT_EQ(f.tag(f.captured[0], "code"), "engine_restart_failed");
}

TEST(EventReports, BindingTagsWithoutTheCompanyNameAndMessagesThatCanNameAPatientLeaveOut) {
    ObserverFixture f;
    f.write_tenant("c-uuid", -5);
    using L = proxy_core::EventLevel;
    f.observer(f.entry(L::error, "engine_start_failed", "t-1"));
    f.observer(f.entry(L::error, "result_store_failed", "t-1"));
    ASSERT_EQ(f.captured.size(), 2u);
    const auto& a = f.captured[0];
    EXPECT_EQ(f.tag(a, "tenant_id"), "t-1");
    EXPECT_EQ(f.tag(a, "company_uuid"), "c-uuid");
    EXPECT_EQ(f.tag(a, "connected_device_id"), "-5");
    EXPECT_EQ(f.tag(a, "account"), "<none>");
    EXPECT_EQ(a.message, "Ergebnis für Maria Huber");  // a text of the program's own is kept (and scrubbed later)
    EXPECT_EQ(f.captured[1].message, "result_store_failed");  // by its code alone
}

TEST(EventReports, TheTagsOfATenantAreReadOncePerMinute) {
    ObserverFixture f;
    f.write_tenant("first", 1);
    using L = proxy_core::EventLevel;
    auto report = [&] {
        f.observer(f.entry(L::error, "engine_start_failed", "t-1"));
        return f.tag(f.captured.back(), "company_uuid");
    };
    EXPECT_EQ(report(), "first");
    f.write_tenant("second", 1);
    f.now += 10s;
    EXPECT_EQ(report(), "first");  // cached
    EXPECT_EQ(f.keys->reads, 0);
    f.now += 51s;
    EXPECT_EQ(report(), "second");
    EXPECT_EQ(f.keys->reads, 1);
    // A tenant that is not in the settings is cached as well.
    f.keys->reads = 0;
    f.observer(f.entry(L::error, "engine_start_failed", "gone"));
    f.observer(f.entry(L::error, "engine_start_failed", "gone"));
    EXPECT_EQ(f.keys->reads, 1);
    EXPECT_EQ(f.tag(f.captured.back(), "tenant_id"), "gone");
    EXPECT_EQ(f.tag(f.captured.back(), "company_uuid"), "<none>");
}

}  // namespace

}  // namespace sentry_report_test_file
