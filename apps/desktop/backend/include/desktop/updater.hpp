// The self-updater as the start-up task and the commands call it: installing a staged package at start,
// one update check (download and staging when asked for).
#pragma once

#include <memory>
#include <string>

#include "desktop/dispatcher.hpp"
#include "desktop/state.hpp"
#include "runtime/core.hpp"

namespace desktop::updater {

// Installs a staged package that is still offered and restarts (then it does not return); in every other
// outcome it reports through events and the update status and returns.
runtime::Task<void> apply_staged_if_any(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// One check of `channel` ("stable" or "beta"); with `download`, a newer version is downloaded, verified and
// staged. Returns at once, doing nothing, while another check runs.
runtime::Task<void> run_check(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string channel,
                              bool download);

}  // namespace desktop::updater
