/*
 * Reads and changes the app's settings for the page. Getters and setters go through two small
 * templates over the settings store, so loading, error texts and events are handled in one place;
 * each setter with limits checks its input before the store is touched. Two settings also reach
 * something that is running: the poll interval is passed to the engine and the error reporting
 * switch to the app, both after the write. Autostart is different, as it lives in the system's
 * login items and not in the store.
 */
#include "desktop/commands/settings.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "desktop/core/report_address.hpp"
#include "proxy_core/store/config.hpp"
#include "proxy_core/cloud/variant.hpp"

namespace desktop {

using proxy_core::AppSettings;
using proxy_core::ConfigFile;
using proxy_core::EventLevel;
using proxy_core::json::OJson;

namespace {

// Loads the stored settings on each call, so no value is cached here. The result type follows from
// `pick`: a lambda that yields a bool gives an expected bool. `pick` has to return a copy, as the
// lambdas below do, because the loaded settings end with this function.
template <class F>
auto read_setting(const AppCore& core, std::string_view operation, F pick)
    -> std::expected<std::invoke_result_t<F&, const AppSettings&>, std::string> {
    auto stored = core.settings_store->load();
    if (!stored) return std::unexpected(store_failure(operation, stored.error()));
    return pick(stored->second);
}

// Under the store's lock: read, change the settings, write; then the event.
template <class F>
std::expected<void, std::string> write_setting(const AppCore& core, std::string_view operation, F change,
                                               std::string_view code, std::string message) {
    // `change` sees only the settings part of the document, so a setter cannot touch devices or
    // tenants by accident.
    auto written = core.settings_store->update([&](ConfigFile& doc) { change(doc.settings); });
    // A failed write returns before the event, so the event list names only changes that were
    // really stored.
    if (!written) return std::unexpected(store_failure(operation, written.error()));
    core.events->push_entry(std::nullopt, EventLevel::info, code, std::move(message));
    return {};
}

// Both limits are themselves allowed.
bool within(std::uint64_t v, std::uint64_t min, std::uint64_t max) { return v >= min && v <= max; }

// What a refusal says was given: the number while it is short, else where it lies, as the page says it; a person
// never reads a 20-digit number that only says how far a 64-bit value goes.
std::string given(std::uint64_t v, std::uint64_t max) {
    // Ten digits are still printed as given; from 10000000000 on the text names the limit instead.
    // With a limit of 100, the input 18446744073709551615 reads "mehr als 100". This is true only
    // for values above the limit, so the function belongs in refusals alone.
    if (v <= 9'999'999'999ULL) return std::to_string(v);
    return fmt::format("mehr als {}", max);
}

// Hands the value straight to the JSON constructor, so it suits numbers, booleans and strings. A
// struct with its own `to_json` needs a handler that calls it.
template <class T>
Reply to_reply(std::expected<T, std::string> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    return OJson(std::move(*v));
}

// The setters have no value to return; success is sent to the page as null.
Reply null_reply(std::expected<void, std::string> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    return OJson(nullptr);
}

}  // namespace

OJson ErrorReportingConfig::to_json() const {
    OJson out = OJson::object();
    // A build without an address for reports shows null here, which the page can tell apart from a
    // disabled switch.
    out["dsn"] = dsn ? OJson(*dsn) : OJson(nullptr);
    out["release"] = release;
    out["environment"] = environment;
    out["enabled"] = enabled;
    return out;
}

// ---- getters ------------------------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> core_get_retention_hours(const AppCore& core) {
    // No range check on reading: the limits are applied when a value is set, and the getters pass
    // on what the store delivers.
    return read_setting(core, "Aufbewahrungsdauer lesen", [](const AppSettings& s) { return s.karenz_stunden; });
}

std::expected<std::uint64_t, std::string> core_get_result_retention_days(const AppCore& core) {
    return read_setting(core, "Aufbewahrungsdauer der Ergebnisse lesen",
                        [](const AppSettings& s) { return s.ergebnis_tage; });
}

std::expected<std::uint64_t, std::string> core_get_poll_interval_seconds(const AppCore& core) {
    return read_setting(core, "Abrufintervall lesen", [](const AppSettings& s) { return s.abruf_sekunden; });
}

std::expected<bool, std::string> core_get_auto_update(const AppCore& core) {
    return read_setting(core, "Auto-Update-Einstellung lesen", [](const AppSettings& s) { return s.auto_update; });
}

std::expected<std::string, std::string> core_get_update_channel(const AppCore& core) {
    // An unknown channel in the file reads as "stable", as an absent one does: only the two feeds exist.
    return read_setting(core, "Update-Kanal lesen", [](const AppSettings& s) {
        // Only the answer is mapped; the file is not corrected. A stored "nightly" is reported as
        // "stable" and stays in the file until the channel is set anew.
        return s.update_channel == "beta" ? std::string("beta") : std::string("stable");
    });
}

std::expected<bool, std::string> core_get_error_reporting(const AppCore& core) {
    return read_setting(core, "Fehlermeldungs-Einstellung lesen",
                        [](const AppSettings& s) { return s.error_reporting; });
}

// Only the switch comes from the settings, and only it can fail, which then fails the whole
// answer. The other fields are filled in even when reporting is off, so a reader must look at
// `enabled` and not infer it from the address.
std::expected<ErrorReportingConfig, std::string> core_get_error_reporting_config(const AppCore& core) {
    ErrorReportingConfig c;
    c.dsn = sentry_report::build_dsn();
    c.release = core.app_version;
    c.environment = proxy_core::environment();
    auto enabled = core_get_error_reporting(core);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    c.enabled = *enabled;
    return c;
}

// ---- setters ------------------------------------------------------------------------------------------------

std::expected<void, std::string> core_set_retention_hours(const AppCore& core, std::uint64_t hours) {
    // The refusal names the limits from the same constants as the check, so text and rule cannot
    // drift apart. Nothing is stored and no event is written.
    if (!within(hours, kRetentionHoursMin, kRetentionHoursMax))
        return std::unexpected(fmt::format("Aufbewahrungsdauer muss zwischen {} und {} Stunden liegen (angegeben: {})",
                                           kRetentionHoursMin, kRetentionHoursMax, given(hours, kRetentionHoursMax)));
    return write_setting(
        core, "Aufbewahrungsdauer speichern", [&](AppSettings& s) { s.karenz_stunden = hours; },
        "retention_hours_changed", fmt::format("Aufbewahrungsdauer auf {} Stunden gesetzt", hours));
}

std::expected<void, std::string> core_set_result_retention_days(const AppCore& core, std::uint64_t days) {
    if (!within(days, kResultRetentionDaysMin, kResultRetentionDaysMax))
        return std::unexpected(
            fmt::format("Aufbewahrungsdauer der Ergebnisse muss zwischen {} und {} Tagen liegen (angegeben: {})",
                        kResultRetentionDaysMin, kResultRetentionDaysMax, given(days, kResultRetentionDaysMax)));
    // `days` is captured by reference; that is enough, because the change runs inside this call.
    return write_setting(
        core, "Aufbewahrungsdauer der Ergebnisse speichern", [&](AppSettings& s) { s.ergebnis_tage = days; },
        "result_retention_days_changed", fmt::format("Aufbewahrungsdauer der Ergebnisse auf {} Tage gesetzt", days));
}

std::expected<void, std::string> core_set_auto_update(const AppCore& core, bool enabled) {
    return write_setting(
        core, "Auto-Update-Einstellung speichern", [&](AppSettings& s) { s.auto_update = enabled; },
        "auto_update_changed", enabled ? "Automatische Updates aktiviert" : "Automatische Updates deaktiviert");
}

std::expected<void, std::string> core_set_update_channel(const AppCore& core, const std::string& channel) {
    // Compared exactly: "Beta" or an empty text is refused. The getter is more lenient and maps
    // unknown channels to "stable", but nothing unknown can be written through here.
    if (channel != "stable" && channel != "beta")
        return std::unexpected(
            fmt::format("Unbekannter Update-Kanal: {} (erlaubt sind stable und beta)", detail::shown(channel)));
    return write_setting(
        core, "Update-Kanal speichern", [&](AppSettings& s) { s.update_channel = channel; }, "update_channel_changed",
        fmt::format("Update-Kanal auf {} gesetzt", channel));
}

std::expected<void, std::string> core_set_error_reporting(const AppCore& core, bool enabled) {
    return write_setting(
        core, "Fehlermeldungs-Einstellung speichern", [&](AppSettings& s) { s.error_reporting = enabled; },
        "error_reporting_changed", enabled ? "Fehlermeldungen aktiviert" : "Fehlermeldungen deaktiviert");
}

// Does not use `write_setting`, because the running engine has to learn the new interval between
// the write and the event. The order is store, engine, event: if the write fails, the engine keeps
// its old interval and matches the file.
runtime::Task<std::expected<void, std::string>> core_set_poll_interval_seconds(std::shared_ptr<AppState> state,
                                                                               std::uint64_t seconds) {
    if (!within(seconds, kPollIntervalMin, kPollIntervalMax))
        co_return std::unexpected(fmt::format("Abrufintervall muss zwischen {} und {} Sekunden liegen (angegeben: {})",
                                              kPollIntervalMin, kPollIntervalMax, given(seconds, kPollIntervalMax)));
    auto written = state->settings_store->update([&](ConfigFile& doc) { doc.settings.abruf_sekunden = seconds; });
    if (!written) co_return std::unexpected(store_failure("Abrufintervall speichern", written.error()));
    {
        // Taken only after the store's lock is released; a start or stop in progress makes this wait.
        auto slot = co_await state->engine.lock();
        // Without a running engine only the stored value changes, and the call still succeeds.
        if (*slot) (*slot)->set_poll_interval(seconds);
    }
    state->events->push_entry(std::nullopt, EventLevel::info, "poll_interval_seconds_changed",
                              fmt::format("Abrufintervall auf {} Sekunden gesetzt", seconds));
    co_return std::expected<void, std::string>{};
}

// ---- handlers -----------------------------------------------------------------------------------------------

Reply get_autostart(const Ctx& ctx) {
    // Asks the login items directly, so a change made in the system's own settings is seen here.
    // The stored settings are not involved.
    auto enabled = ctx.app->login_items().is_enabled();
    if (!enabled) {
        spdlog::warn("Autostart nicht lesbar: {} ({})", enabled.error().message, enabled.error().code.message());
        return std::unexpected(enabled.error().message);
    }
    return OJson(*enabled);
}

Reply set_autostart(const Ctx& ctx, bool enabled) {
    auto& items = ctx.app->login_items();
    // Changes the system's entry and nothing else: no value goes to the store and no event is
    // written.
    auto done = enabled ? items.enable() : items.disable();
    if (!done) {
        // The system's words stay in the log; the page gets the German text.
        spdlog::warn("Autostart nicht geändert: {} ({})", done.error().message, done.error().code.message());
        return std::unexpected(done.error().message);
    }
    return OJson(nullptr);
}

// Context and text arguments are taken by value in these coroutines, since a reference could
// outlive what the caller passed in.
runtime::Task<Reply> get_auto_update(Ctx ctx) { co_return to_reply(core_get_auto_update(core(*ctx.state))); }

runtime::Task<Reply> set_auto_update(Ctx ctx, bool enabled) {
    co_return null_reply(core_set_auto_update(core(*ctx.state), enabled));
}

runtime::Task<Reply> get_update_channel(Ctx ctx) { co_return to_reply(core_get_update_channel(core(*ctx.state))); }

runtime::Task<Reply> set_update_channel(Ctx ctx, std::string channel) {
    co_return null_reply(core_set_update_channel(core(*ctx.state), channel));
}

runtime::Task<Reply> get_error_reporting(Ctx ctx) { co_return to_reply(core_get_error_reporting(core(*ctx.state))); }

runtime::Task<Reply> set_error_reporting(Ctx ctx, bool enabled) {
    auto stored = core_set_error_reporting(core(*ctx.state), enabled);
    // The write comes first. If it fails, the running app keeps its present reporting state, which
    // still agrees with the file; otherwise the switch takes effect at once, without a restart.
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    ctx.app->set_error_reporting(enabled);
    co_return OJson(nullptr);
}

runtime::Task<Reply> get_error_reporting_config(Ctx ctx) {
    auto config = core_get_error_reporting_config(core(*ctx.state));
    if (!config) co_return std::unexpected(std::move(config.error()));
    // Uses the struct's own conversion, which decides the key names the page sees.
    co_return config->to_json();
}

runtime::Task<Reply> get_retention_hours(Ctx ctx) { co_return to_reply(core_get_retention_hours(core(*ctx.state))); }

runtime::Task<Reply> set_retention_hours(Ctx ctx, std::uint64_t hours) {
    // A number outside the limits comes back as a rejected command with the German text, not as a
    // null reply.
    co_return null_reply(core_set_retention_hours(core(*ctx.state), hours));
}

runtime::Task<Reply> get_result_retention_days(Ctx ctx) {
    co_return to_reply(core_get_result_retention_days(core(*ctx.state)));
}

runtime::Task<Reply> set_result_retention_days(Ctx ctx, std::uint64_t days) {
    co_return null_reply(core_set_result_retention_days(core(*ctx.state), days));
}

runtime::Task<Reply> get_poll_interval_seconds(Ctx ctx) {
    co_return to_reply(core_get_poll_interval_seconds(core(*ctx.state)));
}

runtime::Task<Reply> set_poll_interval_seconds(Ctx ctx, std::uint64_t seconds) {
    auto task = core_set_poll_interval_seconds(ctx.state, seconds);
    // The task has a name and is therefore an lvalue; it is moved into the await, which uses it
    // up. It must not be awaited a second time.
    auto set = co_await std::move(task);
    co_return null_reply(std::move(set));
}

}  // namespace desktop
