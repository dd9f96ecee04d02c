// Reading a device's numeric settings the way every engine handler does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/records/json.hpp"

namespace proxy_core::engine::detail {

// A settings value that holds a whole number from 0 up; none for anything else.
inline std::optional<std::uint64_t> non_negative(const json::Json& values, std::string_view key) {
    if (!values.is_object()) return std::nullopt;
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace proxy_core::engine::detail
