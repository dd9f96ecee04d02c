// The process's log pipeline on spdlog: a level filter from the environment, coloured standard output, one log
// file per UTC day written by a background thread that never holds a caller up, and warnings and errors handed
// to the error reports as breadcrumbs.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "desktop/reports/sentry_report.hpp"

namespace desktop::logging {

inline constexpr std::string_view kFilePrefix = "vartel-connect";
inline constexpr std::size_t kKeptFiles = 7;
inline constexpr std::size_t kQueueLines = 128'000;
// The longest message one line carries; control characters in a message are written out (`\n`, `\x1b`, ...) so
// that every message stays one line.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
// The target of the program's own lines and of every part that logs through the default logger.
inline constexpr std::string_view kAppTarget = "vartel_connect";

// Filter directives as in "info" or "warn,proxy_core::engine=debug": a bare level sets the default, "target=level"
// the level of that target and the targets below it ("proxy_core" covers "proxy_core::engine"). Directives that
// do not parse are skipped; without any valid default the level is info.
struct Filter {
    spdlog::level::level_enum fallback = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    spdlog::level::level_enum level_for(std::string_view target) const;
    // The lowest level any target lets through: the logger's own gate, so lines nobody wants are never formatted.
    spdlog::level::level_enum lowest() const;
};
Filter parse_filter(std::string_view directives);

// Colours unless NO_COLOR holds a non-empty value.
bool colours_wanted(const char* no_color);

// "vartel-connect.YYYY-MM-DD.log" for the UTC day of `t`.
std::string file_name(std::chrono::system_clock::time_point t);
// Whether `name` is one of our daily log files.
bool is_log_file_name(std::string_view name);

// Deletes our oldest daily files in `dir` so that, with `opening` (which may or may not exist yet), at most
// kKeptFiles remain. Other files are never touched; a file that cannot be deleted is reported on stderr.
void prune(const std::filesystem::path& dir, std::string_view opening);

struct Options {
    std::filesystem::path log_dir;
    Filter filter;
    bool colours = true;
    std::FILE* out = stdout;  // where the console lines go
    std::size_t queue_lines = kQueueLines;
    // Where warnings and errors go as breadcrumbs: the error reports' client.
    std::function<void(sentry_report::Level, std::string_view, std::string_view)> breadcrumb =
        sentry_report::add_breadcrumb;
};

// The logger with the whole pipeline and, when the file cannot be used, the German reason.
struct Pipeline {
    std::shared_ptr<spdlog::logger> logger;
    std::optional<std::string> failure;
};
Pipeline make_pipeline(const Options& options);

// Builds the pipeline from the environment (SPDLOG_LEVEL, NO_COLOR) and installs it as the process's default
// logger; the reason when the file cannot be used. Once per process: a second call is a programmer error.
std::optional<std::string> set_up(const std::filesystem::path& log_dir);

// Writes out what the background writer still holds; the end of the process calls it.
void flush_file();

}  // namespace desktop::logging
