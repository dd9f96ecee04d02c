// Addresses that the cloud hands in for the browser (a customer's record, a result's customer page): only
// https goes out, plain http only to this machine's loopback (the fake cloud of tests); the rest is refused.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "runtime/core.hpp"

namespace desktop {

inline constexpr std::string_view kAddressRefused = platform::kWebAddressRefused;

// https://host[:port][/...] with a host and without user part, blanks, control characters or backslashes; or
// the same with http:// to localhost, 127.0.0.0/8 or [::1].
bool is_openable_address(std::string_view url);

// The address of a customer's record as it is kept: the cloud's text when the window's opener would open it
// (https alone, platform::check_https_address), else none; the page then says why its button does nothing.
std::optional<std::string> record_address(std::string_view url);

// Hands the address to the opener when it is openable; `done` gets kAddressRefused or the opener's own text
// otherwise.
void open_cloud_address(platform::Opener& opener, std::string_view url,
                        std::function<void(std::expected<void, std::string>)> done);

// What a command answers when the opener ended without a word.
inline constexpr std::string_view kOpenFailed = "Das Öffnen ist fehlgeschlagen";

// Starts an opener's call with `start`, handing it the callback that ends the task: a task waits for the desktop
// without holding a thread. The opener's text when it fails.
runtime::Task<std::expected<void, std::string>> opened(std::function<void(platform::OpenDone)> start);

}  // namespace desktop
