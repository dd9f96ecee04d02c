/*
 * Runs the agent's calls to the cloud's resource endpoints and turns their answers into typed
 * results or errors. A call builds its request with resource_request, sends it through
 * send_request, lets classify_post sort the status and reads the "data" member of the body. Two
 * calls depart from this path: the customer lookup takes a 404 out before the sorting, and
 * post_logout judges the status itself. Most calls get a ready token and hand a 401 back to the
 * caller; logout_device holds the TokenManager and refreshes once on its own.
 */
#include "proxy_core/cloud/cloud.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>

namespace proxy_core {

// Only the transient kind carries a text, so a 503 sorted by classify_post shows as
// Transient("HTTP 503"). Its case leaves the switch to reach the return below, which also covers a
// value outside the enumeration.
std::string PostError::diagnostic() const {
    switch (kind) {
        case Kind::Unauthorized:
            return "Unauthorized";
        case Kind::Revoked:
            return "Revoked";
        case Kind::Transient:
            break;
    }
    return "Transient(\"" + text + "\")";
}

http::Client poll_client() {
    // Leaked on purpose: the client must outlive every poll loop, up to the very end of the process.
    static http::Client* const client = [] {
        // Runs once, on the first call, even when several threads arrive together. If it throws,
        // the static stays unset and the next call tries again.
        auto c = http::Client::create();
        if (!c) throw std::runtime_error("HTTP-Client konnte nicht erstellt werden: " + c.error().message);
        return new http::Client(std::move(*c));
    }();
    return *client;
}

// Strips every slash at the seam, so a base ending in "//" and the path "/me" still give one
// "/api/oauth/v2/resource/rorizar/me". The path is appended as it stands, without encoding;
// variable values belong in the request's query.
std::string connect_resource_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(base);
    url += "/api/oauth/v2/resource/rorizar/";
    url += path;
    return url;
}

http::Request resource_request(http::Method method, std::string_view base, std::string_view path,
                               std::string_view token, std::optional<std::chrono::milliseconds> timeout) {
    http::Request req;
    req.method = method;
    req.url = connect_resource_url(base, path);
    req.bearer = std::string(token);
    // Without a value the client's default limit applies, as for post_logout.
    req.timeout = timeout;
    return req;
}

// Success here means only that an HTTP answer arrived, whatever its status. The client is taken by
// reference, so it must live until the await ends; the callers keep theirs as a by-value parameter
// in their own coroutine frame.
boost::asio::awaitable<PostResult<http::Response>> send_request(const http::Client& client, http::Request request) {
    auto op = client.send(std::move(request));
    http::Result result = co_await std::move(op);
    if (!result) co_return std::unexpected(PostError::transient("Netzwerkfehler: " + result.error().message));
    co_return std::move(*result);
}

// Passes a 2xx answer on whole, body included. A 401 stays apart so that the caller can refresh
// its token, and Revoked needs both a 403 and the code "client_revoked" in the body. All else is
// transient, even a 404 or a redirect, which gives "HTTP 302".
PostResult<http::Response> classify_post(http::Response response) {
    const auto status = response.status;
    if (status >= 200 && status <= 299) return response;
    if (status == 401) return std::unexpected(PostError::unauthorized());
    if (status == 403) {
        if (oauth_error_code(response.body) == "client_revoked") return std::unexpected(PostError::revoked());
        return std::unexpected(PostError::transient("HTTP 403"));
    }
    return std::unexpected(PostError::transient("HTTP " + std::to_string(status)));
}

// None unless the body is an object whose "error" is a string. A 403 with any other body therefore
// stays transient in classify_post instead of counting as a revocation.
std::optional<std::string> oauth_error_code(std::string_view body) {
    auto value = json::parse_lenient(body);
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string unparsable_text(std::string_view body, std::optional<std::size_t> offset) {
    // A record that does not fit is reported where the reading ended: after the last character.
    std::size_t end = std::min(offset.value_or(body.size()), body.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (body[i] == '\n') {
            ++line;
            column = 0;
        } else if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) {
            ++column;  // count characters, not UTF-8 continuation bytes
        }
    }
    return "Antwort nicht parsebar (Zeile " + std::to_string(line) + ", Spalte " + std::to_string(column) + ")";
}

std::expected<json::Json, std::string> read_data_value(std::string_view body) { return read_data_value(body, {}); }

std::expected<json::Json, std::string> read_data_value(std::string_view body,
                                                       std::span<const std::string_view> bounded_items) {
    std::size_t error_at = 0;
    // Only the bounded reader fills `error_at`; after the plain one it stays 0, and the position
    // is sought separately below.
    auto root = bounded_items.empty() ? json::parse(body) : json::parse_bounded_items(body, bounded_items, &error_at);
    if (!root && !bounded_items.empty()) {
        // A deep item may stand anywhere: a syntax error is reported where the reading stopped, never by a second
        // reading that would build that item.
        const bool too_deep = root.error().message == json::too_deep_error().message;
        const std::size_t stopped = error_at > 0 ? error_at - 1 : 0;
        return std::unexpected(unparsable_text(body, too_deep ? json::nesting_exceeded_at(body) : stopped));
    }
    if (!root) {
        // Find where a syntax error stopped the reading; a duplicate key is reported at the end.
        // Too deep a value is reported where it became too deep, and never read whole.
        std::optional<std::size_t> offset = json::nesting_exceeded_at(body);
        if (!offset) {
            try {
                // Parsed a second time only for the byte position in the exception; the value is
                // dropped. When this reading succeeds, `offset` stays empty and the end of the
                // body is reported.
                auto parsed = json::Json::parse(body);
                (void)parsed;
            } catch (const json::Json::parse_error& e) {
                offset = e.byte > 0 ? e.byte - 1 : 0;
            }
        }
        return std::unexpected(unparsable_text(body, offset));
    }
    auto obj = json::Object::of(*root, "DataEnvelope");
    if (!obj) return std::unexpected(unparsable_text(body, std::nullopt));
    auto data = obj->req<json::Json>("data");
    if (!data) return std::unexpected(unparsable_text(body, std::nullopt));
    return std::move(*data);
}

std::string LogoutError::diagnostic() const {
    if (kind == Kind::NoValidToken) return "NoValidToken";
    return "Unreachable(\"" + text + "\")";
}

namespace {

// Counts UTF-8 characters by skipping continuation bytes: "Mül" has four bytes but counts as
// three, enough for search_customers.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A terminal refresh error means that the binding must be paired again, hence no valid token; a
// transient one keeps its text.
LogoutError from_refresh(const RefreshError& e) {
    if (e.is_terminal()) return LogoutError::no_valid_token();
    return LogoutError::unreachable(e.text);
}

}  // namespace

// The parameters are taken by value because the coroutine keeps them across its suspensions. An
// answer that cannot be read ends as a transient error, like a network failure.
boost::asio::awaitable<PostResult<MeResponse>> get_me(std::string base, http::Client client, std::string token) {
    auto req = resource_request(http::Method::Get, base, "me", token, kOneShotTimeout);
    auto sent = co_await send_request(client, std::move(req));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto ok = classify_post(std::move(*sent));
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    auto me = read_data_envelope(*ok, [](const json::Json& v) { return MeResponse::from_json(v); });
    if (!me) co_return std::unexpected(PostError::transient(std::move(me.error())));
    co_return std::move(*me);
}

namespace {

// The customers a lookup's `data` names, see LookupAnswer.
json::Result<LookupAnswer> read_lookup_answer(const json::Json& data) {
    using Kind = LookupAnswer::Kind;
    auto record = json::Object::record(data, "CustomerLookupResponse");
    if (!record) return std::unexpected(record.error());
    const json::Object& obj = *record;
    // More than one entry here settles the answer before "customer" is looked at. A shorter list
    // decides nothing at this point.
    if (auto list = obj.member("customers"); list && *list && (*list)->is_array() && (*list)->size() > 1)
        return LookupAnswer{Kind::Several, std::nullopt};
    // A repeated "customer" counts as several customers, so that neither is picked by chance.
    // Other errors of this member are left to CustomerLookupResponse::from_json below.
    auto member = obj.member("customer");
    if (!member && member.error().kind == json::JsonError::Kind::duplicate)
        return LookupAnswer{Kind::Several, std::nullopt};
    if (member && *member && (*member)->is_array()) {
        const json::Json& items = **member;
        // Two or more entries are not read at all, so a malformed one among them does not fail the
        // lookup. A single entry must be a valid record.
        if (items.size() > 1) return LookupAnswer{Kind::Several, std::nullopt};
        if (items.empty()) return LookupAnswer{Kind::None, std::nullopt};
        auto one = CustomerRecord::from_json(items.front());
        if (!one) return std::unexpected(one.error());
        return LookupAnswer{Kind::One, std::move(*one)};
    }
    auto read = CustomerLookupResponse::from_json(data);
    if (!read) return std::unexpected(read.error());
    if (!read->customer) return LookupAnswer{Kind::None, std::nullopt};
    return LookupAnswer{Kind::One, std::move(read->customer)};
}

}  // namespace

boost::asio::awaitable<PostResult<LookupAnswer>> lookup_customer_answer(std::string base, http::Client client,
                                                                        std::string token, CustomerKey key) {
    auto req = resource_request(http::Method::Get, base, "customers/lookup", token, kOneShotTimeout);
    if (key.customer_number) req.query.emplace_back("customer_number", *key.customer_number);
    if (key.social_number) req.query.emplace_back("social_number", *key.social_number);
    auto sent = co_await send_request(client, std::move(req));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Must come before classify_post, which would turn "not found" into a transient error and
    // invite a useless repeat.
    if (sent->status == 404) co_return LookupAnswer{};
    auto ok = classify_post(std::move(*sent));
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    auto found = read_data_envelope(*ok, read_lookup_answer);
    if (!found) co_return std::unexpected(PostError::transient(std::move(found.error())));
    co_return std::move(*found);
}

boost::asio::awaitable<PostResult<std::optional<CustomerRecord>>> lookup_customer(std::string base, http::Client client,
                                                                                  std::string token, CustomerKey key) {
    auto answer = co_await lookup_customer_answer(std::move(base), std::move(client), std::move(token), std::move(key));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // None and Several both become an empty optional. A caller that must tell them apart needs
    // lookup_customer_answer.
    if (answer->kind != LookupAnswer::Kind::One) co_return std::optional<CustomerRecord>{};
    co_return std::move(answer->customer);
}

boost::asio::awaitable<PostResult<std::vector<CustomerRecord>>> search_customers(std::string base, http::Client client,
                                                                                 std::string token, std::string query) {
    // Too short a query succeeds with an empty list and sends nothing, so an empty result does not
    // prove that the cloud was asked.
    if (scalar_count(query) < 3) co_return std::vector<CustomerRecord>{};
    auto req = resource_request(http::Method::Get, base, "customers/search", token, kOneShotTimeout);
    req.query.emplace_back("q", std::move(query));
    auto sent = co_await send_request(client, std::move(req));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto ok = classify_post(std::move(*sent));
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    auto list = read_data_envelope(*ok, [](const json::Json& v) { return read_customer_list(v); });
    if (!list) co_return std::unexpected(PostError::transient(std::move(list.error())));
    co_return std::move(*list);
}

// The bool tells whether the token was rejected: true for a 401, false when the logout counts as
// done, which includes a 403. Other statuses and network failures are the error text.
boost::asio::awaitable<std::expected<bool, std::string>> post_logout(std::string base, http::Client client,
                                                                     std::string token) {
    auto req = resource_request(http::Method::Post, base, "logout", token);
    auto sent = co_await send_request(client, std::move(req));
    if (!sent) co_return std::unexpected(std::move(sent.error().text));
    const auto status = sent->status;
    if ((status >= 200 && status <= 299) || status == 403) co_return false;
    if (status == 401) co_return true;
    co_return std::unexpected("HTTP " + std::to_string(status));
}

// Posts at most twice. `base` and `client` are copied into the first post because the second needs
// them again.
boost::asio::awaitable<std::expected<void, LogoutError>> logout_device(std::shared_ptr<TokenManager> tokens,
                                                                       std::string base, http::Client client) {
    auto token = co_await tokens->valid_access_token();
    if (!token) co_return std::unexpected(from_refresh(token.error()));
    auto first = co_await post_logout(base, client, *token);
    if (!first) co_return std::unexpected(LogoutError::unreachable(std::move(first.error())));
    if (!*first) co_return std::expected<void, LogoutError>{};

    spdlog::warn("rorizar/logout mit HTTP 401 abgelehnt → Token-Refresh");
    // The refresh must be forced: the rejected token may still have time left by the clock, and
    // valid_access_token would hand it out again.
    auto fresh = co_await tokens->force_refresh();
    if (!fresh) co_return std::unexpected(from_refresh(fresh.error()));
    auto second = co_await post_logout(base, client, *fresh);
    if (!second) co_return std::unexpected(LogoutError::unreachable(std::move(second.error())));
    // A second 401, with a fresh token, ends as unreachable and not as NoValidToken, which comes
    // only from a terminal refresh error.
    if (*second) co_return std::unexpected(LogoutError::unreachable("HTTP 401"));
    co_return std::expected<void, LogoutError>{};
}

}  // namespace proxy_core
