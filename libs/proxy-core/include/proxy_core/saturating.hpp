// Saturating arithmetic for times and durations that come from outside (expires_in, hours, days):
// a hostile or corrupt value clamps to the range of the type instead of overflowing.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace proxy_core {

template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
    T out{};
    if (!__builtin_add_overflow(a, b, &out)) return out;
    if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) noexcept {
    T out{};
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    if constexpr (std::is_signed_v<T>) return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
    T out{};
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    if constexpr (std::is_signed_v<T>)
        return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
}

// An unsigned count as int64, held at the top instead of wrapping negative.
constexpr std::int64_t clamp_to_i64(std::uint64_t v) noexcept {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

// An interval in milliseconds from a setting: held at the top instead of wrapping negative, and never below
// 10 ms, so that a loop waiting on it cannot spin.
constexpr std::chrono::milliseconds clamp_interval_ms(std::uint64_t ms) noexcept {
    return std::chrono::milliseconds(std::max<std::uint64_t>(10, std::min<std::uint64_t>(ms, INT64_MAX)));
}

// Unix seconds plus a duration in seconds, e.g. now + expires_in.
constexpr std::int64_t add_seconds(std::int64_t unix_seconds, std::int64_t seconds) noexcept {
    return saturating_add(unix_seconds, seconds);
}
constexpr std::int64_t hours_to_seconds(std::int64_t hours) noexcept { return saturating_mul<std::int64_t>(hours, 3600); }
constexpr std::int64_t days_to_seconds(std::int64_t days) noexcept { return saturating_mul<std::int64_t>(days, 86400); }

}  // namespace proxy_core
