/*
 * Follows stored results through the upload worker, from the sweep or channel that names a row to
 * the mark that records its upload, using a SQLite queue and a fake cloud. A pending row first
 * needs a customer lookup; a found customer makes it assigned and lets it go up, while an answer
 * that proves none leaves it open. WorkerRig prepares the parts, and a test either starts the
 * worker as a task or runs upload_one on a single row to control each step. Sweeps an hour apart,
 * held answers and retry times written into the database keep timing in the test's hands. The last
 * tests check the rules for waits, patient comparison, rejections and labels alone.
 */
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

// Lookups serve as the count of sweeps here: a row answered 404 opens and is not asked about
// again, so a second lookup can only belong to the second row.
TEST(UploadWorker, ASweepAskedForRunsAtOnceInsteadOfAtTheNextTick) {
    Harness h;
    h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
    const std::string lookups = FakeCloud::resource("customers/lookup");  // answered 404: the result opens
    // The ASSERT inside returns from this lambda alone; the test itself goes on after a failed
    // insert.
    auto pending = [&](const std::string& patient) {
        ASSERT_TRUE(h.ctx.queue->insert_result(Uuid::new_v4(), "t1", std::nullopt, "d1", "[]", "[]", std::nullopt,
                                               std::nullopt, patient, std::nullopt, 100));
    };
    UploadWorkerParts parts;
    parts.tenant_id = "t1";
    parts.sweep_interval = std::chrono::hours(1);
    parts.queue = h.ctx.queue;
    parts.lane = h.ctx.lane;
    // The first value() throws if the loading failed, the second if no tokens are stored for t1.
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
    // Taken before the parts go to the worker; the copy shares its wake-ups with the one the
    // worker waits on.
    runtime::Notify sweep = parts.sweep_now;
    auto [ids, ids_rx] = runtime::channel<Uuid>(4);

    pending("1");
    auto worker = h.group->spawn(upload_worker(parts, std::move(ids_rx)));
    ASSERT_TRUE(h.cloud.wait_for("GET", lookups, 1)) << "the first tick sweeps at once";
    pending("2");
    // Long enough for a sweep started by mistake to reach the cloud and spoil the count below.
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
    // Declared first and so destroyed last, after the worker handle, the channel and the parts,
    // which were built from its queue and cloud.
    Harness h;
    UploadWorkerParts parts;
    // Sixteen places are more than any test sends into this channel without waiting, so a try_send
    // there does not depend on how fast the worker is.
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
        parts.lane = h.ctx.lane;
        parts.lane = h.ctx.lane;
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
        // Shares the notify of the binding runtime, so a link event handled by the harness wakes
        // this worker just as it would one started by the engine.
        parts.sweep_now = h.ctx.binding("t1")->sweep_now;
        parts.retry_initial = 0s;  // a failed upload may go again at the next sweep
    }
    // Stores a row with a patient number but neither customer nor order, the state in which the
    // worker has to ask the cloud who the patient is.
    Uuid pending(const std::string& patient, const std::string& device = "d1") {
        const Uuid id = Uuid::new_v4();
        EXPECT_TRUE(h.ctx.queue->insert_result(id, "t1", std::nullopt, device, "[]", "[]", std::nullopt, std::nullopt,
                                               patient, std::nullopt, 100));
        return id;
    }
    // Stored as assigned in one commit: a sweep in between would find it pending and look it up.
    Uuid assigned(const std::string& patient, const std::string& device = "d1") {
        // Declared outside the transaction because the lambda fills it in and the caller needs it
        // after the commit.
        Uuid id;
        EXPECT_TRUE(h.ctx.queue->transaction([&]() -> QueueResult<void> {
            id = pending(patient, device);
            // The customer is derived from the patient number: assigned("5") gives a row that
            // belongs to "cust-5" without any lookup.
            auto set = h.ctx.queue->assign_result_customer(id, "cust-" + patient, std::nullopt, std::nullopt);
            if (!set) return std::unexpected(set.error());
            return {};
        }));
        return id;
    }
    // Moves the receiver into the worker, so a rig starts one worker at most. Tests that run
    // upload_one directly do not call this.
    void start() { worker = h.group->spawn(upload_worker(parts, std::move(ids.second))); }
    // The result ids of the uploads the cloud received, in arrival order.
    std::vector<std::string> uploaded_ids() {
        // Repeated ids are kept, which is what lets the tests count how often one result was sent;
        // a request without a meta part is passed over.
        std::vector<std::string> out;
        for (const auto& r : h.cloud.requests("POST", results))
            if (const auto* meta = r.part("meta")) out.push_back(Json::parse(meta->data).at("result_id"));
        return out;
    }
    // A queue error, a missing row and a row without an upload time all count as not marked.
    bool marked(const Uuid& id) {
        auto row = h.ctx.queue->get_result(id);
        return row && *row && (*row)->uploaded_at.has_value();
    }
    // Looks every 10 ms for up to 30 s. The mark is written after the cloud's answer, so having
    // seen the request is not enough to expect it.
    bool wait_marked(const Uuid& id) {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (marked(id)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// The cloud's answer naming customer `id`, who carries the patient number asked for.
Json found_customer(const std::string& id, const std::string& number) {
    // The number in the answer matters: a customer returned under a different number is not
    // accepted as the patient's.
    return Json{{"customer",
                 {{"id", id},
                  {"customer_number", number},
                  {"last_name", "Muster"},
                  {"first_name", "Anna"},
                  {"record_url", "https://x/" + id}}}};
}
// Echoes the number from the query, so one handler fits several patients: asked for "2", it names
// the given customer with number "2". The id is captured by value because the handler outlives
// this call.
vc_test::Handler answer_customer(const std::string& id) {
    return [id](const vc_test::RecordedRequest& r) {
        return FakeResponse::data(found_customer(id, r.query_value("customer_number").value_or("")));
    };
}

TEST(UploadWorker, WhenTheLinkReturnsTheWorkerSweepsAtOnceAndWritesTheFoundCustomerWithTheMark) {
    WorkerRig w;
    // A standing answer for each lookup. A 503 says nothing about the customer, so the rows must
    // stay pending and not turn open.
    w.h.cloud.set("GET", w.lookups, FakeResponse::text(503, "down"));
    const std::vector<Uuid> held = {w.pending("1"), w.pending("2"), w.pending("3")};
    w.start();
    ASSERT_TRUE(w.h.cloud.wait_for("GET", w.lookups, held.size(), 30s)) << "the first tick sweeps at once";
    // The order of these steps is the point: the link goes down, the cloud is repaired unnoticed,
    // and only the return of the link may trigger the sweep that finds the three rows.
    w.h.handle("t1", LinkEvent{LinkEvent::Disconnected{}});
    w.h.cloud.on("GET", w.lookups, answer_customer("cust-9"));
    w.h.handle("t1", LinkEvent{LinkEvent::Connected{}});
    for (const auto& id : held) {
        ASSERT_TRUE(w.wait_marked(id)) << "uploaded after the link's return, not at the next tick an hour away";
        const auto row = w.h.ctx.queue->get_result(id).value().value();
        // Customer, label and mark are read from the same row, so a mark written without the
        // customer found for it would show here.
        EXPECT_EQ(row.match_state, MatchState::Assigned);
        EXPECT_EQ(row.customer_ref, "cust-9");
        EXPECT_EQ(row.customer_label, "Muster, Anna");
    }
    for (const auto& r : w.h.cloud.requests("POST", w.results))
        EXPECT_EQ(Json::parse(r.part("meta")->data).value("customer_uuid", ""), "cust-9");
    // One upload for each row: neither the first sweep nor the one after the link's return may
    // send a row twice.
    EXPECT_EQ(w.uploaded_ids().size(), held.size());
}

TEST(UploadWorker, AFailedUploadKeepsTheCustomerFoundAndAStillPendingOneIsNotLookedUpAgain) {
    WorkerRig w;
    w.h.cloud.set("GET", w.lookups, FakeResponse::data(found_customer("cust-4", "4")));
    // Queued for one request only, so the first upload fails and the next one gets the cloud's
    // normal answer.
    w.h.cloud.push("POST", w.results, FakeResponse::text(503, "busy"));
    const Uuid id = w.pending("4");
    w.start();
    ASSERT_TRUE(w.h.cloud.wait_for("POST", w.results, 1, 30s));
    // The cloud sees the upload before the worker has stored its outcome, so the row is polled
    // until the customer is in it.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         w.h.ctx.queue->get_result(id).value()->match_state != MatchState::Assigned &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.h.ctx.queue->get_result(id).value()->customer_ref, "cust-4");
    EXPECT_FALSE(w.marked(id));
    // The rig's first wait is zero seconds, so the failed row is due again at once and this sweep
    // takes it.
    w.parts.sweep_now.notify_one();
    ASSERT_TRUE(w.wait_marked(id));
    EXPECT_EQ(w.h.cloud.count("GET", w.lookups), 1u) << "the second try uploads as assigned";
}

TEST(UploadWorker, AnUploadTheCloudHoldsDoesNotHoldUpTheOthersAndNoResultGoesTwiceAtOnce) {
    WorkerRig w;
    // The first upload's answer comes only after a minute (the worker is stopped long before).
    w.h.cloud.push("POST", w.results, FakeResponse::data(Json{{"skipped", Json::array()}}).after(60s));
    // Stored before the start, so the first sweep picks it up without its id passing through the
    // channel.
    const Uuid slow = w.assigned("1");
    w.start();
    ASSERT_TRUE(w.h.cloud.wait_for("POST", w.results, 1, 30s));
    // The same id again and again while it is under way, then a fresh one behind them.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(w.ids.first.try_send(slow), runtime::TrySend::Sent);
    // A sweep finds the slow row still unmarked, so this path, too, has to notice that its upload
    // is already under way.
    w.parts.sweep_now.notify_one();
    const Uuid fresh = w.assigned("2");
    ASSERT_EQ(w.ids.first.try_send(fresh), runtime::TrySend::Sent);
    ASSERT_TRUE(w.wait_marked(fresh)) << "uploaded while the first upload waits for its answer";
    EXPECT_FALSE(w.marked(slow));
    const auto ids = w.uploaded_ids();
    // Three ids through the channel and one sweep all named this row, yet the cloud must have
    // received it a single time.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), slow.to_string()), 1) << "never twice at once";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), fresh.to_string()), 1);
    // Aborts rather than closing the channel, because a closed channel would let the worker wait
    // out the held answer.
    w.worker.abort();
    EXPECT_TRUE(w.h.rt.block_on(w.worker.join_for(10s))) << "an upload under way is dropped with the worker";
    EXPECT_FALSE(w.marked(slow)) << "and its result stays for the next run";
}

// Closing the channel must lose neither the ids still queued in it nor the uploads already
// started; the join returns only when both are dealt with.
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

    // Six times the four uploads that run side by side, so a worker that finished the backlog
    // first would leave the lone result waiting for several rounds.
    constexpr std::size_t kBacklog = 24;
    std::vector<Uuid> backlog;
    for (std::size_t i = 0; i < kBacklog; ++i) backlog.push_back(w.assigned(std::to_string(100 + i), "d1"));
    const Uuid lone = w.assigned("9", "d2");
    // Two more of the first device after it: the second goes in only once the worker took the first, which it
    // takes only after it put the lone result into its work.
    const Uuid after1 = w.assigned("200", "d1"), after2 = w.assigned("201", "d1");

    // Shared with the cloud's thread, which may still look at them while a failed test ends.
    struct Holds {
        // Atomic because the test's thread sets the first and reads neither under a lock, while
        // the cloud's thread sets the second and reads both.
        std::atomic<bool> handed_over{false}, lone_arrived{false};
        std::string lone;
    };
    auto holds = std::make_shared<Holds>();
    // Written before the handler is installed and not changed afterwards, so the cloud's thread
    // can read the plain string without a lock.
    holds->lone = lone.to_string();
    w.h.cloud.on("POST", w.results, [holds](const vc_test::RecordedRequest& req) {
        auto ok = FakeResponse::data(Json{{"skipped", Json::array()}});
        // Set before the decision below, so that the lone upload is answered at once and does not
        // wait for its own arrival.
        if (Json::parse(req.part("meta")->data).at("result_id") == holds->lone) holds->lone_arrived = true;
        if (holds->lone_arrived) return ok;
        // The condition is fixed when the request comes in: an early upload is let go by the end
        // of the handing over, a later one only by the arrival of the lone result.
        if (!holds->handed_over) return std::move(ok).until([holds] { return holds->handed_over.load(); });
        return std::move(ok).until([holds] { return holds->lone_arrived.load(); });
    });
    // With a single place in the channel a full one is the normal case, so the send is tried again
    // each millisecond and given up after 30 s.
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
    // Comes after the lone result and the two behind it were taken. Releasing the first uploads
    // sooner would let lanes go free before the worker knew of the lone result.
    holds->handed_over = true;

    ASSERT_TRUE(w.wait_marked(lone)) << "waited behind the other device's backlog";
    std::vector<Uuid> all = backlog;
    all.insert(all.end(), {lone, after1, after2});
    for (const auto& id : all) EXPECT_TRUE(w.wait_marked(id));
    // 27 uploads are expected: 24 of the backlog, the lone one and the two after it.
    EXPECT_EQ(w.uploaded_ids().size(), all.size()) << "none twice";
}

TEST(UploadWorker, AnUploadWhoseMarkCannotBeWrittenHoldsBackNoOtherMark) {
    WorkerRig w;
    {
        // A second connection to the same file. A trigger belongs to the database and not to the
        // connection, so it also acts on the worker's writes after this one is closed.
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open((w.h.dir / "queue.sqlite").c_str(), &conn), SQLITE_OK);
        // Fires only for updates that set uploaded_at on the one patient, so storing the row and
        // assigning its customer still work and just the mark is refused. ABORT undoes the refused
        // statement alone.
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
    // Index 1 becomes the patient the trigger blocks; the others are 20, 22 and 23.
    for (std::size_t i = 0; i < kUploads; ++i) ids.push_back(w.assigned(i == 1 ? "gesperrt" : std::to_string(20 + i)));
    // All ids are in the channel before the worker starts, so the four uploads begin together and
    // their answers arrive close to each other.
    for (const auto& id : ids) ASSERT_EQ(w.ids.first.try_send(id), runtime::TrySend::Sent);
    w.start();
    for (std::size_t i = 0; i < kUploads; ++i) {
        // Waiting for the refused row would use up the whole 30 s, since its mark does not come.
        if (i == 1) continue;
        EXPECT_TRUE(w.wait_marked(ids[i])) << i;
    }
    EXPECT_FALSE(w.marked(ids[1])) << "its mark is refused";
    // The refused one may go again (a sweep finds it unmarked); each of the others went once.
    const auto uploaded = w.uploaded_ids();
    for (std::size_t i = 0; i < kUploads; ++i) {
        // Sending a row again after its mark was written would show here as a count of two.
        const auto n = std::count(uploaded.begin(), uploaded.end(), ids[i].to_string());
        if (i == 1)
            EXPECT_GE(n, 1) << i;
        else
            EXPECT_EQ(n, 1) << i;
    }
}

// ---- whose result it is ----------------------------------------------------------------------------------

Json customer_json(const std::string& id, std::optional<std::string> number, const std::string& last = "Muster",
                   const std::string& birth = "1970-01-01") {
    Json c = {{"id", id},
              {"last_name", last},
              {"first_name", "Anna"},
              {"birthdate", birth},
              {"record_url", "https://x/" + id}};
    // Without a number the key is left out entirely, which is the case of a customer record that
    // cannot confirm the number asked for.
    if (number) c["customer_number"] = *number;
    return c;
}

// Written as a device file gives it: the names in any case and the birth date usually as eight
// digits, day first, such as 02031985.
Json device_says(const std::string& name, const std::string& vorname, const std::string& birth) {
    return Json{{"name", name}, {"vorname", vorname}, {"geburtsdatum", birth}};
}

// A pending result of patient number `patient`, with what the file names and its order.
Uuid stored(WorkerRig& w, const std::string& patient, const std::optional<Json>& file_patient = std::nullopt,
            const std::optional<Uuid>& job = std::nullopt) {
    const Uuid id = Uuid::new_v4();
    std::optional<std::string> match;
    // Stored only when a patient is given, so a row without one has no names to compare and is
    // judged by its number alone.
    if (file_patient) match = file_patient->dump();
    EXPECT_TRUE(
        w.h.ctx.queue->insert_result(id, "t1", job, "d1", "[]", "[]", match, std::nullopt, patient, std::nullopt, 100));
    return id;
}

// Takes one row through a single upload attempt without worker, sweep or channel. The callers
// judge by the row and by the cloud's requests, not by the returned value.
bool run_one(WorkerRig& w, const Uuid& id) { return w.h.rt.block_on(upload_one(w.parts, id)); }

// Throws if the queue fails or the row does not exist, which ends the test instead of comparing an
// empty row.
ResultRow row_of(WorkerRig& w, const Uuid& id) { return w.h.ctx.queue->get_result(id).value().value(); }

std::size_t uploads_of(WorkerRig& w, const Uuid& id) {
    const auto ids = w.uploaded_ids();
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id.to_string()));
}

TEST(UploadWorker, ALookupAnswerThatProvesNoCustomerUploadsNothingAndIsNotAskedAgain) {
    // Put together as text because a Json object holds a key once; the second customer would be
    // lost before the cloud could send it.
    const std::string dup_body = R"({"data":{"customer":)" + customer_json("c-12", "12").dump() + R"(,"customer":)" +
                                 customer_json("c-13", "12").dump() + "}}";
    // Each case asks for number 12 and gets an answer that looks usable at first sight. In the
    // first, customer 99 comes back, so the row is held and the reason quotes the 99.
    const struct {
        const char* what;
        FakeResponse answer;
        const char* event;
        const char* reason_part;  // none: open without a reason
    } cases[] = {
        {"another customer", FakeResponse::data(Json{{"customer", customer_json("c-99", "99", "Fremd")}}),
         "result_held_customer_mismatch", "Nummer „99“"},
        {"a customer without the number", FakeResponse::data(Json{{"customer", customer_json("c-7", std::nullopt)}}),
         "result_held_customer_mismatch", "ohne diese Nummer"},
        {"an empty id", FakeResponse::data(Json{{"customer", customer_json("", "12")}}), "result_open_unmatched",
         nullptr},
        {"two customers as a list",
         FakeResponse::data(
             Json{{"customer", Json::array({customer_json("c-12", "12"), customer_json("c-13", "12")})}}),
         "result_lookup_ambiguous", "mehrere Kunden"},
        {"a list of two beside one",
         FakeResponse::data(
             Json{{"customer", customer_json("c-12", "12")},
                  {"customers", Json::array({customer_json("c-12", "12"), customer_json("c-13", "12")})}}),
         "result_lookup_ambiguous", "mehrere Kunden"},
        {"the customer given twice", FakeResponse::make(200, dup_body, "application/json"), "result_lookup_ambiguous",
         "mehrere Kunden"},
    };
    // A fresh rig for each case lets the counts of events, lookups and uploads start from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerRig w;
        w.h.cloud.set("GET", w.lookups, c.answer);
        const Uuid id = stored(w, "12");
        run_one(w, id);
        const ResultRow row = row_of(w, id);
        // Open and no longer pending: that state is what keeps the second run below from asking
        // the cloud again.
        EXPECT_EQ(row.match_state, MatchState::Open);
        EXPECT_EQ(row.customer_ref, std::nullopt);
        EXPECT_FALSE(row.uploaded_at);
        if (c.reason_part) {
            ASSERT_TRUE(row.wait_reason);
            EXPECT_NE(row.wait_reason->find(c.reason_part), std::string::npos) << *row.wait_reason;
        } else {
            EXPECT_EQ(row.wait_reason, std::nullopt);
        }
        EXPECT_EQ(w.h.events_with(c.event), 1u);
        run_one(w, id);  // a sweep later
        EXPECT_EQ(w.h.cloud.count("GET", w.lookups), 1u) << "not looked up again";
        EXPECT_EQ(w.h.cloud.count("POST", w.results), 0u) << "nothing uploaded";
    }
}

TEST(UploadWorker, AFileWhoseNameAndBirthDateContradictItsOrderIsHeldAndItsOrderStaysOpen) {
    WorkerRig w;
    // The order and the file share patient number 12 but describe different people, which is what
    // a file saved under the wrong patient looks like.
    const Uuid job = Uuid::new_v4();
    ASSERT_TRUE(w.h.ctx.queue->insert_job(job, "t1", "d1", exam_payload("d1", "12").dump(), 50));
    ASSERT_TRUE(w.h.ctx.queue->set_job_status(job, JobStatus::awaiting_result, std::nullopt, 60));
    // The cloud would confirm number 12 if it were asked, so a lookup made in spite of the
    // contradiction would lead to an upload.
    w.h.cloud.set("GET", w.lookups, FakeResponse::data(Json{{"customer", customer_json("c-12", "12")}}));
    const Uuid id = stored(w, "12", device_says("MARTINS", "DANIEL", "02031985"), job);
    run_one(w, id);
    const ResultRow row = row_of(w, id);
    EXPECT_EQ(row.match_state, MatchState::Open);
    EXPECT_FALSE(row.uploaded_at);
    ASSERT_TRUE(row.wait_reason);
    EXPECT_NE(row.wait_reason->find("Nachname laut Gerät „MARTINS“, laut Auftrag „Muster“"), std::string::npos)
        << *row.wait_reason;
    // Both dates are shown in the same form, whatever form they were stored in: 02031985 from the
    // file becomes 02.03.1985.
    EXPECT_NE(row.wait_reason->find("Geburtsdatum laut Gerät 02.03.1985, laut Auftrag 01.01.1970"), std::string::npos)
        << *row.wait_reason;
    EXPECT_EQ(w.h.events_with("result_held_patient_mismatch"), 1u);
    EXPECT_EQ(w.h.cloud.count("GET", w.lookups), 0u) << "the order's own patient number proves nothing now";
    EXPECT_EQ(w.h.cloud.count("POST", w.results), 0u);
    EXPECT_EQ(w.h.job(job)->status, JobStatus::awaiting_result) << "the order is not closed as done";
    // No message for the cloud may be waiting either, since it would report progress on an order
    // that has no result.
    EXPECT_TRUE(w.h.outbox("t1", job).empty());

    // Held for the user: an assignment by hand is the user's word and goes.
    ASSERT_TRUE(w.h.ctx.queue->assign_result_customer(id, "c-12", std::string("Muster, Anna"), std::nullopt).value());
    // The assignment also clears the reason for the wait, so the row no longer appears as held.
    EXPECT_EQ(row_of(w, id).wait_reason, std::nullopt);
    w.h.cloud.set("POST", w.results, FakeResponse::data(Json{{"skipped", Json::array()}}));
    // The contradiction with the order still stands in the row, but it is not held against a
    // customer chosen by hand.
    run_one(w, id);
    EXPECT_TRUE(w.marked(id));
}

TEST(UploadWorker, TheSamePatientWrittenAsStaffWouldIsUploadedAndAContradictedCustomerIsHeld) {
    WorkerRig w;
    const Uuid job = Uuid::new_v4();
    Json payload = exam_payload("d1", "12");
    // The order, the file and the cloud spell the name in three ways: with umlauts and hyphen, in
    // capitals with UE, and in small letters with a space. All three have to count as the same
    // name.
    payload["patient"]["name"] = "Müller-Lüdenscheidt";
    payload["patient"]["geburtsdatum"] = "01011970";
    ASSERT_TRUE(w.h.ctx.queue->insert_job(job, "t1", "d1", payload.dump(), 50));
    w.h.cloud.set("POST", w.results, FakeResponse::data(Json{{"skipped", Json::array()}}));
    w.h.cloud.push("GET", w.lookups,
                   FakeResponse::data(Json{{"customer", customer_json("c-12", "12", "müller lüdenscheidt")}}));
    // The first name differs from the customer's, HANS against Anna, and the upload still goes
    // through: surname and birth date decide.
    const Uuid same = stored(w, "12", device_says("MUELLER-LUEDENSCHEIDT", "HANS", "01011970"), job);
    run_one(w, same);
    EXPECT_TRUE(w.marked(same));
    EXPECT_EQ(row_of(w, same).customer_ref, "c-12");

    // No order; the cloud's customer carries the number, but another birth date than the file.
    w.h.cloud.push("GET", w.lookups,
                   FakeResponse::data(Json{{"customer", customer_json("c-13", "13", "Muster", "1971-01-01")}}));
    // Stored without an order, so the customer record from the lookup is the only thing the file
    // can be compared with, and the reason names that record as its source.
    const Uuid other = stored(w, "13", device_says("Muster", "Anna", "01011970"));
    run_one(w, other);
    const ResultRow row = row_of(w, other);
    EXPECT_FALSE(row.uploaded_at);
    EXPECT_EQ(row.match_state, MatchState::Open);
    ASSERT_TRUE(row.wait_reason);
    EXPECT_NE(row.wait_reason->find("Geburtsdatum laut Gerät 01.01.1970, laut Kundenakte 01.01.1971"),
              std::string::npos)
        << *row.wait_reason;
    EXPECT_EQ(uploads_of(w, other), 0u);
    // The held row must not cause the first one to be sent again.
    EXPECT_EQ(uploads_of(w, same), 1u);
}

// ---- retries -----------------------------------------------------------------------------------------------

// The stored next attempt as if its time had come.
void make_due(WorkerRig& w, const Uuid& id) {
    // Opens its own connection to the queue's file, because the test wants to change a column
    // behind the queue's back.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((w.h.dir / "queue.sqlite").c_str(), &conn), SQLITE_OK);
    // One second after the epoch is in the past for any clock. An id that matches no row would go
    // unnoticed here, as the statement still succeeds; the missing upload shows it later.
    const std::string sql = "UPDATE results SET retry_at = 1 WHERE uuid = '" + id.to_string() + "'";
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
}

// The wait the row holds, measured from the moments around the upload.
void expect_wait(const ResultRow& row, std::int64_t before, std::int64_t after, std::int64_t wait) {
    // Returns before the reads below if the row holds no time at all.
    ASSERT_TRUE(row.retry_at);
    // The clock may move on during the upload, so the time is checked against a range: a wait of
    // 60 between the moments 1000 and 1001 must give 1060 or 1061.
    EXPECT_GE(*row.retry_at, before + wait);
    EXPECT_LE(*row.retry_at, after + wait);
}

TEST(UploadWorker, RepeatedFailuresOfOneResultWaitLongerEachTimeWithinTheBoundAndSayWhy) {
    WorkerRig w;
    // With 60 s at first and a bound of 300 s, the waits double to 120 and 240; the next would be
    // 480 and is cut to 300, where it stays.
    w.parts.retry_initial = 60s;
    w.parts.retry_max = 300s;
    w.h.cloud.set("POST", w.results, FakeResponse::text(500, "kaputt"));
    const Uuid id = w.assigned("5");
    for (const std::int64_t wait : {60, 120, 240, 300, 300}) {
        SCOPED_TRACE(wait);
        // Taken anew in each round, so the check is for one more upload and not for a total.
        const auto sent = uploads_of(w, id);
        const std::int64_t before = proxy_core::engine::now_secs();
        run_one(w, id);
        const std::int64_t after = proxy_core::engine::now_secs();
        EXPECT_EQ(uploads_of(w, id), sent + 1);
        const ResultRow row = row_of(w, id);
        expect_wait(row, before, after, wait);
        ASSERT_TRUE(row.wait_reason);
        EXPECT_NE(row.wait_reason->find("HTTP 500"), std::string::npos) << *row.wait_reason;
        EXPECT_NE(row.wait_reason->find("Nächster Versuch"), std::string::npos) << *row.wait_reason;
        EXPECT_EQ(row.wait_reason->find("kaputt"), std::string::npos) << "the cloud's words stay in the log";
        run_one(w, id);  // a sweep before the time
        EXPECT_EQ(uploads_of(w, id), sent + 1) << "not sent again before its time";
        // Only moves the time of the next attempt. The failure count stays in the row, and the
        // next wait is worked out from it.
        make_due(w, id);
    }
    EXPECT_EQ(row_of(w, id).upload_failures, 5);
    w.h.cloud.set("POST", w.results, FakeResponse::data(Json{{"skipped", Json::array()}}));
    // Due at once because the last round ended with make_due. The success has to clear the reason
    // along with setting the mark.
    run_one(w, id);
    const ResultRow done = row_of(w, id);
    EXPECT_TRUE(done.uploaded_at);
    EXPECT_EQ(done.wait_reason, std::nullopt);
    EXPECT_EQ(uploads_of(w, id), 6u) << "the same result id each time";
}

TEST(UploadWorker, RetryAfterOf429And503IsWaitedOutWithinTheBound) {
    // A wait named by the cloud ends the upload after one attempt and is stored in the row;
    // without a readable one, all three attempts are used. Blanks around the number are ignored, a
    // huge number is cut to the bound, and a date counts as no number.
    const struct {
        int status;
        std::optional<std::string> retry_after;
        std::size_t sent;   // with three attempts an upload
        std::int64_t wait;  // initial 1 s, bound an hour
    } cases[] = {
        {503, "120", 1, 120},
        {429, " 90 ", 1, 90},
        {429, "999999999999", 1, 3600},
        {503, std::nullopt, 3, 1},
        {503, "Wed, 21 Oct 2015 07:28:00 GMT", 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.retry_after.value_or("-"));
        WorkerRig w;
        w.parts.retry_initial = 1s;
        w.parts.retry_max = 3600s;
        // Works on a copy of the rig's uploader, which then replaces it, so that just the number
        // of attempts differs from the other tests.
        auto up = std::make_shared<Uploader>(*w.parts.uploader);
        up->max_attempts = 3;
        w.parts.uploader = up;
        FakeResponse busy = FakeResponse::text(c.status, "später");
        if (c.retry_after) busy.headers = {{"Retry-After", *c.retry_after}};
        // A standing answer, so the second and third attempts of the same upload meet the same
        // refusal.
        w.h.cloud.set("POST", w.results, busy);
        const Uuid id = w.assigned("6");
        const std::int64_t before = proxy_core::engine::now_secs();
        run_one(w, id);
        const std::int64_t after = proxy_core::engine::now_secs();
        EXPECT_EQ(uploads_of(w, id), c.sent);
        const ResultRow row = row_of(w, id);
        expect_wait(row, before, after, c.wait);
        ASSERT_TRUE(row.wait_reason);
        EXPECT_NE(row.wait_reason->find(std::to_string(c.status)), std::string::npos) << *row.wait_reason;
    }
}

TEST(UploadRules, TheWaitDoublesFromTheFirstWaitUpToTheBoundAndTakesTheCloudsWithinIt) {
    // The seventh failure would give 60 * 2^6 = 3840 and is cut to 3600; no failure counts like
    // the first. The cloud's value only lengthens the wait: 10 leaves the 60, 600 replaces it, and
    // a negative one has no effect.
    const struct {
        std::int64_t failures;
        std::optional<std::int64_t> retry_after;
        std::int64_t wait;
    } cases[] = {
        {1, std::nullopt, 60},
        {2, std::nullopt, 120},
        {3, std::nullopt, 240},
        {7, std::nullopt, 3600},
        {1'000'000, std::nullopt, 3600},
        {0, std::nullopt, 60},
        {1, 10, 60},
        {1, 600, 600},
        {1, 1'000'000, 3600},
        {1, -5, 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_delay(c.failures, 60s, 3600s, c.retry_after).count(), c.wait) << c.failures;
    // Doubling zero must not end at the bound, however many failures there were; the rig relies on
    // this for its retries without a wait.
    EXPECT_EQ(retry_delay(1'000'000, 0s, 3600s).count(), 0) << "no wait stays no wait";
    // The third failure doubles 7 twice, to 28, with the largest possible bound, so adding to or
    // multiplying that bound would overflow.
    EXPECT_EQ(retry_delay(3, 7s, std::chrono::seconds::max()).count(), 28) << "no bound to overflow";
    // 7 * 2^99 does not fit into the type, so the result has to stop at the bound instead of
    // wrapping round.
    EXPECT_EQ(retry_delay(100, 7s, std::chrono::seconds::max()), std::chrono::seconds::max());
}

TEST(UploadRules, PatientsAreComparedAsStaffCompareThem) {
    // Umlauts become two letters, a hyphen counts like a space, and case plays no part.
    EXPECT_EQ(name_key("Müller-Lüdenscheidt"), name_key("MUELLER LUEDENSCHEIDT"));
    EXPECT_EQ(name_key("Strauß"), name_key("STRAUSS"));
    EXPECT_EQ(name_key("Ébert"), name_key("ébert"));
    EXPECT_NE(name_key("Martins"), name_key("Müller"));
    // Eight digits are read as day, month and year, and the key turns them round to year, month,
    // day, so that different notations can be compared as text.
    EXPECT_EQ(birth_date_key("01011970"), "19700101");
    EXPECT_EQ(birth_date_key("01.01.1970"), "19700101");
    EXPECT_EQ(birth_date_key("1970-01-01"), "19700101");
    EXPECT_EQ(birth_date_key("1970-01-01T00:00:00Z"), "19700101");
    EXPECT_EQ(birth_date_key("1970"), std::nullopt);
    // The thirteenth month does not exist, so there is no key; the digits are not accepted merely
    // for being eight.
    EXPECT_EQ(birth_date_key("13131970"), std::nullopt);

    const PatientMatch file{"MÜLLER", "HANS", "01011970"};
    // Umlaut against UE and two notations of the date: neither is a difference, so nothing is
    // returned.
    EXPECT_EQ(patient_difference(file, "Mueller", "1970-01-01", "Kundenakte"), std::nullopt);
    EXPECT_EQ(patient_difference(file, "", "", "Auftrag"), std::nullopt) << "what is not named is not compared";
    // The same holds for the other side: a file that names nobody contradicts nobody.
    EXPECT_EQ(patient_difference(PatientMatch{"", "", ""}, "Muster", "01011971", "Auftrag"), std::nullopt);
    // Two differences at once must both be in the text, not only the first one found.
    auto both = patient_difference(file, "Martins", "02.03.1985", "Auftrag");
    ASSERT_TRUE(both);
    EXPECT_NE(both->find("Nachname laut Gerät „MÜLLER“, laut Auftrag „Martins“"), std::string::npos) << *both;
    EXPECT_NE(both->find("Geburtsdatum laut Gerät 01.01.1970, laut Auftrag 02.03.1985"), std::string::npos) << *both;
    auto unreadable = patient_difference(file, "Müller", "irgendwann", "Kundenakte");
    ASSERT_TRUE(unreadable) << "a date that cannot be read proves nothing";
}

TEST(UploadRules, RejectionsAreTheLasting4xx) {
    // The edges of the range are 399 and 400 below, 499 and 500 above. Within it 404, 408 and 429
    // are left out, as those can change without the result being altered.
    const struct {
        std::uint16_t status;
        bool rejection;
    } cases[] = {{399, false}, {400, true},  {401, true}, {404, false}, {408, false},
                 {422, true},  {429, false}, {499, true}, {500, false}, {503, false}};
    for (const auto& c : cases) EXPECT_EQ(is_rejection(c.status), c.rejection) << c.status;
}

TEST(UploadRules, TheReasonIsTheCloudsErrorTextElseTheStatus) {
    // The error text is used only if the body is an object with a string under that key. An empty
    // string is still a string and is returned as it is; plain text, a number or a list falls back
    // to the status.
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
    // The fields are optional, so a missing name and an empty one can be told apart. The company
    // is used only when both names are missing.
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
    // Blanks alone count as no number, while a number with blanks around it is passed on as it
    // stands.
    EXPECT_EQ(non_empty(std::string(" \t ")), std::nullopt);
    EXPECT_EQ(non_empty(std::string(" 12 ")), " 12 ") << "not trimmed";
}

}  // namespace

}  // namespace engine_upload_test_file
