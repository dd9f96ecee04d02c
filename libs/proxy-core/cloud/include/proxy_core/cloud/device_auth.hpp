// Pairing through the OAuth device authorization grant and the refresh-token grant: the requests, their
// answers and what they mean. Log lines never carry tokens, refresh tokens or device codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy_core/cloud/http.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/store/token_store.hpp"

namespace proxy_core {

// ---- records --------------------------------------------------------------------------------------------------

struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
    bool operator==(const DeviceAuthorization&) const = default;
};

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::optional<std::string> client_id;
    bool operator==(const TokenResponse&) const = default;
};

struct TokenErrorResponse {
    std::string error;
};

json::Result<DeviceAuthorization> read_device_authorization(const json::Json& value);
json::Result<TokenResponse> read_token_response(const json::Json& value);
json::Result<TokenErrorResponse> read_token_error_response(const json::Json& value);

// ---- outcomes and errors ----------------------------------------------------------------------------------------

struct PollOutcome {
    struct Pending {};
    struct SlowDown {};
    struct Success {
        TokenSet tokens;
    };
    struct ExpiredToken {};
    struct AccessDenied {};
    struct Error {
        std::string text;
    };
    std::variant<Pending, SlowDown, Success, ExpiredToken, AccessDenied, Error> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T& as() const {
        return std::get<T>(value);
    }
};

// "Pending", "SlowDown", "Success", "ExpiredToken", "AccessDenied", "Error"; for log lines.
std::string_view poll_outcome_name(const PollOutcome& outcome);

struct DeviceFlowError {
    struct Transport {
        std::string kind;
        std::string cause;
        std::string url;
    };
    struct Server {
        std::uint16_t status = 0;
        std::string url;
        std::string body;
    };
    struct Unreadable {
        std::string url;
    };
    std::variant<Transport, Server, Unreadable> value;

    std::string message() const;  // German display text
};

// Terminal: the binding must be paired again. Transient: a later attempt may succeed; `text` is German.
struct RefreshError {
    enum class Kind { Terminal, Transient };
    Kind kind = Kind::Transient;
    std::string text;

    static RefreshError terminal() { return {Kind::Terminal, {}}; }
    static RefreshError transient(std::string text) { return {Kind::Transient, std::move(text)}; }
    bool is_terminal() const { return kind == Kind::Terminal; }
    bool operator==(const RefreshError&) const = default;
};

// ---- requests and small steps --------------------------------------------------------------------------------

std::string device_authorization_url(
    std::string_view base);                    // base without trailing "/"s + "/api/oauth/v2/device_authorization"
std::string token_url(std::string_view base);  // base without trailing "/"s + "/api/oauth/v2/token"

// One device authorization request with the build's client id.
boost::asio::awaitable<std::expected<DeviceAuthorization, DeviceFlowError>> request_device_authorization(
    http::Client client, std::string base);
// Exactly one device-token poll; every failure is PollOutcome::Error.
boost::asio::awaitable<PollOutcome> poll_token(http::Client client, std::string base, std::string device_code);
// Trades the set's refresh token for a new set. `timeout` bounds the request (none: the client's default).
boost::asio::awaitable<std::expected<TokenSet, RefreshError>> refresh(
    std::string base, http::Client client, TokenSet tokens,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The answer steps of the two token requests, `now` taken when the status arrived.
PollOutcome interpret_poll_response(std::uint16_t status, std::string_view body, std::uint64_t now);
std::expected<TokenSet, RefreshError> interpret_refresh_response(std::uint16_t status, std::string_view body,
                                                                 std::uint64_t now, std::string_view url,
                                                                 const std::string& sent_client_id);

PollOutcome map_poll_error(std::string_view code);

std::string transport_kind(const http::TransportError& error);
std::string transport_cause(const http::TransportError& error);
// Trimmed; "(leere Antwort)" when empty; more than 200 characters are cut to 200 followed by "…".
std::string short_error_body(std::string_view text);

std::string new_tenant_id();  // random UUID v4, lower-case hyphenated
std::uint64_t now_secs();     // system clock, whole seconds since the epoch; 0 before it

// now + seconds, held at the ends of the 64-bit range instead of wrapping.
std::int64_t add_secs_saturating(std::uint64_t now, std::int64_t seconds);

}  // namespace proxy_core
