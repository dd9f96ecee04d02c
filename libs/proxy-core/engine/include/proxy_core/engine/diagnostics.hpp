// The diagnostic bundle that a practice sends to support: one ZIP archive with a German read-me, the system
// facts, the devices reduced to their schema's fields, the queue counters, the event log, the spool listing and
// the newest log files within 10 MiB. Problems while collecting become warnings; only the archive can fail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_core/store/config.hpp"
#include "proxy_core/records/device.hpp"
#include "proxy_core/store/events.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/devices/schema.hpp"

namespace proxy_core::diagnostics {

// Together the log files in the archive hold at most this many bytes.
inline constexpr std::uint64_t kLogBudget = 10 * 1024 * 1024;
// The variable whose filter directives the logging set-up reads; the read-me names it.
inline constexpr std::string_view kLogLevelEnv = "SPDLOG_LEVEL";

// The support address the read-me names: a setting of the build.
std::string_view support_email();

struct BindingFacts {
    std::string tenant_id;
    bool connected = false;
    std::optional<std::string> last_exit;  // "revoked" or "reonboarding_required"
};

struct StoreSnapshot {
    // In stored order, each with its connector's schema; none when the kind is not registered.
    std::vector<std::pair<DeviceConfig, std::optional<Schema>>> devices;
    AppSettings settings;
};

struct BundleInput {
    std::filesystem::path log_dir;
    std::filesystem::path spool_dir;
    std::filesystem::path queue_path;
    std::string app_version;
    std::string os;
    std::string arch;
    std::uint64_t started_at_unix = 0;
    bool paired = false;
    bool engine_running = false;
    std::optional<std::string> last_exit;
    std::vector<BindingFacts> bindings;
    std::vector<std::pair<std::string, std::string>> env;  // only the variables that were set
    std::vector<EventEntry> events;                        // oldest first
    std::expected<StoreSnapshot, std::string> store;       // or why the settings could not be read
    std::vector<std::filesystem::path> protected_dirs;     // the program's own folders: no destination inside
};

struct SpoolEntry {
    std::string relative_path;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::optional<std::int64_t> mtime_unix;

    // {"relative_path","name","size_bytes","mtime_unix"}
    json::OJson to_json() const;
    bool operator==(const SpoolEntry&) const = default;
};

struct BundleSummary {
    std::string path;
    std::uint64_t bytes = 0;
    std::vector<std::string> warnings;  // in the order they arose

    // {"path","bytes","warnings"}
    json::OJson to_json() const;
    bool operator==(const BundleSummary&) const = default;
};

struct DiagnosticsError {
    enum class Kind { TargetNotWritable, Zip };

    Kind kind = Kind::Zip;
    std::string path;        // TargetNotWritable: the destination as text
    std::string detail;      // our own German reason, or (with `code`, or from the ZIP writer) English for the log
    std::error_code code{};  // the system's kind where a system call failed

    // "Zielpfad nicht beschreibbar ({path}): {}" or "ZIP-Fehler: {}", the reason in German
    std::string message() const;
    // The same with the system's or the ZIP writer's own words, for the log.
    std::string log_text() const;
    bool operator==(const DiagnosticsError&) const = default;
};

// Writes the bundle to `destination`, an absolute path of a file (a relative path, a folder, a link, anything but a
// regular file, and a place inside one of the input's protected folders are refused). The archive is written
// beside it under a fresh name "<destination>.<random>.tmp", mode 0600, and renamed over it once complete, so
// that a failure leaves an existing file as it was. Blocks on file I/O: callers run it on the blocking pool.
std::expected<BundleSummary, DiagnosticsError> write_debug_bundle(BundleInput input,
                                                                  const std::filesystem::path& destination);

}  // namespace proxy_core::diagnostics
