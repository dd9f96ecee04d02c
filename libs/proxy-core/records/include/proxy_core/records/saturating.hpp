// Saturating arithmetic for times and durations that come from outside (expires_in, hours, days, intervals):
// a hostile or corrupt value clamps to the range of the type instead of overflowing.
#pragma once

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

// Unix seconds plus a duration in seconds, e.g. now + expires_in.
constexpr std::int64_t add_seconds(std::int64_t unix_seconds, std::int64_t seconds) noexcept {
    return saturating_add(unix_seconds, seconds);
}

// Hours and days from the settings are unsigned: taken as int64 a huge count would turn negative, so these
// take the unsigned count and hold the seconds at the top of int64.
constexpr std::int64_t hours_to_seconds(std::uint64_t hours) noexcept {
    return clamp_to_i64(saturating_mul<std::uint64_t>(hours, 3600));
}
constexpr std::int64_t days_to_seconds(std::uint64_t days) noexcept {
    return clamp_to_i64(saturating_mul<std::uint64_t>(days, 86400));
}

// A millisecond interval from a device's settings: never below 10 ms, so a tiny value cannot spin, and never
// above what a clock's nanoseconds hold, so a timer set with the largest value does not wrap.
constexpr std::chrono::milliseconds clamp_interval_ms(std::uint64_t ms) noexcept {
    constexpr auto floor = std::chrono::milliseconds(10);
    constexpr auto ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
    if (ms < static_cast<std::uint64_t>(floor.count())) return floor;
    if (ms > static_cast<std::uint64_t>(ceiling.count())) return ceiling;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace proxy_core
