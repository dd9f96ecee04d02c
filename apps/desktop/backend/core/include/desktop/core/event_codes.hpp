// Codes of event-log entries that code elsewhere names: the error reports send the message of these with the
// report (sentry_report::message_may_be_reported), so the parts that append them and that list share one
// spelling, which the compiler checks.
#pragma once

#include <string_view>

namespace desktop::event_code {

inline constexpr std::string_view engine_restart_failed = "engine_restart_failed";
inline constexpr std::string_view engine_start_failed = "engine_start_failed";
inline constexpr std::string_view token_save_failed = "token_save_failed";
inline constexpr std::string_view binding_save_failed = "binding_save_failed";
inline constexpr std::string_view update_install_failed = "update_install_failed";
inline constexpr std::string_view update_check_failed = "update_check_failed";
inline constexpr std::string_view update_download_failed = "update_download_failed";
inline constexpr std::string_view update_stage_failed = "update_stage_failed";
inline constexpr std::string_view sentry_not_configured = "sentry_not_configured";
inline constexpr std::string_view log_file_unavailable = "log_file_unavailable";

}  // namespace desktop::event_code
