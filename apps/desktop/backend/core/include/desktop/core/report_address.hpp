#pragma once

#include <optional>
#include <string>

namespace desktop::sentry_report {

// The DSN of this build (the build setting, else the built-in one); none when it holds only the placeholder.
// Part of the core: the commands hand it to the page, the report client sends to it.
std::optional<std::string> build_dsn();

}  // namespace desktop::sentry_report
