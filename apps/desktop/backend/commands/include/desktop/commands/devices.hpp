// The devices page's operations: the connector kinds on offer, the configured devices and their saving,
// deleting and testing, with the accounts' lab-request targets kept in line with each device's releases.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "proxy_core/records/device.hpp"
#include "proxy_core/records/json.hpp"
#include "runtime/core.hpp"

namespace desktop {

// One connector kind as the devices page offers it.
struct ConnectorInfo {
    std::string kind;
    proxy_core::Capabilities capabilities;
    proxy_core::json::Json schema;  // {"fields": [...]} in schema order

    // {"kind","capabilities","schema"}, in this order.
    proxy_core::json::OJson to_json() const;
};

// The kinds of a fresh registry, sorted by byte order.
std::vector<ConnectorInfo> core_list_connectors();

// The stored devices in stored order, or the store's text.
std::expected<std::vector<proxy_core::DeviceConfig>, std::string> core_list_devices(const AppCore& core);

// Checks the device (id, connector, schema, the connector's own check, releases), stores it and keeps the
// lab-request targets in line; appends its events. The first failure's German text leaves everything as it was.
// The engine restart that follows a save is the caller's.
runtime::Task<std::expected<void, std::string>> core_save_device(AppCore core, proxy_core::DeviceConfig device);

// Removes the device and clears every lab-request target naming it; "Gerät nicht gefunden: {id}" when none.
// The engine restart is the caller's.
std::expected<void, std::string> core_delete_device(const AppCore& core, std::string_view id);

// "Konfiguration gültig" when the connector accepts the stored device as it is.
runtime::Task<std::expected<std::string, std::string>> core_test_device(AppCore core, std::string id);

// Command handlers.
Reply list_connectors(const Ctx& ctx);
runtime::Task<Reply> list_devices(Ctx ctx);
runtime::Task<Reply> save_device(Ctx ctx, proxy_core::DeviceConfig device);
runtime::Task<Reply> delete_device(Ctx ctx, std::string id);
runtime::Task<Reply> test_device(Ctx ctx, std::string id);

}  // namespace desktop
