// Pairing through the OAuth device authorization grant, the refresh-token grant, the secret-store item that
// holds every binding's tokens, and the per-binding token manager that keeps an access token fresh.
// Log lines never carry tokens, refresh tokens or device codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/secret_store.hpp"
#include "proxy_core/http.hpp"
#include "proxy_core/json.hpp"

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

struct TokenSet {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // Unix seconds
    std::optional<std::string> device_client_id;
    bool operator==(const TokenSet&) const = default;
};

json::Result<DeviceAuthorization> read_device_authorization(const json::Json& value);
json::Result<TokenResponse> read_token_response(const json::Json& value);
json::Result<TokenErrorResponse> read_token_error_response(const json::Json& value);
json::Result<TokenSet> read_token_set(const json::Json& value);
json::OJson to_json(const TokenSet& tokens);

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
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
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

std::string device_authorization_url(std::string_view base);  // base without trailing "/"s + "/api/oauth/v2/device_authorization"
std::string token_url(std::string_view base);                 // base without trailing "/"s + "/api/oauth/v2/token"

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

// ---- token store --------------------------------------------------------------------------------------------

inline constexpr std::string_view kKeyringService = "vartel-connect";
inline constexpr std::string_view kTokenSetAccount = "token-set";
inline constexpr std::string_view kLegacyInstallationAccount = "installation-token";

struct StoredBinding {
    std::string tenant_id;
    TokenSet tokens;
    bool operator==(const StoredBinding&) const = default;
};

struct TokenStoreError {
    std::string message;  // German display text
};

// The payload of the "token-set" item: {"version":2,"bindings":[{"tenant_id":…,"tokens":{…}}, …]}.
std::string bindings_to_keyring_json(const std::vector<StoredBinding>& bindings);
json::Result<std::vector<StoredBinding>> bindings_from_keyring_json(std::string_view text);

// Every binding's tokens. A store whose item cannot be read or parsed reports an error rather than "no
// bindings", so that nobody prunes bindings or tokens on the strength of a failed read.
class TokenStore {
public:
    virtual ~TokenStore() = default;

    // Replaces the binding's tokens in place or appends the binding. Fails, changing nothing, when the stored
    // item cannot be read or parsed.
    virtual std::expected<void, TokenStoreError> save_tokens(std::string_view tenant_id, const TokenSet& tokens) = 0;
    // As save_tokens, for the user's own new pairing: content that does not parse is overwritten by a payload
    // holding only this binding (an item that cannot be read at all still fails).
    virtual std::expected<void, TokenStoreError> save_pairing(std::string_view tenant_id, const TokenSet& tokens) = 0;
    // None when the binding is not stored; an error when the item cannot be read or parsed.
    std::expected<std::optional<TokenSet>, TokenStoreError> load_tokens(std::string_view tenant_id);
    // All bindings in stored order; empty when there is no item.
    virtual std::expected<std::vector<StoredBinding>, TokenStoreError> load_all() = 0;
    // Forgets one binding (an absent id rewrites the payload unchanged). Fails on an unreadable or unparsable item.
    virtual std::expected<void, TokenStoreError> remove(std::string_view tenant_id) = 0;
    // Deletes the item and the obsolete installation item.
    virtual std::expected<void, TokenStoreError> clear_all() = 0;
};

// Serialises every read-modify-write and delete of the token item, across all store handles of the process.
// Lock order: a token manager's own mutex first, then this one.
inline std::mutex KEYRING_WRITE_LOCK;

class KeyringTokenStore final : public TokenStore {
public:
    explicit KeyringTokenStore(std::shared_ptr<platform::SecretStore> secrets);

    std::expected<void, TokenStoreError> save_tokens(std::string_view tenant_id, const TokenSet& tokens) override;
    std::expected<void, TokenStoreError> save_pairing(std::string_view tenant_id, const TokenSet& tokens) override;
    std::expected<std::vector<StoredBinding>, TokenStoreError> load_all() override;
    std::expected<void, TokenStoreError> remove(std::string_view tenant_id) override;
    std::expected<void, TokenStoreError> clear_all() override;

    platform::SecretStore& secrets() const { return *secrets_; }

private:
    std::expected<void, TokenStoreError> save(std::string_view tenant_id, const TokenSet& tokens, bool pairing);

    std::shared_ptr<platform::SecretStore> secrets_;
};

// Start-up clean-ups of items left by older versions.
void discard_legacy_installation_token(platform::SecretStore& secrets);
// Deletes the "token-set" item when it holds a single token set of the old format; true when it did. Anything
// else (a current payload, damaged or unreadable content) is left alone.
bool discard_legacy_token_entry(platform::SecretStore& secrets);

// ---- token manager ------------------------------------------------------------------------------------------

// Hands out an access token fit for use, refreshing before expiry and after a 401, and saves every new set.
// All managers of one binding in a process share one token set and one mutex, so that no holder spends a
// refresh token that another has already rotated.
class TokenManager {
public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds

    struct Options {
        // Bounds each refresh request, which runs under the manager's lock.
        std::chrono::milliseconds refresh_timeout{std::chrono::seconds(30)};
        Clock clock;  // default: now_secs
    };

    static std::shared_ptr<TokenManager> create(std::string base_url, http::Client client,
                                                std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                TokenSet tokens, std::chrono::duration<double> refresh_skew);
    static std::shared_ptr<TokenManager> create(std::string base_url, http::Client client,
                                                std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                TokenSet tokens, std::chrono::duration<double> refresh_skew,
                                                Options options);

    // An access token with more than the skew left, refreshing first when needed.
    boost::asio::awaitable<std::expected<std::string, RefreshError>> valid_access_token();
    // Always one refresh (after the cloud rejected the token); the new access token.
    boost::asio::awaitable<std::expected<std::string, RefreshError>> force_refresh();

    const std::string& tenant_id() const { return tenant_id_; }
    const std::string& base_url() const { return base_url_; }
    // A copy of the held set (waits for a refresh under way).
    boost::asio::awaitable<TokenSet> current();

    struct Shared;

    TokenManager(std::string base_url, http::Client client, std::shared_ptr<TokenStore> store,
                 std::string tenant_id, std::shared_ptr<Shared> shared, std::int64_t skew_secs, Options options);

private:
    enum class Mode { Proactive, Reactive };
    boost::asio::awaitable<std::expected<std::string, RefreshError>> run(Mode mode);
    std::int64_t now() const;

    std::string base_url_;
    std::string tenant_id_;
    std::int64_t skew_secs_;
    http::Client client_;
    std::shared_ptr<TokenStore> store_;
    std::shared_ptr<Shared> shared_;
    Options options_;
};

}  // namespace proxy_core
