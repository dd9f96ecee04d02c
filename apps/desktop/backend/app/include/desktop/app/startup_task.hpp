// The one long-lived task of the program: clears token items of older versions, applies the stored choice on
// error reports, starts the engine when a binding is stored, installs a staged update, then checks for updates
// every six hours.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "runtime/core.hpp"

namespace desktop {

// What the task calls beyond the core; the updater's own functions unless a test puts others in.
struct StartupSteps {
    std::function<runtime::Task<void>(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>)> apply_staged;
    std::function<runtime::Task<void>(std::shared_ptr<AppHandle>, std::shared_ptr<AppState>, std::string, bool)>
        run_check;
    std::chrono::steady_clock::duration check_period = std::chrono::hours(6);
    // Told after each pass of the update loop whether it checked (tests follow the loop with it).
    std::function<void(bool checked)> after_pass;

    static StartupSteps production();
};

// Runs until the process ends; needs the state registered with `app` and `engine_starting` raised.
runtime::Task<void> startup_task(std::shared_ptr<AppHandle> app, StartupSteps steps = StartupSteps::production());

}  // namespace desktop
