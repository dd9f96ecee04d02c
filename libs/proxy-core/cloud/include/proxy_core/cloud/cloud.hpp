// Requests to the cloud's resource interface: addresses, the classification of every answer into success or
// `PostError`, reading the `data` envelope, the shared client of the poll loops, and the one-shot requests
// (account information, customer lookup and search, logout).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy_core/cloud/token_manager.hpp"
#include "proxy_core/cloud/http.hpp"
#include "proxy_core/records/json.hpp"
#include "proxy_core/records/protocol.hpp"

namespace proxy_core {

// The classified failure of a cloud request. No display text of its own; `diagnostic()` is for logs.
struct PostError {
    enum class Kind { Unauthorized, Revoked, Transient };
    Kind kind = Kind::Transient;
    std::string text;  // Transient only

    static PostError unauthorized() { return {Kind::Unauthorized, {}}; }
    static PostError revoked() { return {Kind::Revoked, {}}; }
    static PostError transient(std::string text) { return {Kind::Transient, std::move(text)}; }

    // "Unauthorized", "Revoked", "Transient(\"…\")"
    std::string diagnostic() const;
    bool operator==(const PostError&) const = default;
};

template <typename T>
using PostResult = std::expected<T, PostError>;

// The one client of all poll loops, created on the first call (also when several ask at once) and kept for the
// life of the process. Throws std::runtime_error when the client cannot be created.
http::Client poll_client();

// base without its trailing "/"s + the connect API's resource prefix (cloud.cpp) + path without its leading "/"s.
std::string connect_resource_url(std::string_view base, std::string_view path);

// A request to a resource path, with the bearer token and, when given, a time-out.
http::Request resource_request(http::Method method, std::string_view base, std::string_view path,
                               std::string_view token, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Sends; a transport failure becomes Transient "Netzwerkfehler: {}". The answer itself is not classified.
boost::asio::awaitable<PostResult<http::Response>> send_request(const http::Client& client, http::Request request);

// 2xx: the answer; 401: Unauthorized; 403 with OAuth error "client_revoked": Revoked; other 403: "HTTP 403";
// any other status: "HTTP {status}".
PostResult<http::Response> classify_post(http::Response response);

// The string value of "error" when `body` is a JSON object that has one.
std::optional<std::string> oauth_error_code(std::string_view body);

// Reads {"data": …} from `body` and hands the data value to `read`. Any failure, a syntax error as well as a
// record that does not fit, gives "Antwort nicht parsebar (Zeile {}, Spalte {})".
std::expected<json::Json, std::string> read_data_value(std::string_view body);
// The same, each item of the array under `bounded_items` (member names from the root, e.g. "data", "jobs") held
// to the nesting limit on its own (json::parse_bounded_items).
std::expected<json::Json, std::string> read_data_value(std::string_view body,
                                                       std::span<const std::string_view> bounded_items);
std::string unparsable_text(std::string_view body, std::optional<std::size_t> offset);

template <typename Reader>
auto read_data_envelope(const http::Response& response, Reader&& read)
    -> std::expected<typename std::invoke_result_t<Reader, const json::Json&>::value_type, std::string> {
    auto data = read_data_value(response.body);
    if (!data) return std::unexpected(std::move(data.error()));
    auto value = std::forward<Reader>(read)(*data);
    if (!value) return std::unexpected(unparsable_text(response.body, std::nullopt));
    return std::move(*value);
}

// Failure of `logout_device`.
struct LogoutError {
    enum class Kind { NoValidToken, Unreachable };
    Kind kind = Kind::Unreachable;
    std::string text;  // Unreachable only

    static LogoutError no_valid_token() { return {Kind::NoValidToken, {}}; }
    static LogoutError unreachable(std::string text) { return {Kind::Unreachable, std::move(text)}; }

    // "NoValidToken", "Unreachable(\"…\")"
    std::string diagnostic() const;
    bool operator==(const LogoutError&) const = default;
};

// The key of a customer lookup: the result's patient number and insurance number.
struct CustomerKey {
    std::optional<std::string> customer_number;
    std::optional<std::string> social_number;
};

// Time-out of the account, lookup and search requests.
inline constexpr std::chrono::seconds kOneShotTimeout{10};

boost::asio::awaitable<PostResult<MeResponse>> get_me(std::string base, http::Client client, std::string token);

// What a lookup answer names: no customer, exactly one, or several that the cloud could not tell apart (its
// "customer" given twice or as a list of more than one, or a "customers" list of more than one).
struct LookupAnswer {
    enum class Kind { None, One, Several };
    Kind kind = Kind::None;
    std::optional<CustomerRecord> customer;  // One only
};

// HTTP 404 and an answer without a customer give None.
boost::asio::awaitable<PostResult<LookupAnswer>> lookup_customer_answer(std::string base, http::Client client,
                                                                        std::string token, CustomerKey key);

// None: the cloud found no unique customer (HTTP 404, an answer without one, or one naming several).
boost::asio::awaitable<PostResult<std::optional<CustomerRecord>>> lookup_customer(std::string base, http::Client client,
                                                                                  std::string token, CustomerKey key);

// Fewer than 3 characters: the empty list, without a request.
boost::asio::awaitable<PostResult<std::vector<CustomerRecord>>> search_customers(std::string base, http::Client client,
                                                                                 std::string token, std::string query);

// true: the cloud answered 401. 2xx and 403 count as logged out.
boost::asio::awaitable<std::expected<bool, std::string>> post_logout(std::string base, http::Client client,
                                                                     std::string token);

// Logs out with a valid token; after a 401 refreshes once and tries once more.
boost::asio::awaitable<std::expected<void, LogoutError>> logout_device(std::shared_ptr<TokenManager> tokens,
                                                                       std::string base, http::Client client);

}  // namespace proxy_core
