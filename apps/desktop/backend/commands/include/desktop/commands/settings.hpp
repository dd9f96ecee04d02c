// The settings pages' operations: the user settings of the settings file (retention, poll interval, updates,
// error reporting) with their accepted ranges, and the login item that starts the agent at login.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/app_core.hpp"
#include "desktop/core/dispatcher.hpp"
#include "desktop/core/state.hpp"
#include "proxy_core/records/json.hpp"
#include "runtime/core.hpp"

namespace desktop {

// Accepted values of the setters, bounds included.
inline constexpr std::uint64_t kRetentionHoursMin = 1, kRetentionHoursMax = 168;
inline constexpr std::uint64_t kResultRetentionDaysMin = 1, kResultRetentionDaysMax = 3650;
inline constexpr std::uint64_t kPollIntervalMin = 15, kPollIntervalMax = 120;

// What the page's error-report client needs.
struct ErrorReportingConfig {
    std::optional<std::string> dsn;  // none when the build has no address
    std::string release;
    std::string environment;
    bool enabled = true;

    // {"dsn","release","environment","enabled"}, dsn null when none.
    proxy_core::json::OJson to_json() const;
};

// Getters: the stored value (the default without a settings file), or the store's text.
std::expected<std::uint64_t, std::string> core_get_retention_hours(const AppCore& core);
std::expected<std::uint64_t, std::string> core_get_result_retention_days(const AppCore& core);
std::expected<std::uint64_t, std::string> core_get_poll_interval_seconds(const AppCore& core);
std::expected<bool, std::string> core_get_auto_update(const AppCore& core);
std::expected<std::string, std::string> core_get_update_channel(const AppCore& core);
std::expected<bool, std::string> core_get_error_reporting(const AppCore& core);
std::expected<ErrorReportingConfig, std::string> core_get_error_reporting_config(const AppCore& core);

// Setters: a value outside the accepted ones is refused before anything is read; otherwise the value is stored
// under the store's lock and its event appended. The German text on failure, with nothing changed.
std::expected<void, std::string> core_set_retention_hours(const AppCore& core, std::uint64_t hours);
std::expected<void, std::string> core_set_result_retention_days(const AppCore& core, std::uint64_t days);
std::expected<void, std::string> core_set_auto_update(const AppCore& core, bool enabled);
std::expected<void, std::string> core_set_update_channel(const AppCore& core, const std::string& channel);
std::expected<void, std::string> core_set_error_reporting(const AppCore& core, bool enabled);
// Also hands the interval to the running engine, under the engine slot's lock.
runtime::Task<std::expected<void, std::string>> core_set_poll_interval_seconds(std::shared_ptr<AppState> state,
                                                                               std::uint64_t seconds);

// Command handlers.
Reply get_autostart(const Ctx& ctx);
Reply set_autostart(const Ctx& ctx, bool enabled);
runtime::Task<Reply> get_auto_update(Ctx ctx);
runtime::Task<Reply> set_auto_update(Ctx ctx, bool enabled);
runtime::Task<Reply> get_update_channel(Ctx ctx);
runtime::Task<Reply> set_update_channel(Ctx ctx, std::string channel);
runtime::Task<Reply> get_error_reporting(Ctx ctx);
// Switches the shell's error reporting once the value is stored; the row also receives the app handle.
runtime::Task<Reply> set_error_reporting(Ctx ctx, bool enabled);
runtime::Task<Reply> get_error_reporting_config(Ctx ctx);
runtime::Task<Reply> get_retention_hours(Ctx ctx);
runtime::Task<Reply> set_retention_hours(Ctx ctx, std::uint64_t hours);
runtime::Task<Reply> get_result_retention_days(Ctx ctx);
runtime::Task<Reply> set_result_retention_days(Ctx ctx, std::uint64_t days);
runtime::Task<Reply> get_poll_interval_seconds(Ctx ctx);
runtime::Task<Reply> set_poll_interval_seconds(Ctx ctx, std::uint64_t seconds);

}  // namespace desktop
