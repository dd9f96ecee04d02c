/*
 * Builds authorised requests for the rorizar resource paths, sends them and sorts what comes back
 * into a response or a PostError. send_request deals only with failures of the transport, and
 * classify_post then judges the HTTP status. The body of an accepted answer can be unwrapped with
 * read_data_value, which on failure gives a text with the line and column where reading stopped.
 */
#include "proxy_core/cloud.hpp"

#include <stdexcept>

namespace proxy_core {

// Only a transient error has a text to show; the other two kinds say it all by their name.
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
        auto c = http::Client::create();
        // If this throws, the static stays uninitialised and the next call tries again.
        if (!c) throw std::runtime_error("HTTP-Client konnte nicht erstellt werden: " + c.error().message);
        return new http::Client(std::move(*c));
    }();
    return *client;
}

// Slashes are cut on both sides of the joint, so "base//" and "/jobs" give
// "base/api/oauth/v2/resource/rorizar/jobs".
std::string rorizar_resource_url(std::string_view base, std::string_view path) {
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
    req.url = rorizar_resource_url(base, path);
    req.bearer = std::string(token);
    req.timeout = timeout;
    return req;
}

boost::asio::awaitable<PostResult<http::Response>> send_request(const http::Client& client, http::Request request) {
    auto op = client.send(std::move(request));
    http::Result result = co_await std::move(op);
    // Only a missing answer is an error here. An HTTP 500 is returned as a normal response and
    // left to classify_post.
    if (!result) co_return std::unexpected(PostError::transient("Netzwerkfehler: " + result.error().message));
    co_return std::move(*result);
}

PostResult<http::Response> classify_post(http::Response response) {
    const auto status = response.status;
    if (status >= 200 && status <= 299) return response;
    if (status == 401) return std::unexpected(PostError::unauthorized());
    // Only the error code client_revoked makes a 403 final. Without that code, or with a body that
    // is no JSON, it stays transient.
    if (status == 403) {
        if (oauth_error_code(response.body) == "client_revoked") return std::unexpected(PostError::revoked());
        return std::unexpected(PostError::transient("HTTP 403"));
    }
    return std::unexpected(PostError::transient("HTTP " + std::to_string(status)));
}

std::optional<std::string> oauth_error_code(std::string_view body) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which fails
    // the object check below.
    auto value = json::Json::parse(body, nullptr, false);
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

std::expected<json::Json, std::string> read_data_value(std::string_view body) {
    auto root = json::parse(body);
    if (!root) {
        // Find where a syntax error stopped the reading; a duplicate key is reported at the end.
        std::optional<std::size_t> offset;
        // This second parse only serves to learn the position, which the first error is not asked
        // for.
        try {
            auto parsed = json::Json::parse(body);
            (void)parsed;
        } catch (const json::Json::parse_error& e) {
            // The parser counts the offending byte too, so byte 5 becomes offset 4. Zero is kept
            // apart because the subtraction would wrap around.
            offset = e.byte > 0 ? e.byte - 1 : 0;
        }
        return std::unexpected(unparsable_text(body, offset));
    }
    auto obj = json::Object::of(*root, "DataEnvelope");
    if (!obj) return std::unexpected(unparsable_text(body, std::nullopt));
    auto data = obj->req<json::Json>("data");
    if (!data) return std::unexpected(unparsable_text(body, std::nullopt));
    return std::move(*data);
}

}  // namespace proxy_core
