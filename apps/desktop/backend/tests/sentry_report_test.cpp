#include "desktop/sentry_report.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/secret_store.hpp"
#include "support/fake_cloud.hpp"
#include "support/report_envelopes.hpp"
#include "support/temp_dir.hpp"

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
    early.message = "Warnung für /home/anna/x.gdt";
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
    EXPECT_EQ(crumbs[0]["message"], "Warnung für <pfad>");
    EXPECT_FALSE(crumbs[0].contains("data"));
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
    auto r = make(o);
    r->enable(true);
    for (int i = 0; i < 2000; ++i) r->capture(numbered(i));  // returns at once: the queue takes 8, drops the rest
    EXPECT_GE(r->dropped(), 2000u - 9u);
    const auto before = std::chrono::steady_clock::now();
    r->shutdown(1s);
    // Far below the request's own time-out: the transfer in flight was cancelled.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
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

void crash_child(const std::filesystem::path& dir, int how) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sr::install_crash_capture(dir);
        if (how == 0) raise(SIGSEGV);
        std::thread([] { throw std::runtime_error("Datei /home/anna/b.gdt kaputt"); }).join();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(Reports, ACrashIsWrittenAtOnceAndSentAtTheNextStartOnlyWithConsent) {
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
        const char* value;
    } cases[] = {{0, true, "SIGSEGV", nullptr},
                 {1, true, "std::runtime_error", "Datei <pfad> kaputt"},
                 {0, false, nullptr, nullptr}};
    for (const auto& c : cases) {
        receiver.clear_requests();
        crash_child(dir, c.how);
        ASSERT_TRUE(std::filesystem::exists(dir / "crash-report"));
        EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        auto r = make(options_for(receiver));
        r->set_crash_file(dir / "crash-report");
        r->enable(c.choice);
        r->shutdown(10s);
        EXPECT_FALSE(std::filesystem::exists(dir / "crash-report"));
        auto got = events(receiver);
        if (!c.type) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["level"], "fatal");
        EXPECT_EQ(got[0]["exception"]["values"][0]["type"], c.type);
        if (c.value) {
            EXPECT_EQ(got[0]["exception"]["values"][0]["value"], c.value);
        }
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
    std::shared_ptr<proxy_core::DeviceStore> store =
        std::make_shared<proxy_core::DeviceStore>(tmp / "config.bin", keys);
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
