// What the application menu's own entries do: "Hilfe öffnen" opens the help site, "Support kontaktieren" a new
// e-mail to support. Opening never waits on the main thread; a failure is one warning line.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::menu {

inline constexpr std::string_view kHelpOpen = "help_open";
inline constexpr std::string_view kHelpSupport = "help_support";

// The address behind a menu id (settings of the build); none for every other id.
std::optional<std::string> target_for(std::string_view id);

// Hands `target` to the desktop and calls back once it is handed over or has failed.
using OpenAsync = std::function<void(std::string target, std::function<void(std::expected<void, std::string>)> done)>;

// The handler of every menu event: ids other than the two above do nothing.
void handle_event(std::string_view id, const OpenAsync& open);

}  // namespace desktop::menu
