#include "engine_main.hpp"

#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine_harness.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "support/gdt_fixtures.hpp"
#include "engine_link.hpp"
#include "proxy_core/engine/engine_upload.hpp"
#include "proxy_core/records/saturating.hpp"

namespace engine_main_test_file {

using namespace engine_test;

namespace {

// A real SQLite fault: inserts into `results` fail while the trigger exists.
void block_result_inserts(const std::filesystem::path& db, bool blocked) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    const char* sql = blocked ? "CREATE TRIGGER block_results BEFORE INSERT ON results "
                                "BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;"
                              : "DROP TRIGGER block_results;";
    EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
}

// The outbox refuses the reports that meet `condition` (on NEW) while the trigger exists.
void refuse_reports_where(const std::filesystem::path& db, const std::string& condition) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    const std::string sql = "CREATE TRIGGER refuse_reports BEFORE INSERT ON job_status_queue WHEN " + condition +
                            " BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;";
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
}

// The outbox refuses reports of `status`.
void refuse_reports(const std::filesystem::path& db, std::string_view status) {
    refuse_reports_where(db, "NEW.status = '" + std::string(status) + "'");
}

struct Incoming {
    IncomingResult result;
    ResultAckWaiter ack;
};
Incoming incoming(const std::string& device, const std::string& patient = "12") {
    auto [ack, waiter] = make_result_ack();
    IncomingResult r;
    r.device_id = device;
    r.result_id = Uuid::new_v4();
    r.patient_ref = patient;
    r.values = {Measurement{"HF", "72", "1/min", std::nullopt}};
    r.ack = std::move(ack);
    return Incoming{std::move(r), std::move(waiter)};
}

// The acknowledgement's answer within the limit: none while unanswered.
std::optional<bool> ack_within(runtime::Runtime& rt, ResultAckWaiter& w, ms limit) {
    auto wait = [](ResultAckWaiter& w, ms limit) -> runtime::Task<std::optional<bool>> {
        auto r = co_await runtime::select_biased(w.wait_case(), runtime::timer_case(limit));
        if (r.index() != 0) co_return std::nullopt;
        co_return std::get<0>(r).value_or(false);
    };
    return rt.block_on(wait(w, limit));
}

// A main loop on the harness's context; the test holds the other ends.
struct Loop {
    Harness& h;
    std::shared_ptr<Queue> queue;
    std::pair<runtime::Sender<IncomingResult>, runtime::Receiver<IncomingResult>> results =
        runtime::channel<IncomingResult>(kUploadCapacity);
    std::optional<runtime::OneshotSender<runtime::Unit>> stop;
    std::optional<runtime::OneshotReceiver<EngineExit>> exit;
    runtime::TaskHandle task;

    explicit Loop(Harness& h) : h(h), queue(h.ctx.queue) {}
    void start() {
        auto [stop_tx, stop_rx] = runtime::oneshot<runtime::Unit>();
        auto [exit_tx, exit_rx] = runtime::oneshot<EngineExit>();
        stop.emplace(std::move(stop_tx));
        exit.emplace(std::move(exit_rx));
        MainLoopParts parts{
            {}, std::move(h.links.second), std::move(results.second), std::move(stop_rx), std::move(exit_tx)};
        task = h.group->spawn(engine_main_loop(std::move(h.ctx), std::move(parts)));
    }
    void send_stop() {
        if (stop) stop->send(runtime::Unit{});
        stop.reset();
    }
    bool ended_within(ms limit) { return h.rt.block_on(task.join_for(limit)); }
};

TEST(MainLoop, ResultsStillInTheChannelAtAStopAreStoredBeforeTheRunEnds) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1");
    Loop loop(h);
    std::vector<Incoming> sent;
    for (int i = 0; i < 8; ++i) {
        sent.push_back(incoming("d1"));
        ASSERT_EQ(loop.results.first.try_send(std::move(sent.back().result)), runtime::TrySend::Sent);
    }
    loop.start();
    loop.send_stop();  // ready together with the results: the select may take it first
    ASSERT_TRUE(loop.ended_within(5s));
    for (auto& s : sent) {
        EXPECT_EQ(ack_within(h.rt, s.ack, 1s), true);
        EXPECT_TRUE(loop.queue->result_exists(s.result.result_id).value()) << s.result.result_id.to_string();
    }
}

// The warnings the user was shown about results that could not be stored.
std::size_t store_warnings(const proxy_core::EventBuffer& events) {
    std::size_t n = 0;
    for (const auto& e : events.recent(50))
        if (e.code == "result_store_failed" && e.level == EventLevel::warn) ++n;
    return n;
}

TEST(MainLoop, AResultThatCannotBeStoredIsKeptAndStoredOnALaterTick) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1");
    h.ctx.timeout_check_interval = 1s;
    auto events = h.ctx.events;
    block_result_inserts(h.dir / "queue.sqlite", true);
    Loop loop(h);
    loop.start();
    auto r = incoming("d1");
    const Uuid id = r.result.result_id;
    ASSERT_EQ(loop.results.first.try_send(std::move(r.result)), runtime::TrySend::Sent);

    // Not stored: the user sees a warning, and no answer went back, so the connector keeps the files.
    auto warned = [&] { return store_warnings(*events); };
    for (int i = 0; i < 1000 && warned() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(warned(), 0u);
    EXPECT_EQ(ack_within(h.rt, r.ack, 50ms), std::nullopt);
    EXPECT_FALSE(loop.queue->result_exists(id).value());
    EXPECT_EQ(warned(), 1u);

    block_result_inserts(h.dir / "queue.sqlite", false);
    EXPECT_EQ(ack_within(h.rt, r.ack, 3s), true) << "stored at the next tick";
    EXPECT_TRUE(loop.queue->result_exists(id).value());
    loop.send_stop();
    EXPECT_TRUE(loop.ended_within(5s));
}

TEST(MainLoop, AResultThatNeverStoresIsGivenUpToTheNextImport) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1");
    h.ctx.timeout_check_interval = 1s;
    auto events = h.ctx.events;
    block_result_inserts(h.dir / "queue.sqlite", true);
    Loop loop(h);
    loop.start();
    auto r = incoming("d1");
    ASSERT_EQ(loop.results.first.try_send(std::move(r.result)), runtime::TrySend::Sent);
    EXPECT_EQ(ack_within(h.rt, r.ack, std::chrono::seconds(kStoreAttempts + 3)), false);
    EXPECT_EQ(store_warnings(*events), 1u) << "one entry per result, not per attempt";
    loop.send_stop();
    EXPECT_TRUE(loop.ended_within(5s));
}

TEST(MainLoop, AFullUploadChannelDoesNotHoldUpTheLoop) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
    // A binding whose worker takes nothing: its channel is full.
    auto [tx, rx] = runtime::channel<Uuid>(1);
    ASSERT_EQ(tx.try_send(Uuid::new_v4()), runtime::TrySend::Sent);
    BindingRuntime b;
    b.uploads.emplace(tx);
    h.ctx.bindings.emplace("t1", std::move(b));

    auto r = incoming("d1");
    const Uuid id = r.result.result_id;
    auto run = [](EngineCtx& ctx, IncomingResult result) -> runtime::Task<void> {
        (void)co_await handle_incoming_result(ctx, std::move(result));
    };
    auto task = h.group->spawn(run(h.ctx, std::move(r.result)));
    EXPECT_TRUE(h.rt.block_on(task.join_for(3s))) << "the loop waited for room";
    EXPECT_TRUE(h.ctx.queue->result_exists(id).value());
    EXPECT_EQ(ack_within(h.rt, r.ack, 1s), true);

    // The hand-over of pending results at loop start and after a reconnection does not wait either.
    auto pending = h.group->spawn(enqueue_pending_uploads(h.ctx, "t1"));
    EXPECT_TRUE(h.rt.block_on(pending.join_for(3s))) << "the hand-over waited for room";
    h.ctx.bindings.clear();
}

// A process may die between any two commits: a job's state and its report are written together or not at all,
// so the cloud hears every state the queue holds.
TEST(MainLoop, AStateWhoseReportCannotBeQueuedIsNotKeptEither) {
    const Uuid job = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
    struct Case {
        const char* what;
        const char* refused;
        std::optional<JobStatus> stored;  // the job's state before; none: no row
        std::function<void(Harness&)> act;
        std::optional<JobStatus> expected;  // the job's state after; none: no row
        std::vector<std::string> outbox;
    };
    const Case cases[] = {
        {"a job from the cloud",
         "received",
         std::nullopt,
         [&](Harness& h) { h.create("t1", job, exam_payload("d1")); },
         std::nullopt,
         {}},
        {"its dispatch",
         "awaiting_result",
         std::nullopt,
         [&](Harness& h) { h.create("t1", job, exam_payload("d1")); },
         JobStatus::received,
         {"received"}},
        {"its result",
         "result_processed",
         JobStatus::awaiting_result,
         [&](Harness& h) {
             auto r = incoming("d1", "12");
             const Uuid id = r.result.result_id;
             auto held = h.rt.block_on(handle_incoming_result(h.ctx, std::move(r.result)));
             EXPECT_TRUE(held) << "kept for the next attempt";
             EXPECT_FALSE(h.ctx.queue->result_exists(id).value());
             EXPECT_EQ(ack_within(h.rt, r.ack, 100ms), std::nullopt) << "the files stay";
         },
         JobStatus::awaiting_result,
         {}},
        {"its time-out",
         "timeout",
         JobStatus::awaiting_result,
         [&](Harness& h) { check_timeouts(h.ctx); },
         JobStatus::awaiting_result,
         {}},
        {"a cancellation",
         "cancelled",
         JobStatus::awaiting_result,
         [&](Harness& h) { h.rt.block_on(cancel_job(h.ctx, job)); },
         JobStatus::awaiting_result,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h({device_entry("d1", "EKG", {"C1"}, Json::object())});
        h.ctx.test_job_timeouts["d1"] = 0ms;
        h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
        auto [ids, ids_rx] = runtime::channel<Uuid>(8);  // an active binding without a poll loop
        BindingRuntime b;
        b.uploads.emplace(ids);
        h.ctx.bindings.emplace("t1", std::move(b));
        if (c.stored) {
            ASSERT_TRUE(h.ctx.queue->insert_job(job, "t1", "d1", exam_payload("d1", "12").dump(), 100).has_value());
            ASSERT_TRUE(h.ctx.queue->set_job_status(job, *c.stored, std::nullopt, 100).has_value());
        }
        refuse_reports(h.dir / "queue.sqlite", c.refused);
        c.act(h);
        const auto row = h.job(job);
        EXPECT_EQ(row ? std::optional(row->status) : std::nullopt, c.expected);
        EXPECT_EQ(h.outbox("t1", job), c.outbox);
        h.ctx.bindings.clear();
    }
}

// A list's new jobs are stored together and its refusals written together; when one of them cannot be written,
// the others are written one by one and only that one is missing, as it would be on its own.
TEST(MainLoop, AJobOfAListThatCannotBeWrittenHoldsBackNoOtherOfTheList) {
    auto id = [](int n) { return *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-00000000000" + std::to_string(n)); };
    struct Case {
        const char* what;
        std::string refused;              // the report of job 2 the outbox refuses
        std::optional<JobStatus> second;  // job 2's state after; none: no row
        std::vector<std::string> second_outbox;
    };
    const Case cases[] = {
        {"its received report", "received", std::nullopt, {}},
        {"its failure", "failed", JobStatus::received, {"received"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h({device_entry("d1", "EKG", {"C1"})});
        h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
        refuse_reports_where(h.dir / "queue.sqlite",
                             "NEW.job_id = '" + id(2).to_string() + "' AND NEW.status = '" + c.refused + "'");
        // Unknown devices but for job 3.
        h.handle("t1", LinkEvent{LinkEvent::OpenJobs{
                           {job_create(id(1), exam_payload("fehlt")), job_create(id(2), exam_payload("fehlt")),
                            job_create(id(3), exam_payload("d1")), job_create(id(4), exam_payload("fehlt"))}}});
        for (int n : {1, 4}) {
            ASSERT_TRUE(h.job(id(n))) << n;
            EXPECT_EQ(h.job(id(n))->status, JobStatus::failed) << n;
            EXPECT_EQ(h.outbox("t1", id(n)), (std::vector<std::string>{"received", "failed"})) << n;
        }
        ASSERT_TRUE(h.job(id(3)));
        EXPECT_EQ(h.job(id(3))->status, JobStatus::awaiting_result);
        EXPECT_EQ(h.outbox("t1", id(3)), (std::vector<std::string>{"received", "sent_to_device", "awaiting_result"}));
        const auto second = h.job(id(2));
        EXPECT_EQ(second ? std::optional(second->status) : std::nullopt, c.second);
        EXPECT_EQ(h.outbox("t1", id(2)), c.second_outbox);
    }
}

// Whether the notifier was woken, within a short wait.
bool was_notified(runtime::Runtime& rt, runtime::Notify n) {
    auto wait = [](runtime::Notify n) -> runtime::Task<bool> {
        auto r = co_await runtime::select_biased(n.notified_case(), runtime::timer_case(100ms));
        co_return r.index() == 0;
    };
    return rt.block_on(wait(std::move(n)));
}

TEST(MainLoop, AResultRefusedByAFullUploadChannelAsksForASweepWhileTheLinkIsUp) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        Harness h({device_entry("d1", "EKG", {"C1"})});
        h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
        auto [tx, rx] = runtime::channel<Uuid>(1);
        ASSERT_EQ(tx.try_send(Uuid::new_v4()), runtime::TrySend::Sent);  // full
        BindingRuntime b;
        b.uploads.emplace(tx);
        runtime::Notify sweep = b.sweep_now;
        h.ctx.bindings.emplace("t1", std::move(b));
        h.ctx.binding_status->set_connected("t1", connected);

        auto r = incoming("d1");
        (void)h.rt.block_on(handle_incoming_result(h.ctx, std::move(r.result)));
        EXPECT_EQ(was_notified(h.rt, sweep), connected) << "a result";
        // The hand-over of the pending results after a reconnection refuses ids the same way.
        h.rt.block_on(enqueue_pending_uploads(h.ctx, "t1"));
        EXPECT_EQ(was_notified(h.rt, sweep), connected) << "the hand-over";
        h.ctx.bindings.clear();
    }
}

// Two lists of one binding wait when the loop looks: only the newer is taken in. Were the older one taken in
// too, its job would be stored, started at the device and then cancelled by the newer list.
TEST(MainLoop, AListThatANewerOneOfItsBindingReplacesIsNotTakenIn) {
    const Uuid old_job = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
    const Uuid new_job = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000002");
    const Uuid other_job = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000003");
    Harness h({device_entry("d1", "EKG", {"C1"}), device_entry("d2", "EKG 2", {"C1"})});
    h.add_binding("t1", "C1", std::nullopt, /*link=*/false);
    h.add_binding("t2", "C1", std::nullopt, /*link=*/false);
    auto list = [](std::vector<JobCreate> jobs) { return LinkEvent{LinkEvent::OpenJobs{std::move(jobs)}}; };
    auto& tx = h.links.first;
    ASSERT_EQ(tx.try_send({"t1", list({job_create(old_job, exam_payload("d1"))})}), runtime::TrySend::Sent);
    // Another binding's list in between is its own and stays.
    ASSERT_EQ(tx.try_send({"t2", list({job_create(other_job, exam_payload("d2"))})}), runtime::TrySend::Sent);
    ASSERT_EQ(tx.try_send({"t1", LinkEvent{LinkEvent::Connected{}}}), runtime::TrySend::Sent);
    ASSERT_EQ(tx.try_send({"t1", list({job_create(new_job, exam_payload("d1"))})}), runtime::TrySend::Sent);
    auto status = h.ctx.binding_status;
    Loop loop(h);
    loop.start();
    auto started = [&] {
        auto a = loop.queue->get_job(new_job).value(), b = loop.queue->get_job(other_job).value();
        return a && a->status == JobStatus::awaiting_result && b && b->status == JobStatus::awaiting_result;
    };
    for (auto limit = std::chrono::steady_clock::now() + 30s; !started() && std::chrono::steady_clock::now() < limit;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started());
    EXPECT_FALSE(loop.queue->get_job(old_job).value()) << "the older list was taken in";
    EXPECT_TRUE(h.fake->calls("cancel").empty());
    EXPECT_EQ(h.fake->calls("start").size(), 2u);
    EXPECT_TRUE(status->get("t1").value().connected) << "the events between the lists are handled";
    loop.send_stop();
    ASSERT_TRUE(loop.ended_within(30s));
}

TEST(MainLoop, JobTimeOutFromTheDevicesValues) {
    struct Case {
        const char* what;
        Json values;
        std::optional<ms> injected;  // the run's test setting for the device
        ms expected;
    };
    const Case cases[] = {
        {"injected milliseconds", Json::object(), 1500ms, 1500ms},
        {"injected milliseconds before minutes", Json{{"timeout_minuten", 2}}, 20ms, 20ms},
        {"zero injected: the 10 ms floor", Json::object(), 0ms, 10ms},
        {"negative injected: the 10 ms floor", Json::object(), -1ms, 10ms},
        {"minutes", Json{{"timeout_minuten", 30}}, std::nullopt, 1'800'000ms},
        {"minutes as text: the default", Json{{"timeout_minuten", "30"}}, std::nullopt, 1'800'000ms},
        {"a stored test key is never read", Json{{"_test_timeout_ms", 0}, {"timeout_minuten", 2}}, std::nullopt,
         120'000ms},
        {"huge minutes: held, not wrapped", Json{{"timeout_minuten", std::numeric_limits<std::uint64_t>::max()}},
         std::nullopt, clamp_interval_ms(std::numeric_limits<std::uint64_t>::max())},
        {"nothing set", Json::object(), std::nullopt, 1'800'000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h({device_entry("d1", "EKG", {}, c.values)});
        h.ctx.test_job_timeouts["other"] = 1ms;  // another device's setting is not this one's
        if (c.injected) h.ctx.test_job_timeouts["d1"] = *c.injected;
        EXPECT_EQ(job_timeout(h.ctx, "d1"), c.expected);
    }
    Harness h;
    EXPECT_EQ(job_timeout(h.ctx, "gone"), 1'800'000ms);
}

}  // namespace

// ---- results and their files ----

namespace {

std::size_t events_of(const proxy_core::EventBuffer& events, std::string_view code) {
    std::size_t n = 0;
    for (const auto& e : events.recent(50))
        if (e.code == code) ++n;
    return n;
}

std::size_t result_rows(Harness& h) { return h.ctx.queue->results_pending_upload_all().value().size(); }

// A result as the connector hands it over after reading `source`: its attachment already in the spool.
Incoming from_file(Harness& h, const SourceFile& source) {
    auto r = incoming("d1");
    r.result.source = source;
    const auto folder = h.ctx.spool_dir / r.result.result_id.to_string();
    std::filesystem::create_directories(folder);
    vc_test::write_file(folder / "bild.pdf", "PDF");
    r.result.attachments = {folder / "bild.pdf"};
    return r;
}

// A small tmpfs over `dir` for as long as it lives: a data disk that fills up.
class SmallDisk {
public:
    explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        mounted_ = std::system(("mount -t tmpfs -o size=64k tmpfs '" + dir_.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) (void)std::system(("umount -l '" + dir_.string() + "'").c_str());
    }
    bool mounted() const { return mounted_; }
    bool grow() { return std::system(("mount -o remount,size=8m '" + dir_.string() + "'").c_str()) == 0; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

}  // namespace

// The same file again after a kill between storing its result and removing it: confirmed, never a second result.
TEST(ResultFiles, AFileAlreadyStoredIsConfirmedInsteadOfStoredAgain) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1");
    const SourceFile file{"r.gdt", 120, 1'700'000'000'000'000'000, std::string(64, 'a')};
    auto first = from_file(h, file);
    EXPECT_FALSE(h.rt.block_on(handle_incoming_result(h.ctx, std::move(first.result))));
    EXPECT_EQ(ack_within(h.rt, first.ack, 1s), true);

    struct Case {
        const char* what;
        SourceFile source;
        std::size_t rows_after;
    };
    SourceFile other_content = file;
    other_content.sha256 = std::string(64, 'b');
    SourceFile touched = file;  // only its time differs: the same examination
    touched.mtime_ns += 1;
    const Case cases[] = {{"the same file", file, 1}, {"touched only", touched, 1}, {"new content", other_content, 2}};
    for (const auto& c : cases) {
        auto again = from_file(h, c.source);
        const auto folder = h.ctx.spool_dir / again.result.result_id.to_string();
        EXPECT_FALSE(h.rt.block_on(handle_incoming_result(h.ctx, std::move(again.result)))) << c.what;
        EXPECT_EQ(ack_within(h.rt, again.ack, 1s), true) << c.what << ": the files may go";
        EXPECT_EQ(result_rows(h), c.rows_after) << c.what;
        EXPECT_EQ(std::filesystem::exists(folder), c.rows_after == 2) << c.what << ": no spool copy of a duplicate";
    }
}

// A result no account may receive keeps its file, leaves no spool copy, and is imported again only once the
// file or the device's settings change.
TEST(ResultFiles, ANotReceivableFileIsDroppedOnceUntilSomethingChanges) {
    Harness h({device_entry("d1", "EKG", {"C2"})});
    h.add_binding("t1", "C1");
    const SourceFile file{"r.gdt", 120, 1'700'000'000'000'000'000, std::string(64, 'a')};
    SourceFile rewritten = file;
    rewritten.mtime_ns += 1;

    struct Step {
        const char* what;
        SourceFile source;
        bool share;  // release the device to the binding's account first
        std::size_t warnings;
        std::size_t rows;
    };
    const Step steps[] = {
        {"first import", file, false, 1, 0},
        {"next start", file, false, 1, 0},
        {"again", file, false, 1, 0},
        {"the file rewritten", rewritten, false, 2, 0},
        {"the device released", rewritten, true, 2, 1},
    };
    for (const auto& s : steps) {
        if (s.share) h.ctx.devices.at("d1").device.shared_with = {"C1"};
        auto r = from_file(h, s.source);
        const auto folder = h.ctx.spool_dir / r.result.result_id.to_string();
        EXPECT_FALSE(h.rt.block_on(handle_incoming_result(h.ctx, std::move(r.result)))) << s.what;
        EXPECT_EQ(events_of(*h.ctx.events, "result_discarded_not_shared"), s.warnings) << s.what;
        EXPECT_EQ(result_rows(h), s.rows) << s.what;
        EXPECT_EQ(std::filesystem::exists(folder), s.rows == 1) << s.what << ": no spool copy left behind";
        EXPECT_EQ(ack_within(h.rt, r.ack, 100ms).value_or(false), s.rows == 1)
            << s.what << ": files go only once stored";
    }
}

// A full data disk: a result whose attachment cannot be copied is not stored (not even as "empty"), its files
// stay, and once there is room again it is stored with its attachment; one warning for it.
TEST(ResultFiles, AnAttachmentThatCannotBeCopiedKeepsTheResultBackUntilThereIsRoom) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1");
    h.ctx.timeout_check_interval = 1s;
    SmallDisk disk(h.dir / "spool");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const auto import = h.dir / "import";
    std::filesystem::create_directories(import);
    vc_test::write_file(import / "bild.pdf", std::string(200 * 1024, 'x'));  // more than the disk holds
    // Only an attachment, no measurement: such a result was once taken for empty and its file deleted.
    vc_test::write_file(import / "r.gdt",
                        vc_test::gdt_record("6310", {{3000, "12"}, {6305, "bild.pdf"}}, gdt::Charset::Cp437));
    ImportSettings settings{import, h.ctx.spool_dir, "d1", gdt::Charset::Cp437, false};
    auto prepared = prepare_6310(import / "r.gdt", settings);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->result.attachments.empty());
    EXPECT_TRUE(std::filesystem::is_empty(h.ctx.spool_dir)) << "no half copy is kept";
    auto [ack, waiter] = make_result_ack();
    prepared->result.ack = std::move(ack);
    const Uuid id = prepared->result.result_id;
    const auto spool = h.ctx.spool_dir;

    auto events = h.ctx.events;
    Loop loop(h);
    loop.start();
    ASSERT_EQ(loop.results.first.try_send(std::move(prepared->result)), runtime::TrySend::Sent);
    auto warned = [&] { return store_warnings(*events); };
    for (int i = 0; i < 1000 && warned() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(warned(), 1u);
    EXPECT_EQ(ack_within(h.rt, waiter, 50ms), std::nullopt) << "the files stay";
    EXPECT_FALSE(loop.queue->result_exists(id).value());
    EXPECT_EQ(events_of(*events, "result_empty_discarded"), 0u);

    ASSERT_TRUE(disk.grow());
    EXPECT_EQ(ack_within(h.rt, waiter, 5s), true) << "stored at a later tick";
    auto row = loop.queue->get_result(id).value();
    ASSERT_TRUE(row);
    const auto copy = spool / id.to_string() / "bild.pdf";
    EXPECT_EQ(row->attachments_json, Json::array({copy.string()}).dump());
    EXPECT_EQ(vc_test::read_file(copy).size(), 200u * 1024);
    EXPECT_EQ(warned(), 1u);
    loop.send_stop();
    EXPECT_TRUE(loop.ended_within(5s));
}

// ---- results taken together ----

namespace {

// Inserts of results for `patient` fail while the trigger exists; the others go in.
void block_patient(const std::filesystem::path& db, std::string_view patient) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    const std::string sql = "CREATE TRIGGER block_patient BEFORE INSERT ON results WHEN NEW.patient_ref = '" +
                            std::string(patient) + "' BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;";
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
}

std::vector<HeldResult> handle_together(Harness& h, std::vector<Incoming>& sent) {
    std::vector<IncomingResult> batch;
    for (auto& s : sent) batch.push_back(std::move(s.result));
    std::vector<HeldResult> held;
    h.rt.block_on(handle_incoming_results(h.ctx, std::move(batch), held));
    return held;
}

}  // namespace

TEST(ResultsTogether, EachIsStoredOnceAndOneThatCannotBeWrittenHoldsBackNoOther) {
    for (const bool one_bad : {false, true}) {
        SCOPED_TRACE(one_bad ? "one of them refused" : "all fine");
        Harness h({device_entry("d1", "EKG", {"C1"})});
        h.add_binding("t1", "C1");
        if (one_bad) block_patient(h.dir / "queue.sqlite", "p3");
        std::vector<Incoming> sent;
        for (int i = 0; i < 8; ++i) sent.push_back(incoming("d1", "p" + std::to_string(i)));
        std::vector<Uuid> ids;
        for (const auto& s : sent) ids.push_back(s.result.result_id);

        auto held = handle_together(h, sent);
        ASSERT_EQ(held.size(), one_bad ? 1u : 0u);
        if (one_bad) {
            EXPECT_EQ(held[0].result.result_id, ids[3]);
            EXPECT_EQ(held[0].attempts, 1u) << "kept for the later ticks like any result that failed alone";
        }
        EXPECT_EQ(result_rows(h), one_bad ? 7u : 8u);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const bool refused = one_bad && i == 3;
            EXPECT_EQ(h.ctx.queue->result_exists(ids[i]).value(), !refused) << i;
            // Decided by the time the batch has been handled: answered when stored, held back otherwise.
            EXPECT_EQ(ack_within(h.rt, sent[i].ack, 0ms), refused ? std::nullopt : std::optional(true)) << i;
        }
        EXPECT_EQ(store_warnings(*h.ctx.events), one_bad ? 1u : 0u);
    }
}

TEST(ResultsTogether, TheSameFileTwiceGivesOneResult) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1");
    const SourceFile file{"r.gdt", 120, 1'700'000'000'000'000'000, std::string(64, 'a')};
    std::vector<Incoming> sent;
    sent.push_back(incoming("d1", "p0"));
    sent.push_back(from_file(h, file));
    sent.push_back(incoming("d1", "p1"));
    sent.push_back(from_file(h, file));  // reported again before the first was stored
    const Uuid first = sent[1].result.result_id, second = sent[3].result.result_id;
    const auto second_copy = h.ctx.spool_dir / second.to_string();

    EXPECT_TRUE(handle_together(h, sent).empty());
    EXPECT_EQ(result_rows(h), 3u);
    EXPECT_EQ(h.ctx.queue->result_with_source("d1", file).value(), first);
    EXPECT_FALSE(h.ctx.queue->result_exists(second).value());
    EXPECT_FALSE(std::filesystem::exists(second_copy)) << "no spool copy of the duplicate";
    for (auto& s : sent) EXPECT_EQ(ack_within(h.rt, s.ack, 0ms), true) << "all its files may go";
}

// A cleaner deletes the WAL under the running engine: the next results are committed into a WAL that a restart
// reads (the queue healed first, in the batch's first call), never into the one no name leads to any more.
TEST(ResultsTogether, AWalDeletedMeanwhileIsHealedBeforeTheBatchIsWritten) {
    Harness h({device_entry("d1", "EKG", {"C1"})});
    const auto db = h.dir / "queue.sqlite";
    // Opened as the engine opens it, with its WAL watched.
    h.ctx.lane.reset();
    h.ctx.queue.reset();
    std::optional<QueueRecovery> recovered;
    h.ctx.queue = std::make_shared<Queue>(Queue::open_checked(db, h.ctx.spool_dir, recovered).value());
    h.ctx.lane = QueueLane::create(h.ctx.queue);
    h.add_binding("t1", "C1");
    const std::filesystem::path wal = db.native() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    ASSERT_TRUE(std::filesystem::remove(wal));
    std::vector<Incoming> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(incoming("d1", "p" + std::to_string(i)));
    std::vector<IncomingResult> batch;
    for (auto& s : sent) batch.push_back(std::move(s.result));
    std::vector<HeldResult> held;
    h.rt.block_on(handle_incoming_results(h.ctx, std::move(batch), held, true));
    EXPECT_TRUE(held.empty());
    for (auto& s : sent) EXPECT_EQ(ack_within(h.rt, s.ack, 0ms), true);
    ASSERT_TRUE(std::filesystem::exists(wal)) << "the rows went into a WAL that no name leads to";

    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM results", -1, &count, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 3) << "a second connection reads them, as a restart would";
    sqlite3_finalize(count);
    sqlite3_close(conn);
}

TEST(ResultsTogether, AnOpenJobTakesOnlyTheFirstResultForItsPatient) {
    const Uuid job = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000002");
    Harness h({device_entry("d1", "EKG", {"C1"})});
    h.add_binding("t1", "C1");
    ASSERT_TRUE(h.ctx.queue->insert_job(job, "t1", "d1", exam_payload("d1", "12").dump(), 100).has_value());
    ASSERT_TRUE(h.ctx.queue->set_job_status(job, JobStatus::awaiting_result, std::nullopt, 100).has_value());
    std::vector<Incoming> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(incoming("d1", "12"));
    std::vector<Uuid> ids;
    for (const auto& s : sent) ids.push_back(s.result.result_id);

    EXPECT_TRUE(handle_together(h, sent).empty());
    std::vector<std::optional<Uuid>> jobs;
    for (const auto& id : ids) jobs.push_back(h.ctx.queue->get_result(id).value().value().job_uuid);
    // As one after the other: the first closes the job, the others go to the account without it.
    EXPECT_EQ(jobs, (std::vector<std::optional<Uuid>>{job, std::nullopt, std::nullopt}));
    EXPECT_EQ(h.job(job)->status, JobStatus::result_processed);
    // One report: the running poll loop may send it at once, so wait for the cloud rather than read the outbox.
    EXPECT_EQ(h.wait_reported(job, 1), (std::vector<std::string>{"result_processed"}));
}

}  // namespace engine_main_test_file
