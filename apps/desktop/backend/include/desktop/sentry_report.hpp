// Opt-in error reports: the client of the process, the consent gate that holds reports back until the user
// decides, and the breadcrumbs the log hands over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace desktop::sentry_report {

enum class Level { debug, info, warning, error, fatal };

// Creates the client once, before the window; a German status text when reports cannot run in this build.
std::optional<std::string> init(std::string_view release);

// Applies the user's choice: held reports are sent (true) or dropped (false), later ones likewise.
void enable(bool enabled);

// A log line of level warning or error, kept as a breadcrumb of later reports.
void add_breadcrumb(Level level, std::string_view category, std::string_view message);

// Ends reporting at exit, waiting at most 1 s for queued reports.
void shutdown();

}  // namespace desktop::sentry_report
