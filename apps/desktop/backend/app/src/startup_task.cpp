#include "desktop/app/startup_task.hpp"

#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "desktop/core/lifecycle.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/updater/updater.hpp"
#include "proxy_core/store/events.hpp"
#include "proxy_core/store/token_store.hpp"
#include "runtime/interval.hpp"

namespace desktop {

StartupSteps StartupSteps::production() {
    StartupSteps s;
    s.apply_staged = [](std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
        auto channel = core_get_update_channel(core(*state));
        return updater::apply_staged_if_any(std::move(app), std::move(state),
                                            channel ? std::optional(*channel) : std::nullopt);
    };
    s.run_check = updater::run_check;
    return s;
}

runtime::Task<void> startup_task(std::shared_ptr<AppHandle> app, StartupSteps steps) {
    std::shared_ptr<AppState> state = app->state();
    if (!state) {
        spdlog::error("Start-up-Aufgabe ohne Anwendungszustand");
        co_return;
    }

    // Items of older versions live in the same secret store as the bindings.
    if (platform::SecretStore* secrets = proxy_core::secret_store_of(*state->token_store)) {
        proxy_core::discard_legacy_installation_token(*secrets);
        if (proxy_core::discard_legacy_token_entry(*secrets))
            state->events->push_entry(std::nullopt, proxy_core::EventLevel::info, "legacy_token_discarded",
                                      "Alte Anmeldung verworfen — bitte neu verbinden");
    }

    const AppCore c = core(*state);
    // An unreadable choice counts as "no" for this run.
    auto reporting = core_get_error_reporting(c);
    app->set_error_reporting(reporting.value_or(false));

    co_await restart_engine_if_paired(state);

    // After the engine: the feed's answer (up to 10 s when it is silent) holds no job back. An installed
    // package restarts the program, and the exit sequence stops the engine; no check may stage the package just
    // installed once again meanwhile.
    co_await steps.apply_staged(app, state);
    if (app->restarting()) co_return;

    // A pass that falls due while a check still runs is taken once when it ends, not made up in a burst.
    runtime::Interval every(steps.check_period);
    for (;;) {
        co_await every.tick();
        auto auto_update = core_get_auto_update(c);
        auto channel = core_get_update_channel(c);
        const bool check = auto_update && channel;
        if (check) co_await steps.run_check(app, state, *channel, *auto_update);
        if (steps.after_pass) steps.after_pass(check);
    }
}

}  // namespace desktop
