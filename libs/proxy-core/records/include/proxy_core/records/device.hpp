// The configured device, what a connector can do, and a connector's error: values that the store, the devices
// and the cloud link all pass around.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "proxy_core/records/json.hpp"

namespace proxy_core {

// One configured device.
struct DeviceConfig {
    std::string id;
    std::string name;
    std::string connector;                     // the connector kind, e.g. "gdt"
    json::Json values = json::Json::object();  // settings by schema key, kept in ascending key order
    std::vector<std::string> shared_with;      // company UUIDs of the accounts the device is released to

    // {"id","name","connector","values","shared_with"}, always all five, in this order.
    json::OJson to_json() const;
    // "values" must be an object; "shared_with" may be absent.
    static json::Result<DeviceConfig> from_json(const json::Json& value);
    bool operator==(const DeviceConfig&) const = default;
};

// The result file as the device put it, read before anything was removed: a file that comes again after a
// crash is known by it.
struct SourceFile {
    std::string name;           // the file's name in the import folder
    std::uint64_t size = 0;     // bytes
    std::int64_t mtime_ns = 0;  // its change time, nanoseconds since the epoch
    std::string sha256;         // of its content, lower-case hex

    bool operator==(const SourceFile&) const = default;
};

struct Capabilities {
    bool supports_orders = false;
    bool supports_cancel = false;

    json::OJson to_json() const;
    bool operator==(const Capabilities&) const = default;
};

struct ConnectorError {
    // Absent: the device's folder is not there (a share not mounted yet, a device PC switched off); like Busy,
    // the job waits for the device.
    enum class Kind { Busy, Unsupported, Config, Io, Absent };

    Kind kind = Kind::Busy;
    // Config: the German message; Io, Absent with a code: the system's English text, for the log only;
    // Io without a code: our own German text.
    std::string detail;
    std::error_code code;  // Io, Absent only: the kind, rendered in German by `message`

    static ConnectorError busy() { return {Kind::Busy, {}, {}}; }
    static ConnectorError unsupported() { return {Kind::Unsupported, {}, {}}; }
    static ConnectorError config(std::string message) { return {Kind::Config, std::move(message), {}}; }
    static ConnectorError io(std::error_code ec) { return {Kind::Io, ec.message(), ec}; }
    static ConnectorError io(std::string german) { return {Kind::Io, std::move(german), {}}; }
    static ConnectorError absent(std::error_code ec) { return {Kind::Absent, ec.message(), ec}; }

    // For the jobs list and the cloud: "Gerät ist beschäftigt", "Operation nicht unterstützt",
    // "Konfigurationsfehler: {}", "I/O-Fehler: {}", "Ordner des Geräts nicht erreichbar: {}", a system error
    // in German words.
    std::string message() const;
    bool operator==(const ConnectorError&) const = default;
};

using ConnectorResult = std::expected<void, ConnectorError>;

}  // namespace proxy_core
