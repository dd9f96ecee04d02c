/*
 * Checks that a chosen device exists and uses the "gdt" connector, returning a German error
 * otherwise.
 */
#include "desktop/core/lab_target.hpp"

#include "desktop/core/dispatcher.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace desktop {

std::expected<void, std::string> require_gdt_device(const std::optional<std::string>& id,
                                                    const std::vector<proxy_core::DeviceConfig>& devices) {
    // No id means no device was chosen, which is allowed.
    if (!id) return {};
    auto it =
        std::find_if(devices.begin(), devices.end(), [&](const proxy_core::DeviceConfig& d) { return d.id == *id; });
    // Without a matching device only the id can be named; the next check can use the name.
    if (it == devices.end()) return std::unexpected(fmt::format("Gerät {} existiert nicht", detail::shown(*id)));
    if (it->connector != "gdt")
        return std::unexpected(fmt::format("Gerät {} ist kein GDT-Gerät", detail::shown(it->name)));
    return {};
}

}  // namespace desktop
