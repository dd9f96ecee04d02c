// The program's set-up once the toolkit runs: the private data directory, the log pipeline, the one application
// state with the start-up warnings in its event log and the engine-starting flag raised for the start-up task.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/state.hpp"

namespace desktop {

// $XDG_DATA_HOME (an absolute path; else ~/.local/share) joined with `identifier`; "App-Daten-Verzeichnis
// konnte nicht ermittelt werden: {}" without a home folder.
std::expected<std::filesystem::path, std::string> resolve_data_dir(std::string_view identifier);

// Creates the directory with its parents and makes it private (0700) whatever the file-creation mask;
// "App-Daten-Verzeichnis konnte nicht angelegt werden: {}".
std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir);

struct SetupInput {
    std::filesystem::path data_dir;            // existing
    std::optional<std::string> report_status;  // the error-report client's text when it cannot run
    std::string version;
    // The log pipeline over the log directory: the reason when the file cannot be used.
    std::function<std::optional<std::string>(const std::filesystem::path&)> set_up_logging;
    std::function<std::shared_ptr<AppState>(std::filesystem::path data, std::filesystem::path logs,
                                            std::string version)>
        make_state = AppState::new_production;
};

// Logging, then the state with "sentry_not_configured" and "log_file_unavailable" (each also a warning line)
// as the situation asks, and `engine_starting` raised. The caller registers the state and starts the task.
std::shared_ptr<AppState> prepare_state(const SetupInput& input);

}  // namespace desktop
