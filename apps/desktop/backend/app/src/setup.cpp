#include "desktop/app/setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "desktop/core/event_codes.hpp"
#include "platform/error_text.hpp"
#include "proxy_core/store/events.hpp"

namespace fs = std::filesystem;

namespace desktop {

std::expected<fs::path, std::string> resolve_data_dir(std::string_view identifier) {
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || *home != '/')
        return std::unexpected(
            std::string("App-Daten-Verzeichnis konnte nicht ermittelt werden: HOME ist nicht "
                        "gesetzt"));
    return fs::path(home) / ".local" / "share" / identifier;
}

std::expected<void, std::string> create_data_dir(const fs::path& dir) {
    // German words from the system's kind; its own words go to the log.
    auto failed = [](std::error_code cause) {
        spdlog::error("App-Daten-Verzeichnis konnte nicht angelegt werden: {}", cause.message());
        return std::unexpected("App-Daten-Verzeichnis konnte nicht angelegt werden: " +
                               platform::german_error_text(cause));
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failed(ec);
    if (!fs::is_directory(dir, ec)) return failed(std::make_error_code(std::errc::not_a_directory));
    // The folder holds the queue with patient data and the settings: nobody else may look in, also when it
    // already existed with wider bits.
    if (::chmod(dir.c_str(), 0700) != 0) return failed(std::error_code(errno, std::generic_category()));
    return {};
}

std::shared_ptr<AppState> prepare_state(const SetupInput& input) {
    const fs::path logs = input.data_dir / "logs";
    std::optional<std::string> log_failure = input.set_up_logging ? input.set_up_logging(logs) : std::nullopt;
    auto state = input.make_state(input.data_dir, logs, input.version);
    auto warn = [&](std::string_view code, const std::string& text) {
        spdlog::warn("{}", text);
        state->events->push_entry(std::nullopt, proxy_core::EventLevel::warn, code, text);
    };
    if (input.report_status) warn(event_code::sentry_not_configured, *input.report_status);
    if (log_failure) warn(event_code::log_file_unavailable, *log_failure);
    // Raised before the start-up task exists, so that the page shows a start under way from its first poll.
    state->engine_starting->store(true);
    return state;
}

}  // namespace desktop
