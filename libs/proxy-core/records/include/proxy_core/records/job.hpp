// The value types that travel with every job and result: job state, patient, measurement, patient identity,
// the examination order for a device, and the UUID type of job, result and tenant ids.
// Their texts and JSON forms are fixed: the queue database and the cloud store and send the same bytes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/records/json.hpp"

namespace proxy_core {

// A 128-bit UUID. Parses the hyphenated, plain (32 hex digits), braced and URN forms in either case;
// always written as lower-case hyphenated text of 36 characters.
class Uuid {
public:
    constexpr Uuid() = default;  // the nil UUID
    explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static std::optional<Uuid> parse(std::string_view text);
    // A random version 4 UUID (libsodium's generator).
    static Uuid new_v4();

    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const;
    std::uint8_t version() const { return static_cast<std::uint8_t>(bytes_[6] >> 4); }

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// Reads a JSON string holding a UUID in any accepted form; `what` names the value in the error.
json::Result<Uuid> read_uuid(const json::Json& value, std::string_view what);

// The state of a job. Stored and sent only as its wire text, never as a number.
enum class JobStatus : std::uint8_t {
    received,
    sent_to_device,
    awaiting_result,
    result_processed,
    uploaded,
    failed,
    timeout,
    cancelled,
};

inline constexpr std::array<JobStatus, 8> all_job_statuses{
    JobStatus::received, JobStatus::sent_to_device, JobStatus::awaiting_result, JobStatus::result_processed,
    JobStatus::uploaded, JobStatus::failed,         JobStatus::timeout,         JobStatus::cancelled,
};
// In the order the queue's statements list them.
inline constexpr std::array<JobStatus, 5> closed_job_statuses{
    JobStatus::uploaded, JobStatus::failed, JobStatus::timeout, JobStatus::cancelled, JobStatus::result_processed,
};
inline constexpr std::array<JobStatus, 3> open_job_statuses{
    JobStatus::received,
    JobStatus::sent_to_device,
    JobStatus::awaiting_result,
};

std::string_view to_wire(JobStatus status);
// Exactly the eight wire texts, case-sensitive; anything else is no status.
std::optional<JobStatus> from_wire(std::string_view text);
bool is_closed(JobStatus status);

json::OJson to_json(JobStatus status);
// A string with a wire text, or {"<wire text>": null}; anything else fails.
json::Result<JobStatus> read_job_status(const json::Json& value);

// The patient of a job as the cloud sends it and as it goes into a GDT request. Texts are carried unchecked.
struct Patient {
    std::string nummer;
    std::string name;
    std::string vorname;
    std::string geburtsdatum;
    std::string geschlecht;

    json::OJson to_json() const;
    // Object in any member order, or an array of the five values in declared order.
    static json::Result<Patient> from_json(const json::Json& value);
    bool operator==(const Patient&) const = default;
};

// One measured value of a device result.
struct Measurement {
    std::string name;
    std::string wert;
    std::optional<std::string> einheit;
    std::optional<std::string> referenzbereich;

    // Absent unit and range are written as null, never left out.
    json::OJson to_json() const;
    static json::Result<Measurement> from_json(const json::Json& value);
    bool operator==(const Measurement&) const = default;
};

// The patient identity a device reports with a result.
struct PatientMatch {
    std::string name;
    std::string vorname;
    std::string geburtsdatum;

    json::OJson to_json() const;
    static json::Result<PatientMatch> from_json(const json::Json& value);
    bool operator==(const PatientMatch&) const = default;
};

// One examination order handed to a device connector; built in memory, never stored.
struct Job {
    Uuid job_id;
    std::string device_id;
    std::string untersuchungsart;
    Patient patient;
    // "received" when an examination is started; the stored state when one is withdrawn.
    JobStatus status = JobStatus::received;

    bool operator==(const Job&) const = default;
};

}  // namespace proxy_core

template <>
struct std::hash<proxy_core::Uuid> {
    std::size_t operator()(const proxy_core::Uuid& id) const noexcept;
};
