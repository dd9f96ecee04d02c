// The rule a lab-request target of an account without cloud information follows, shared by the accounts and
// the devices commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "proxy_core/records/device.hpp"

namespace desktop {

// No id, or the id of a device of kind "gdt": success. Otherwise the German reason. No I/O.
std::expected<void, std::string> require_gdt_device(const std::optional<std::string>& id,
                                                    const std::vector<proxy_core::DeviceConfig>& devices);

}  // namespace desktop
