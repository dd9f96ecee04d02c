/*
 * Drives an engine run from outside: waking and feeding bindings through an EngineHandle, stopping
 * it, and following one GDT job from a fake cloud into an export folder and out again. RunParts
 * builds a handle from bare notifies, channels and a chosen main task, while the harness tests put
 * poll loop, connector and retry sleeper into one task group. The group is the shared state to
 * watch: the main task is spawned into it too, so its running count shows whether a stop left
 * anything behind. Stopping consumes the handle, so it is the last call on each one. The remaining
 * tests check the status map, the error texts and the context's tables.
 */
#include "proxy_core/engine/engine.hpp"

#include <gtest/gtest.h>

#include "engine_harness.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"

namespace engine_test_file {

using namespace engine_test;

namespace {

const Uuid kJ1 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
using Statuses = std::vector<std::string>;

// The steps build on one another: t1 keeps the connect time 77 through each later setter, which
// shows that a setter changes its own fields and does not replace the entry.
TEST(BindingStatusMap, SettersFollowTheirRules) {
    BindingStatusMap map;
    EXPECT_EQ(map.get("t1"), std::nullopt);

    map.set_last_connect("t1", 77);
    EXPECT_EQ(map.get("t1"), (BindingStatus{77, false, false, std::nullopt}));

    map.set_exit("t1", BindingExit::Revoked);
    EXPECT_EQ(map.get("t1"), (BindingStatus{77, false, true, BindingExit::Revoked}));
    map.set_connected("t1", false);  // a failed poll keeps the reason of the end
    EXPECT_EQ(map.get("t1")->exit, BindingExit::Revoked);
    map.set_connected("t1", true);  // a working link clears it
    EXPECT_EQ(map.get("t1"), (BindingStatus{77, true, true, std::nullopt}));

    // An exit for a tenant not seen before creates its entry, with no connect time, instead of
    // being dropped.
    map.set_exit("t2", BindingExit::ReonboardingRequired);
    EXPECT_EQ(map.get("t2"), (BindingStatus{std::nullopt, false, true, BindingExit::ReonboardingRequired}));
    EXPECT_EQ(to_text(BindingExit::Revoked), "revoked");
    EXPECT_EQ(to_text(BindingExit::ReonboardingRequired), "reonboarding_required");
}

// A handle over raw parts; the main task is whatever the test gives.
struct RunParts {
    runtime::Runtime& rt;
    std::shared_ptr<runtime::TaskGroup> group = runtime::TaskGroup::create(rt.executor());
    // The handle gets a copy of this map. A copied Notify still shares its wake-ups, which is how
    // the tests see here what the handle did.
    std::map<std::string, runtime::Notify> notifies;
    // Both ends stay here, so a channel remains open though nobody reads from it; erasing an entry
    // drops its receiver and closes the channel for the handle's sender.
    std::map<std::string, std::pair<runtime::Sender<Uuid>, runtime::Receiver<Uuid>>> channels;
    std::shared_ptr<HelloMap> hellos = std::make_shared<HelloMap>();
    std::optional<runtime::OneshotReceiver<runtime::Unit>> stop_rx;
    std::optional<runtime::OneshotSender<EngineExit>> exit_tx;

    explicit RunParts(runtime::Runtime& rt, std::vector<std::string> tenants = {}) : rt(rt) {
        for (auto& t : tenants) {
            // Each tenant gets an entry in all three maps under the same key, so a call on the
            // handle for a known tenant finds its notify, its channel and its hello payload.
            notifies.emplace(t, runtime::Notify{});
            channels.emplace(t, runtime::channel<Uuid>(kUploadCapacity));
            hellos->payloads[t] = hello_payload({}, std::nullopt, "1.0.0", 30);
        }
    }
    // The handle, its main task spawned from `make_main(stop, exit)`.
    template <typename MakeMain>
    EngineHandle handle(MakeMain make_main) {
        // The two oneshots run in opposite directions: the handle keeps the sender of stop and the
        // receiver of exit, the main task gets the other two ends.
        auto stop = runtime::oneshot<runtime::Unit>();
        auto exit = runtime::oneshot<EngineExit>();
        std::map<std::string, runtime::Sender<Uuid>> uploads;
        for (auto& [t, ch] : channels) uploads.emplace(t, ch.first);
        auto main = group->spawn(make_main(std::move(stop.second), std::move(exit.first)));
        return EngineHandle(std::move(stop.first), std::move(exit.second), notifies, std::move(uploads), hellos, main,
                            group);
    }
};

// Whatever recv() returns, the task goes on to send its exit and finish.
runtime::Task<void> obedient_main(runtime::OneshotReceiver<runtime::Unit> stop,
                                  runtime::OneshotSender<EngineExit> exit) {
    (void)co_await stop.recv();
    exit.send(EngineExit{});
}
// Never awaits the stop it was given. Its hour of sleep is far beyond the grace of 200 ms in the
// test, so only an abort ends it in time.
runtime::Task<void> deaf_main(runtime::OneshotReceiver<runtime::Unit> stop, runtime::OneshotSender<EngineExit>) {
    (void)stop;
    co_await runtime::sleep_for(std::chrono::hours(1));
}
// Returns without sending an exit, so a stop has to notice the end of this task by other means
// than an EngineExit value.
runtime::Task<void> ended_main(runtime::OneshotReceiver<runtime::Unit>, runtime::OneshotSender<EngineExit>) {
    co_return;
}

// Tells whether a wake-up is stored or arrives within 100 ms, and uses it up: a second call
// without a new notify returns false.
bool woken(runtime::Runtime& rt, runtime::Notify n) {
    auto wait = [](runtime::Notify n) -> runtime::Task<bool> {
        // The notify is listed first in the biased select, so a wake-up already there wins over
        // the timer; index 0 stands for it.
        auto r = co_await runtime::select_biased(n.notified_case(), runtime::timer_case(100ms));
        co_return r.index() == 0;
    };
    return rt.block_on(wait(n));
}

TEST(EngineHandle, WakesAndFeedsTheBindingsOfItsRun) {
    runtime::Runtime rt(2);
    RunParts run(rt, {"t1", "t2"});
    EngineHandle h = run.handle(obedient_main);

    // The return value counts the bindings woken, here t1 and t2.
    EXPECT_EQ(h.poll_now(), 2u);
    EXPECT_TRUE(woken(rt, run.notifies.at("t1")));
    EXPECT_TRUE(woken(rt, run.notifies.at("t2")));

    EXPECT_FALSE(h.reconnect("t9"));
    EXPECT_TRUE(h.reconnect("t2"));
    // The earlier wake-up of t1 was used up by the check above, so a wake-up found here could only
    // come from a reconnect that reached the wrong binding.
    EXPECT_FALSE(woken(rt, run.notifies.at("t1")));
    EXPECT_TRUE(woken(rt, run.notifies.at("t2")));

    h.set_poll_interval(45);
    for (const char* t : {"t1", "t2"}) {
        // The new interval must be in the hello payload as well as announced by a wake-up, so that
        // the next poll can carry it.
        EXPECT_EQ(hello_for(*run.hellos, t)->poll_interval_seconds, 45u);
        EXPECT_TRUE(woken(rt, run.notifies.at(t)));
    }

    EXPECT_FALSE(h.queue_upload("t9", Uuid::new_v4()));
    // Nothing receives from t1's channel, so exactly kUploadCapacity ids fit, and the next one has
    // to be refused rather than block the caller.
    for (std::size_t i = 0; i < kUploadCapacity; ++i) ASSERT_TRUE(h.queue_upload("t1", Uuid::new_v4())) << i;
    const Uuid extra = Uuid::new_v4();
    EXPECT_FALSE(h.queue_upload("t1", extra));  // the 257th waits nowhere
    EXPECT_TRUE(h.queue_upload("t2", extra));
    run.channels.erase("t2");  // the worker's end is gone
    EXPECT_FALSE(h.queue_upload("t2", extra));

    rt.block_on(std::move(h).stop());

    RunParts none(rt);
    EngineHandle empty = none.handle(obedient_main);
    EXPECT_EQ(empty.poll_now(), 0u);
    rt.block_on(std::move(empty).stop());
}

TEST(EngineHandle, StopEndsEveryTaskOfTheRunSoThatRunsNeverOverlap) {
    Harness h({device_entry("d1", "EKG", {}, Json::object())});
    // Half of the 600 ms for which the test later listens for a retry message, so a sleeper that
    // survived the stop would be heard.
    h.ctx.test_busy_retries["d1"] = 300ms;
    h.add_binding("t1", std::nullopt);  // poll loop and worker stand-in in the run's group
    // Its first cycle done, the loop sleeps: no request of it is still on its way to the cloud when counted.
    h.pump_open_jobs("t1");
    // A connector task and a busy-retry sleeper of the same run.
    auto results = runtime::channel<IncomingResult>(256);
    DeviceConfig d1 = h.ctx.devices.at("d1").device;
    // The coroutine takes what it needs as parameters, not captures: parameters live in its frame,
    // while captures would vanish with the temporary lambda at the end of this statement.
    h.group->spawn(
        [](std::shared_ptr<vc_test::FakeConnector> c, DeviceConfig d, ResultSender tx) -> runtime::Task<void> {
            (void)co_await c->run(std::move(d), std::move(tx));
        }(h.fake, d1, results.first));
    // Without waiting for the connector to be running, the later check for zero active runs could
    // pass because it had not started yet.
    ASSERT_TRUE(h.fake->wait_runs(1));
    schedule_busy_retry("t1", kJ1, "d1", "{}", h.ctx, h.retries.first);

    // The same notify the poll loop sleeps on, kept here so that it can still be fired after the
    // stop.
    std::map<std::string, runtime::Notify> notifies{{"t1", h.ctx.binding("t1")->link->poll_now}};
    auto stop = runtime::oneshot<runtime::Unit>();
    auto exit = runtime::oneshot<EngineExit>();
    auto main = h.group->spawn(obedient_main(std::move(stop.second), std::move(exit.first)));
    EngineHandle handle(std::move(stop.first), std::move(exit.second), notifies, {}, h.ctx.hellos, main, h.group);

    h.rt.block_on(std::move(handle).stop());

    EXPECT_EQ(h.group->running(), 0u);
    EXPECT_EQ(h.fake->active_runs(), 0u);
    EXPECT_TRUE(h.ctx.binding("t1")->worker.finished());
    // The poll loop is gone: a wake-up sends nothing. Counted once the cloud has recorded all the run sent.
    ASSERT_TRUE(h.cloud.wait_recorded());
    const auto before = h.cloud.requests().size();
    notifies.at("t1").notify_one();
    // The sleeping retry ended with the run: its message never comes.
    EXPECT_FALSE(h.next_retry(600ms));
    ASSERT_TRUE(h.cloud.wait_recorded());
    EXPECT_EQ(h.cloud.requests().size(), before);
    // Nothing of the stopped run may start again.
    schedule_busy_retry("t1", kJ1, "d1", "{}", h.ctx, h.retries.first);
    // The group takes no new work once stopped: this retry is asked for after the stop, and no
    // task may result from it.
    EXPECT_EQ(h.group->running(), 0u);
}

TEST(EngineHandle, AMainLoopThatDoesNotEndIsAbortedAfterTheGrace) {
    runtime::Runtime rt(2);
    RunParts run(rt, {"t1"});
    EngineHandle h = run.handle(deaf_main);
    const auto t0 = std::chrono::steady_clock::now();
    rt.block_on(std::move(h).stop(200ms));
    // The lower bound shows that the main task was really given its 200 ms and not aborted at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(run.group->running(), 0u);

    // A main loop that has ended already: no wait for the grace.
    RunParts done(rt);
    EngineHandle e = done.handle(ended_main);
    // Gives ended_main time to finish before the stop, so that the stop meets a task that is
    // already over.
    std::this_thread::sleep_for(20ms);
    const auto t1 = std::chrono::steady_clock::now();
    // The grace of an hour against a limit of one minute makes any waiting for the grace show up
    // as a failure.
    rt.block_on(std::move(e).stop(std::chrono::hours(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::minutes(1));
}

TEST(EngineError, Texts) {
    // The kind picks the leading sentence, and the detail follows it unchanged after a colon.
    EXPECT_EQ((EngineError{EngineError::Kind::Queue, "SQLite-Fehler: x"}).message(),
              "Queue-DB konnte nicht geöffnet werden: SQLite-Fehler: x");
    EXPECT_EQ((EngineError{EngineError::Kind::Http, "y"}).message(), "HTTP-Client konnte nicht erstellt werden: y");
}

TEST(EngineCtx, TenantIdsAndBlankIds) {
    // Three entries leave one device: the two named d1 share a key, and the blank id is not taken
    // in.
    Harness h({device_entry("d1", "EKG", {}), device_entry("d1", "Doppelt", {}), device_entry(" ", "Blank", {})});
    h.add_binding("t2", std::nullopt, std::nullopt, false);
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    // The tenants come back in the order they were added, not sorted.
    EXPECT_EQ(h.ctx.tenant_ids(), (std::vector<std::string>{"t2", "t1"}));
    ASSERT_EQ(h.ctx.devices.size(), 1u);
    EXPECT_EQ(h.ctx.devices.at("d1").device.name, "Doppelt");  // the later entry counts
    for (std::string_view id : {"", " ", "\t\n"}) EXPECT_TRUE(is_blank_device_id(id)) << id;
    EXPECT_FALSE(is_blank_device_id(" d1 "));
    // Seconds since the Unix epoch; 1'600'000'000 lies in September 2020, so a clock counting from
    // system start would fail here.
    EXPECT_GT(engine::now_secs(), 1'600'000'000);
}

// The real GDT connector end to end: a cloud job becomes a 6302 request in the export folder, the cloud hears
// of it, and when the cloud drops the job the request is withdrawn from the folder.
TEST(EngineEndToEnd, GdtConnectorWritesAndWithdrawsTheRequest) {
    vc_test::TempDir folders;
    const auto exp = folders / "export";
    const auto imp = folders / "import";
    std::filesystem::create_directories(exp);
    std::filesystem::create_directories(imp);
    auto registry = std::make_shared<ConnectorRegistry>();
    auto gdt = std::make_shared<GdtConnector>(folders / "spool");
    registry->register_connector(gdt);
    const Json values{{"export_dir", exp.string()},
                      {"import_dir", imp.string()},
                      {"gdt_id_geraet", "EKGGERAT"},
                      {"gdt_id_edv", "VIVEDEZE"},
                      {"_test_poll_ms", 20}};
    // The harness gets a registry holding the real connector, so that the job is handed to the
    // same object whose run task is started below.
    Harness h({device_entry("ekg", "EKG Praxis", {"A"}, values, "gdt", gdt->capabilities())}, registry);
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("ekg", "4711"))}));
    h.add_binding("t1", "A");

    // The connector's own task runs in the run's group, as start-up puts it there.
    auto results = runtime::channel<IncomingResult>(256);
    DeviceConfig dev = h.ctx.devices.at("ekg").device;
    auto run =
        h.group->spawn([](std::shared_ptr<GdtConnector> c, DeviceConfig d, ResultSender tx) -> runtime::Task<void> {
            (void)co_await c->run(std::move(d), std::move(tx));
        }(gdt, dev, results.first));

    h.pump_open_jobs("t1");
    const auto request = exp / "EXPORT.GDT";
    ASSERT_TRUE(std::filesystem::exists(request));
    const std::string bytes = vc_test::read_file(request);
    EXPECT_NE(bytes.find("4711"), std::string::npos);
    EXPECT_NE(bytes.find("6302"), std::string::npos);
    // The order matters as much as the set: the cloud must hear of the three steps in the sequence
    // in which the job passed them.
    EXPECT_EQ(h.wait_reported(kJ1, 3), (Statuses{"received", "sent_to_device", "awaiting_result"}));

    // An empty list of open jobs is how the cloud drops the job; the next poll has to notice that
    // kJ1 is missing from it.
    h.cloud.set_open_jobs(Json::array());
    h.poll_now("t1");
    h.pump_open_jobs("t1", Harness::without(kJ1));
    EXPECT_FALSE(std::filesystem::exists(request));
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::cancelled);
    EXPECT_EQ(h.wait_reported(kJ1, 4).back(), "cancelled");

    // The connector's run does not end by itself after the withdrawal; shutting the group down
    // ends it.
    h.rt.block_on(h.group->shutdown());
    EXPECT_TRUE(run.finished());
}

}  // namespace

}  // namespace engine_test_file
