/*
 * Builds the table that ties each command name to its handler, and answers two small commands
 * itself: the app information and the start time. A row gives the name, the handler, a mask of the
 * context parts the handler needs, and one entry for each handler parameter after the context, in
 * the same order. Handlers that return a Reply directly are entered with sync_command, coroutines
 * that return a Task with async_command. Building the table only stores function pointers and runs
 * no handler.
 */
#include "desktop/commands/commands.hpp"

#include "desktop/commands/accounts.hpp"
#include "desktop/core/app_info.hpp"
#include "desktop/commands/customers.hpp"
#include "desktop/commands/devices.hpp"
#include "desktop/commands/diagnostics.hpp"
#include "desktop/commands/jobs.hpp"
#include "desktop/core/lifecycle.hpp"
#include "desktop/commands/pairing.hpp"
#include "desktop/commands/reset.hpp"
#include "desktop/commands/results.hpp"
#include "desktop/commands/settings.hpp"

namespace desktop {

using proxy_core::DeviceConfig;
using proxy_core::json::OJson;

// ---- handlers -----------------------------------------------------------------------------------------------

Reply get_app_info(const Ctx& ctx) {
    // Needs the app handle, which is why the table row asks for kApp and not kState. If the folder
    // cannot be determined, the whole command fails; no partial answer without the path is given.
    auto dir = ctx.app->app_data_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The path becomes text first, because the reply is JSON and has no path type.
    return app_info(package_version(), path_text(*dir)).to_json();
}

Reply get_started_at(const Ctx& ctx) {
    // Converts the start time kept in the state, not the current time, so repeated calls give the
    // same number while that field is unchanged. A failed conversion is returned as the command's
    // error.
    auto secs = unix_seconds(ctx.state->started_at);
    if (!secs) return std::unexpected(std::move(secs.error()));
    // The answer is a bare JSON number, not an object with a field.
    return OJson(*secs);
}

// ---- table --------------------------------------------------------------------------------------------------

std::vector<Command> command_table() {
    using Text = std::string;
    using OptText = std::optional<std::string>;
    using U32 = std::uint32_t;
    using U64 = std::uint64_t;
    // The mask values are bit flags, so OR-ing them asks for both parts. It is for handlers that
    // use stored data and the app handle together, such as set_error_reporting, which stores the
    // value and then switches the shell's reporting. A handler that starts using ctx.app or
    // ctx.state needs the matching flag in its row.
    constexpr unsigned kStateApp = kState | kApp;
    // The quoted argument names are the keys callers send, so they follow the callers' spelling:
    // "tenantId" feeds the C++ parameter tenant_id. Renaming a command or key here breaks its
    // callers without any compile error. The type given to arg has to fit the handler's parameter:
    // limits are 32-bit, hours, days and seconds 64-bit. OptText marks values that may be absent,
    // such as the deviceId of set_lab_request_target.
    return {
        // pairing, engine, accounts, reset
        async_command("start_device_authorization", kState, &start_device_authorization),
        async_command("poll_activation", kState, &poll_activation),
        async_command("get_link_status", kState, &get_link_status),
        async_command("poll_jobs_now", kState, &poll_jobs_now),
        async_command("list_accounts", kState, &list_accounts),
        async_command("logout_account", kState, &logout_account, arg<Text>("tenantId")),
        async_command("reconnect_account", kState, &reconnect_account, arg<Text>("tenantId")),
        async_command("account_logout_preview", kState, &account_logout_preview, arg<Text>("tenantId")),
        async_command("set_lab_request_target", kState, &set_lab_request_target, arg<Text>("tenantId"),
                      arg<OptText>("deviceId")),
        async_command("reset_all_local_data", kState, &reset_all_local_data),
        async_command("reset_preview", kState, &reset_preview),
        // jobs
        sync_command("recent_jobs", kState, &recent_jobs, arg<U32>("limit")),
        async_command("reveal_job_file", kStateApp, &reveal_job_file, arg<Text>("jobId")),
        sync_command("clear_finished_jobs", kState, &clear_finished_jobs, arg<OptText>("tenantId")),
        async_command("open_archive_folder", kStateApp, &open_archive_folder),
        async_command("get_overview_counters", kState, &get_overview_counters),
        // results and events
        sync_command("list_results", kState, &list_results, arg<U32>("limit")),
        sync_command("get_result_detail", kState, &get_result_detail, arg<Text>("resultId")),
        async_command("retry_result_attachments", kState, &retry_result_attachments, arg<Text>("resultId")),
        sync_command("discard_result", kState, &discard_result, arg<Text>("resultId")),
        async_command("open_result_folder", kStateApp, &open_result_folder, arg<Text>("resultId")),
        sync_command("recent_events", kState, &recent_events, arg<U32>("limit")),
        // customers
        async_command("search_customers", kState, &search_customers, arg<Text>("tenantId"), arg<Text>("query")),
        async_command("assign_result", kState, &assign_result, arg<Text>("resultId"), arg<CustomerHit>("customer")),
        // devices
        sync_command("list_connectors", kNothing, &list_connectors),
        async_command("list_devices", kState, &list_devices),
        async_command("save_device", kState, &save_device, arg<DeviceConfig>("device")),
        async_command("delete_device", kState, &delete_device, arg<Text>("id")),
        async_command("test_device", kState, &test_device, arg<Text>("id")),
        // settings
        sync_command("get_autostart", kApp, &get_autostart),
        sync_command("set_autostart", kApp, &set_autostart, arg<bool>("enabled")),
        async_command("get_auto_update", kState, &get_auto_update),
        async_command("set_auto_update", kState, &set_auto_update, arg<bool>("enabled")),
        async_command("get_update_channel", kState, &get_update_channel),
        async_command("set_update_channel", kState, &set_update_channel, arg<Text>("channel")),
        async_command("get_error_reporting", kState, &get_error_reporting),
        async_command("set_error_reporting", kStateApp, &set_error_reporting, arg<bool>("enabled")),
        async_command("get_error_reporting_config", kState, &get_error_reporting_config),
        async_command("get_retention_hours", kState, &get_retention_hours),
        async_command("set_retention_hours", kState, &set_retention_hours, arg<U64>("hours")),
        async_command("get_result_retention_days", kState, &get_result_retention_days),
        async_command("set_result_retention_days", kState, &set_result_retention_days, arg<U64>("days")),
        async_command("get_poll_interval_seconds", kState, &get_poll_interval_seconds),
        async_command("set_poll_interval_seconds", kState, &set_poll_interval_seconds, arg<U64>("seconds")),
        // about, diagnostics
        sync_command("get_app_info", kApp, &get_app_info),
        sync_command("get_started_at", kState, &get_started_at),
        async_command("export_debug_bundle", kStateApp, &export_debug_bundle, arg<Text>("dest")),
    };
}

}  // namespace desktop
