/*
 * Reads and writes the records of a job: its id, its status and the patient and measurement data.
 * The record readers share one path: record_object brings the object form and the array form to a
 * single object, then the fields are pulled out by name and the first bad one ends the read.
 * Status names live in one table used in both directions. Ids are parsed from several spellings
 * but written in one, and creating an id initialises libsodium on first use.
 */
#include "proxy_core/records/job.hpp"

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <sodium.h>

namespace proxy_core {
namespace {

// The -1 for a character that is no hex digit covers hyphens too; parse_core relies on this to
// refuse a hyphen in a wrong place.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, optionally with hyphens at the four standard positions (all four or none).
std::optional<Uuid> parse_core(std::string_view text) {
    // The two accepted lengths keep the reads below in range: 16 pairs of digits make 32
    // characters and four hyphens make 36, so text[pos + 1] stays inside.
    bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // pos counts characters, not digits, so the hyphens sit at 8, 13, 18 and 23, ahead of
        // bytes 4, 6, 8 and 10.
        if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        int hi = hex_value(text[pos]);
        int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return Uuid(bytes);
}

void ensure_sodium() {
    static std::once_flag once;
    // Runs once even with several threads; if it throws, the flag stays unset and the next call
    // tries again. sodium_init returns 1 when the library is already initialised, so only a
    // negative result is a failure.
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

// Indexed by the numeric value of JobStatus, so the order must match the enumerators: a new status
// needs its name at the same place here.
constexpr std::array<std::string_view, 8> kWire{
    "received", "sent_to_device", "awaiting_result", "result_processed", "uploaded", "failed", "timeout", "cancelled",
};

// Accepts the record as an object, or as an array with one value per field in declared order
// (turned into the equivalent object so that both forms share one reader).
json::Result<json::Json> record_object(const json::Json& value, std::string_view record,
                                       std::initializer_list<const char*> fields) {
    if (value.is_object()) return value;
    if (value.is_array()) {
        // The array carries no names, so position alone decides the field. A shorter or longer one
        // is refused rather than filled up, even where the last fields are optional.
        if (value.size() != fields.size())
            return std::unexpected(json::JsonError::wrong_length(record, value.size(), fields.size()));
        json::Json obj = json::Json::object();
        std::size_t i = 0;
        for (const char* f : fields) obj[f] = value[i++];
        return obj;
    }
    return std::unexpected(json::JsonError::wrong_type(json::Expected::record, {}, record));
}

}  // namespace

// Braces or the urn prefix are taken off first. Both wrappers demand 36 characters inside, so 32
// bare digits are accepted only unwrapped, and the prefix must be in lower case.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_core(text.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == urn.size() + 36 && text.starts_with(urn)) return parse_core(text.substr(urn.size()));
    return parse_core(text);
}

Uuid Uuid::new_v4() {
    ensure_sodium();
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Sets the version to 4 and the variant bits to binary 10, leaving 122 random bits: 0xE7 would
    // become 0x47 in byte 6 and 0xA7 in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0F]);
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

json::Result<Uuid> read_uuid(const json::Json& value, std::string_view what) {
    auto text = json::read_value<std::string>(value, what);
    if (!text) return std::unexpected(text.error());
    auto id = Uuid::parse(*text);
    if (!id) return std::unexpected(json::JsonError::invalid_value(json::Expected::uuid, what));
    return *id;
}

std::string_view to_wire(JobStatus status) { return kWire[static_cast<std::size_t>(status)]; }

std::optional<JobStatus> from_wire(std::string_view text) {
    for (std::size_t i = 0; i < kWire.size(); ++i)
        if (kWire[i] == text) return static_cast<JobStatus>(i);
    return std::nullopt;
}

// closed_job_statuses alone decides, so a new end state has to be entered there to count as
// closed.
bool is_closed(JobStatus status) {
    for (auto s : closed_job_statuses)
        if (s == status) return true;
    return false;
}

json::OJson to_json(JobStatus status) { return json::OJson(std::string(to_wire(status))); }

// Accepts the bare name, or an object whose single member has the name as key and null as value,
// e.g. {"failed": null}. If that key is written twice, the parser's marker stands where the null
// was and the value is refused as a wrong type.
json::Result<JobStatus> read_job_status(const json::Json& value) {
    const std::string* text = nullptr;
    if (value.is_string()) {
        // text points into value, at its string or at its key, so it holds only as long as value
        // does.
        text = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = &value.begin().key();
    } else {
        return std::unexpected(json::JsonError::wrong_type(json::Expected::enumeration, {}, "JobStatus"));
    }
    auto status = from_wire(*text);
    if (!status) return std::unexpected(json::JsonError::unknown_variant("JobStatus", *text, kWire));
    return *status;
}

json::OJson Patient::to_json() const {
    json::OJson out = json::OJson::object();
    out["nummer"] = nummer;
    out["name"] = name;
    out["vorname"] = vorname;
    out["geburtsdatum"] = geburtsdatum;
    out["geschlecht"] = geschlecht;
    return out;
}

json::Result<Patient> Patient::from_json(const json::Json& value) {
    // This list fixes the order for the array form: moving a name here changes which field each
    // array element fills.
    auto doc = record_object(value, "Patient", {"nummer", "name", "vorname", "geburtsdatum", "geschlecht"});
    if (!doc) return std::unexpected(doc.error());
    // value() cannot throw, because record_object succeeds with nothing but an object. doc must
    // stay alive while obj is used, since obj only points at it.
    auto obj = json::Object::of(*doc).value();
    Patient p;
    for (auto [key, slot] :
         {std::pair{"nummer", &p.nummer}, std::pair{"name", &p.name}, std::pair{"vorname", &p.vorname},
          std::pair{"geburtsdatum", &p.geburtsdatum}, std::pair{"geschlecht", &p.geschlecht}}) {
        auto v = obj.req<std::string>(key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    return p;
}

json::OJson Measurement::to_json() const {
    json::OJson out = json::OJson::object();
    out["name"] = name;
    out["wert"] = wert;
    out["einheit"] = einheit ? json::OJson(*einheit) : json::OJson(nullptr);
    out["referenzbereich"] = referenzbereich ? json::OJson(*referenzbereich) : json::OJson(nullptr);
    return out;
}

json::Result<Measurement> Measurement::from_json(const json::Json& value) {
    // In the array form all four places must be present, so a measurement without a unit still
    // needs an element in third position.
    auto doc = record_object(value, "Measurement", {"name", "wert", "einheit", "referenzbereich"});
    if (!doc) return std::unexpected(doc.error());
    auto obj = json::Object::of(*doc).value();
    Measurement m;
    auto name = obj.req<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto wert = obj.req<std::string>("wert");
    if (!wert) return std::unexpected(wert.error());
    auto einheit = obj.opt<std::string>("einheit");
    if (!einheit) return std::unexpected(einheit.error());
    auto bereich = obj.opt<std::string>("referenzbereich");
    if (!bereich) return std::unexpected(bereich.error());
    m.name = std::move(*name);
    m.wert = std::move(*wert);
    m.einheit = std::move(*einheit);
    m.referenzbereich = std::move(*bereich);
    return m;
}

json::OJson PatientMatch::to_json() const {
    json::OJson out = json::OJson::object();
    out["name"] = name;
    out["vorname"] = vorname;
    out["geburtsdatum"] = geburtsdatum;
    return out;
}

json::Result<PatientMatch> PatientMatch::from_json(const json::Json& value) {
    auto doc = record_object(value, "PatientMatch", {"name", "vorname", "geburtsdatum"});
    if (!doc) return std::unexpected(doc.error());
    auto obj = json::Object::of(*doc).value();
    PatientMatch p;
    for (auto [key, slot] :
         {std::pair{"name", &p.name}, std::pair{"vorname", &p.vorname}, std::pair{"geburtsdatum", &p.geburtsdatum}}) {
        auto v = obj.req<std::string>(key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    return p;
}

}  // namespace proxy_core

// Folds both halves of the id into one number. The odd multiplier keeps them from cancelling: with
// a plain XOR, any id with two equal halves would hash to 0. The result depends on the machine's
// byte order, so it suits tables in memory, not stored data.
std::size_t std::hash<proxy_core::Uuid>::operator()(const proxy_core::Uuid& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
