// The records exchanged with the cloud, and the stored forms of job payloads and refused attachments.
// Writers produce compact JSON with keys in declared order; readers are strict (see json.hpp), except the
// lenient reading of an upload answer's refused attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy_core/records/device.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/json.hpp"

namespace proxy_core {

// The `data` member of an answer ({"data": …}); other top-level keys are ignored.
json::Result<json::Json> read_data_envelope(const json::Json& answer);

// ---- hello and status reports (written) ----

struct DeviceInfo {
    std::string id;
    std::string name;
    std::string connector;
    Capabilities capabilities;
    bool config_valid = true;

    json::OJson to_json() const;
    bool operator==(const DeviceInfo&) const = default;
};

struct HelloPayload {
    std::string app_version;
    std::string os;
    std::optional<std::string> os_version;  // key left out when none
    std::vector<DeviceInfo> devices;
    std::uint64_t poll_interval_seconds = 0;

    // camelCase keys: appVersion, os, osVersion, devices, pollIntervalSeconds
    json::OJson to_json() const;
    bool operator==(const HelloPayload&) const = default;
};

struct JobStatusPayload {
    JobStatus status = JobStatus::received;

    json::OJson to_json() const;  // {"status":"<wire text>"}
};

// ---- the binding's identity (read) ----

struct CompanyRef {
    std::optional<std::string> uuid;
    std::optional<std::string> name;

    static json::Result<CompanyRef> from_json(const json::Json& value);
    bool operator==(const CompanyRef&) const = default;
};

struct DeviceRef {
    std::optional<std::int64_t> id;  // the cloud's number of the device, not a local device id
    std::optional<std::string> name;

    static json::Result<DeviceRef> from_json(const json::Json& value);
    bool operator==(const DeviceRef&) const = default;
};

// Never an object of its own: its keys stand beside those of HelloResponse and MeResponse.
struct BindingIdentity {
    std::optional<CompanyRef> company;
    std::optional<DeviceRef> device;
    std::optional<std::int64_t> connected_since;

    // Reads the identity keys of an object that holds them among others.
    static json::Result<BindingIdentity> from_json(const json::Json& object);
    bool operator==(const BindingIdentity&) const = default;
};

struct HelloResponse {
    std::optional<bool> ok;
    BindingIdentity identity;

    static json::Result<HelloResponse> from_json(const json::Json& value);
    bool operator==(const HelloResponse&) const = default;
};

struct MeResponse {
    std::optional<std::int64_t> last_seen_at;
    BindingIdentity identity;

    static json::Result<MeResponse> from_json(const json::Json& value);
    bool operator==(const MeResponse&) const = default;
};

// ---- jobs ----

struct GdtFile {
    std::optional<std::string> filename;  // written as null when none
    std::string charset;
    std::string satzart;
    std::string content_base64;
    std::uint64_t byte_size = 0;

    json::OJson to_json() const;
    static json::Result<GdtFile> from_json(const json::Json& value);
    bool operator==(const GdtFile&) const = default;
};

struct ExamOrder {
    std::string device_id;
    std::string untersuchungsart;
    Patient patient;
    bool operator==(const ExamOrder&) const = default;
};

struct GdtFileOrder {
    Patient patient;
    GdtFile file;
    bool operator==(const GdtFileOrder&) const = default;
};

// A payload the agent could not use; made by the agent, stored like the others.
struct InvalidPayload {
    std::string reason;  // German
    bool operator==(const InvalidPayload&) const = default;
};

struct JobPayload {
    std::variant<ExamOrder, GdtFileOrder, InvalidPayload> value;

    const ExamOrder* exam_order() const { return std::get_if<ExamOrder>(&value); }
    const GdtFileOrder* gdt_file() const { return std::get_if<GdtFileOrder>(&value); }
    const InvalidPayload* invalid() const { return std::get_if<InvalidPayload>(&value); }

    // {"type":"exam_order"|"gdt_file"|"invalid", then the variant's keys}
    json::OJson to_json() const;
    std::string to_json_text() const;
    // Reads a RawJobPayload and turns it into a payload; fails only on wrong types.
    static json::Result<JobPayload> from_json(const json::Json& value);
    static json::Result<JobPayload> parse(std::string_view text);
    bool operator==(const JobPayload&) const = default;
};

// The reading form of every payload: all keys optional, `reason` and others ignored.
struct RawJobPayload {
    std::optional<std::string> type;
    std::optional<std::string> device_id;
    std::optional<std::string> untersuchungsart;
    std::optional<Patient> patient;
    std::optional<GdtFile> file;

    static json::Result<RawJobPayload> from_json(const json::Json& value);
    static json::Result<RawJobPayload> parse(std::string_view text);
    // Never fails: unusable content becomes InvalidPayload with a German reason.
    JobPayload into_payload() &&;
};

struct WireJob {
    Uuid job_id;
    std::optional<JobStatus> status;
    JobPayload payload;
    std::optional<std::int64_t> created_at;

    static json::Result<WireJob> from_json(const json::Json& value);
};

// Stands in for each ill-formed UTF-8 sequence of a job list (U+FDD0, a noncharacter no cloud text carries): a
// job holding it is unreadable, the others of the list are read.
inline constexpr std::string_view kIllFormedMark = "\xEF\xB7\x90";

// A job of the list that cannot be read (its id, status or payload): skipped, so that it does not hold back
// the others.
struct UnreadableJob {
    std::optional<std::string> job_id;  // the `job_id` as given, when it is a text
    std::optional<Uuid> id;             // when that text is a UUID
    std::string reason;                 // the reader's own words, for the log
    std::string german;                 // the same for the event log, the job's error and the cloud
    bool operator==(const UnreadableJob&) const = default;
};

struct JobListResponse {
    std::vector<WireJob> jobs;
    std::vector<UnreadableJob> unreadable;

    // Fails only when the list itself is missing or no array.
    static json::Result<JobListResponse> from_json(const json::Json& value);
};

// An open job as the poll loop hands it to the engine.
struct JobCreate {
    Uuid job_id;
    JobPayload payload;
    // A listed job the agent cannot read: it still counts as open in the cloud, but is neither stored nor
    // dispatched (its payload is InvalidPayload with the reason).
    bool unreadable = false;
    bool operator==(const JobCreate&) const = default;
};

// ---- customers ----

struct CustomerRecord {
    std::string id;
    std::optional<std::string> customer_number;
    std::optional<std::string> last_name;
    std::optional<std::string> first_name;
    std::optional<std::string> company_name;
    std::optional<std::string> birthdate;
    std::string record_url;
    // The insurance number, when the cloud names it: what proves a customer found by that number alone.
    std::optional<std::string> social_number = std::nullopt;

    static json::Result<CustomerRecord> from_json(const json::Json& value);
    bool operator==(const CustomerRecord&) const = default;
};

// The customer search answer's `data`.
json::Result<std::vector<CustomerRecord>> read_customer_list(const json::Json& value);

struct CustomerLookupResponse {
    std::optional<CustomerRecord> customer;
    std::optional<std::string> matched_by;
    std::optional<std::string> reason;

    static json::Result<CustomerLookupResponse> from_json(const json::Json& value);
    bool operator==(const CustomerLookupResponse&) const = default;
};

// ---- refused attachments ----

struct SkippedFile {
    std::string file;
    std::string reason;
    bool retryable = true;

    json::OJson to_json() const;
    // Strict (stored form): `file` and `reason` required, `retryable` absent or null reads as true.
    static json::Result<SkippedFile> from_json(const json::Json& value);
    bool operator==(const SkippedFile&) const = default;
};

std::string skipped_files_to_json_text(const std::vector<SkippedFile>& files);
json::Result<std::vector<SkippedFile>> read_skipped_files(std::string_view text);
// `data.skipped` of an upload answer; never fails, drops what it cannot use.
std::vector<SkippedFile> read_skipped_lenient(std::string_view body);

}  // namespace proxy_core
