/*
 * Checks how a device's result finds its binding and job, and how identity and hello data follow
 * the bindings. released_tenant_ids first narrows the bindings to those a device may serve;
 * resolve_result_target then chooses a job, a binding or neither from them, and describe turns the
 * choice into one comparable text. Two tests feed these functions hand-made records and rows. A
 * third stores jobs in a real queue file and expects the narrow lookup to lead to the same choice
 * as the full list. The last tests use Harness, where records in memory, the settings file and the
 * shared hello payloads are changed and read back.
 */
#include "engine_routing.hpp"

#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace engine_routing_test_file {

using namespace engine_test;

namespace {

const Uuid kJ1 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000001");
const Uuid kJ2 = *Uuid::parse("0b6f4d0e-1c1a-4c3e-9a55-000000000002");

// A company of nullopt stands for a binding whose account is not known yet. The lab target is the
// id of the device this binding names for lab requests, as in rec("t2", "B", "d").
TenantRecord rec(std::string tenant, std::optional<std::string> company,
                 std::optional<std::string> lab_target = std::nullopt) {
    TenantRecord r;
    r.tenant_id = std::move(tenant);
    r.company_uuid = std::move(company);
    r.lab_request_device_id = std::move(lab_target);
    return r;
}

// The list holds account ids, not tenant ids: device("d", {"A"}) is released to rec("t1", "A")
// because of "A". An empty list means released to nobody.
DeviceConfig device(std::string id, std::vector<std::string> shared) {
    DeviceConfig d;
    d.id = std::move(id);
    d.name = "Gerät " + d.id;
    d.connector = "fake";
    d.shared_with = std::move(shared);
    return d;
}

// The payload goes in as plain text and is not parsed here, so a case can also hand in an
// unreadable one. The status is fixed to awaiting_result, because these rows stand for jobs that
// could still take a result.
JobRow open_row(const Uuid& id, std::string tenant, std::string device_id, std::string payload_json) {
    JobRow r;
    r.uuid = id;
    r.tenant_id = std::move(tenant);
    r.device_id = std::move(device_id);
    r.payload_json = std::move(payload_json);
    r.status = JobStatus::awaiting_result;
    return r;
}

// The result id is new on each call, so an expected text cannot contain it. A patient of nullopt
// is a result without a patient number.
IncomingResult result(std::string device_id, std::optional<std::string> patient) {
    IncomingResult r;
    r.device_id = std::move(device_id);
    r.result_id = Uuid::new_v4();
    r.patient_ref = std::move(patient);
    return r;
}

// Prints just the fields that count for the kind, so a case need not state the others. A Job
// target must carry a job id, since it is dereferenced here; Ambiguous shows how many bindings
// were released, as in "Ambiguous 2".
std::string describe(const ResultTarget& t) {
    switch (t.kind) {
        case ResultTarget::Kind::Job:
            return "Job " + t.tenant_id + " " + t.job_id->to_string();
        case ResultTarget::Kind::Single:
            return "Single " + t.tenant_id;
        case ResultTarget::Kind::LabRequest:
            return "LabRequest " + t.tenant_id;
        case ResultTarget::Kind::Ambiguous:
            return "Ambiguous " + std::to_string(t.released);
        case ResultTarget::Kind::NotShared:
            return "NotShared";
    }
    // Reached only by a value outside the listed kinds. With no default label in the switch, a
    // compiler can still warn when a new kind is added without a text.
    return "?";
}

TEST(Routing, ReleasedBindingsOfADevice) {
    struct Case {
        const char* what;
        // nullopt stands for a device that the settings do not know; it is handed over as a null
        // pointer.
        std::optional<DeviceConfig> dev;
        std::vector<TenantRecord> records;
        // Tenant ids of the bindings in force. A record may exist without being listed here, and
        // then it is not released.
        std::set<std::string> active;
        std::vector<std::string> expected;
    };
    // For a listed device, a binding needs to be active and its account must be in the device's
    // list. The order comes from the records: device("d", {"B", "A"}) still gives t1, t2. A lone
    // binding also takes a device released to nobody, but not one released to another account. An
    // unknown device goes to the active binding if there is exactly one, otherwise to none.
    const Case cases[] = {
        {"released accounts in record order",
         device("d", {"B", "A"}),
         {rec("t1", "A"), rec("t2", "B")},
         {"t1", "t2"},
         {"t1", "t2"}},
        {"an account the device does not list",
         device("d", {"A"}),
         {rec("t1", "A"), rec("t2", "B")},
         {"t1", "t2"},
         {"t1"}},
        {"an inactive binding is never released",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B")},
         {"t2"},
         {"t2"}},
        {"an unknown account is not released to a listing device",
         device("d", {"A"}),
         {rec("t1", std::nullopt)},
         {"t1"},
         {}},
        {"one binding takes a device released to nobody", device("d", {}), {rec("t1", std::nullopt)}, {"t1"}, {"t1"}},
        {"one binding, device released only to another account", device("d", {"B"}), {rec("t1", "A")}, {"t1"}, {}},
        {"two bindings do not share a device released to nobody",
         device("d", {}),
         {rec("t1", "A"), rec("t2", "B")},
         {"t1", "t2"},
         {}},
        {"unknown device, one active binding", std::nullopt, {rec("t1", "A"), rec("t2", "B")}, {"t2"}, {"t2"}},
        {"unknown device, two active bindings", std::nullopt, {rec("t1", "A"), rec("t2", "B")}, {"t1", "t2"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(released_tenant_ids(c.dev ? &*c.dev : nullptr, c.records, c.active), c.expected);
    }
}

// The choice goes in steps: no released binding gives NotShared; an open job of the same device
// and patient number comes next; then a single released binding; then the one released binding
// that names the device for lab requests. What is left is Ambiguous.
TEST(Routing, ResultTargetByTheTable) {
    // The two orders differ in the patient number alone, so a match on the wrong row can come only
    // from comparing that number badly.
    const std::string order12 = exam_payload("d", "12").dump();
    const std::string order7 = exam_payload("d", "7").dump();
    const std::string lab = lab_payload().dump();
    struct Case {
        const char* what;
        std::optional<DeviceConfig> dev;
        std::vector<TenantRecord> records;
        std::set<std::string> active;
        std::vector<JobRow> rows;
        IncomingResult res;
        std::string expected;
    };
    const std::set<std::string> both{"t1", "t2"};
    // Patient numbers are compared as text. With t1 and t2 released and a job for "12", a result
    // for "012" matches no job, no single binding is left and neither names the device, so it ends
    // as "Ambiguous 2".
    const Case cases[] = {
        {"no released binding",
         device("d", {"C"}),
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {},
         result("d", "12"),
         "NotShared"},
        {"the open job with the same patient number, in its own binding",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {open_row(kJ1, "t1", "d", order7), open_row(kJ2, "t2", "d", order12)},
         result("d", "12"),
         "Job t2 " + kJ2.to_string()},
        {"012 is not 12",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {open_row(kJ2, "t2", "d", order12)},
         result("d", "012"),
         "Ambiguous 2"},
        {"the first matching row wins",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {open_row(kJ1, "t1", "d", order12), open_row(kJ2, "t2", "d", order12)},
         result("d", "12"),
         "Job t1 " + kJ1.to_string()},
        {"a job on another device does not match",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {open_row(kJ1, "t1", "other", order12)},
         result("d", "12"),
         "Ambiguous 2"},
        {"no patient number never matches a job",
         device("d", {"A"}),
         {rec("t1", "A")},
         {"t1"},
         {open_row(kJ1, "t1", "d", order12)},
         result("d", std::nullopt),
         "Single t1"},
        {"unreadable and lab payloads are passed over",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {open_row(kJ1, "t1", "d", "{kaputt"), open_row(kJ2, "t1", "d", lab)},
         result("d", "12"),
         "Ambiguous 2"},
        {"a row without binding is passed over",
         device("d", {"A"}),
         {rec("t1", "A")},
         {"t1"},
         {[] {
             // open_row sets a tenant in any case, so it is taken out again here. Device and
             // number would match, but a job without a binding cannot say where the result goes,
             // and the single released binding t1 is chosen instead.
             auto r = open_row(kJ1, "t1", "d", exam_payload("d", "12").dump());
             r.tenant_id.reset();
             return r;
         }()},
         result("d", "12"),
         "Single t1"},
        {"one released binding",
         device("d", {"A"}),
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {},
         result("d", "12"),
         "Single t1"},
        {"two released, the second names the device as lab-request target",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B", "d")},
         both,
         {},
         result("d", "12"),
         "LabRequest t2"},
        {"two released, both name it",
         device("d", {"A", "B"}),
         {rec("t1", "A", "d"), rec("t2", "B", "d")},
         both,
         {},
         result("d", "12"),
         "Ambiguous 2"},
        {"a target of a binding that is not released does not count",
         device("d", {"A", "B"}),
         {rec("t1", "A"), rec("t2", "B"), rec("t3", "C", "d")},
         {"t1", "t2", "t3"},
         {},
         result("d", "12"),
         "Ambiguous 2"},
        {"one binding, unknown device", std::nullopt, {rec("t1", "A")}, {"t1"}, {}, result("x", "12"), "Single t1"},
        {"two bindings, unknown device",
         std::nullopt,
         {rec("t1", "A"), rec("t2", "B")},
         both,
         {},
         result("x", "12"),
         "NotShared"},
        {"a torn-down binding receives nothing",
         device("d", {"A"}),
         {rec("t1", "A"), rec("t2", "B")},
         {"t2"},
         {},
         result("d", "12"),
         "NotShared"},
        {"a blank device id never pairs with a job without device",
         std::nullopt,
         {rec("t1", "A")},
         {"t1"},
         {open_row(kJ1, "t1", "", exam_payload("", "12").dump())},
         result("", "12"),
         "Single t1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows go in exactly as listed. Their order is part of the case, because the first
        // matching row wins.
        EXPECT_EQ(describe(resolve_result_target(c.res, c.dev ? &*c.dev : nullptr, c.rows, c.records, c.active)),
                  c.expected);
    }
}

// The per-result lookup hands the matching only the jobs of the device that name the result's patient; on a real
// queue file it must come to the same decision as the list of every open job of the released bindings did.
TEST(Routing, TheLookupOfAResultFindsTheJobTheListOfEveryOpenJobFinds) {
    struct Job {
        const char* id;
        const char* tenant;
        const char* device;
        JobStatus status;
        // Kept as text so that a case can store what JobPayload would refuse or write differently,
        // such as "{kaputt" or a number given twice.
        std::string payload;  // as stored
        std::int64_t created_at;
    };
    // Brings a payload into the form to_json_text() writes, so the lookup meets the same text,
    // escapes included, as for a job that was read properly. value() throws on a payload that does
    // not parse, which would stop the test at once.
    auto stored = [](const Json& payload) { return JobPayload::parse(payload.dump()).value().to_json_text(); };
    const std::string p12 = stored(exam_payload("d", "12"));
    const std::string p7 = stored(exam_payload("d", "7"));
    constexpr const char* k1 = "0b6f4d0e-1c1a-4c3e-9a55-000000000001";
    constexpr const char* k2 = "0b6f4d0e-1c1a-4c3e-9a55-000000000002";
    constexpr const char* k3 = "0b6f4d0e-1c1a-4c3e-9a55-000000000003";
    constexpr const char* k4 = "0b6f4d0e-1c1a-4c3e-9a55-000000000004";
    // These two statuses make a job open for a result. Both must match, which is why the cases mix
    // them.
    const auto sent = JobStatus::sent_to_device;
    const auto waiting = JobStatus::awaiting_result;
    struct Case {
        const char* what;
        std::vector<Job> jobs;
        IncomingResult res;
        std::string expected;
    };
    // The last value of each job is its creation time, and the jobs are inserted in the order
    // listed. Stored with 30, 20 and 25, the one with 20 wins although it came in second. With 20
    // twice, the first stored wins: k2 before k1, so the id does not decide. Both ways of finding
    // jobs must keep this order.
    const Case cases[] = {
        {"several open jobs of the device, the one with the number",
         {{k1, "t1", "d", waiting, p7, 10},
          {k2, "t2", "d", sent, p12, 20},
          {k3, "t1", "d", waiting, stored(exam_payload("d", "9")), 30}},
         result("d", "12"),
         std::string("Job t2 ") + k2},
        {"the oldest of two with the number, whatever order they came in",
         {{k1, "t1", "d", waiting, p12, 30}, {k2, "t2", "d", waiting, p12, 20}, {k3, "t1", "d", sent, p12, 25}},
         result("d", "12"),
         std::string("Job t2 ") + k2},
        {"the same creation second: the first stored",
         {{k2, "t2", "d", waiting, p12, 20}, {k1, "t1", "d", waiting, p12, 20}},
         result("d", "12"),
         std::string("Job t2 ") + k2},
        {"a binding not released is passed over",
         {{k1, "t3", "d", waiting, p12, 10}, {k2, "t1", "d", waiting, p12, 20}},
         result("d", "12"),
         std::string("Job t1 ") + k2},
        {"only a binding not released has it",
         {{k1, "t3", "d", waiting, p12, 10}, {k2, "", "d", waiting, p12, 15}},
         result("d", "12"),
         "Ambiguous 2"},
        {"a job of another device does not match",
         {{k1, "t1", "other", waiting, p12, 10}, {k2, "t2", "d", waiting, p7, 20}},
         result("d", "12"),
         "Ambiguous 2"},
        {"received, processed, uploaded, failed, timed out and cancelled jobs do not match",
         {{k1, "t1", "d", JobStatus::received, p12, 10},
          {k2, "t1", "d", JobStatus::result_processed, p12, 11},
          {k3, "t2", "d", JobStatus::uploaded, p12, 12},
          {k4, "t2", "d", JobStatus::failed, p12, 13},
          {"0b6f4d0e-1c1a-4c3e-9a55-000000000005", "t2", "d", JobStatus::timeout, p12, 14},
          {"0b6f4d0e-1c1a-4c3e-9a55-000000000006", "t1", "d", JobStatus::cancelled, p12, 15}},
         result("d", "12"),
         "Ambiguous 2"},
        {"a closed one older than the open one",
         {{k1, "t1", "d", JobStatus::result_processed, p12, 10}, {k2, "t2", "d", waiting, p12, 20}},
         result("d", "12"),
         std::string("Job t2 ") + k2},
        {"012 is not 12", {{k1, "t1", "d", waiting, p12, 10}}, result("d", "012"), "Ambiguous 2"},
        {"numbers with quotes, backslashes and umlauts",
         {{k1, "t1", "d", waiting, stored(exam_payload("d", "1\"2")), 10},
          {k2, "t2", "d", waiting, stored(exam_payload("d", "Ä\\12")), 20}},
         result("d", "Ä\\12"),
         std::string("Job t2 ") + k2},
        {"a lab request, an unreadable payload and a number as a number are passed over",
         {{k1, "t1", "d", waiting, stored(lab_payload()), 10},
          {k2, "t1", "d", waiting, "{kaputt", 20},
          {k3, "t2", "d", waiting,
           R"({"type":"exam_order","device_id":"d","untersuchungsart":"EKG","patient":{"nummer":12,"name":"M","vorname":"A","geburtsdatum":"01011970","geschlecht":"w"}})",
           30},
          {k4, "t2", "d", waiting, "", 40}},
         result("d", "12"),
         "Ambiguous 2"},
        {"a payload with the number twice never reads",
         {{k1, "t1", "d", waiting,
           R"({"type":"exam_order","device_id":"d","untersuchungsart":"EKG","patient":{"nummer":"12","nummer":"12","name":"M","vorname":"A","geburtsdatum":"01011970","geschlecht":"w"}})",
           10},
          {k2, "t2", "d", waiting, p12, 20}},
         result("d", "12"),
         std::string("Job t2 ") + k2},
        {"no patient number", {{k1, "t1", "d", waiting, p12, 10}}, result("d", std::nullopt), "Ambiguous 2"},
    };
    const DeviceConfig dev = device("d", {"A", "B"});
    // t3 is active, but its account C is not in the device's list. This gives the cases a binding
    // whose jobs would match by number yet must be passed over.
    const std::vector<TenantRecord> records{rec("t1", "A"), rec("t2", "B"), rec("t3", "C")};
    const std::set<std::string> active{"t1", "t2", "t3"};
    const std::vector<std::string> released = released_tenant_ids(&dev, records, active);
    // The cases rest on exactly these two being released, "Ambiguous 2" above all, so a change in
    // the release rules stops the test here instead of failing case by case.
    ASSERT_EQ(released, (std::vector<std::string>{"t1", "t2"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder and queue for each case, so no job of an earlier case can match. The folder
        // is declared first and thus destroyed last, after the queue has closed its file.
        vc_test::TempDir dir;
        auto q = Queue::open(dir / "queue.sqlite").value();
        for (const auto& j : c.jobs) {
            ASSERT_TRUE(q.insert_job(*Uuid::parse(j.id), j.tenant, j.device, j.payload, j.created_at));
            // Through the statuses a job takes, so that the lookup sees the rows as the changes leave them.
            std::vector<JobStatus> path;
            // Builds the steps from received to the wanted status. A received job needs none, a
            // sent one takes one step, and a waiting one takes two. An uploaded one goes through
            // sent_to_device and awaiting_result before uploaded.
            if (j.status != JobStatus::received) path.push_back(sent);
            if (j.status != JobStatus::received && j.status != sent) path.push_back(waiting);
            if (j.status != JobStatus::received && j.status != sent && j.status != waiting) path.push_back(j.status);
            // The change is dated one second after the creation. Where jobs differ in age, the
            // expected winner still follows from created_at.
            for (auto s : path) ASSERT_TRUE(q.set_job_status(*Uuid::parse(j.id), s, std::nullopt, j.created_at + 1));
        }
        // The full list covers open jobs of the released bindings on any device and for any
        // patient, so the matching has to do the whole filtering by itself.
        auto every = q.jobs_by_status(released, {sent, waiting});
        ASSERT_TRUE(every) << every.error().message();
        std::vector<JobRow> looked_up;
        // Without a patient number there is nothing to look up. The empty list then has to give
        // the same outcome as the full one, since such a result matches no job.
        if (c.res.patient_ref) {
            auto found = q.jobs_awaiting_result(released, c.res.device_id, *c.res.patient_ref);
            ASSERT_TRUE(found) << found.error().message();
            looked_up = std::move(*found);
        }
        // Both choices are held against the expected text and not merely against each other, so an
        // error they share would still show.
        EXPECT_EQ(describe(resolve_result_target(c.res, &dev, *every, records, active)), c.expected);
        EXPECT_EQ(describe(resolve_result_target(c.res, &dev, looked_up, records, active)), c.expected);
    }
}

TEST(Routing, IdentityGoesIntoTheRecordAndTheSettingsFileWithoutClearingFields) {
    Harness h;
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    h.add_binding("t2", "B", std::nullopt, false);
    BindingIdentity full;
    full.company = CompanyRef{"A", "Praxis A"};
    full.device = DeviceRef{42, "Empfang"};
    full.connected_since = 1000;
    apply_identity(*h.store, h.ctx.binding_records, "t1", full);

    // Carries a new name but no account id, no device and no connection time. Those missing parts
    // must leave the values of the first identity in place.
    BindingIdentity name_only;
    name_only.company = CompanyRef{std::nullopt, "Praxis A neu"};
    apply_identity(*h.store, h.ctx.binding_records, "t1", name_only);

    auto stored = h.store->read().value().tenants;
    // The record in memory and the one read back from the settings file go through the same
    // checks, so a change that reached just one of them fails. Index 0 is t1 because it was added
    // first.
    for (const auto* r : {&h.ctx.binding_records[0], &stored[0]}) {
        EXPECT_EQ(r->company_uuid, "A");
        EXPECT_EQ(r->company_name, "Praxis A neu");
        EXPECT_EQ(r->device_id, 42);
        EXPECT_EQ(r->device_name, "Empfang");
        EXPECT_EQ(r->connected_since, 1000);
        // Neither identity brings a fetch time, so apply_identity has to set this one itself.
        ASSERT_TRUE(r->info_fetched_at);
        EXPECT_GT(*r->info_fetched_at, 1'600'000'000);
    }
    EXPECT_EQ(stored[1], h.ctx.binding_records[1]);  // the other binding is untouched
    EXPECT_EQ(stored[1].company_uuid, "B");

    apply_last_seen(*h.store, h.ctx.binding_records, "t1", 5000);
    EXPECT_EQ(h.store->read().value().tenants[0].last_seen_at, 5000);
    // Here nullopt clears the value, in memory and in the file. That is the opposite of
    // apply_identity, where a missing part keeps what was known.
    apply_last_seen(*h.store, h.ctx.binding_records, "t1", std::nullopt);
    EXPECT_EQ(h.store->read().value().tenants[0].last_seen_at, std::nullopt);
    EXPECT_EQ(h.ctx.binding_records[0].last_seen_at, std::nullopt);
}

TEST(Routing, AFailedSettingsWriteKeepsTheIdentityInMemory) {
    Harness h;
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    std::filesystem::remove(h.store->path());
    // A directory under the file's own name makes the path exist but unusable as a settings file,
    // so the write fails without depending on file permissions.
    std::filesystem::create_directory(h.store->path());  // the file can be neither read nor replaced
    BindingIdentity id;
    id.company = CompanyRef{"A", std::nullopt};
    // The call must neither throw nor take the change back when the file cannot be written: the
    // running agent goes on with the account it has just learned.
    apply_identity(*h.store, h.ctx.binding_records, "t1", id);
    EXPECT_EQ(h.ctx.binding_records[0].company_uuid, "A");
}

TEST(Routing, HelloPayloadListsTheDevicesReleasedToTheAccount) {
    // d3 is shared with both accounts and must appear for each. The last entry is released to A
    // but has an empty id, so the hello for A has two devices and not three.
    const std::vector<DeviceConfigEntry> devices{
        device_entry("d1", "EKG", {"A"}), device_entry("d2", "Spiro", {"B"}, Json::object(), "gdt", {true, false}),
        device_entry("d3", "Beide", {"B", "A"}), device_entry("", "Ohne ID", {"A"})};
    auto a = hello_payload(devices, "A", "2.0.0", 45);
    EXPECT_EQ(a.app_version, "2.0.0");
    EXPECT_EQ(a.os, std::string(hello_os_name()));
    EXPECT_EQ(a.os_version, std::nullopt);
    EXPECT_EQ(a.poll_interval_seconds, 45u);
    ASSERT_EQ(a.devices.size(), 2u);
    EXPECT_EQ(a.devices[0], (DeviceInfo{"d1", "EKG", "fake", {true, true}, true}));
    EXPECT_EQ(a.devices[1].id, "d3");
    auto b = hello_payload(devices, "B", "2.0.0", 45);
    ASSERT_EQ(b.devices.size(), 2u);
    // Connector and the pair {true, false} come from the device's own entry; d1 above shows "fake"
    // and {true, true} instead.
    EXPECT_EQ(b.devices[0], (DeviceInfo{"d2", "Spiro", "gdt", {true, false}, true}));
    // A binding whose account is unknown announces no devices, even though devices are configured.
    // An account that no device lists gets the same empty list.
    EXPECT_TRUE(hello_payload(devices, std::nullopt, "2.0.0", 45).devices.empty());
    EXPECT_TRUE(hello_payload(devices, "C", "2.0.0", 45).devices.empty());
}

TEST(Routing, RefreshingTheHelloKeepsTheIntervalInForce) {
    Harness h({device_entry("d1", "EKG", {"A"})});
    // Set before the binding is added, because the first hello of t1 is expected to carry these 30
    // seconds.
    h.ctx.settings.abruf_sekunden = 30;
    h.add_binding("t1", std::nullopt, std::nullopt, false);
    // Fetches the payload anew on each call, so the checks see the present state and not a copy
    // from before the refresh.
    auto hello = [&] { return hello_for(*h.ctx.hellos, "t1").value(); };
    EXPECT_EQ(hello().poll_interval_seconds, 30u);
    // The binding has no account yet, so d1, which is shared with A, is not announced.
    EXPECT_TRUE(hello().devices.empty());

    // The handle changed the interval meanwhile; the identity then names the account.
    {
        // The payloads are shared, so they are changed under their mutex. The block ends before
        // the refresh, so the lock is not held while other functions work on the same payloads.
        std::lock_guard lock(h.ctx.hellos->mutex);
        h.ctx.hellos->payloads["t1"].poll_interval_seconds = 45;
    }
    h.ctx.binding_records[0].company_uuid = "A";
    refresh_hello_payload(h.ctx, "t1");
    // The settings still say 30. A refresh that built the payload from them alone would undo the
    // 45 in force, while the devices must follow the account that is now known.
    EXPECT_EQ(hello().poll_interval_seconds, 45u);
    ASSERT_EQ(hello().devices.size(), 1u);
    EXPECT_EQ(hello().devices[0].id, "d1");
}

}  // namespace

}  // namespace engine_routing_test_file
