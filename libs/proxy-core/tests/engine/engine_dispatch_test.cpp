/*
 * Drives jobs through the dispatch inside a Harness and checks where the outcome shows: the stored
 * job row, the statuses reported to the cloud, the calls recorded by the fake connector, the
 * export folder and the events. Jobs enter through pump_open_jobs or create, and come back through
 * retry or offer when a device was busy. An exam order that a connector accepts ends in
 * awaiting_result, while a lab request becomes a file and ends in result_processed. Refusals end
 * in failed with a German text. Devices, bindings and scripted start results must be in place
 * before the job that needs them is handed in.
 */
#include "engine_dispatch.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "proxy_core/records/saturating.hpp"

#include "engine_harness.hpp"

namespace engine_dispatch_test_file {

using namespace engine_test;

namespace {

// Fixed ids keep the expected call lists readable. Reusing them across tests does not collide,
// because each test builds its own Harness.
const Uuid kJ1 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
const Uuid kJ2 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000002");
const Uuid kJ3 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000003");

using Statuses = std::vector<std::string>;

TEST(Dispatch, AnExamOrderGoesToItsDevicesConnectorAndIsReportedDispatched) {
    Harness h({device_entry("d1", "EKG", {"A"})});
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("d1"))}));
    h.add_binding("t1", "A");
    h.pump_open_jobs("t1");

    // The connector gets the job as it stood before the dispatch changed it, so its copy still
    // says received while the stored row has already moved on to awaiting_result.
    auto starts = h.fake->calls("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].device_id, "d1");
    EXPECT_EQ(starts[0].job.job_id, kJ1);
    EXPECT_EQ(starts[0].job.untersuchungsart, "EKG");
    EXPECT_EQ(starts[0].job.patient.nummer, "12");
    EXPECT_EQ(starts[0].job.status, JobStatus::received);
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::awaiting_result);
    EXPECT_EQ(h.job(kJ1)->device_id, "d1");
    EXPECT_EQ(h.wait_reported(kJ1, 3), (Statuses{"received", "sent_to_device", "awaiting_result"}));
    // The map is shared state behind its own mutex, so the test takes the lock before reading it.
    // An accepted job stays in the map because awaiting_result is still an open status.
    std::lock_guard lock(h.ctx.in_flight->mutex);
    EXPECT_TRUE(h.ctx.in_flight->since.contains(kJ1));
}

TEST(Dispatch, ABusyDeviceKeepsTheJobReceivedWithoutReportAndRetriesAfterItsInterval) {
    Harness h({device_entry("d1", "EKG", {"A"}, Json::object())});
    h.ctx.test_busy_retries["d1"] = 300ms;
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, exam_payload("d1"))}));
    h.add_binding("t1", "A");
    // Scripts one busy answer. The next start has no scripted result and is accepted, which is
    // what lets the retry below succeed.
    h.fake->push_start(std::unexpected(ConnectorError::busy()));
    h.drain_events();

    // Taken before the job is created, so the measured span covers the whole wait and the 300 ms
    // lower bound holds however slowly the test runs. There is deliberately no upper bound.
    const auto t0 = std::chrono::steady_clock::now();
    h.create("t1", kJ1, exam_payload("d1"));
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::received);

    auto retry = h.next_retry(5s);
    ASSERT_TRUE(retry);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(retry->tenant_id, "t1");
    EXPECT_EQ(retry->job_id, kJ1);
    // Compares parsed payloads rather than text, so the retry may carry the JSON in another
    // formatting as long as the content is the same.
    EXPECT_EQ(JobPayload::parse(retry->payload_json).value(), job_create(kJ1, exam_payload("d1")).payload);
    EXPECT_EQ(h.wait_reported(kJ1, 1), (Statuses{"received"}));  // nothing but the arrival while busy

    h.retry(std::move(*retry));  // the device is free now
    // Two calls: the busy attempt and the accepted one. A busy answer counts as a call but leaves
    // no status report.
    EXPECT_EQ(h.fake->calls("start").size(), 2u);
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::awaiting_result);
    EXPECT_EQ(h.wait_reported(kJ1, 3), (Statuses{"received", "sent_to_device", "awaiting_result"}));

    // A retry that comes back for a job that is no longer "received" does nothing.
    BusyRetry late{"t1", kJ1, exam_payload("d1").dump()};
    h.retry(std::move(late));
    EXPECT_EQ(h.fake->calls("start").size(), 2u);
}

TEST(Dispatch, JobsWaitingForABusyDeviceGoOldestFirstAndANewOneQueuesBehindThem) {
    // A retry that never comes within the test: only the device's taking a file moves the line.
    Harness h({device_entry("d1", "EKG", {"A"}, Json::object())});
    h.ctx.test_busy_retries["d1"] = 3'600'000ms;
    h.cloud.set_open_jobs(Json::array());
    h.add_binding("t1", "A");
    h.drain_events();
    h.fake->push_start(std::unexpected(ConnectorError::busy()));
    h.create("t1", kJ1, exam_payload("d1", "1"));
    // The device would take these, but the older job comes first: they wait behind it untried.
    h.create("t1", kJ2, exam_payload("d1", "2"));
    h.create("t1", kJ3, exam_payload("d1", "3"));
    // Lists the job ids in the order start was called, including attempts answered with busy, so
    // an id appears once per attempt and an untried job does not appear at all.
    auto started = [&] {
        std::vector<Uuid> out;
        for (const auto& c : h.fake->calls("start")) out.push_back(c.job.job_id);
        return out;
    };
    EXPECT_EQ(started(), (std::vector<Uuid>{kJ1}));

    // The device takes a file: the oldest goes; the next finds it busy again, and it and the one behind it keep
    // their places untried further.
    h.fake->push_start({});
    h.fake->push_start(std::unexpected(ConnectorError::busy()));
    h.offer("d1");
    // The first kJ1 is the busy attempt at creation, the second its success in this offer. kJ2
    // then used up the scripted busy answer, and kJ3 is absent because the offer stops at the
    // first busy reply.
    EXPECT_EQ(started(), (std::vector<Uuid>{kJ1, kJ1, kJ2}));
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::awaiting_result);
    EXPECT_EQ(h.job(kJ2)->status, JobStatus::received);

    // A job no longer "received" leaves the line untried; the rest go in their order while the device is free.
    h.rt.block_on(report_status(h.ctx, "t1", kJ2, JobStatus::cancelled, std::nullopt));
    h.offer("d1");
    EXPECT_EQ(started(), (std::vector<Uuid>{kJ1, kJ1, kJ2, kJ3}));
    EXPECT_EQ(h.job(kJ3)->status, JobStatus::awaiting_result);
    // Both the cancelled kJ2 and the started kJ3 must be gone from the line, otherwise the next
    // offer would find an entry to look at.
    EXPECT_TRUE(h.ctx.waiting.empty());
    h.offer("d1");  // nothing waits: nothing is tried
    EXPECT_EQ(started().size(), 4u);
}

// The order of precedence is the injected setting for the device, then whole seconds from its
// values, then the context's default. Whatever is chosen is raised to at least 10 ms, so a busy
// device cannot cause a tight loop.
TEST(Dispatch, BusyRetryIntervalFromTheDevicesValues) {
    struct Case {
        const char* what;
        Json values;
        std::optional<ms> injected;  // the run's test setting for the device
        ms expected;
    };
    // Seconds are multiplied by 1000, so 7 gives 7000 ms, and the largest 64-bit number must
    // saturate instead of wrapping to a short interval. Text such as "5" and fractions such as 1.5
    // are not taken as seconds and fall through to the default of 30000 ms.
    const Case cases[] = {
        {"injected milliseconds", Json::object(), 1500ms, 1500ms},
        {"injected milliseconds before seconds", Json{{"retry_intervall_sekunden", 9}}, 20ms, 20ms},
        {"seconds", Json{{"retry_intervall_sekunden", 7}}, std::nullopt, 7000ms},
        {"zero seconds: the 10 ms floor, never a spin", Json{{"retry_intervall_sekunden", 0}}, std::nullopt, 10ms},
        {"zero injected milliseconds: the floor", Json::object(), 0ms, 10ms},
        {"negative injected milliseconds: the floor", Json::object(), -1ms, 10ms},
        {"huge seconds: held at the clock's top, not wrapped",
         Json{{"retry_intervall_sekunden", std::numeric_limits<std::uint64_t>::max()}}, std::nullopt,
         clamp_interval_ms(std::numeric_limits<std::uint64_t>::max())},
        {"seconds as text", Json{{"retry_intervall_sekunden", "5"}}, std::nullopt, 30000ms},
        {"a stored test key is never read", Json{{"_test_retry_ms", 0}, {"retry_intervall_sekunden", 2}}, std::nullopt,
         2000ms},
        {"fraction", Json{{"retry_intervall_sekunden", 1.5}}, std::nullopt, 30000ms},
        {"nothing set", Json::object(), std::nullopt, 30000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Harness per case keeps an injected setting from leaking into the next one.
        Harness h({device_entry("d1", "EKG", {}, c.values)});
        h.ctx.test_busy_retries["other"] = 1ms;  // another device's setting is not this one's
        if (c.injected) h.ctx.test_busy_retries["d1"] = *c.injected;
        EXPECT_EQ(busy_retry_interval(h.ctx, "d1"), c.expected);
    }
    // No device is configured here, so the lookup of "gone" finds nothing and the default applies,
    // converted from 12 s to 12000 ms.
    Harness h;
    h.ctx.busy_retry_default = 12s;
    EXPECT_EQ(busy_retry_interval(h.ctx, "gone"), 12000ms);
}

// A lab request has no device of its own in the payload: the binding's lab target supplies it.
// Writing the file completes the job, so the reports go from sent_to_device straight to
// result_processed without awaiting_result.
TEST(Dispatch, ALabRequestIsWrittenToTheBindingsTargetAndBusyWhileItsFileIsThere) {
    vc_test::TempDir folders;
    const auto export_dir = folders / "export";
    std::filesystem::create_directories(export_dir);
    Harness h({device_entry("lab", "Labor", {"A"}, Json{{"export_dir", export_dir.string()}}, "gdt")});
    h.ctx.test_busy_retries["lab"] = 20ms;
    // Both requests lead to the same file name, LAB.GDT. Handled in list order, the first writes
    // the file and the second finds it there and counts the device as busy.
    h.cloud.set_open_jobs(Json::array({wire_job(kJ1, lab_payload()), wire_job(kJ2, lab_payload())}));
    h.add_binding("t1", "A", "lab");
    h.pump_open_jobs("t1");

    EXPECT_EQ(vc_test::read_file(export_dir / "LAB.GDT"), "hallo");
    EXPECT_EQ(h.job(kJ1)->device_id, "lab");
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::result_processed);
    EXPECT_EQ(h.wait_reported(kJ1, 3), (Statuses{"received", "sent_to_device", "result_processed"}));
    EXPECT_TRUE(h.fake->calls().empty());  // no connector is involved

    // The second request of the same name waits until the device has taken the first.
    EXPECT_EQ(h.job(kJ2)->status, JobStatus::received);
    auto retry = h.next_retry(5s);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->job_id, kJ2);
    // Removing the file plays the device's part of collecting it. Without this the retry would
    // find the target still occupied.
    std::filesystem::remove(export_dir / "LAB.GDT");
    h.retry(std::move(*retry));
    EXPECT_EQ(h.job(kJ2)->status, JobStatus::result_processed);
    EXPECT_TRUE(std::filesystem::exists(export_dir / "LAB.GDT"));
}

TEST(Dispatch, LabRequestFailuresEndInFailedWithTheirText) {
    vc_test::TempDir folders;
    Harness h({device_entry("lab", "Labor", {"A"}, Json::object(), "gdt")});
    // With no target the job has no device to be assigned to, which is why its row keeps an empty
    // device id.
    h.add_binding("t1", "A", std::nullopt);  // no target
    h.drain_events();
    h.create("t1", kJ1, lab_payload());
    EXPECT_EQ(h.job(kJ1)->device_id, "");
    EXPECT_EQ(h.job(kJ1)->status, JobStatus::failed);
    EXPECT_EQ(h.job(kJ1)->error, "Kein Gerät ist als Ziel für Laboranfragen markiert");
    EXPECT_EQ(h.wait_reported(kJ1, 2), (Statuses{"received", "failed"}));

    // A target without an export folder: the connector error's text.
    h.ctx.binding_records[0].lab_request_device_id = "lab";
    h.create("t1", kJ2, lab_payload());
    EXPECT_EQ(h.job(kJ2)->status, JobStatus::failed);
    EXPECT_EQ(h.job(kJ2)->error, "Konfigurationsfehler: export_dir fehlt");
}

// A lone binding uses its own target as long as that device is configured, released or not. With
// several, the asking binding's account must be known, and the first binding of that account
// naming a target decides for all of them. That device must be configured and released to the
// account; if not, the search ends without trying a later binding. For example, t1 naming "free"
// leaves t2 without a target although t2 itself names "lab".
TEST(Dispatch, LabRequestTargetAcrossBindings) {
    struct Rec {
        const char* tenant;
        std::optional<std::string> company;
        std::optional<std::string> target;
    };
    struct Case {
        const char* what;
        std::vector<Rec> records;
        const char* asking;
        std::optional<std::string> expected;
    };
    // "lab" is released to A; "free" to nobody.
    const Case cases[] = {
        {"one binding: its own target", {{"t1", "A", "lab"}}, "t1", "lab"},
        {"one binding: a target released to nobody still counts", {{"t1", "A", "free"}}, "t1", "free"},
        {"one binding: a target that is not configured", {{"t1", "A", "gone"}}, "t1", std::nullopt},
        {"one binding without target", {{"t1", "A", std::nullopt}}, "t1", std::nullopt},
        {"unknown binding", {{"t1", "A", "lab"}}, "t9", std::nullopt},
        {"same account: the second's target serves both", {{"t1", "A", std::nullopt}, {"t2", "A", "lab"}}, "t1", "lab"},
        {"same account: the first named target decides, even when it is not released",
         {{"t1", "A", "free"}, {"t2", "A", "lab"}},
         "t2",
         std::nullopt},
        {"same account: the first named target decides, even when it is missing",
         {{"t1", "A", "gone"}, {"t2", "A", "lab"}},
         "t2",
         std::nullopt},
        {"several bindings: the account must be known",
         {{"t1", std::nullopt, "lab"}, {"t2", "B", std::nullopt}},
         "t1",
         std::nullopt},
        {"several bindings: another account's target is not used",
         {{"t1", "B", std::nullopt}, {"t2", "A", "lab"}},
         "t1",
         std::nullopt},
        {"a blank target id never names a device", {{"t1", "A", ""}}, "t1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h({device_entry("lab", "Labor", {"A"}), device_entry("free", "Frei", {})});
        // The order of the records matters, since the first named target of an account wins.
        for (const auto& r : c.records) {
            TenantRecord t;
            t.tenant_id = r.tenant;
            t.company_uuid = r.company;
            t.lab_request_device_id = r.target;
            h.ctx.binding_records.push_back(t);
        }
        auto target = lab_request_target(h.ctx, c.asking);
        // Comparing optional ids makes a missing target and a wrong target show up as different
        // failures.
        EXPECT_EQ(target ? std::optional<std::string>(target->id) : std::nullopt, c.expected);
    }
}

// The refusal applies to each job, but the event is recorded once for the same device and account,
// so repeated orders do not flood the event list.
TEST(Dispatch, ADeviceNotReleasedToTheAccountFailsTheJobAndRecordsItsEventOncePerRun) {
    Harness h({device_entry("d1", "EKG", {"A"})});
    h.add_binding("t1", "A");
    h.add_binding("t2", "B");
    h.drain_events();

    h.create("t2", kJ1, exam_payload("d1"));
    h.create("t2", kJ2, exam_payload("d1"));
    // The id already has a row, so this call is ignored. If it were dispatched again, the reports
    // for kJ1 would hold more than received and failed.
    h.create("t2", kJ1, exam_payload("d1"));  // listed again: already known
    for (const auto& id : {kJ1, kJ2}) {
        EXPECT_EQ(h.job(id)->status, JobStatus::failed);
        EXPECT_EQ(h.job(id)->error, "Gerät ist für diesen Account nicht freigegeben");
        EXPECT_EQ(h.wait_reported(id, 2), (Statuses{"received", "failed"}));
    }
    EXPECT_TRUE(h.fake->calls().empty());
    ASSERT_EQ(h.events_with("job_device_not_shared"), 1u);
    for (const auto& e : h.ctx.events->recent(500)) {
        if (e.code != "job_device_not_shared") continue;
        // The message names the device by its display name EKG, not by its id d1, and the event
        // belongs to the refused binding t2.
        EXPECT_EQ(e.message,
                  "Auftrag abgelehnt: Gerät \u201E"
                  "EKG\" ist diesem Account nicht freigegeben");
        EXPECT_EQ(e.level, EventLevel::warn);
        EXPECT_EQ(e.tenant_id, "t2");
    }

    // The released account's job goes through.
    h.create("t1", kJ3, exam_payload("d1"));
    EXPECT_EQ(h.job(kJ3)->status, JobStatus::awaiting_result);
}

// Releases are checked against the account of the binding. With several bindings an unknown
// account cannot be told apart from the others, so its job is refused; with a single binding the
// check is passed over and noted.
TEST(Dispatch, AnUnknownAccountIsRefusedWithSeveralBindingsAndNotedOnceWithOne) {
    {
        Harness h({device_entry("d1", "EKG", {"A"})});
        h.add_binding("t1", "A", std::nullopt, false);
        h.add_binding("t2", std::nullopt, std::nullopt, false);
        h.create("t2", kJ1, exam_payload("d1"));
        EXPECT_EQ(h.job(kJ1)->status, JobStatus::failed);
        EXPECT_EQ(h.job(kJ1)->error, "Account dieser Bindung ist noch unbekannt");
        EXPECT_EQ(h.events_with("binding_identity_unknown"), 1u);
        EXPECT_TRUE(h.fake->calls().empty());
        // A device the engine does not run passes the check and fails in the dispatch.
        h.create("t1", kJ2, exam_payload("gone"));
        EXPECT_EQ(h.job(kJ2)->error, "Unbekanntes Gerät");
    }
    {
        // The device is released to "Z" alone, so the jobs below can go through only because the
        // release check does not apply to a lone binding of unknown account.
        Harness h({device_entry("d1", "EKG", {"Z"})});
        h.add_binding("t1", std::nullopt, std::nullopt, false);
        h.create("t1", kJ1, exam_payload("d1"));
        h.create("t1", kJ2, exam_payload("d1"));
        EXPECT_EQ(h.job(kJ1)->status, JobStatus::awaiting_result);
        EXPECT_EQ(h.job(kJ2)->status, JobStatus::awaiting_result);
        // Two jobs went through, yet the note appears once.
        EXPECT_EQ(h.events_with("binding_identity_unknown_single"), 1u);
    }
}

TEST(Dispatch, ExamFailuresEndInFailedWithTheirText) {
    auto other = std::make_shared<ConnectorRegistry>();
    auto fake = std::make_shared<vc_test::FakeConnector>("fake");
    other->register_connector(fake);
    // The devices use a registry holding one fake connector, and d2 names a connector that is not
    // in it. The calls therefore land on the local fake rather than on the Harness's own.
    Harness h({device_entry("d1", "EKG", {}), device_entry("d2", "Ohne", {}, Json::object(), "unregistered")}, other);
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    fake->push_start(std::unexpected(ConnectorError::config("gdt_id_geraet fehlt")));
    h.create("t1", kJ1, exam_payload("d1"));
    EXPECT_EQ(h.job(kJ1)->error, "Konfigurationsfehler: gdt_id_geraet fehlt");
    h.create("t1", kJ2, exam_payload("d2"));
    EXPECT_EQ(h.job(kJ2)->error, "Kein Rorizaror");
    h.create("t1", kJ3, Json{{"type", "gdt_file"}});
    EXPECT_EQ(h.job(kJ3)->error, "gdt_file-Payload ohne patient oder file");
    for (const auto& id : {kJ1, kJ2, kJ3}) EXPECT_EQ(h.job(id)->status, JobStatus::failed);
    // Locked again because the map is shared. An entry left behind would make a finished job look
    // as if it were still running.
    std::lock_guard lock(h.ctx.in_flight->mutex);
    EXPECT_TRUE(h.ctx.in_flight->since.empty());  // failed jobs leave the in-flight map
}

// The payload is parsed again from its stored text at dispatch, so text that cannot be read must
// close the job with a reason instead of leaving it received.
TEST(Dispatch, UnreadableStoredPayloadsFailTheJobWithTheirText) {
    struct Case {
        const char* stored;
        std::string error_prefix;
    };
    // The cases go from text that is no JSON, over a wrong top-level type and a wrong field type,
    // to readable objects that cannot be dispatched. An object without a type is treated as an
    // exam order, so "{}" fails for its missing fields and not for its type.
    const Case cases[] = {
        {"{kaputt", "Payload nicht lesbar: kein gültiges JSON"},
        {"", "Payload nicht lesbar: kein gültiges JSON"},
        {"[1]", "Payload nicht lesbar: falscher Typ: erwartet Objekt"},
        {R"({"type":"exam_order","device_id":5})",
         "Payload nicht lesbar: falscher Typ bei \u201Edevice_id\u201C: erwartet Text"},
        {"{}", "Untersuchungsauftrag ohne device_id, untersuchungsart oder patient"},
        {R"({"type":"invalid","reason":"Grund X"})", "Unbekannter Payload-Typ: invalid"},
    };
    Harness h({device_entry("d1", "EKG", {})});
    h.add_binding("t1", std::nullopt);
    h.drain_events();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // All cases share one Harness, so each needs its own id to get a separate row and report
        // list.
        const Uuid id = Uuid::new_v4();
        // Puts the raw text straight into the queue, which allows payloads that could not be built
        // as JSON. The row starts without a received report, so failed is the single status
        // expected below.
        ASSERT_TRUE(h.ctx.queue->insert_job(id, "t1", "d1", c.stored, 100).has_value());
        h.retry(BusyRetry{"t1", id, c.stored});
        auto row = h.job(id);
        EXPECT_EQ(row->status, JobStatus::failed);
        ASSERT_TRUE(row->error);
        // True when the error starts with the prefix. Anything the parser adds after it is left
        // open.
        EXPECT_EQ(row->error->rfind(c.error_prefix, 0), 0u) << *row->error;
        EXPECT_EQ(h.wait_reported(id, 1), (Statuses{"failed"}));
        ++n;
    }
    EXPECT_TRUE(h.fake->calls().empty());
}

// Storing the status and reporting it are independent: a missing row must not stop the report, or
// the cloud would keep the job open.
TEST(Dispatch, AStatusReportReachesTheCloudEvenWhenTheJobRowIsMissing) {
    Harness h;
    h.add_binding("t1", std::nullopt);
    h.drain_events();
    h.rt.block_on(report_status(h.ctx, "t1", kJ1, JobStatus::failed, std::string("x")));  // no such row
    EXPECT_EQ(h.wait_reported(kJ1, 1), (Statuses{"failed"}));
}

TEST(Dispatch, InFlightReportsRestartTheClockAndClosedOnesRemoveIt) {
    Harness h;
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(h.ctx.queue->insert_job(kJ1, "t1", "d1", "{}", 100).has_value());
    // Copies the start time under the lock and returns it, so the lock is released before
    // report_status changes the same map. An empty result means the job is not in flight.
    auto since = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
        std::lock_guard lock(h.ctx.in_flight->mutex);
        auto it = h.ctx.in_flight->since.find(kJ1);
        if (it == h.ctx.in_flight->since.end()) return std::nullopt;
        return it->second;
    };
    h.rt.block_on(report_status(h.ctx, "t1", kJ1, JobStatus::sent_to_device, std::nullopt));
    auto first = since();
    ASSERT_TRUE(first);
    // The pause makes sure the steady clock has moved on, since the comparison below is strict.
    std::this_thread::sleep_for(2ms);
    h.rt.block_on(report_status(h.ctx, "t1", kJ1, JobStatus::awaiting_result, std::nullopt));
    ASSERT_TRUE(since());
    EXPECT_GT(*since(), *first);
    // Each closing status is tested against an entry that exists. Reporting received first puts it
    // back, otherwise the second and third rounds would pass with nothing to remove.
    for (JobStatus closed : {JobStatus::result_processed, JobStatus::failed, JobStatus::cancelled}) {
        h.rt.block_on(report_status(h.ctx, "t1", kJ1, JobStatus::received, std::nullopt));
        EXPECT_TRUE(since());
        h.rt.block_on(report_status(h.ctx, "t1", kJ1, closed, std::nullopt));
        EXPECT_FALSE(since()) << to_wire(closed);
    }
}

// An empty id and one made of a space and a tab are both blank. Such entries are dropped when the
// devices are set up, leaving one of three, and jobs naming them fail like jobs for an unknown
// device.
TEST(Dispatch, BlankDeviceIdsAreNeverDevicesOfTheEngine) {
    Harness h({device_entry("", "Leer", {}), device_entry(" \t", "Blank", {}), device_entry("d1", "EKG", {})});
    EXPECT_EQ(h.ctx.devices.size(), 1u);
    EXPECT_EQ(h.ctx.device(""), nullptr);
    EXPECT_EQ(h.ctx.device(" \t"), nullptr);
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    h.create("t1", kJ1, exam_payload(""));
    h.create("t1", kJ2, exam_payload(" \t"));
    for (const auto& id : {kJ1, kJ2}) {
        EXPECT_EQ(h.job(id)->status, JobStatus::failed);
        EXPECT_EQ(h.job(id)->error, "Unbekanntes Gerät");
    }
    EXPECT_TRUE(h.fake->calls().empty());
    // A blank id has no values to read, so the default applies. The cast brings it to
    // milliseconds, the unit the function is compared in.
    EXPECT_EQ(busy_retry_interval(h.ctx, ""), std::chrono::duration_cast<ms>(h.ctx.busy_retry_default));
}

}  // namespace

}  // namespace engine_dispatch_test_file
