/*
 * Speaks the OAuth device flow with the cloud: request_device_authorization obtains the codes,
 * poll_token asks once whether the user has agreed, and refresh renews the tokens later. The two
 * token requests hand status, body and the current time to an interpret function that needs no
 * network, and the record readers turn JSON into typed values or an error. Failures come back as
 * values, not exceptions. The token set from a poll or a refresh is what the next refresh needs,
 * including the client id it was issued for.
 */
#include "proxy_core/cloud/device_auth.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "platform/utf8.hpp"
#include "proxy_core/records/saturating.hpp"
#include "proxy_core/cloud/variant.hpp"

namespace proxy_core {

namespace asio = boost::asio;

namespace {

// ---- text helpers ----------------------------------------------------------------------------------------

std::string trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Both URL builders append a path that begins with a slash, so exactly one slash stands at the
    // joint however many the base ended with.
    return std::string(base);
}

// Gives the same wording as the Transport branch of DeviceFlowError::message, for the two token
// requests that do not use that error type.
std::string transport_text(const http::TransportError& e, std::string_view url) {
    return fmt::format("{}: {} (Ziel: {})", transport_kind(e), transport_cause(e), url);
}

// Invalid JSON and a record of the wrong shape both end as nullopt. The reader's reason is
// dropped, so callers can only report that the answer was unreadable.
template <typename T>
std::optional<T> parse_record(std::string_view body, json::Result<T> (*read)(const json::Json&)) {
    auto value = json::parse(body);
    if (!value) return std::nullopt;
    auto rec = read(*value);
    if (!rec) return std::nullopt;
    return std::move(*rec);
}

// Seconds from the cloud: a whole number beyond the type's range (JSON has no 64-bit limit) is held at the
// range's end instead of making the whole answer unreadable, which for a refresh would throw away the new,
// already rotated refresh token. Anything else reads strictly.
template <typename I>
json::Result<I> req_seconds(const json::Object& o, std::string_view key) {
    // A key that is absent passes both range checks and reaches the strict read at the end, which
    // supplies the error.
    auto m = o.member(key);
    // The type is checked before get, and the comparison is made unsigned: for std::int64_t the
    // value 9223372036854775808 is one too large and becomes the maximum.
    if (m && *m && (*m)->is_number_unsigned() &&
        (*m)->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    // The parser delivers whole numbers beyond 64 bits as floating point, for example
    // 100000000000000000000, so they have to be caught here. A value inside the range, such as
    // 1.5, is not rounded but goes on to the strict read.
    if (m && *m && (*m)->is_number_float()) {
        const double v = (*m)->get<double>();
        constexpr double top = static_cast<double>(std::numeric_limits<I>::max());
        // As a double the maximum rounds up to 2^63 or 2^64, which the type itself cannot hold.
        // Equality must therefore count as too large as well.
        if (v >= top) return std::numeric_limits<I>::max();
        if constexpr (std::is_signed_v<I>) {
            if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
        }
    }
    return o.req<I>(key);
}

// Turns the relative lifetime into a point in time: now = 1000 and expires_in = 3600 give 4600. A
// client id in the answer wins over the fallback. The fallback keeps the known id when the answer
// names none; without an id the next refresh would end as terminal.
TokenSet token_set_from(TokenResponse r, std::uint64_t now, std::optional<std::string> fallback_client_id) {
    return TokenSet{std::move(r.access_token), std::move(r.refresh_token), add_secs_saturating(now, r.expires_in),
                    r.client_id ? std::move(r.client_id) : std::move(fallback_client_id)};
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------------------

json::Result<DeviceAuthorization> read_device_authorization(const json::Json& value) {
    // Reads field by field and returns the first error, so a record is either complete or not
    // returned at all. Only verification_uri_complete may be absent.
    auto o = json::Object::of(value, "DeviceAuthorization");
    if (!o) return std::unexpected(o.error());
    DeviceAuthorization d;
    auto device_code = o->req<std::string>("device_code");
    if (!device_code) return std::unexpected(device_code.error());
    auto user_code = o->req<std::string>("user_code");
    if (!user_code) return std::unexpected(user_code.error());
    auto uri = o->req<std::string>("verification_uri");
    if (!uri) return std::unexpected(uri.error());
    auto complete = o->opt<std::string>("verification_uri_complete");
    if (!complete) return std::unexpected(complete.error());
    auto expires_in = req_seconds<std::uint64_t>(*o, "expires_in");
    if (!expires_in) return std::unexpected(expires_in.error());
    auto interval = req_seconds<std::uint64_t>(*o, "interval");
    if (!interval) return std::unexpected(interval.error());
    return DeviceAuthorization{std::move(*device_code), std::move(*user_code), std::move(*uri),
                               std::move(*complete),    *expires_in,           *interval};
}

json::Result<TokenResponse> read_token_response(const json::Json& value) {
    auto o = json::Object::of(value, "TokenResponse");
    if (!o) return std::unexpected(o.error());
    auto access = o->req<std::string>("access_token");
    if (!access) return std::unexpected(access.error());
    auto refresh_token = o->req<std::string>("refresh_token");
    if (!refresh_token) return std::unexpected(refresh_token.error());
    // Signed, unlike the lifetime in the device authorization, so a negative number can be read
    // here and is not an error by itself.
    auto expires_in = req_seconds<std::int64_t>(*o, "expires_in");
    if (!expires_in) return std::unexpected(expires_in.error());
    auto client_id = o->opt<std::string>("client_id");
    if (!client_id) return std::unexpected(client_id.error());
    return TokenResponse{std::move(*access), std::move(*refresh_token), *expires_in, std::move(*client_id)};
}

json::Result<TokenErrorResponse> read_token_error_response(const json::Json& value) {
    auto o = json::Object::of(value, "TokenErrorResponse");
    if (!o) return std::unexpected(o.error());
    // Only the code is kept, because map_poll_error and the refresh decide by it alone; other
    // members of the answer are ignored.
    auto error = o->req<std::string>("error");
    if (!error) return std::unexpected(error.error());
    return TokenErrorResponse{std::move(*error)};
}

// ---- outcomes and errors ------------------------------------------------------------------------------------

std::string_view poll_outcome_name(const PollOutcome& outcome) {
    // Indexed by the position of the variant's alternative, so the names must stand in the order
    // in which PollOutcome declares them, and a new alternative needs its name in the same place.
    static constexpr std::array<std::string_view, 6> kNames = {"Pending",      "SlowDown",     "Success",
                                                               "ExpiredToken", "AccessDenied", "Error"};
    return kNames[outcome.value.index()];
}

std::string DeviceFlowError::message() const {
    if (auto* t = std::get_if<Transport>(&value)) return fmt::format("{}: {} (Ziel: {})", t->kind, t->cause, t->url);
    if (auto* s = std::get_if<Server>(&value))
        return fmt::format("Server-Fehler (HTTP {}) von {}: {}", s->status, s->url, s->body);
    // Unreadable is what remains after the two checks above. A further alternative would make
    // std::get throw here until it gets its own branch.
    return fmt::format("Antwort von {} konnte nicht gelesen werden", std::get<Unreadable>(value).url);
}

// ---- small steps --------------------------------------------------------------------------------------------

std::string device_authorization_url(std::string_view base) {
    return trim_trailing_slashes(base) + "/api/oauth/v2/device_authorization";
}

std::string token_url(std::string_view base) { return trim_trailing_slashes(base) + "/api/oauth/v2/token"; }

// The first two codes mean that polling goes on, the next two that this attempt is over. The
// comparison is exact, and an unknown code becomes an Error that carries it in its text.
PollOutcome map_poll_error(std::string_view code) {
    if (code == "authorization_pending") return {PollOutcome::Pending{}};
    if (code == "slow_down") return {PollOutcome::SlowDown{}};
    if (code == "expired_token") return {PollOutcome::ExpiredToken{}};
    if (code == "access_denied") return {PollOutcome::AccessDenied{}};
    return {PollOutcome::Error{fmt::format("Unerwarteter OAuth-Fehler: {}", code)}};
}

std::string transport_kind(const http::TransportError& error) {
    switch (error.kind) {
        case http::ErrorKind::Timeout:
            return "Zeitüberschreitung";
        case http::ErrorKind::Connect:
            return "Verbindung fehlgeschlagen";
        case http::ErrorKind::InvalidUrl:
            return "Ungültige Server-Adresse";
        default:
            return "Netzwerkfehler";
    }
}

// In German from libcurl's kind; its English text goes to the log.
std::string transport_cause(const http::TransportError& error) { return error.german(); }

// Makes foreign text short enough for a message. A text of nothing but white space is replaced by
// a fixed remark, so the message does not end in nothing.
std::string short_error_body(std::string_view text) {
    auto t = platform::trim_unicode(text);
    if (t.empty()) return "(leere Antwort)";
    // The limit counts characters, not bytes, so no UTF-8 sequence is cut in half: of 250 times
    // "ä" the first 400 bytes stay and an ellipsis follows. Text of exactly 200 characters stays
    // whole.
    const std::size_t end = platform::char_offset(t, 200);
    if (end == t.size()) return std::string(t);
    return fmt::format("{}…", t.substr(0, end));
}

// Builds a random version 4 UUID in lower case. The static runs sodium_init once, before the first
// random bytes are drawn, even if several threads call at the same time.
std::string new_tenant_id() {
    static const int init = sodium_init();
    (void)init;
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // The upper half of byte 6 holds the version, so 0xAB becomes 0x4B. The top two bits of byte 8
    // hold the variant, so 0xFF becomes 0xBF. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12; 32 digits and 4 hyphens
        // fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

std::uint64_t now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; cast to unsigned, a negative count would become a time far
    // in the future.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t add_secs_saturating(std::uint64_t now, std::int64_t seconds) {
    // The unsigned time is brought into the signed range first, because the sum is signed and
    // `seconds` may be negative.
    return add_seconds(clamp_to_i64(now), seconds);
}

// ---- requests -------------------------------------------------------------------------------------------------

asio::awaitable<std::expected<DeviceAuthorization, DeviceFlowError>> request_device_authorization(http::Client client,
                                                                                                  std::string base) {
    // Client and base are taken by value and so live in the coroutine's frame, independent of what
    // the caller does with its own during the wait.
    const auto url = device_authorization_url(base);
    const auto cid = client_id();
    spdlog::debug("Device-Authorization wird angefordert (url={}, client_id={})", url, cid);
    auto request = http::Request::post(url);
    request.body = http::FormBody{{{"client_id", cid}, {"client_secret", ""}, {"scope", "rorizar"}}};
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        // The error carries only the German cause; libcurl's own message goes to the log line.
        DeviceFlowError e{
            DeviceFlowError::Transport{transport_kind(answer.error()), transport_cause(answer.error()), url}};
        spdlog::warn("Device-Authorization: {} ({})", e.message(), answer.error().message);
        co_return std::unexpected(std::move(e));
    }
    if (answer->ok()) {
        auto auth = parse_record<DeviceAuthorization>(answer->body, read_device_authorization);
        // A success status with an unreadable body is kept apart from a refusal by the server,
        // whose status and shortened body are passed on below.
        if (!auth) {
            DeviceFlowError e{DeviceFlowError::Unreadable{url}};
            spdlog::warn("Device-Authorization: {}", e.message());
            co_return std::unexpected(std::move(e));
        }
        spdlog::info("Device-Authorization erhalten (interval={}, expires_in={})", auth->interval, auth->expires_in);
        co_return std::move(*auth);
    }
    DeviceFlowError e{DeviceFlowError::Server{answer->status, url, short_error_body(answer->body)}};
    spdlog::warn("Device-Authorization abgelehnt: {} (http_status={}, client_id={})", e.message(), answer->status, cid);
    co_return std::unexpected(std::move(e));
}

PollOutcome interpret_poll_response(std::uint16_t status, std::string_view body, std::uint64_t now) {
    // Outside 2xx the code in the body decides, not the status: a 400 with authorization_pending
    // is the normal course of the flow and gives Pending.
    if (status >= 200 && status <= 299) {
        auto r = parse_record<TokenResponse>(body, read_token_response);
        if (!r) return {PollOutcome::Error{"Token-Antwort nicht parsebar"}};
        // There is no fallback for the client id here, so the token set has one only if the answer
        // names it.
        return {PollOutcome::Success{token_set_from(std::move(*r), now, std::nullopt)}};
    }
    auto e = parse_record<TokenErrorResponse>(body, read_token_error_response);
    if (!e) return {PollOutcome::Error{"Fehler-Antwort nicht parsebar"}};
    return map_poll_error(e->error);
}

asio::awaitable<PollOutcome> poll_token(http::Client client, std::string base, std::string device_code) {
    // Makes a single attempt; repeating it, and how soon, is up to the caller. A transport failure
    // is returned as an Error outcome too, so there is only one result type to handle.
    const auto url = token_url(base);
    auto request = http::Request::post(url);
    request.body = http::FormBody{{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                   {"device_code", std::move(device_code)},
                                   {"client_id", client_id()},
                                   {"client_secret", ""}}};
    spdlog::debug("Device-Token-Poll wird gesendet");
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        auto text = transport_text(answer.error(), url);
        spdlog::warn("Device-Token-Poll: {} ({})", text, answer.error().message);
        co_return PollOutcome{PollOutcome::Error{std::move(text)}};
    }
    // Taken after the answer has arrived, so the lifetime counts from its receipt and not from the
    // start of the request. The log line below subtracts the same value and so shows the lifetime
    // again.
    const auto now = now_secs();
    auto outcome = interpret_poll_response(answer->status, answer->body, now);
    spdlog::debug("Device-Token-Poll beantwortet (http_status={}, outcome={})", answer->status,
                  poll_outcome_name(outcome));
    // Only success and error get a line of their own. Pending and SlowDown recur while the user
    // has not decided, and appear just in the debug line above.
    if (auto* s = std::get_if<PollOutcome::Success>(&outcome.value))
        spdlog::info("Token erhalten (expires_in={})",
                     saturating_sub<std::int64_t>(s->tokens.expires_at, clamp_to_i64(now)));
    else if (auto* e = std::get_if<PollOutcome::Error>(&outcome.value))
        spdlog::warn("Device-Token-Poll fehlgeschlagen: {}", e->text);
    co_return outcome;
}

std::expected<TokenSet, RefreshError> interpret_refresh_response(std::uint16_t status, std::string_view body,
                                                                 std::uint64_t now, std::string_view url,
                                                                 const std::string& sent_client_id) {
    if (status >= 200 && status <= 299) {
        auto r = parse_record<TokenResponse>(body, read_token_response);
        // Counted as transient, not terminal: an answer that cannot be read does not prove that
        // the cloud has rejected the pairing.
        if (!r) {
            auto text = fmt::format("Refresh-Antwort von {} nicht parsebar", url);
            spdlog::warn("Token-Refresh: {}", text);
            return std::unexpected(RefreshError::transient(std::move(text)));
        }
        auto tokens = token_set_from(std::move(*r), now, sent_client_id);
        spdlog::info("Token erneuert (expires_in={})",
                     saturating_sub<std::int64_t>(tokens.expires_at, clamp_to_i64(now)));
        return tokens;
    }
    auto e = parse_record<TokenErrorResponse>(body, read_token_error_response);
    // Only these three codes end the pairing, whatever the HTTP status. Any other code, and a body
    // that cannot be read as an error record, such as an HTML page with a 502, is transient.
    if (e && (e->error == "invalid_grant" || e->error == "invalid_client" || e->error == "unauthorized_client")) {
        spdlog::warn("Token-Refresh terminal abgelehnt → Re-Onboarding erforderlich (http_status={}, oauth_error={})",
                     status, e->error);
        return std::unexpected(RefreshError::terminal());
    }
    std::string detail;
    if (e) {
        auto code = platform::trim_unicode(e->error);
        // Checked for emptiness first, because short_error_body would otherwise add its remark
        // about an empty answer to the message.
        if (!code.empty()) detail = ": " + short_error_body(code);
    }
    auto text = fmt::format("Refresh fehlgeschlagen (HTTP {}) von {}{}", status, url, detail);
    spdlog::warn("Token-Refresh transient fehlgeschlagen: {} (http_status={})", text, status);
    return std::unexpected(RefreshError::transient(std::move(text)));
}

asio::awaitable<std::expected<TokenSet, RefreshError>> refresh(std::string base, http::Client client, TokenSet tokens,
                                                               std::optional<std::chrono::milliseconds> timeout) {
    // Checked before a request is built: a refresh has to name the client the tokens were issued
    // to, and without the stored id no later attempt could succeed either, hence terminal.
    if (!tokens.device_client_id) {
        spdlog::warn(
            "Token-Refresh nicht möglich: gespeichertes Token-Set ohne Device-Client-ID (Kopplung vor DEV-1111) → "
            "Re-Onboarding");
        co_return std::unexpected(RefreshError::terminal());
    }
    const auto url = token_url(base);
    // The id stored with the tokens is used, not client_id() as in the first two requests, so
    // tokens stay usable even if that function returns a different id later.
    const std::string cid = *tokens.device_client_id;
    auto request = http::Request::post(url);
    request.body = http::FormBody{{{"grant_type", "refresh_token"},
                                   {"refresh_token", tokens.refresh_token},
                                   {"client_id", cid},
                                   {"client_secret", ""}}};
    // The only request here whose timeout comes from the caller.
    request.timeout = timeout;
    spdlog::debug("Token-Refresh wird gesendet (client_id={})", cid);
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        auto text = transport_text(answer.error(), url);
        spdlog::warn("Token-Refresh: {} ({})", text, answer.error().message);
        // A connection failure says nothing about the tokens themselves, so it is transient and
        // the refresh may be tried again.
        co_return std::unexpected(RefreshError::transient(std::move(text)));
    }
    co_return interpret_refresh_response(answer->status, answer->body, now_secs(), url, cid);
}

}  // namespace proxy_core
