// Returning the agent to a fresh installation: what a reset would drop, and the reset itself (engine stopped,
// queue, settings, tokens, spool, archive and a staged update deleted).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "runtime/core.hpp"

namespace desktop {

// Open jobs and results not yet uploaded, of all accounts; zeros without a queue file.
std::expected<PreviewCounters, std::string> core_reset_preview(const AppCore& core);

// Stops the engine and deletes all local data while holding the lifecycle lock, so that no run of the engine
// is left and none starts before the files are gone; then removes the staged update.
runtime::Task<std::expected<void, std::string>> core_reset_all_local_data(std::shared_ptr<AppState> state);

// Removes the updater's staging folder `updates` of the data directory; a missing folder counts as removed.
std::expected<void, std::string> clear_staged_update(const std::filesystem::path& data_dir);

// Command handlers.
runtime::Task<Reply> reset_all_local_data(Ctx ctx);
runtime::Task<Reply> reset_preview(Ctx ctx);

}  // namespace desktop
