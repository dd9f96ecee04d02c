#include "proxy_core/cloud/cloud_poll.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace cloud_poll_test_file {

using namespace std::chrono_literals;
using namespace proxy_core;
using platform::MemorySecretStore;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using Json = nlohmann::json;
using ms = std::chrono::milliseconds;

namespace {

constexpr std::string_view kTenant = "t1";
const std::string kJobs = FakeCloud::resource("jobs");
const std::string kHello = FakeCloud::resource("hello");
const std::string kStatus = FakeCloud::resource("jobs/*/status");
const std::string kToken(FakeCloud::kToken);

std::string_view name(const LinkEvent& e) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "Connected", "Disconnected", "ConnectFailed", "OpenJobs", "Identity", "Revoked", "ReonboardingRequired"};
    return kNames[e.value.index()];
}

Json wire_job(const std::string& id) {
    return Json{{"job_id", id},
                {"status", "received"},
                {"payload",
                 {{"type", "exam_order"},
                  {"device_id", "d1"},
                  {"untersuchungsart", "EKG"},
                  {"patient",
                   {{"nummer", "1"},
                    {"name", "Muster"},
                    {"vorname", "Anna"},
                    {"geburtsdatum", "01011970"},
                    {"geschlecht", "w"}}}}}};
}

const std::string kJob1 = "0b6f4d0e-1c1a-4c3e-9a55-000000000001";
const std::string kJob2 = "0b6f4d0e-1c1a-4c3e-9a55-000000000002";
const std::string kJob3 = "0b6f4d0e-1c1a-4c3e-9a55-000000000003";

HelloPayload hello(std::uint64_t interval = 30) { return HelloPayload{"1.0.0", "macos", std::nullopt, {}, interval}; }

struct Loop {
    FakeCloud cloud;
    vc_test::TempDir dir;
    runtime::Runtime rt{2};
    std::shared_ptr<Queue> queue = std::make_shared<Queue>(*Queue::open(dir / "queue.sqlite"));
    std::shared_ptr<HelloMap> hellos = std::make_shared<HelloMap>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeyringTokenStore> store = std::make_shared<KeyringTokenStore>(secrets);
    std::pair<runtime::Sender<TenantLinkEvent>, runtime::Receiver<TenantLinkEvent>> channel =
        runtime::channel<TenantLinkEvent>(64);
    runtime::Sender<TenantLinkEvent>& tx = channel.first;
    runtime::Receiver<TenantLinkEvent>& rx = channel.second;
    runtime::Notify status;
    std::shared_ptr<EventBuffer> event_log = EventBuffer::default_capacity();
    std::mutex waits_mutex;
    std::vector<ms> waits;
    std::optional<CloudLinkHandle> handle;

    Loop() {
        set_hello(hello());
        cloud.set_open_jobs(Json::array({wire_job(kJob1)}));
    }
    ~Loop() { stop(); }

    void set_hello(HelloPayload p) {
        std::lock_guard lock(hellos->mutex);
        hellos->payloads[std::string(kTenant)] = std::move(p);
    }

    PollTask task(TokenSet tokens = TokenSet{"acc-0", "ref-0", 4'000'000'000, "dev"}) {
        PollTask t(tx);
        t.tenant_id = std::string(kTenant);
        t.base_url = cloud.base_url();
        t.jitter = 0;
        // Generous: a request that times out on a loaded machine is sent again, and the tests count requests.
        t.request_timeout = 60s;
        t.initial_backoff = 10ms;
        t.max_backoff = 80ms;
        t.tokens = TokenManager::create(cloud.base_url(), *http::Client::create(), store, std::string(kTenant),
                                        std::move(tokens), 60s);
        t.hellos = hellos;
        t.queue = queue;
        t.status_notify = status;
        t.event_log = event_log;
        t.client = *http::Client::create();
        t.on_wait = [this](std::chrono::steady_clock::duration d) {
            std::lock_guard lock(waits_mutex);
            waits.push_back(std::chrono::duration_cast<ms>(d));
        };
        return t;
    }

    void start(PollTask t) { handle.emplace(CloudLink::start(std::move(t), rt.executor())); }
    void start() { start(task()); }
    void stop() {
        if (!handle) return;
        auto h = std::move(*handle);
        handle.reset();
        rt.block_on(std::move(h).stop());
    }
    void poll_now() { handle->poll_now.notify_one(); }

    // The next event, or none within the limit.
    std::optional<LinkEvent> next(ms limit = 30s) {
        auto wait = [this, limit]() -> runtime::Task<std::optional<LinkEvent>> {
            auto recv = rx.recv_case();
            runtime::TimerCase timer(limit);
            auto r = co_await runtime::select_biased(std::move(recv), std::move(timer));
            if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
            EXPECT_EQ(std::get<0>(r)->first, kTenant);
            co_return std::move(std::get<0>(r)->second);
        };
        return rt.block_on(wait());
    }
    // Names of the next n events.
    std::vector<std::string> names(std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto e = next();
            out.push_back(e ? std::string(name(*e)) : "none");
        }
        return out;
    }
    std::vector<ms> recorded_waits() {
        std::lock_guard lock(waits_mutex);
        return waits;
    }
    std::size_t outbox() { return queue->job_status_pending(kTenant)->size(); }
    void enqueue(const std::string& job, JobStatus s) {
        ASSERT_TRUE(queue->enqueue_job_status(*Uuid::parse(job), kTenant, s, 100).has_value());
    }
};

using Names = std::vector<std::string>;

TEST(PollLoop, AStopEndsALoopThatWaitsForRoomForItsEvent) {
    Loop l;
    l.channel = runtime::channel<TenantLinkEvent>(1);
    ASSERT_EQ(l.tx.try_send(TenantLinkEvent("other", LinkEvent{LinkEvent::Connected{}})), runtime::TrySend::Sent);
    l.start();
    // The loop's first event finds the channel full; nobody takes from it.
    ASSERT_TRUE(l.cloud.wait_for("GET", FakeCloud::resource("jobs"), 1));
    auto h = std::move(*l.handle);
    l.handle.reset();
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
        l.rt.block_on(std::move(h).stop());
        ended = true;
    });
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    const bool in_time = ended;
    EXPECT_TRUE(in_time) << "the stop waits for room in the channel";
    if (!in_time) (void)l.rx.try_recv();  // lets the test end either way
    stopper.join();
}

TEST(PollLoopSteps, JitterAndInterval) {
    EXPECT_EQ(apply_jitter(10s, 0), std::chrono::steady_clock::duration(10s));
    EXPECT_EQ(apply_jitter(std::chrono::microseconds(10'500), 0), std::chrono::steady_clock::duration(10'500us));
    EXPECT_EQ(apply_jitter_at(10s, 0.3, 0.0), std::chrono::steady_clock::duration(8500ms));
    EXPECT_EQ(apply_jitter_at(10s, 0.3, 0.999999), std::chrono::steady_clock::duration(11'499ms));
    for (int i = 0; i < 50; ++i) {
        auto d = apply_jitter(10s, 0.3);
        EXPECT_GE(d, std::chrono::steady_clock::duration(8500ms));
        EXPECT_LT(d, std::chrono::steady_clock::duration(11'500ms));
        auto tiny = apply_jitter(2ms, 0.3);
        EXPECT_TRUE(tiny == std::chrono::steady_clock::duration(1ms) ||
                    tiny == std::chrono::steady_clock::duration(2ms));
    }
    EXPECT_EQ(apply_jitter_at(0ms, 0.3, 0.5), std::chrono::steady_clock::duration(1ms));

    Loop l;
    auto t = l.task();
    l.set_hello(hello(0));
    EXPECT_EQ(poll_interval(t), std::chrono::steady_clock::duration(1s));
    l.set_hello(hello(45));
    EXPECT_EQ(poll_interval(t), std::chrono::steady_clock::duration(45s));
    l.hellos->payloads.clear();
    EXPECT_EQ(poll_interval(t), std::chrono::steady_clock::duration(1s));
}

TEST(PollLoop, HelloOnlyWhenChangedAndIdentityBeforeTheCycleEvents) {
    Loop l;
    l.cloud.push("POST", kHello,
                 FakeResponse::data({{"ok", true}, {"company", {{"uuid", "c-1"}, {"name", "Praxis"}}}, {"x", 1}}));
    l.start();
    auto identity = l.next();
    ASSERT_TRUE(identity && identity->is<LinkEvent::Identity>());
    EXPECT_EQ(identity->as<LinkEvent::Identity>().identity.company->uuid, "c-1");
    EXPECT_EQ(l.names(1), Names{"Connected"});
    auto open = l.next();
    ASSERT_TRUE(open && open->is<LinkEvent::OpenJobs>());
    ASSERT_EQ(open->as<LinkEvent::OpenJobs>().jobs.size(), 1u);
    EXPECT_EQ(open->as<LinkEvent::OpenJobs>().jobs[0].job_id.to_string(), kJob1);
    auto hello_body = l.cloud.requests("POST", kHello).at(0).json();
    EXPECT_EQ(hello_body, Json::parse(R"({"appVersion":"1.0.0","os":"macos","devices":[],"pollIntervalSeconds":30})"));
    EXPECT_EQ(l.cloud.requests("POST", kHello).at(0).bearer(), "acc-0");

    l.poll_now();
    EXPECT_EQ(l.names(1), Names{"OpenJobs"});
    EXPECT_EQ(l.cloud.count("POST", kHello), 1u);

    l.set_hello(hello(31));  // e.g. the user changed the poll interval
    l.poll_now();
    EXPECT_EQ(l.names(1), Names{"OpenJobs"});
    EXPECT_EQ(l.cloud.count("POST", kHello), 2u);
    EXPECT_EQ(l.cloud.requests("POST", kHello).at(1).json()["pollIntervalSeconds"], 31);

    // A hello answer that is no JSON still counts as accepted and names no identity; then a failure.
    l.set_hello(hello(32));
    l.cloud.push("POST", kHello, FakeResponse::text(200, "<html>"));
    l.cloud.push("GET", kJobs, FakeResponse::empty(500));
    l.cloud.set_open_jobs(Json::array());
    l.poll_now();
    EXPECT_EQ(l.names(1), Names{"Disconnected"});
    l.poll_now();
    EXPECT_EQ(l.names(2), (Names{"Connected", "OpenJobs"}));
    EXPECT_EQ(l.cloud.count("POST", kHello), 3u);
}

TEST(PollLoop, StatusReportsGoOutInOrderAndLeaveOnlyAfter2xx) {
    Loop l;
    l.enqueue(kJob1, JobStatus::sent_to_device);
    l.enqueue(kJob2, JobStatus::awaiting_result);
    l.enqueue(kJob3, JobStatus::failed);
    // All answers up front: the retry after the short back-off may come before the test looks again. The 500
    // keeps job 2's report, which the retry sends again (the order below shows it).
    l.cloud.push("POST", kStatus, FakeResponse::data({{"jobs", Json::array({wire_job(kJob2)})}}));
    l.cloud.push("POST", kStatus, FakeResponse::empty(500));
    l.cloud.push("POST", kStatus, FakeResponse::data({{"jobs", Json::array({wire_job(kJob3)})}}));
    l.cloud.push("POST", kStatus, FakeResponse::text(200, "kaputt"));
    l.start();
    EXPECT_EQ(l.names(1), Names{"ConnectFailed"});
    // After the back-off: the rest. Only the last answer's list would count, and it cannot be read: the list is
    // asked for.
    EXPECT_EQ(l.names(1), Names{"Connected"});
    auto open = l.next();
    ASSERT_TRUE(open && open->is<LinkEvent::OpenJobs>());
    ASSERT_EQ(open->as<LinkEvent::OpenJobs>().jobs.size(), 1u);
    EXPECT_EQ(open->as<LinkEvent::OpenJobs>().jobs[0].job_id.to_string(), kJob1);
    EXPECT_EQ(l.outbox(), 0u);
    EXPECT_EQ(l.cloud.count("GET", kJobs), 1u);

    std::vector<std::string> order;
    for (const auto& r : l.cloud.requests("POST", kStatus))
        order.push_back(r.path + " " + r.json()["status"].get<std::string>());
    auto path = [](const std::string& id) { return FakeCloud::resource("jobs/" + id + "/status"); };
    EXPECT_EQ(order, (Names{path(kJob1) + " sent_to_device", path(kJob2) + " awaiting_result",
                            path(kJob2) + " awaiting_result", path(kJob3) + " failed"}));
}

// A sweep that reaches its time limit ends after the report under way: the list of that report's answer goes to
// the engine, and the next cycle follows at once with the rest, in order, without waiting for the poll interval.
TEST(PollLoop, ASweepAtItsTimeLimitHandsOverItsListAndTheRestFollowsAtOnce) {
    Loop l;
    l.set_hello(hello(3600));
    l.enqueue(kJob1, JobStatus::failed);
    l.enqueue(kJob2, JobStatus::sent_to_device);
    l.enqueue(kJob2, JobStatus::failed);
    l.cloud.push("POST", kStatus, FakeResponse::data({{"jobs", Json::array({wire_job(kJob2), wire_job(kJob3)})}}));
    l.cloud.push("POST", kStatus, FakeResponse::data({{"jobs", Json::array({wire_job(kJob2), wire_job(kJob3)})}}));
    l.cloud.push("POST", kStatus, FakeResponse::data({{"jobs", Json::array({wire_job(kJob3)})}}));
    auto t = l.task();
    t.sweep_limit = 0ms;  // one report a sweep
    l.start(std::move(t));
    EXPECT_EQ(l.names(1), Names{"Connected"});
    std::vector<std::size_t> lists;
    for (int i = 0; i < 3; ++i) {
        auto open = l.next();
        ASSERT_TRUE(open && open->is<LinkEvent::OpenJobs>()) << i;
        lists.push_back(open->as<LinkEvent::OpenJobs>().jobs.size());
    }
    EXPECT_EQ(lists, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(l.outbox(), 0u);
    EXPECT_EQ(l.cloud.count("GET", kJobs), 0u);
    std::vector<std::string> order;
    for (const auto& r : l.cloud.requests("POST", kStatus))
        order.push_back(r.path + " " + r.json()["status"].get<std::string>());
    auto path = [](const std::string& id) { return FakeCloud::resource("jobs/" + id + "/status"); };
    EXPECT_EQ(order, (Names{path(kJob1) + " failed", path(kJob2) + " sent_to_device", path(kJob2) + " failed"}));
    // Only the cycle that left nothing behind waited.
    EXPECT_LE(l.recorded_waits().size(), 1u);
}

// A report the cloud refuses for good (here for job 1) must not cut the binding off: it stays queued, the
// reports queued behind it for the same job wait, and everything else goes on.
TEST(PollLoop, AReportRefusedForGoodHoldsBackOnlyItsOwnJob) {
    struct Case {
        int status;
        bool refused_for_good;
    };
    const Case cases[] = {{400, true},  {404, true},  {409, true},  {410, true},  {422, true},
                          {401, false}, {403, false}, {408, false}, {429, false}, {500, false}};
    auto path = [](const std::string& id) { return FakeCloud::resource("jobs/" + id + "/status"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Loop l;
        l.enqueue(kJob1, JobStatus::sent_to_device);
        l.enqueue(kJob1, JobStatus::awaiting_result);
        l.enqueue(kJob2, JobStatus::failed);
        l.cloud.set("POST", path(kJob1), FakeResponse::json(c.status, {{"error", "job_not_found"}}));
        l.cloud.set("POST", kToken, FakeResponse::oauth_error(503, "unavailable"));  // a 401 stays a failure
        auto t = l.task();
        // The refused report is not due again within this test (its back-off is held to the maximum too).
        t.initial_backoff = 1h;
        t.max_backoff = 1h;
        l.start(std::move(t));
        if (!c.refused_for_good) {
            EXPECT_EQ(l.names(1), Names{"ConnectFailed"});
            EXPECT_EQ(l.outbox(), 3u);
            EXPECT_EQ(l.cloud.count("POST", path(kJob2)), 0u);
            EXPECT_EQ(l.event_log->size(), 0u);
            continue;
        }
        EXPECT_EQ(l.names(2), (Names{"Connected", "OpenJobs"}));
        std::vector<std::string> sent;
        for (const auto& r : l.cloud.requests("POST", kStatus))
            sent.push_back(r.path + " " + r.json()["status"].get<std::string>());
        EXPECT_EQ(sent, (Names{path(kJob1) + " sent_to_device", path(kJob2) + " failed"}));
        auto left = l.queue->job_status_pending(kTenant);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 2u);
        EXPECT_EQ((*left)[0].status, JobStatus::sent_to_device);
        EXPECT_EQ((*left)[1].status, JobStatus::awaiting_result);
        // The user learns which job's report the cloud refuses.
        auto logged = l.event_log->recent(10);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, EventLevel::warn);
        EXPECT_EQ(logged[0].code, "job_status_refused");
        EXPECT_EQ(logged[0].tenant_id, std::string(kTenant));
        EXPECT_EQ(logged[0].message, "Die Cloud lehnt die Statusmeldung „sent_to_device“ zu Auftrag " + kJob1 +
                                         " ab (HTTP " + std::to_string(c.status) +
                                         "); sie bleibt gespeichert und wird später erneut gesendet");

        // Within its back-off the refused report is not sent again; the binding keeps fetching its jobs.
        l.poll_now();
        EXPECT_EQ(l.names(1), Names{"OpenJobs"});
        EXPECT_EQ(l.cloud.count("POST", path(kJob1)), 1u);
        EXPECT_EQ(l.cloud.count("GET", kJobs), 1u);  // no status answer brought the list this time
        EXPECT_EQ(l.event_log->size(), 1u);
    }
}

// A refused report is sent again after its back-off and leaves the outbox only when the cloud takes it; the
// reports of its job behind it follow in order.
TEST(PollLoop, ARefusedReportIsRetriedUntilTheCloudTakesIt) {
    Loop l;
    l.enqueue(kJob1, JobStatus::sent_to_device);
    l.enqueue(kJob1, JobStatus::awaiting_result);
    auto path = FakeCloud::resource("jobs/" + kJob1 + "/status");
    l.cloud.push("POST", path, FakeResponse::oauth_error(409, "conflict"));
    l.cloud.push("POST", path, FakeResponse::oauth_error(409, "conflict"));
    auto t = l.task();
    t.initial_backoff = 0ms;  // due again at every cycle
    l.start(std::move(t));
    EXPECT_EQ(l.names(2), (Names{"Connected", "OpenJobs"}));
    l.poll_now();
    EXPECT_EQ(l.names(1), Names{"OpenJobs"});
    EXPECT_EQ(l.outbox(), 2u);
    l.poll_now();
    EXPECT_EQ(l.names(1), Names{"OpenJobs"});
    EXPECT_EQ(l.outbox(), 0u);
    std::vector<std::string> sent;
    for (const auto& r : l.cloud.requests("POST", kStatus)) sent.push_back(r.json()["status"].get<std::string>());
    EXPECT_EQ(sent, (Names{"sent_to_device", "sent_to_device", "sent_to_device", "awaiting_result"}));
    EXPECT_EQ(l.event_log->size(), 1u);  // one entry for the report, not one per refusal
}

// Of a sweep's answers only the last one's list is taken, and the answers before it are not read at all: one that
// names a job nested too deep to read leaves no trace, while the same job in the last answer is noted.
TEST(PollLoop, OnlyTheLastStatusAnswerOfASweepIsRead) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string unreadable =
        R"({"job_id":")" + kJob3 + R"(","status":"received","payload":{"type":"exam_order","x":)" + deep + "}}";
    const std::string with_unreadable = R"({"data":{"jobs":[)" + unreadable + "]}}";
    for (bool last_unreadable : {false, true}) {
        SCOPED_TRACE(last_unreadable);
        Loop l;
        l.enqueue(kJob1, JobStatus::failed);
        l.enqueue(kJob2, JobStatus::failed);
        l.cloud.push("POST", kStatus, FakeResponse::make(200, with_unreadable, "application/json"));
        l.cloud.push("POST", kStatus,
                     last_unreadable ? FakeResponse::make(200, with_unreadable, "application/json")
                                     : FakeResponse::data({{"jobs", Json::array({wire_job(kJob2)})}}));
        l.start();
        EXPECT_EQ(l.names(1), Names{"Connected"});
        auto open = l.next();
        ASSERT_TRUE(open && open->is<LinkEvent::OpenJobs>());
        const auto& jobs = open->as<LinkEvent::OpenJobs>().jobs;
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].job_id.to_string(), last_unreadable ? kJob3 : kJob2);
        EXPECT_EQ(jobs[0].unreadable, last_unreadable);
        EXPECT_EQ(l.event_log->size(), last_unreadable ? 1u : 0u);
        EXPECT_EQ(l.cloud.count("GET", kJobs), 0u);
        EXPECT_EQ(l.outbox(), 0u);
    }
}

TEST(PollLoop, AnEmptyListFromAStatusAnswerIsCheckedWhileJobsAreOpen) {
    for (bool open_job : {false, true}) {
        Loop l;
        if (open_job) {
            ASSERT_TRUE(l.queue->insert_job(*Uuid::parse(kJob2), kTenant, "d1", "{}", 100).has_value());
        }
        l.enqueue(kJob2, JobStatus::received);
        l.cloud.push("POST", kStatus, FakeResponse::data({{"jobs", Json::array()}}));
        l.start();
        EXPECT_EQ(l.names(1), Names{"Connected"});
        auto jobs = l.next();
        ASSERT_TRUE(jobs && jobs->is<LinkEvent::OpenJobs>());
        EXPECT_EQ(jobs->as<LinkEvent::OpenJobs>().jobs.size(), open_job ? 1u : 0u);
        EXPECT_EQ(l.cloud.count("GET", kJobs), open_job ? 1u : 0u);
    }
}

TEST(PollLoop, FailedCyclesBackOffUpToTheLimit) {
    Loop l;
    l.hellos->payloads.clear();  // every cycle fails
    l.start();
    EXPECT_EQ(l.names(8), Names(8, "ConnectFailed"));
    l.stop();
    auto waits = l.recorded_waits();
    waits.resize(8);
    EXPECT_EQ(waits, (std::vector<ms>{10ms, 20ms, 40ms, 80ms, 80ms, 80ms, 80ms, 80ms}));
    EXPECT_EQ(l.cloud.requests().size(), 0u);

    // The engine's values: 1, 2, 4 … 32, 60 s; a poll-now ends the wait early and still doubles the back-off.
    Loop e;
    e.hellos->payloads.clear();
    auto t = e.task();
    t.initial_backoff = 1s;
    t.max_backoff = 60s;
    e.start(std::move(t));
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(e.names(1), Names{"ConnectFailed"});
        e.poll_now();
    }
    EXPECT_EQ(e.names(1), Names{"ConnectFailed"});
    e.stop();
    auto engine_waits = e.recorded_waits();
    engine_waits.resize(8);
    EXPECT_EQ(engine_waits, (std::vector<ms>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST(PollLoop, A401LeadsToOneForcedRefresh) {
    // On the hello: the cycle goes on with the new token and the hello is sent again next time.
    {
        Loop l;
        l.cloud.push("POST", kHello, FakeResponse::empty(401));
        l.start();
        EXPECT_EQ(l.names(2), (Names{"Connected", "OpenJobs"}));
        EXPECT_EQ(l.cloud.count("POST", kToken), 1u);
        EXPECT_EQ(l.cloud.requests("GET", kJobs).at(0).bearer(), "access-1");
        l.poll_now();
        EXPECT_EQ(l.names(1), Names{"OpenJobs"});
        EXPECT_EQ(l.cloud.count("POST", kHello), 2u);
        EXPECT_EQ(l.cloud.requests("POST", kHello).at(1).bearer(), "access-1");
    }
    // On the open jobs: the cycle fails even though the refresh worked; the next one uses the new token.
    {
        Loop l;
        l.cloud.push("GET", kJobs, FakeResponse::empty(401));
        l.start();
        EXPECT_EQ(l.names(3), (Names{"ConnectFailed", "Connected", "OpenJobs"}));
        EXPECT_EQ(l.cloud.count("POST", kToken), 1u);
        EXPECT_EQ(l.cloud.requests("GET", kJobs).at(1).bearer(), "access-1");
    }
    // On a status report: the same report again with the new token; a second 401 in the sweep fails it.
    {
        Loop l;
        l.enqueue(kJob1, JobStatus::received);
        l.cloud.push("POST", kStatus, FakeResponse::empty(401));
        l.cloud.push("POST", kStatus, FakeResponse::empty(401));
        l.start();
        // The retry comes after a short back-off: what the failed sweep left is seen in the requests below.
        EXPECT_EQ(l.names(1), Names{"ConnectFailed"});
        EXPECT_EQ(l.names(2), (Names{"Connected", "OpenJobs"}));
        EXPECT_EQ(l.cloud.count("POST", kToken), 1u);
        auto reqs = l.cloud.requests("POST", kStatus);
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[1].bearer(), "access-1");
        EXPECT_EQ(l.outbox(), 0u);
    }
}

TEST(PollLoop, RevocationAndTerminalRefusalEndTheLoop) {
    struct Case {
        std::string method, path;
        FakeResponse answer;
    };
    std::vector<Case> cases;
    cases.push_back({"POST", kHello, FakeResponse::oauth_error(403, "client_revoked")});
    cases.push_back({"POST", kStatus, FakeResponse::oauth_error(403, "client_revoked")});
    cases.push_back({"GET", kJobs, FakeResponse::oauth_error(403, "client_revoked")});
    for (auto& c : cases) {
        Loop l;
        if (c.path != kJobs) l.enqueue(kJob1, JobStatus::received);  // a status answer's list spares the GET
        l.cloud.set(c.method, c.path, c.answer);
        l.start();
        EXPECT_EQ(l.names(1), Names{"Revoked"}) << c.path;
        EXPECT_EQ(l.next(100ms), std::nullopt);
        EXPECT_EQ(l.recorded_waits().size(), 0u);
        if (c.path != kJobs) {
            EXPECT_EQ(l.outbox(), 1u);
        }
    }
    // A 403 without that code is just a failure.
    {
        Loop l;
        l.cloud.push("GET", kJobs, FakeResponse::oauth_error(403, "invalid_token"));
        l.start();
        EXPECT_EQ(l.names(3), (Names{"ConnectFailed", "Connected", "OpenJobs"}));
    }
    // The token manager refuses for good: at the start of a cycle, or after a 401.
    {
        Loop l;
        l.cloud.set("POST", kToken, FakeResponse::oauth_error(400, "invalid_grant"));
        l.start(l.task(TokenSet{"a", "r", 0, "dev"}));
        EXPECT_EQ(l.names(1), Names{"ReonboardingRequired"});
        EXPECT_EQ(l.next(100ms), std::nullopt);
    }
    {
        Loop l;
        l.cloud.set("POST", kToken, FakeResponse::oauth_error(400, "invalid_grant"));
        l.cloud.push("POST", kHello, FakeResponse::empty(401));
        l.start();
        EXPECT_EQ(l.names(1), Names{"ReonboardingRequired"});
    }
}

TEST(PollLoop, StopEndsAWaitAtOnceWithoutAnEvent) {
    Loop l;
    l.start();
    EXPECT_EQ(l.names(2), (Names{"Connected", "OpenJobs"}));
    auto before = std::chrono::steady_clock::now();
    l.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);  // the wait was 30 s
    EXPECT_EQ(l.next(50ms), std::nullopt);

    // A status report queued while waiting ends the wait after a success.
    Loop s;
    s.start();
    EXPECT_EQ(s.names(2), (Names{"Connected", "OpenJobs"}));
    s.enqueue(kJob1, JobStatus::received);
    s.status.notify_one();
    EXPECT_EQ(s.names(1), Names{"OpenJobs"});
    EXPECT_EQ(s.outbox(), 0u);
}

}  // namespace

}  // namespace cloud_poll_test_file
