// Values that differ between builds rather than installations: the cloud's base address, the OAuth client id,
// the environment name, the update server and the error-report address. Base address and client id can be
// overridden by VARTEL_BASE_URL / VARTEL_CLIENT_ID; the environment is read on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proxy_core {

inline constexpr std::string_view kVariantBaseUrl = "https://connect.vartel.de";
inline constexpr std::string_view kVariantClientId = "443_uojkmrrlbprye";
inline constexpr std::string_view kVariantUpdateBase = "https://updates.vartel.de";
inline constexpr std::string_view kVariantSentryDsn = "https://PLATZHALTER@sentry.vartel.de/0";

// VARTEL_BASE_URL when set, valid UTF-8, non-empty and a safe address (https, or http to a loopback host);
// otherwise the built-in address. Returned unchanged, not trimmed.
std::string base_url();
// VARTEL_CLIENT_ID when set, valid UTF-8 and non-empty; otherwise the built-in client id.
std::string client_id();
std::string environment();  // "prod"
std::string update_base();
// None when the built-in DSN is a placeholder (contains "PLATZHALTER").
std::optional<std::string_view> sentry_dsn();

// Whether tokens may be sent to `url`: https, or plain http to 127.0.0.0/8, ::1 or localhost.
bool is_safe_base_url(std::string_view url);

}  // namespace proxy_core
