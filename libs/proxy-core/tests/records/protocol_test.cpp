/*
 * Checks how the wire records of the proxy protocol are read from JSON and written back, mostly as
 * tables that pair an input text with the exact result or error message. Short placeholders in the
 * inputs are expanded to a full patient or file object before parsing, so that each case shows
 * just what differs. Two ways of failing run through the tests: a reader may return an error for
 * the whole document, or it may keep going and hand the bad part back as a value, as with an
 * invalid payload or an unreadable job. Repeated keys get a test of their own, which reads the
 * list through the data envelope.
 */
#include "proxy_core/records/protocol.hpp"

#include <gtest/gtest.h>

namespace protocol_test_file {

using namespace proxy_core;
using proxy_core::json::parse;

namespace {

// Has the five patient members that the payload tests rely on. It must not contain "$P" or "$F",
// because the expansion below searches its own output again.
const char* kPatient = R"({"nummer":"1","name":"Muster","vorname":"Max","geburtsdatum":"01011980","geschlecht":"M"})";
const char* kFile = R"({"filename":"a.gdt","charset":"cp437","satzart":"6302","content_base64":"QQ==","byte_size":1})";

// Expands "$P" to the patient and "$F" to the file wherever they stand in the pattern. Each search
// starts again at the front of the string, so the loop ends only because neither replacement text
// contains its own placeholder. The 2 in replace is the length of a placeholder; a longer one
// would leave a tail behind.
std::string with(const std::string& pattern) {
    std::string s = pattern;
    for (auto [key, value] : {std::pair{"$P", kPatient}, std::pair{"$F", kFile}}) {
        for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key)) s.replace(pos, 2, value);
    }
    return s;
}

// Folds the possible results into one string so that a table can compare them. The order matters:
// a text that cannot be read as a payload at all is an "error", while one that was read but makes
// no usable order or file is a value holding the "invalid" variant with its reason.
std::string payload_outcome(const std::string& text) {
    auto p = JobPayload::parse(with(text));
    if (!p) return "error: " + p.error().message;
    if (auto* inv = p->invalid()) return "invalid: " + inv->reason;
    return p->exam_order() ? "exam_order" : "gdt_file";
}

// Expects a list that is well-formed JSON: value() is taken from the parse without a check, so
// only the reading of the list itself may fail here.
json::Result<JobListResponse> jobs(const std::string& list) {
    return JobListResponse::from_json(parse(with(list)).value());
}

}  // namespace

TEST(JobPayload, IntoPayloadTable) {
    struct Case {
        const char* json;
        const char* expect;
    };
    // A missing or null type means exam_order, and the type is compared with its case, so
    // "GDT_FILE" is unknown. Members left out lead to an invalid payload, but empty strings count
    // as given: device_id "" still yields an exam_order. Wrong types and gaps inside patient or
    // file are hard errors instead. A member of another variant does no harm, such as the file in
    // an exam order or the number 7 as reason.
    const Case cases[] = {
        {R"({"device_id":"d","untersuchungsart":"EKG","patient":$P})", "exam_order"},
        {R"({"type":null,"device_id":"d","untersuchungsart":"EKG","patient":$P})", "exam_order"},
        {R"({"type":"exam_order","device_id":"","untersuchungsart":"","patient":$P,"file":$F})", "exam_order"},
        {R"({"device_id":"d","patient":$P})",
         "invalid: Untersuchungsauftrag ohne device_id, untersuchungsart oder patient"},
        {R"({"type":"gdt_file","patient":$P,"file":$F,"device_id":"x"})", "gdt_file"},
        {R"({"type":"gdt_file","file":$F})", "invalid: gdt_file-Payload ohne patient oder file"},
        {R"({"type":"GDT_FILE","patient":$P,"file":$F})", "invalid: Unbekannter Payload-Typ: GDT_FILE"},
        // A stored invalid payload does not keep its reason: it reads as an unknown type.
        {R"({"type":"invalid","reason":"alt"})", "invalid: Unbekannter Payload-Typ: invalid"},
        {R"({"type":"invalid"})", "invalid: Unbekannter Payload-Typ: invalid"},
        {R"({"type":"exam_order","device_id":"d","untersuchungsart":"EKG","patient":$P,"reason":7})", "exam_order"},
        {R"({"type":"exam_order","device_id":5,"untersuchungsart":"EKG","patient":$P})",
         "error: invalid type: expected a string for `device_id`"},
        {R"({"patient":{"nummer":"1"}})", "error: missing field `name`"},
        {R"({"type":"gdt_file","patient":$P,"file":{"content_base64":"","satzart":"","byte_size":0}})",
         "error: missing field `charset`"},
        {R"([1])", "error: invalid type: expected struct RawJobPayload"},
    };
    for (const auto& c : cases) EXPECT_EQ(payload_outcome(c.json), c.expect) << c.json;
}

// The input carries a file that an exam order does not use. It is dropped on writing, and reading
// the written text gives an equal payload, so storing and loading again changes nothing more.
TEST(JobPayload, WritesOnlyTheVariantsKeys) {
    auto exam = JobPayload::parse(
                    with(R"({"type":"exam_order","device_id":"d","untersuchungsart":"EKG","patient":$P,"file":$F})"))
                    .value();
    EXPECT_EQ(exam.to_json_text(),
              with(R"({"type":"exam_order","device_id":"d","untersuchungsart":"EKG","patient":$P})"));
    EXPECT_EQ(JobPayload::parse(exam.to_json_text()).value(), exam);

    // The keys come in as file, type, patient and go out as type, patient, file: the order is set
    // by the writer, not taken from the input.
    auto file = JobPayload::parse(with(R"({"file":$F,"type":"gdt_file","patient":$P})")).value();
    EXPECT_EQ(file.to_json_text(), with(R"({"type":"gdt_file","patient":$P,"file":$F})"));
    EXPECT_EQ(JobPayload{InvalidPayload{"Grund"}}.to_json_text(), R"({"type":"invalid","reason":"Grund"})");
}

// A missing filename reads as empty and is written as an explicit null, unlike the missing
// osVersion of the hello below, whose key is left out.
TEST(GdtFile, StrictSizeAndNullFilename) {
    auto f =
        GdtFile::from_json(parse(R"({"charset":"cp437","satzart":"6302","content_base64":"","byte_size":0})").value());
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->filename);
    EXPECT_EQ(json::dump(f->to_json()),
              R"({"filename":null,"charset":"cp437","satzart":"6302","content_base64":"","byte_size":0})");
    // byte_size has to be written as a non-negative whole number. Even 1e2 is refused, although
    // its value is 100, and null does not stand in for 0.
    for (const char* size : {"-1", "1.5", "\"1\"", "1e2", "null"}) {
        auto text = std::string(R"({"charset":"c","satzart":"s","content_base64":"","byte_size":)") + size + "}";
        EXPECT_FALSE(GdtFile::from_json(parse(text).value())) << size;
    }
}

TEST(JobList, ABadJobIsSetAsideAndTheOthersAreRead) {
    // The job that must come through. It has no status and no created_at, which shows that both
    // may be absent; its "$P" is expanded by whichever helper it is passed to.
    const std::string ok_job =
        R"({"job_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","payload":{"device_id":"d","untersuchungsart":"u","patient":$P}})";
    // Three spellings of a job id are accepted: plain, in braces with capitals, and with the
    // urn:uuid: prefix. The empty payloads of the second and third job are not reading errors.
    auto list = jobs(
        R"({"jobs":[)" + ok_job +
        R"(,{"job_id":"{6BA7B810-9DAD-11D1-80B4-00C04FD430C9}","status":null,"created_at":null,"payload":{}},)" +
        R"({"job_id":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430ca","status":"awaiting_result","created_at":7,"payload":{}}]})");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->jobs.size(), 3u);
    // An empty payload object gives a readable job whose payload is the invalid variant. The job
    // therefore stays in jobs, with an id under which it can be answered, and unreadable stays
    // empty.
    EXPECT_TRUE(list->unreadable.empty());
    // The id came in braces and capitals; to_string gives the plain lower-case form, so compare
    // ids in that form or as Uuid values.
    EXPECT_EQ(list->jobs[1].job_id.to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c9");
    EXPECT_FALSE(list->jobs[1].status);
    EXPECT_TRUE(list->jobs[1].payload.invalid());
    EXPECT_EQ(list->jobs[2].status, JobStatus::awaiting_result);
    EXPECT_EQ(list->jobs[2].created_at, 7);
    EXPECT_TRUE(jobs(R"({"jobs":[]})"));

    // Faults of the list itself, a missing jobs key or one that is no array, fail the whole
    // answer. Setting aside works only for single entries.
    EXPECT_EQ(jobs(R"({"other":[]})").error().message, "missing field `jobs`");
    EXPECT_EQ(jobs(R"({"jobs":{}})").error().message, "invalid type: expected a sequence for `jobs`");
    const auto id = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430cb");
    // What must be known about a job that was set aside. job_id is the text as received and uuid
    // its parsed form, and the two can differ: an id one digit short keeps its text but has no
    // uuid, while the number 7 or an entry that is no object gives neither.
    struct Case {
        const char* job;
        std::optional<std::string> job_id;
        std::optional<Uuid> uuid;
        const char* reason_part;
        std::string german;  // what the event log, the job and the cloud get
    } cases[] = {
        {R"({"job_id":"6ba7b810-9dad-11d1-80b4-00c04fd430cb","status":"done","payload":{}})", id.to_string(), id,
         "`awaiting_result`", "unbekannter Wert \u201Edone\u201C"},
        {R"({"job_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c","payload":{}})", "6ba7b810-9dad-11d1-80b4-00c04fd430c",
         std::nullopt, "job_id", "ungültiger Wert bei \u201Ejob_id\u201C: erwartet UUID"},
        {R"({"job_id":"6ba7b810-9dad-11d1-80b4-00c04fd430cb","created_at":"7","payload":{}})", id.to_string(), id,
         "created_at", "falscher Typ bei \u201Ecreated_at\u201C: erwartet ganze Zahl"},
        {R"({"job_id":"6ba7b810-9dad-11d1-80b4-00c04fd430cb"})", id.to_string(), id, "missing field `payload`",
         "Pflichtfeld fehlt: payload"},
        {R"({"job_id":"6ba7b810-9dad-11d1-80b4-00c04fd430cb","payload":{"device_id":1}})", id.to_string(), id,
         "device_id", "falscher Typ bei \u201Edevice_id\u201C: erwartet Text"},
        {R"({"job_id":7,"payload":{}})", std::nullopt, std::nullopt, "job_id",
         "falscher Typ bei \u201Ejob_id\u201C: erwartet Text"},
        {R"("job")", std::nullopt, std::nullopt, "WireJob", "falscher Typ: erwartet Objekt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        // Puts the good job in front of the bad one, so each case must end with exactly one entry
        // in jobs and one in unreadable.
        auto got = jobs(std::string(R"({"jobs":[)") + with(ok_job) + "," + c.job + "]}");
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got->jobs.size(), 1u);
        EXPECT_EQ(got->jobs[0].job_id.to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
        ASSERT_EQ(got->unreadable.size(), 1u);
        EXPECT_EQ(got->unreadable[0].job_id, c.job_id);
        EXPECT_EQ(got->unreadable[0].id, c.uuid);
        // The English reason is matched only in part, whereas the German text beside it is
        // compared whole, since that is the one passed on.
        EXPECT_NE(got->unreadable[0].reason.find(c.reason_part), std::string::npos) << got->unreadable[0].reason;
        EXPECT_EQ(got->unreadable[0].german, c.german);
    }
}

TEST(Hello, WritesCamelCaseAndLeavesOutMissingOsVersion) {
    // Without a version the osVersion key is missing from the text altogether, while the empty
    // device list is still written as [].
    HelloPayload hello{"1.2.3", "linux", std::nullopt, {}, 30};
    EXPECT_EQ(json::dump(hello.to_json()),
              R"({"appVersion":"1.2.3","os":"linux","devices":[],"pollIntervalSeconds":30})");
    hello.os_version = "6.1";
    // The hello's own keys are in camel case, but those inside a device, such as supports_orders
    // and config_valid, keep their underscores. A single naming rule applied to the whole document
    // would break this text.
    hello.devices.push_back({"d1", "EKG", "gdt", {true, true}, true});
    EXPECT_EQ(
        json::dump(hello.to_json()),
        R"({"appVersion":"1.2.3","os":"linux","osVersion":"6.1","devices":[{"id":"d1","name":"EKG","connector":"gdt",)"
        R"("capabilities":{"supports_orders":true,"supports_cancel":true},"config_valid":true}],"pollIntervalSeconds":30})");
    EXPECT_EQ(json::dump(JobStatusPayload{JobStatus::awaiting_result}.to_json()), R"({"status":"awaiting_result"})");
}

TEST(Hello, AnswersCarryTheIdentityBesideTheirOwnKeys) {
    // The company holds an unknown key x and no id, and there are unknown keys beside it and
    // beside data. None of them may stop the reading.
    auto answer = parse(R"({"data":{"ok":true,"company":{"name":"Praxis","x":1},"extra":[1]},"meta":1})").value();
    auto hello = HelloResponse::from_json(read_data_envelope(answer).value()).value();
    EXPECT_EQ(hello.ok, true);
    // A company without an id is kept with an empty id and its name, not dropped.
    EXPECT_EQ(hello.identity.company, (CompanyRef{std::nullopt, "Praxis"}));
    EXPECT_FALSE(hello.identity.device);
    EXPECT_FALSE(hello.identity.connected_since);
    // A bare answer is not taken for the content: without the data member the envelope is an
    // error.
    EXPECT_EQ(read_data_envelope(parse(R"({"ok":true})").value()).error().message, "missing field `data`");

    // Here the identity members stand directly beside last_seen_at, with no envelope. The null
    // company reads like a missing one.
    auto me = MeResponse::from_json(
                  parse(R"({"last_seen_at":5,"device":{"id":12,"name":"Empfang"},"connected_since":99,"company":null})")
                      .value())
                  .value();
    EXPECT_EQ(me.last_seen_at, 5);
    EXPECT_EQ(me.identity.device, (DeviceRef{12, "Empfang"}));
    EXPECT_EQ(me.identity.connected_since, 99);
    EXPECT_FALSE(me.identity.company);
    // A device id given as text is not converted to a number; the answer is refused.
    EXPECT_FALSE(MeResponse::from_json(parse(R"({"device":{"id":"12"}})").value()));
    EXPECT_EQ(HelloResponse::from_json(parse("[]").value()).error().message,
              "invalid type: expected struct HelloResponse");
}

TEST(Customers, LookupAndSearch) {
    // An empty object and a null customer both mean that nobody was found. They equal a
    // default-built response, so callers need not tell the two apart.
    auto empty = CustomerLookupResponse::from_json(parse("{}").value()).value();
    EXPECT_EQ(empty, CustomerLookupResponse{});
    EXPECT_EQ(CustomerLookupResponse::from_json(parse(R"({"customer":null})").value()).value(),
              CustomerLookupResponse{});
    auto hit = CustomerLookupResponse::from_json(
                   parse(R"({"customer":{"id":"c1","record_url":"https://x/c1","last_name":"M"},"matched_by":"svnr"})")
                       .value())
                   .value();
    EXPECT_EQ(hit.customer->id, "c1");
    EXPECT_EQ(hit.customer->last_name, "M");
    EXPECT_EQ(hit.matched_by, "svnr");

    // Unlike the job list, a customer list is all or nothing: the second entry lacks record_url,
    // and the good first entry is lost with it.
    EXPECT_EQ(read_customer_list(parse(R"([{"id":"a","record_url":"u"}])").value()).value().size(), 1u);
    EXPECT_EQ(read_customer_list(parse(R"([{"id":"a","record_url":"u"},{"id":"b"}])").value()).error().message,
              "missing field `record_url`");
    EXPECT_FALSE(read_customer_list(parse(R"([{"id":1,"record_url":"u"}])").value()));
}

TEST(SkippedFiles, StoredFormIsStrict) {
    std::vector<SkippedFile> files{{"a.pdf", "zu groß", false}, {"b.pdf", "", true}};
    auto text = skipped_files_to_json_text(files);
    EXPECT_EQ(
        text,
        R"([{"file":"a.pdf","reason":"zu groß","retryable":false},{"file":"b.pdf","reason":"","retryable":true}])");
    EXPECT_EQ(read_skipped_files(text).value(), files);
    // A missing or null retryable reads as true, so an entry that does not say otherwise may be
    // tried again. The reason has no such default and must be present, though it may be empty.
    EXPECT_EQ(read_skipped_files(R"([{"file":"a","reason":"r"}])").value()[0].retryable, true);
    EXPECT_EQ(read_skipped_files(R"([{"file":"a","reason":"r","retryable":null}])").value()[0].retryable, true);
    EXPECT_EQ(read_skipped_files(R"([{"file":"a"}])").error().message, "missing field `reason`");
    EXPECT_FALSE(read_skipped_files(R"({"file":"a","reason":"r"})"));
}

TEST(SkippedFiles, UploadAnswerIsReadLeniently) {
    // Of five entries two survive. The first has a retryable of the wrong type and no reason, and
    // falls back to true and "". The ones with an empty file name, the bare 7 and the entry
    // without a file are passed over without failing the rest.
    auto got = read_skipped_lenient(
        R"({"data":{"skipped":[{"file":"a.pdf","retryable":"no"},{"file":""},7,{"reason":"x"},{"file":"b","reason":"r","retryable":false}]}})");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (SkippedFile{"a.pdf", "", true}));
    EXPECT_EQ(got[1], (SkippedFile{"b", "r", false}));
    for (const char* body :
         {"", "not json", R"({"data":{}})", R"({"data":{"skipped":{"file":"a"}}})", R"({"skipped":[]})"})
        EXPECT_TRUE(read_skipped_lenient(body).empty()) << body;
}

TEST(JobList, ARepeatedUnknownKeyIsSkippedARepeatedListedMemberFails) {
    // Members without the braces around them, so that a case can put the same one into a job
    // twice.
    const std::string id = R"("job_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8")";
    const std::string payload = R"("payload":{"device_id":"d","untersuchungsart":"u","patient":$P})";
    struct Case {
        std::string list;
        std::optional<std::string> error;
    };
    // The first two cases repeat unlisted keys at the level of the list, the job, the payload and
    // the patient, and must read. The others repeat a member the reader knows. Equal values do not
    // excuse it, and neither does null: a status given twice as null is still a duplicate.
    const Case cases[] = {
        {R"({"jobs":[{)" + id + R"(,"hint":1,"hint":{"a":2},)" + payload + R"(}],"meta":1,"meta":2})", std::nullopt},
        {R"({"jobs":[{)" + id +
             R"(,"payload":{"device_id":"d","untersuchungsart":"u","x":[],"x":{},)"
             R"("patient":{"nummer":"1","name":"M","vorname":"X","geburtsdatum":"0",)"
             R"("geschlecht":"M","alt":1,"alt":2}}}]})",
         std::nullopt},
        {R"({"jobs":[{)" + id + "," + id + "," + payload + "}]}", "duplicate field `job_id`"},
        {R"({"jobs":[{)" + id + "," + payload + "," + payload + "}]}", "duplicate field `payload`"},
        {R"({"jobs":[{)" + id + R"(,"status":null,"status":null,)" + payload + "}]}", "duplicate field `status`"},
        {R"({"jobs":[{)" + id + R"(,"payload":{"device_id":"d","device_id":"d","untersuchungsart":"u"}}]})",
         "duplicate field `device_id`"},
        {R"({"jobs":[{)" + id +
             R"(,"payload":{"device_id":"d","untersuchungsart":"u","patient":)"
             R"({"nummer":"1","name":"M","name":"N","vorname":"X","geburtsdatum":"0",)"
             R"("geschlecht":"M"}}}]})",
         "duplicate field `name`"},
        {R"({"jobs":[],"jobs":[]})", "duplicate field `jobs`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // As the poll loop reads it: inside the data envelope, which may repeat keys of its own.
        auto answer = parse(with(R"({"data":)" + c.list + R"(,"trace":1,"trace":2})"));
        // The parser lets repeated keys through. Refusing them is left to the readers, which know
        // the names of their own members.
        ASSERT_TRUE(answer) << answer.error().message;
        auto data = read_data_envelope(*answer);
        ASSERT_TRUE(data) << data.error().message;
        auto list = JobListResponse::from_json(*data);
        // With neither a failed list nor exactly one unreadable job, got is empty and the
        // comparison fails with the expected message shown.
        if (c.error) {
            // A repeated member of one job sets that job aside; one of the list fails the list.
            const std::string got = !list                          ? list.error().message
                                    : list->unreadable.size() == 1 ? list->unreadable[0].reason
                                                                   : "";
            EXPECT_EQ(got, *c.error);
        } else {
            ASSERT_TRUE(list) << list.error().message;
            ASSERT_EQ(list->jobs.size(), 1u);
            EXPECT_TRUE(list->jobs[0].payload.exam_order());
        }
    }
    // The envelope and the identity keep the same rule for their own members: data or company
    // given twice is an error even where trace may repeat.
    EXPECT_EQ(read_data_envelope(parse(R"({"data":1,"data":2})").value()).error().message, "duplicate field `data`");
    EXPECT_EQ(HelloResponse::from_json(parse(R"({"ok":true,"company":{},"company":{}})").value()).error().message,
              "duplicate field `company`");
}

}  // namespace protocol_test_file
