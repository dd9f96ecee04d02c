/*
 * Turns JSON from the cloud into typed records and typed records back into JSON. Each reader
 * checks the value's members in turn and returns the first failure as an error, so a record is
 * returned only when every member it asks for could be read. Writers add members one by one to an
 * ordered object. A job payload first goes through a raw form in which every member is optional,
 * and is then sorted into an order, a file or an invalid payload. Two list readers depart from the
 * strict rule and keep the good entries beside bad ones.
 */
#include "proxy_core/records/protocol.hpp"

#include <algorithm>
#include <utility>

namespace proxy_core {
namespace {

using json::Json;
using json::JsonError;
using json::Object;
using json::OJson;

// Like Object::of, but names the record the way the cloud's error texts do.
json::Result<Object> record(const Json& value, std::string_view name) { return Object::record(value, name); }

// Reads an optional member through a record reader; absent or null is none.
template <typename T, typename Reader>
json::Result<std::optional<T>> opt_record(const Object& obj, std::string_view key, Reader read) {
    // Two layers come back from the lookup: the outer result fails if the lookup itself failed,
    // and the inner pointer is empty if there is no such member.
    auto m = obj.member(key);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->is_null()) return std::optional<T>{};
    // A member that is present but does not fit fails the whole record; it is not quietly turned
    // into none.
    auto v = read(**m);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{std::move(*v)};
}

// Whether a text of the value, a key included, holds the stand-in of an ill-formed UTF-8 sequence.
bool holds_mark(const Json& value) {
    // Recurses once per nesting level. JobListResponse::from_json therefore calls it on a whole
    // item only after the too-deep check has let that item through.
    if (value.is_string()) return value.get_ref<const std::string&>().find(kIllFormedMark) != std::string::npos;
    if (value.is_array()) return std::any_of(value.begin(), value.end(), [](const Json& v) { return holds_mark(v); });
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key().find(kIllFormedMark) != std::string::npos || holds_mark(it.value())) return true;
    // Numbers, booleans and null carry no text, so they cannot hold the mark.
    return false;
}

// Writes none as an explicit null, so the key stays in the output. HelloPayload::to_json does the
// opposite with osVersion and leaves the key out.
template <typename T>
OJson opt_text(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

}  // namespace

// Expands to a declaration and an if, so it needs a block of its own statements and cannot be the
// sole body of an unbraced if. Afterwards var is the successful result and its value is reached as
// *var. The enclosing function must return an expected type that accepts the same error.
#define VC_TRY(var, expr) \
    auto var = (expr);    \
    if (!var) return std::unexpected(std::move(var.error()))

// Checks only the wrapper. What lies under data stays untyped JSON, for a reader of the expected
// record to take on.
json::Result<Json> read_data_envelope(const Json& answer) {
    VC_TRY(obj, record(answer, "DataEnvelope"));
    return obj->req<Json>("data");
}

OJson DeviceInfo::to_json() const {
    OJson out = OJson::object();
    out["id"] = id;
    out["name"] = name;
    out["connector"] = connector;
    out["capabilities"] = capabilities.to_json();
    out["config_valid"] = config_valid;
    return out;
}

// The keys at this level are camelCase, while those of the nested devices come from
// DeviceInfo::to_json and are snake_case. Both spellings are part of the output format.
OJson HelloPayload::to_json() const {
    OJson out = OJson::object();
    out["appVersion"] = app_version;
    out["os"] = os;
    // An unknown version leaves the key out altogether.
    if (os_version) out["osVersion"] = *os_version;
    OJson list = OJson::array();
    for (const auto& d : devices) list.push_back(d.to_json());
    out["devices"] = std::move(list);
    out["pollIntervalSeconds"] = poll_interval_seconds;
    return out;
}

OJson JobStatusPayload::to_json() const {
    OJson out = OJson::object();
    out["status"] = std::string(to_wire(status));
    return out;
}

// Neither member is required, so an empty object reads as a reference with both parts unset.
json::Result<CompanyRef> CompanyRef::from_json(const Json& value) {
    VC_TRY(obj, record(value, "CompanyRef"));
    VC_TRY(uuid, obj->opt<std::string>("uuid"));
    VC_TRY(name, obj->opt<std::string>("name"));
    return CompanyRef{std::move(*uuid), std::move(*name)};
}

json::Result<DeviceRef> DeviceRef::from_json(const Json& value) {
    VC_TRY(obj, record(value, "DeviceRef"));
    VC_TRY(id, obj->opt<std::int64_t>("id"));
    VC_TRY(name, obj->opt<std::string>("name"));
    return DeviceRef{*id, std::move(*name)};
}

// Company and device may each be absent, but one that is present and malformed fails the identity,
// and with it the HelloResponse or MeResponse that contains it.
json::Result<BindingIdentity> BindingIdentity::from_json(const Json& value) {
    VC_TRY(obj, record(value, "BindingIdentity"));
    VC_TRY(company, opt_record<CompanyRef>(*obj, "company", CompanyRef::from_json));
    VC_TRY(device, opt_record<DeviceRef>(*obj, "device", DeviceRef::from_json));
    VC_TRY(since, obj->opt<std::int64_t>("connected_since"));
    return BindingIdentity{std::move(*company), std::move(*device), *since};
}

json::Result<HelloResponse> HelloResponse::from_json(const Json& value) {
    VC_TRY(obj, record(value, "HelloResponse"));
    VC_TRY(ok, obj->opt<bool>("ok"));
    // The identity members lie beside ok in the same object, not under a key of their own, so the
    // same value is read a second time.
    VC_TRY(identity, BindingIdentity::from_json(value));
    return HelloResponse{*ok, std::move(*identity)};
}

json::Result<MeResponse> MeResponse::from_json(const Json& value) {
    VC_TRY(obj, record(value, "MeResponse"));
    VC_TRY(seen, obj->opt<std::int64_t>("last_seen_at"));
    VC_TRY(identity, BindingIdentity::from_json(value));
    return MeResponse{*seen, std::move(*identity)};
}

OJson GdtFile::to_json() const {
    OJson out = OJson::object();
    out["filename"] = opt_text(filename);
    out["charset"] = charset;
    out["satzart"] = satzart;
    out["content_base64"] = content_base64;
    out["byte_size"] = byte_size;
    return out;
}

// Only the file name may be missing; without any one of the other four members the file is
// refused.
json::Result<GdtFile> GdtFile::from_json(const Json& value) {
    VC_TRY(obj, record(value, "GdtFile"));
    VC_TRY(filename, obj->opt<std::string>("filename"));
    VC_TRY(charset, obj->req<std::string>("charset"));
    VC_TRY(satzart, obj->req<std::string>("satzart"));
    VC_TRY(content, obj->req<std::string>("content_base64"));
    VC_TRY(size, obj->req<std::uint64_t>("byte_size"));
    return GdtFile{std::move(*filename), std::move(*charset), std::move(*satzart), std::move(*content), *size};
}

// The type member written first tells the kinds apart, and the members after it depend on the
// kind. RawJobPayload::into_payload makes the same distinction when reading.
OJson JobPayload::to_json() const {
    OJson out = OJson::object();
    if (const auto* e = exam_order()) {
        out["type"] = "exam_order";
        out["device_id"] = e->device_id;
        out["untersuchungsart"] = e->untersuchungsart;
        out["patient"] = e->patient.to_json();
    } else if (const auto* g = gdt_file()) {
        out["type"] = "gdt_file";
        out["patient"] = g->patient.to_json();
        out["file"] = g->file.to_json();
    } else {
        // This form does not survive a round trip: read back, the tag matches no known type, which
        // gives the reason "Unbekannter Payload-Typ: invalid" in place of the one written here.
        out["type"] = "invalid";
        out["reason"] = invalid()->reason;
    }
    return out;
}

std::string JobPayload::to_json_text() const { return json::dump(to_json()); }

// There are two ways to be wrong. A member of the wrong shape is an error, while a missing member
// or an unknown type gives a successful result that holds an InvalidPayload with the reason.
json::Result<JobPayload> JobPayload::from_json(const Json& value) {
    VC_TRY(raw, RawJobPayload::from_json(value));
    return std::move(*raw).into_payload();
}

json::Result<JobPayload> JobPayload::parse(std::string_view text) {
    VC_TRY(doc, json::parse(text));
    return from_json(*doc);
}

// All members are read before the type is looked at, so a malformed file member fails even a
// payload whose type is exam_order and which would not use it.
json::Result<RawJobPayload> RawJobPayload::from_json(const Json& value) {
    VC_TRY(obj, record(value, "RawJobPayload"));
    VC_TRY(type, obj->opt<std::string>("type"));
    VC_TRY(device_id, obj->opt<std::string>("device_id"));
    VC_TRY(art, obj->opt<std::string>("untersuchungsart"));
    VC_TRY(patient, opt_record<Patient>(*obj, "patient", Patient::from_json));
    VC_TRY(file, opt_record<GdtFile>(*obj, "file", GdtFile::from_json));
    return RawJobPayload{std::move(*type), std::move(*device_id), std::move(*art), std::move(*patient),
                         std::move(*file)};
}

json::Result<RawJobPayload> RawJobPayload::parse(std::string_view text) {
    VC_TRY(doc, json::parse(text));
    return from_json(*doc);
}

// Moves the members out, hence callable only on a payload that is given up. Only presence is
// checked: an empty device_id text still counts as given.
JobPayload RawJobPayload::into_payload() && {
    // A payload without a type is taken as an examination order.
    if (!type || *type == "exam_order") {
        if (device_id && untersuchungsart && patient)
            return {ExamOrder{std::move(*device_id), std::move(*untersuchungsart), std::move(*patient)}};
        return {InvalidPayload{"Untersuchungsauftrag ohne device_id, untersuchungsart oder patient"}};
    }
    if (*type == "gdt_file") {
        if (patient && file) return {GdtFileOrder{std::move(*patient), std::move(*file)}};
        return {InvalidPayload{"gdt_file-Payload ohne patient oder file"}};
    }
    // An unknown type is no error, so the surrounding WireJob still reads and keeps its job id
    // along with the reason.
    return {InvalidPayload{"Unbekannter Payload-Typ: " + *type}};
}

json::Result<WireJob> WireJob::from_json(const Json& value) {
    VC_TRY(obj, record(value, "WireJob"));
    VC_TRY(id_value, obj->member("job_id"));
    // Only an absent member is reported as missing. An explicit null goes on to the reader, unlike
    // status, where null means none.
    if (!*id_value) return std::unexpected(JsonError::missing("job_id"));
    VC_TRY(id, read_uuid(**id_value, "job_id"));
    VC_TRY(status, opt_record<JobStatus>(*obj, "status", read_job_status));
    VC_TRY(payload_value, obj->member("payload"));
    if (!*payload_value) return std::unexpected(JsonError::missing("payload"));
    // Succeeds for an InvalidPayload too, so a job whose content cannot be used still ends up
    // among the readable jobs.
    VC_TRY(payload, JobPayload::from_json(**payload_value));
    VC_TRY(created, obj->opt<std::int64_t>("created_at"));
    return WireJob{*id, *status, std::move(*payload), *created};
}

json::Result<JobListResponse> JobListResponse::from_json(const Json& value) {
    VC_TRY(obj, record(value, "JobListResponse"));
    VC_TRY(list_value, obj->member("jobs"));
    if (!*list_value) return std::unexpected(JsonError::missing("jobs"));
    const Json& list = **list_value;
    if (!list.is_array()) return std::unexpected(JsonError::wrong_type(json::Expected::sequence, "jobs"));
    JobListResponse out;
    out.jobs.reserve(list.size());
    // Each item goes to exactly one of the two lists, so a bad job does not cost the others. With
    // three items of which the second is malformed, jobs gets two entries and unreadable gets one.
    for (const auto& item : list) {
        // A job nested too deep was not read whole: never taken, whatever its readable part says.
        auto job = json::holds_too_deep(item) ? json::Result<WireJob>(std::unexpected(json::too_deep_error()))
                                              : WireJob::from_json(item);
        // A job that reads well but holds the mark is turned away as well, because some of its
        // text is no longer what was sent.
        if (job && !holds_mark(item)) {
            out.jobs.push_back(std::move(*job));
            continue;
        }
        // The job id is fetched straight from the raw item, since the failed read may have stopped
        // at any member. If the item is no object or its job_id is no text, both id fields stay
        // unset.
        UnreadableJob bad;
        if (item.is_object())
            if (auto it = item.find("job_id"); it != item.end() && it->is_string()) {
                bad.job_id = it->get<std::string>();
                // The text is kept as it came, but it is parsed as an id only if it is free of the
                // mark.
                if (!holds_mark(*it)) bad.id = Uuid::parse(*bad.job_id);
            }
        // When job holds a value here, only the mark check failed and there is no error to quote.
        // Otherwise the German text has to be taken first, because the next line moves the message
        // out of the error.
        bad.german = job ? "ungültiges UTF-8" : job.error().german();
        bad.reason = job ? "ungültiges UTF-8" : std::move(job.error().message);
        out.unreadable.push_back(std::move(bad));
    }
    return out;
}

json::Result<CustomerRecord> CustomerRecord::from_json(const Json& value) {
    VC_TRY(obj, record(value, "CustomerRecord"));
    VC_TRY(id, obj->req<std::string>("id"));
    VC_TRY(number, obj->opt<std::string>("customer_number"));
    VC_TRY(last, obj->opt<std::string>("last_name"));
    VC_TRY(first, obj->opt<std::string>("first_name"));
    VC_TRY(company, obj->opt<std::string>("company_name"));
    VC_TRY(birth, obj->opt<std::string>("birthdate"));
    VC_TRY(url, obj->req<std::string>("record_url"));
    VC_TRY(social, obj->opt<std::string>("social_number"));
    // The values are matched to the fields by position alone. Six of them are optional texts, so
    // swapping two of those would still compile.
    return CustomerRecord{std::move(*id),      std::move(*number), std::move(*last), std::move(*first),
                          std::move(*company), std::move(*birth),  std::move(*url),  std::move(*social)};
}

// All or nothing, unlike the job list: the first record that does not fit fails the whole list. An
// empty array gives an empty list.
json::Result<std::vector<CustomerRecord>> read_customer_list(const Json& value) {
    if (!value.is_array()) return std::unexpected(JsonError::wrong_type(json::Expected::records, {}, "CustomerRecord"));
    std::vector<CustomerRecord> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        VC_TRY(c, CustomerRecord::from_json(item));
        out.push_back(std::move(*c));
    }
    return out;
}

// No member is required, so an object without a customer is a valid answer, with matched_by and
// reason passed on if they are there.
json::Result<CustomerLookupResponse> CustomerLookupResponse::from_json(const Json& value) {
    VC_TRY(obj, record(value, "CustomerLookupResponse"));
    VC_TRY(customer, opt_record<CustomerRecord>(*obj, "customer", CustomerRecord::from_json));
    VC_TRY(matched_by, obj->opt<std::string>("matched_by"));
    VC_TRY(reason, obj->opt<std::string>("reason"));
    return CustomerLookupResponse{std::move(*customer), std::move(*matched_by), std::move(*reason)};
}

OJson SkippedFile::to_json() const {
    OJson out = OJson::object();
    out["file"] = file;
    out["reason"] = reason;
    out["retryable"] = retryable;
    return out;
}

json::Result<SkippedFile> SkippedFile::from_json(const Json& value) {
    VC_TRY(obj, record(value, "SkippedFile"));
    VC_TRY(file, obj->req<std::string>("file"));
    VC_TRY(reason, obj->req<std::string>("reason"));
    VC_TRY(retryable, obj->opt<bool>("retryable"));
    // A file without the retryable member counts as retryable.
    return SkippedFile{std::move(*file), std::move(*reason), retryable->value_or(true)};
}

// Writes a bare array without an envelope, the form that read_skipped_files expects.
std::string skipped_files_to_json_text(const std::vector<SkippedFile>& files) {
    OJson list = OJson::array();
    for (const auto& f : files) list.push_back(f.to_json());
    return json::dump(list);
}

json::Result<std::vector<SkippedFile>> read_skipped_files(std::string_view text) {
    VC_TRY(doc, json::parse(text));
    if (!doc->is_array()) return std::unexpected(JsonError::wrong_type(json::Expected::records, {}, "SkippedFile"));
    std::vector<SkippedFile> out;
    out.reserve(doc->size());
    for (const auto& item : *doc) {
        VC_TRY(f, SkippedFile::from_json(item));
        out.push_back(std::move(*f));
    }
    return out;
}

// An empty result can mean that nothing was skipped or that the body had another shape; callers
// cannot tell the two apart.
std::vector<SkippedFile> read_skipped_lenient(std::string_view body) {
    // Lenient on purpose: a refusal the cloud reported must not be lost to a formality of the answer.
    Json doc = json::parse_lenient(body);
    std::vector<SkippedFile> out;
    if (!doc.is_object()) return out;
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) return out;
    auto skipped = data->find("skipped");
    if (skipped == data->end() || !skipped->is_array()) return out;
    for (const auto& item : *skipped) {
        if (!item.is_object()) continue;
        auto file = item.find("file");
        // An entry is of use only if it names a file. An entry with file "" is passed over, while
        // one with file "a.gdt" and a text under retryable is kept, and that text is ignored.
        if (file == item.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) continue;
        // Starts from the type's own defaults, which stay in place for a reason or retryable that
        // is absent or of the wrong type.
        SkippedFile f;
        f.file = file->get<std::string>();
        if (auto r = item.find("reason"); r != item.end() && r->is_string()) f.reason = r->get<std::string>();
        if (auto r = item.find("retryable"); r != item.end() && r->is_boolean()) f.retryable = r->get<bool>();
        out.push_back(std::move(f));
    }
    return out;
}

#undef VC_TRY

}  // namespace proxy_core
