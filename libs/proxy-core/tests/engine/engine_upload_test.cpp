#include "proxy_core/engine/engine_upload.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine_harness.hpp"

namespace engine_upload_test_file {

namespace {

using namespace engine_test;

TEST(UploadWorker, ASweepAskedForRunsAtOnceInsteadOfAtTheNextTick) {
    Harness h;
    h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
    const std::string lookups = FakeCloud::resource("customers/lookup");  // answered 404: the result opens
    auto pending = [&](const std::string& patient) {
        ASSERT_TRUE(h.ctx.queue->insert_result(Uuid::new_v4(), "t1", std::nullopt, "d1", "[]", "[]", std::nullopt,
                                               std::nullopt, patient, std::nullopt, 100));
    };
    UploadWorkerParts parts;
    parts.tenant_id = "t1";
    parts.sweep_interval = std::chrono::hours(1);
    parts.queue = h.ctx.queue;
    auto set = h.tokens->load_tokens("t1").value().value();
    auto client = *http::Client::create();
    parts.uploader =
        std::make_shared<Uploader>(Uploader{h.cloud.base_url(),
                                            0ms,
                                            0ms,
                                            1,
                                            TokenManager::create(h.cloud.base_url(), client, h.tokens, "t1", set, 60s),
                                            client,
                                            nullptr,
                                            {}});
    parts.events = h.ctx.events;
    runtime::Notify sweep = parts.sweep_now;
    auto [ids, ids_rx] = runtime::channel<Uuid>(4);

    pending("1");
    auto worker = h.group->spawn(upload_worker(parts, std::move(ids_rx)));
    ASSERT_TRUE(h.cloud.wait_for("GET", lookups, 1)) << "the first tick sweeps at once";
    pending("2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.cloud.count("GET", lookups), 1u) << "the next tick is an hour away";
    sweep.notify_one();
    EXPECT_TRUE(h.cloud.wait_for("GET", lookups, 2));
    { auto closed = std::move(ids); }
    EXPECT_TRUE(h.rt.block_on(worker.join_for(5s))) << "ends with its channel";
}

// A worker of binding "t1" on the harness's queue and cloud, with a sweep timer an hour away and no waits
// between attempts; its binding runtime holds no upload channel, so only the worker's own sweeps find rows.
struct WorkerRig {
    Harness h;
    UploadWorkerParts parts;
    std::pair<runtime::Sender<Uuid>, runtime::Receiver<Uuid>> ids = runtime::channel<Uuid>(16);
    runtime::TaskHandle worker;
    const std::string lookups = FakeCloud::resource("customers/lookup");
    const std::string results = FakeCloud::resource("results");

    WorkerRig() {
        h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
        h.ctx.bindings.emplace("t1", BindingRuntime{});
        parts.tenant_id = "t1";
        parts.sweep_interval = std::chrono::hours(1);
        parts.queue = h.ctx.queue;
        auto set = h.tokens->load_tokens("t1").value().value();
        auto client = *http::Client::create();
        parts.uploader = std::make_shared<Uploader>(
            Uploader{h.cloud.base_url(),
                     0ms,
                     0ms,
                     1,
                     TokenManager::create(h.cloud.base_url(), client, h.tokens, "t1", set, 60s),
                     client,
                     nullptr,
                     {}});
        parts.events = h.ctx.events;
        parts.sweep_now = h.ctx.binding("t1")->sweep_now;
    }
    Uuid pending(const std::string& patient, const std::string& device = "d1") {
        const Uuid id = Uuid::new_v4();
        EXPECT_TRUE(h.ctx.queue->insert_result(id, "t1", std::nullopt, device, "[]", "[]", std::nullopt, std::nullopt,
                                               patient, std::nullopt, 100));
        return id;
    }
    // Stored as assigned in one commit: a sweep in between would find it pending and look it up.
    Uuid assigned(const std::string& patient, const std::string& device = "d1") {
        Uuid id;
        EXPECT_TRUE(h.ctx.queue->transaction([&]() -> QueueResult<void> {
            id = pending(patient, device);
            auto set = h.ctx.queue->assign_result_customer(id, "cust-" + patient, std::nullopt, std::nullopt);
            if (!set) return std::unexpected(set.error());
            return {};
        }));
        return id;
    }
    void start() { worker = h.group->spawn(upload_worker(parts, std::move(ids.second))); }
    // The result ids of the uploads the cloud received, in arrival order.
    std::vector<std::string> uploaded_ids() {
        std::vector<std::string> out;
        for (const auto& r : h.cloud.requests("POST", results))
            if (const auto* meta = r.part("meta")) out.push_back(Json::parse(meta->data).at("result_id"));
        return out;
    }
    bool marked(const Uuid& id) {
        auto row = h.ctx.queue->get_result(id);
        return row && *row && (*row)->uploaded_at.has_value();
    }
    bool wait_marked(const Uuid& id) {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (marked(id)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

Json found_customer(const std::string& id) {
    return Json{
        {"customer", {{"id", id}, {"last_name", "Muster"}, {"first_name", "Anna"}, {"record_url", "https://x/" + id}}}};
}

TEST(UploadWorker, WhenTheLinkReturnsTheWorkerSweepsAtOnceAndWritesTheFoundCustomerWithTheMark) {
    WorkerRig w;
    w.h.cloud.set("GET", w.lookups, FakeResponse::text(503, "down"));
    const std::vector<Uuid> held = {w.pending("1"), w.pending("2"), w.pending("3")};
    w.start();
    ASSERT_TRUE(w.h.cloud.wait_for("GET", w.lookups, held.size(), 30s)) << "the first tick sweeps at once";
    w.h.handle("t1", LinkEvent{LinkEvent::Disconnected{}});
    w.h.cloud.set("GET", w.lookups, FakeResponse::data(found_customer("cust-9")));
    w.h.handle("t1", LinkEvent{LinkEvent::Connected{}});
    for (const auto& id : held) {
        ASSERT_TRUE(w.wait_marked(id)) << "uploaded after the link's return, not at the next tick an hour away";
        const auto row = w.h.ctx.queue->get_result(id).value().value();
        EXPECT_EQ(row.match_state, MatchState::Assigned);
        EXPECT_EQ(row.customer_ref, "cust-9");
        EXPECT_EQ(row.customer_label, "Muster, Anna");
    }
    for (const auto& r : w.h.cloud.requests("POST", w.results))
        EXPECT_EQ(Json::parse(r.part("meta")->data).value("customer_uuid", ""), "cust-9");
    EXPECT_EQ(w.uploaded_ids().size(), held.size());
}

TEST(UploadWorker, AFailedUploadKeepsTheCustomerFoundAndAStillPendingOneIsNotLookedUpAgain) {
    WorkerRig w;
    w.h.cloud.set("GET", w.lookups, FakeResponse::data(found_customer("cust-4")));
    w.h.cloud.push("POST", w.results, FakeResponse::text(503, "busy"));
    const Uuid id = w.pending("4");
    w.start();
    ASSERT_TRUE(w.h.cloud.wait_for("POST", w.results, 1, 30s));
    for (auto until = std::chrono::steady_clock::now() + 30s;
         w.h.ctx.queue->get_result(id).value()->match_state != MatchState::Assigned &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.h.ctx.queue->get_result(id).value()->customer_ref, "cust-4");
    EXPECT_FALSE(w.marked(id));
    w.parts.sweep_now.notify_one();
    ASSERT_TRUE(w.wait_marked(id));
    EXPECT_EQ(w.h.cloud.count("GET", w.lookups), 1u) << "the second try uploads as assigned";
}

TEST(UploadWorker, AnUploadTheCloudHoldsDoesNotHoldUpTheOthersAndNoResultGoesTwiceAtOnce) {
    WorkerRig w;
    // The first upload's answer comes only after a minute (the worker is stopped long before).
    w.h.cloud.push("POST", w.results, FakeResponse::data(Json{{"skipped", Json::array()}}).after(60s));
    const Uuid slow = w.assigned("1");
    w.start();
    ASSERT_TRUE(w.h.cloud.wait_for("POST", w.results, 1, 30s));
    // The same id again and again while it is under way, then a fresh one behind them.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(w.ids.first.try_send(slow), runtime::TrySend::Sent);
    w.parts.sweep_now.notify_one();
    const Uuid fresh = w.assigned("2");
    ASSERT_EQ(w.ids.first.try_send(fresh), runtime::TrySend::Sent);
    ASSERT_TRUE(w.wait_marked(fresh)) << "uploaded while the first upload waits for its answer";
    EXPECT_FALSE(w.marked(slow));
    const auto ids = w.uploaded_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), slow.to_string()), 1) << "never twice at once";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), fresh.to_string()), 1);
    w.worker.abort();
    EXPECT_TRUE(w.h.rt.block_on(w.worker.join_for(10s))) << "an upload under way is dropped with the worker";
    EXPECT_FALSE(w.marked(slow)) << "and its result stays for the next run";
}

TEST(UploadWorker, AClosedChannelEndsTheWorkerOnceTheIdsHandedOverAreUploaded) {
    WorkerRig w;
    w.start();
    std::vector<Uuid> handed;
    for (int i = 0; i < 6; ++i) {
        handed.push_back(w.assigned(std::to_string(10 + i)));
        ASSERT_EQ(w.ids.first.try_send(handed.back()), runtime::TrySend::Sent);
    }
    { auto closed = std::move(w.ids.first); }
    ASSERT_TRUE(w.h.rt.block_on(w.worker.join_for(30s)));
    for (const auto& id : handed) EXPECT_TRUE(w.marked(id));
}

// The cloud holds the uploads that arrive while the backlog is handed over, until the lone result of another
// device is in the worker behind it; then it releases them and holds every other upload until the lone one has
// arrived. Only a worker that gives the lone result one of the next turns (the lanes freed take one id each)
// uploads it at all; one that works through the backlog first stands still, whatever the speed of either side.
TEST(UploadWorker, AFreshResultOfAnotherDeviceDoesNotWaitBehindOneDevicesBacklog) {
    WorkerRig w;
    w.ids = runtime::channel<Uuid>(1);  // an id goes in once the worker has taken the one before
    // The start's sweep finds this one alone (its lookup, answered 404, shows that sweep is over): the others
    // reach the worker through the channel only.
    w.pending("8");
    w.start();
    ASSERT_TRUE(w.h.cloud.wait_for("GET", w.lookups, 1, 30s));

    constexpr std::size_t kBacklog = 24;
    std::vector<Uuid> backlog;
    for (std::size_t i = 0; i < kBacklog; ++i) backlog.push_back(w.assigned(std::to_string(100 + i), "d1"));
    const Uuid lone = w.assigned("9", "d2");
    // Two more of the first device after it: the second goes in only once the worker took the first, which it
    // takes only after it put the lone result into its work.
    const Uuid after1 = w.assigned("200", "d1"), after2 = w.assigned("201", "d1");

    // Shared with the cloud's thread, which may still look at them while a failed test ends.
    struct Holds {
        std::atomic<bool> handed_over{false}, lone_arrived{false};
        std::string lone;
    };
    auto holds = std::make_shared<Holds>();
    holds->lone = lone.to_string();
    w.h.cloud.on("POST", w.results, [holds](const vc_test::RecordedRequest& req) {
        auto ok = FakeResponse::data(Json{{"skipped", Json::array()}});
        if (Json::parse(req.part("meta")->data).at("result_id") == holds->lone) holds->lone_arrived = true;
        if (holds->lone_arrived) return ok;
        if (!holds->handed_over) return std::move(ok).until([holds] { return holds->handed_over.load(); });
        return std::move(ok).until([holds] { return holds->lone_arrived.load(); });
    });
    auto hand_over = [&](const Uuid& id) {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(1ms))
            if (w.ids.first.try_send(id) == runtime::TrySend::Sent) return true;
        return false;
    };
    for (const auto& id : backlog) ASSERT_TRUE(hand_over(id));
    for (const auto& id : {lone, after1, after2}) ASSERT_TRUE(hand_over(id));
    // Every lane holds an upload of the backlog: the lanes freed next take the lone result's turn.
    ASSERT_TRUE(w.h.cloud.wait_for("POST", w.results, 4, 30s));
    holds->handed_over = true;

    ASSERT_TRUE(w.wait_marked(lone)) << "waited behind the other device's backlog";
    std::vector<Uuid> all = backlog;
    all.insert(all.end(), {lone, after1, after2});
    for (const auto& id : all) EXPECT_TRUE(w.wait_marked(id));
    EXPECT_EQ(w.uploaded_ids().size(), all.size()) << "none twice";
}

TEST(UploadWorker, AnUploadWhoseMarkCannotBeWrittenHoldsBackNoOtherMark) {
    WorkerRig w;
    {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open((w.h.dir / "queue.sqlite").c_str(), &conn), SQLITE_OK);
        const char* sql =
            "CREATE TRIGGER block_mark BEFORE UPDATE OF uploaded_at ON results "
            "WHEN NEW.patient_ref = 'gesperrt' BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;";
        EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
        sqlite3_close(conn);
    }
    // The cloud answers all together once the last has arrived, so that their marks wait side by side.
    constexpr std::size_t kUploads = 4;
    for (std::size_t i = 0; i < kUploads; ++i)
        w.h.cloud.push("POST", w.results, FakeResponse::data(Json{{"skipped", Json::array()}}).after(300ms));
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < kUploads; ++i) ids.push_back(w.assigned(i == 1 ? "gesperrt" : std::to_string(20 + i)));
    for (const auto& id : ids) ASSERT_EQ(w.ids.first.try_send(id), runtime::TrySend::Sent);
    w.start();
    for (std::size_t i = 0; i < kUploads; ++i) {
        if (i == 1) continue;
        EXPECT_TRUE(w.wait_marked(ids[i])) << i;
    }
    EXPECT_FALSE(w.marked(ids[1])) << "its mark is refused";
    // The refused one may go again (a sweep finds it unmarked); each of the others went once.
    const auto uploaded = w.uploaded_ids();
    for (std::size_t i = 0; i < kUploads; ++i) {
        const auto n = std::count(uploaded.begin(), uploaded.end(), ids[i].to_string());
        if (i == 1)
            EXPECT_GE(n, 1) << i;
        else
            EXPECT_EQ(n, 1) << i;
    }
}

TEST(UploadRules, RejectionsAreTheLasting4xx) {
    const struct {
        std::uint16_t status;
        bool rejection;
    } cases[] = {{399, false}, {400, true},  {401, true}, {404, false}, {408, false},
                 {422, true},  {429, false}, {499, true}, {500, false}, {503, false}};
    for (const auto& c : cases) EXPECT_EQ(is_rejection(c.status), c.rejection) << c.status;
}

TEST(UploadRules, TheReasonIsTheCloudsErrorTextElseTheStatus) {
    const struct {
        std::uint16_t status;
        const char* body;
        const char* reason;
    } cases[] = {
        {400, R"({"error":"Kunde gesperrt"})", "Kunde gesperrt"},
        {400, R"({"error":""})", ""},
        {422, "nope", "HTTP 422"},
        {409, R"({"error":17})", "HTTP 409"},
        {410, R"(["error"])", "HTTP 410"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection_reason(c.status, c.body), c.reason) << c.body;
}

TEST(UploadRules, CustomerLabelAndBlankNumbers) {
    auto rec = [](std::optional<std::string> last, std::optional<std::string> first,
                  std::optional<std::string> company) {
        CustomerRecord c;
        c.id = "x";
        c.last_name = std::move(last);
        c.first_name = std::move(first);
        c.company_name = std::move(company);
        return c;
    };
    EXPECT_EQ(customer_label(rec("Muster", "Anna", "Firma")), "Muster, Anna");
    EXPECT_EQ(customer_label(rec("Muster", std::nullopt, "Firma")), "Muster");
    EXPECT_EQ(customer_label(rec(std::nullopt, "Anna", "Firma")), "Anna");
    EXPECT_EQ(customer_label(rec("", "", "Firma")), ", ") << "empty texts count as present";
    EXPECT_EQ(customer_label(rec(std::nullopt, std::nullopt, "Firma")), "Firma");
    EXPECT_EQ(customer_label(rec(std::nullopt, std::nullopt, std::nullopt)), std::nullopt);

    EXPECT_EQ(non_empty(std::nullopt), std::nullopt);
    EXPECT_EQ(non_empty(std::string(" \t ")), std::nullopt);
    EXPECT_EQ(non_empty(std::string(" 12 ")), " 12 ") << "not trimmed";
}

}  // namespace

}  // namespace engine_upload_test_file
