/*
 * Turns a job's base64 GDT request into a file in a device's export folder, keeps a dated archive
 * copy, and checks beforehand whether an account may address the device. Delivery and archiving
 * share one decoding step, so both apply the same size and name rules. Delivery then publishes
 * without overwriting and records in a mutex-guarded map which job wrote each path, which lets a
 * repeated job succeed while a different job with identical bytes has to wait. Archiving reports
 * undecodable payloads as nothing to archive and reserves errors for file system failures.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gdt_detail.hpp"
#include "platform/file.hpp"
#include "proxy_core/devices/connectors/gdt.hpp"
#include "proxy_core/store/fsutil.hpp"

namespace proxy_core {
namespace fs = std::filesystem;
using namespace gdt_detail;

namespace {

constexpr std::string_view kDefaultFileName = "EXPORT.GDT";

// The UTC calendar day of a Unix time as YYYY-MM-DD.
std::string utc_day(std::int64_t unix_seconds) {
    // Division truncates toward zero, so a negative time with a remainder needs one day less: -1
    // gives 0, then -1, which is 1969-12-31.
    std::int64_t days = unix_seconds / 86400;
    if (unix_seconds % 86400 < 0) --days;
    // Counts days from 0000-03-01, so that a leap day falls at the end of a year, and splits them
    // into 400-year eras of 146097 days. Day 0 gives z 719468, era 4, doe 135080, yoe 369 and doy
    // 306; mp 10 then yields day 1, month 1.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 1969 becomes 1970 in the example above.
    if (m <= 2) ++y;
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

bool has_control_character(std::string_view name) {
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and count as control characters, rejecting names with umlauts.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The name with its control characters spelled out, so that a log or a message shows where they stand.
std::string visible_name(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

// Returns the name and the decoded bytes, or a message for the user. The name may contain
// subfolders and is still relative; callers join it to a folder or strip it to its last part.
std::expected<std::pair<std::string, std::string>, std::string> decode_lab_request(const GdtFile& file,
                                                                                   std::string_view default_name) {
    auto bytes = base64_decode(file.content_base64);
    if (!bytes) return std::unexpected(fmt::format("content_base64 ist kein gültiges base64: {}", bytes.error()));
    if (bytes->size() != file.byte_size)
        return std::unexpected(
            fmt::format("byte_size {} passt nicht zu den {} dekodierten Bytes", file.byte_size, bytes->size()));
    const std::string name = file.filename ? *file.filename : std::string(default_name);
    // A NUL would cut the name short where the system takes it; other control characters make a name no one
    // can read or type.
    if (has_control_character(name))
        return std::unexpected(fmt::format("Ungültiger Dateiname (Steuerzeichen): {}", visible_name(name)));
    // A default name skips the path checks below, so a caller passing a configured one must check
    // it first, as write_lab_request does.
    if (!file.filename) return std::pair{name, std::move(*bytes)};
    if (!reference_acceptable(name))
        return std::unexpected(fmt::format("Ungültiger Dateiname (Traversal-Schutz): {}", name));
    // ".", "sub/" and "sub/." name a folder, never a file.
    if (const fs::path last = fs::path(name).filename(); last.empty() || last == ".")
        return std::unexpected(folder_name_text(name));
    return std::pair{name, std::move(*bytes)};
}

namespace {
// Which job last wrote each lab-request file in this process: one entry per path.
std::mutex lab_writers_mutex;
// Guarded by lab_writers_mutex and held in memory only, so after a restart no writer is known.
std::map<std::string, Uuid> lab_writers;
}  // namespace

ConnectorResult write_lab_request(const DeviceConfig& device, const GdtFile& file, const Uuid& job_id) {
    auto export_dir = string_member(device, "export_dir");
    if (!export_dir) return std::unexpected(ConnectorError::config("export_dir fehlt"));
    std::string default_name = std::string(string_member(device, "dateiname").value_or(kDefaultFileName));
    // Checked only when the default is really used: a bad configured name does not block a request
    // that brings its own.
    if (!file.filename)
        if (auto ok = check_request_file_name(default_name); !ok)
            return std::unexpected(ConnectorError::config(ok.error()));
    auto decoded = decode_lab_request(file, default_name);
    if (!decoded) return std::unexpected(ConnectorError::config(decoded.error()));
    const fs::path dir{std::string(*export_dir)};
    const fs::path target = dir / decoded->first;
    // Held across both the publish and the map update. Otherwise a second job with equal bytes
    // could find the file before its writer is recorded, and two jobs would count as delivered
    // with one file. publish_new_file takes publish_mutex inside this lock, so code holding that
    // mutex must not take this one.
    std::lock_guard lock(lab_writers_mutex);
    auto published = publish_new_file(target, decoded->second);
    if (!published) return std::unexpected(publish_failure(dir, published.error()));
    if (*published == Publish::Busy) return std::unexpected(ConnectorError::busy());
    if (*published == Publish::Folder) return std::unexpected(ConnectorError::config(folder_name_text(decoded->first)));
    // If job A wrote the file and runs again, it succeeds; job B with the same bytes gets busy
    // while the file remains. With no recorded writer, the existing file is accepted as this job's
    // delivery.
    if (*published == Publish::Same) {
        if (auto it = lab_writers.find(target.string()); it != lab_writers.end() && it->second != job_id)
            return std::unexpected(ConnectorError::busy());
        spdlog::info("Laboranfrage liegt bereits unverändert vor, gilt als zugestellt job_id={}", job_id.to_string());
    }
    // Replaces an older entry too, since the path can be free again after an earlier job's file
    // was taken away.
    lab_writers.insert_or_assign(target.string(), job_id);
    return {};
}

// True means a copy was stored, false that the payload holds no decodable GDT request, and an
// error that storing failed and may be worth another try.
std::expected<bool, std::error_code> archive_lab_request(std::string_view payload_json, const fs::path& archive_dir,
                                                         std::int64_t created_at) {
    auto payload = JobPayload::parse(payload_json);
    if (!payload || !payload->gdt_file()) return false;
    auto decoded = decode_lab_request(payload->gdt_file()->file, kDefaultFileName);
    if (!decoded) return false;
    // Drops subfolders, so "sub/A.GDT" is filed as "A.GDT" directly under the day of created_at.
    std::string name = fs::path(decoded->first).filename().string();
    if (name.empty()) name = kDefaultFileName;
    const fs::path day = archive_dir / utc_day(created_at);
    // Private like every file of the agent, and synced: the job is deleted once this returns.
    if (auto ec = create_private_dirs(day)) return std::unexpected(ec);
    const fs::path dest = unique_dest_in(day, name);
    if (auto ec = platform::create_new_file(dest, decoded->second, {})) return std::unexpected(ec);
    // Until the folder is synced, the new entry might not survive a power cut. On failure the copy
    // is removed, so that a repeated attempt does not leave duplicates.
    if (auto ec = sync_dir(day)) {
        ::unlink(dest.c_str());
        return std::unexpected(ec);
    }
    return true;
}

std::expected<void, std::string> validate_lab_request_target(std::string_view company_uuid,
                                                             const std::optional<std::string>& device_id,
                                                             const std::vector<DeviceConfig>& devices,
                                                             const std::vector<TenantRecord>& bindings) {
    // Without a device there is no target to check, so not even the binding is required.
    if (!device_id) return {};
    bool bound = false;
    for (const auto& b : bindings)
        if (b.company_uuid && *b.company_uuid == company_uuid) bound = true;
    if (!bound) return std::unexpected(std::string("Für diesen Account besteht keine Bindung"));
    const DeviceConfig* device = nullptr;
    for (const auto& d : devices)
        if (d.id == *device_id) {
            device = &d;
            break;
        }
    if (!device) return std::unexpected(fmt::format("Gerät {} existiert nicht", *device_id));
    if (device->connector != "gdt") return std::unexpected(fmt::format("Gerät {} ist kein GDT-Gerät", device->name));
    // Sharing must be explicit: a device with an empty list is refused to every account, even a
    // bound one.
    for (const auto& c : device->shared_with)
        if (c == company_uuid) return {};
    return std::unexpected(fmt::format("Gerät {} ist diesem Account nicht freigegeben", device->name));
}

}  // namespace proxy_core
