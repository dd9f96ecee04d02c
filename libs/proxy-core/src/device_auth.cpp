/*
 * Couples the device with the cloud by the OAuth device flow, keeps the tokens in the system's
 * secret store and renews them before they expire. request_device_authorization opens a pairing
 * and poll_token asks once for its outcome. KeyringTokenStore keeps all bindings in one entry, so
 * changing one binding reads and rewrites the whole list. TokenManager hands out access tokens;
 * managers of the same binding and store share one token set behind a coroutine lock, so their
 * refreshes run one after another. The meaning of an answer is worked out in functions apart from
 * the network calls.
 */
#include "proxy_core/device_auth.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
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

#include "proxy_core/saturating.hpp"
#include "proxy_core/variant.hpp"

namespace proxy_core {

namespace asio = boost::asio;

namespace {

// ---- text helpers ----------------------------------------------------------------------------------------

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as themselves so that trimming never loses data.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length: 0xC3 shifted right by 5 is 0x6, so two
    // bytes. Zero marks a byte that cannot start a sequence.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is treated like an invalid byte. The length is
    // always at least 1, so loops over the text keep advancing.
    if (n == 0 || i + n > s.size()) {
        len = 1;
        return b;
    }
    // Drops the length bits of the first byte; each further byte then adds six bits. For ä, the
    // bytes 0xC3 0xA4, this gives 3, then 3 * 64 + 0x24 = 0xE4.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) {
            len = 1;
            return b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    len = n;
    return cp;
}

// Covers the code points that Unicode lists as white space. The zero width space U+200B is not one
// of them and survives trimming.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Start offsets of the characters of `s`.
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size();) {
        out.push_back(i);
        std::size_t len = 1;
        decode_at(s, i, len);
        i += len;
    }
    return out;
}

// Works on character starts so that the check from the right never begins inside a sequence. The
// result is a view into the argument and is valid only as long as that text.
std::string_view trim_unicode(std::string_view s) {
    auto starts = char_starts(s);
    std::size_t first = 0, last = starts.size();
    std::size_t len = 1;
    while (first < last && is_unicode_space(decode_at(s, starts[first], len))) ++first;
    while (last > first && is_unicode_space(decode_at(s, starts[last - 1], len))) --last;
    if (first == last) return {};
    std::size_t begin = starts[first];
    // The start of the first dropped character is the end of the kept part. For " ä " the starts
    // are 0, 1 and 3, so bytes 1 up to 3 remain.
    std::size_t end = last < starts.size() ? starts[last] : s.size();
    return s.substr(begin, end - begin);
}

// Strict, where decode_at is forgiving: the first byte that does not fit makes the whole text
// invalid. An empty text is valid.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 0x2) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by the sequence length, this is the smallest code point that needs so many
        // bytes. 0xC0 0x80 decodes to 0, which is below 0x80, and is refused as overlong.
        // Surrogates and values beyond U+10FFFF are refused on the next line.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::string trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// Caps at the largest signed value, as a plain cast would turn a huge time into a negative one.
std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

std::string transport_text(const http::TransportError& e, std::string_view url) {
    return fmt::format("{}: {} (Ziel: {})", transport_kind(e), transport_cause(e), url);
}

// Gives none both for text that is no JSON and for JSON of the wrong shape. The reason is dropped,
// so callers can only report that the answer was unreadable.
template <typename T>
std::optional<T> parse_record(std::string_view body, json::Result<T> (*read)(const json::Json&)) {
    auto value = json::parse(body);
    if (!value) return std::nullopt;
    auto rec = read(*value);
    if (!rec) return std::nullopt;
    return std::move(*rec);
}

// Turns the lifetime in the answer into a point in time: at 1000 with expires_in 3600 the set
// expires at 4600. A client id in the answer wins over the fallback, which matters because refresh
// refuses a set without one.
TokenSet token_set_from(TokenResponse r, std::uint64_t now, std::optional<std::string> fallback_client_id) {
    return TokenSet{std::move(r.access_token), std::move(r.refresh_token), add_secs_saturating(now, r.expires_in),
                    r.client_id ? std::move(r.client_id) : std::move(fallback_client_id)};
}

// ---- async mutex ----------------------------------------------------------------------------------------

// A FIFO lock for coroutines. A waiter whose operation is cancelled leaves the queue; the holder's guard
// releases on every path, including abandonment of the holding coroutine.
class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
public:
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

    // Takes over a lock that is already held and does not acquire one itself. It must be created
    // right after lock() completes, since nothing else would release the lock on an early exit. It
    // cannot be copied, so the release happens once.
    class Guard {
    public:
        explicit Guard(std::shared_ptr<AsyncMutex> m) : m_(std::move(m)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        // Shared ownership keeps the mutex alive until the release, even if every other owner has
        // gone.
        std::shared_ptr<AsyncMutex> m_;
    };

    // Completes once the caller holds the lock; throws when the wait is cancelled. Hold it with a Guard.
    // Not a coroutine itself: g++ 12 destroys closure temporaries of a co_await expression twice.
    asio::awaitable<void> lock() {
        return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler) {
                // Slot and executor are read from the handler first, because the last line moves
                // it into a type-erased wrapper.
                auto slot = asio::get_associated_cancellation_slot(handler);
                asio::any_io_executor ex = asio::get_associated_executor(handler);
                self->initiate(Handler(std::move(handler)), std::move(ex), slot);
            },
            asio::use_awaitable);
    }

private:
    // One queued lock() call. The flag done is set under m_ by whichever of unlock and cancel
    // comes first; that side takes the handler, so it runs only once.
    struct Waiter {
        Handler handler;
        asio::any_io_executor ex;
        asio::cancellation_slot slot;
        bool done = false;
    };

    // Sits in the waiting coroutine's cancellation slot. It holds the mutex weakly, so a waiting
    // coroutine's slot alone does not keep the mutex alive, and it cancels on every type of
    // cancellation.
    struct Canceller {
        std::weak_ptr<AsyncMutex> mutex;
        std::shared_ptr<Waiter> waiter;
        void operator()(asio::cancellation_type) const {
            if (auto m = mutex.lock()) m->cancel(waiter);
        }
    };

    void initiate(Handler handler, asio::any_io_executor ex, asio::cancellation_slot slot) {
        std::unique_lock lock(m_);
        // A free lock is taken at once, but the completion is still posted, so the coroutine does
        // not resume inside its own call to lock(). The slot is passed empty because no canceller
        // was installed in it.
        if (!locked_) {
            locked_ = true;
            lock.unlock();
            complete(std::move(handler), ex, {}, {});
            return;
        }
        auto w = std::make_shared<Waiter>(Waiter{std::move(handler), std::move(ex), slot, false});
        waiters_.push_back(w);
        // Installed while m_ is still held, so unlock cannot take the waiter from the queue before
        // its canceller is in place. Without a connected slot the wait cannot be cancelled.
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{weak_from_this(), w});
    }

    void cancel(const std::shared_ptr<Waiter>& w) {
        std::unique_lock lock(m_);
        // The lock has already been handed to this waiter, so the cancellation comes too late here
        // and the wait completes normally.
        if (w->done) return;
        w->done = true;
        // Only the queue changes. The waiter never owned the lock, so locked_ stays as the current
        // holder needs it.
        std::erase(waiters_, w);
        Handler h = std::move(w->handler);
        lock.unlock();
        // The slot is cleared in the posted completion, not here inside its own handler.
        complete(std::move(h), w->ex, w->slot, asio::error::operation_aborted);
    }

    // Hands the lock straight to the longest waiter. If A holds it while B and C wait, B gets it
    // with locked_ still true, so a newcomer D queues behind C and cannot slip in between.
    void unlock() {
        std::unique_lock lock(m_);
        while (!waiters_.empty()) {
            auto w = std::move(waiters_.front());
            waiters_.pop_front();
            if (w->done) continue;
            w->done = true;
            Handler h = std::move(w->handler);
            lock.unlock();
            complete(std::move(h), w->ex, w->slot, {});  // ownership passes on; locked_ stays true
            return;
        }
        // Reached only with no waiter left; from here the next lock() takes the short path.
        locked_ = false;
    }

    static void complete(Handler h, const asio::any_io_executor& ex, asio::cancellation_slot slot,
                         boost::system::error_code ec) {
        // Posting to the waiter's own executor resumes the coroutine where it belongs and not
        // inside the caller, which may be the destructor of a Guard.
        asio::post(ex, [h = std::move(h), slot, ec]() mutable {
            // Removes the canceller before the handler runs, since the resumed coroutine may put a
            // handler of its own into the same slot.
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

    // Protects locked_ and the queue for a few steps at a time. It is released before a completion
    // is posted and is not held while a coroutine owns the lock.
    std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

// ---- records ----------------------------------------------------------------------------------------------

json::Result<DeviceAuthorization> read_device_authorization(const json::Json& value) {
    auto o = json::Object::of(value, "DeviceAuthorization");
    if (!o) return std::unexpected(o.error());
    DeviceAuthorization d;
    auto device_code = o->req<std::string>("device_code");
    if (!device_code) return std::unexpected(device_code.error());
    auto user_code = o->req<std::string>("user_code");
    if (!user_code) return std::unexpected(user_code.error());
    auto uri = o->req<std::string>("verification_uri");
    if (!uri) return std::unexpected(uri.error());
    // The only member that may be missing; the rest are required for a pairing.
    auto complete = o->opt<std::string>("verification_uri_complete");
    if (!complete) return std::unexpected(complete.error());
    auto expires_in = o->req<std::uint64_t>("expires_in");
    if (!expires_in) return std::unexpected(expires_in.error());
    auto interval = o->req<std::uint64_t>("interval");
    if (!interval) return std::unexpected(interval.error());
    return DeviceAuthorization{std::move(*device_code), std::move(*user_code), std::move(*uri),
                               std::move(*complete),    *expires_in,           *interval};
}

json::Result<TokenResponse> read_token_response(const json::Json& value) {
    auto o = json::Object::of(value, "TokenResponse");
    if (!o) return std::unexpected(o.error());
    auto access = o->req<std::string>("access_token");
    if (!access) return std::unexpected(access.error());
    // Required in every token answer. As the same reader serves the first pairing and later
    // refreshes, a refresh answer without a new refresh token counts as unreadable.
    auto refresh_token = o->req<std::string>("refresh_token");
    if (!refresh_token) return std::unexpected(refresh_token.error());
    auto expires_in = o->req<std::int64_t>("expires_in");
    if (!expires_in) return std::unexpected(expires_in.error());
    auto client_id = o->opt<std::string>("client_id");
    if (!client_id) return std::unexpected(client_id.error());
    return TokenResponse{std::move(*access), std::move(*refresh_token), *expires_in, std::move(*client_id)};
}

// Only the code under error is needed. Other members of the answer are not looked at.
json::Result<TokenErrorResponse> read_token_error_response(const json::Json& value) {
    auto o = json::Object::of(value, "TokenErrorResponse");
    if (!o) return std::unexpected(o.error());
    auto error = o->req<std::string>("error");
    if (!error) return std::unexpected(error.error());
    return TokenErrorResponse{std::move(*error)};
}

// Reads the stored form, which differs from a token answer: expires_at is a point in time, not a
// lifetime, and the client id is kept under device_client_id.
json::Result<TokenSet> read_token_set(const json::Json& value) {
    auto o = json::Object::of(value, "TokenSet");
    if (!o) return std::unexpected(o.error());
    auto access = o->req<std::string>("access_token");
    if (!access) return std::unexpected(access.error());
    auto refresh_token = o->req<std::string>("refresh_token");
    if (!refresh_token) return std::unexpected(refresh_token.error());
    auto expires_at = o->req<std::int64_t>("expires_at");
    if (!expires_at) return std::unexpected(expires_at.error());
    auto client_id = o->opt<std::string>("device_client_id");
    if (!client_id) return std::unexpected(client_id.error());
    return TokenSet{std::move(*access), std::move(*refresh_token), *expires_at, std::move(*client_id)};
}

json::OJson to_json(const TokenSet& t) {
    json::OJson o = json::OJson::object();
    o["access_token"] = t.access_token;
    o["refresh_token"] = t.refresh_token;
    o["expires_at"] = t.expires_at;
    // A set without a client id is written with an explicit null, so the key is there in either
    // case.
    o["device_client_id"] = t.device_client_id ? json::OJson(*t.device_client_id) : json::OJson(nullptr);
    return o;
}

// ---- outcomes and errors ------------------------------------------------------------------------------------

std::string_view poll_outcome_name(const PollOutcome& outcome) {
    // Indexed by the position of the alternative in the variant, so the names have to stay in the
    // order in which the outcomes are declared. A new outcome needs a name here too.
    static constexpr std::array<std::string_view, 6> kNames = {"Pending",      "SlowDown",     "Success",
                                                               "ExpiredToken", "AccessDenied", "Error"};
    return kNames[outcome.value.index()];
}

std::string DeviceFlowError::message() const {
    if (auto* t = std::get_if<Transport>(&value)) return fmt::format("{}: {} (Ziel: {})", t->kind, t->cause, t->url);
    if (auto* s = std::get_if<Server>(&value))
        return fmt::format("Server-Fehler (HTTP {}) von {}: {}", s->status, s->url, s->body);
    // Relies on Unreadable being the last kind left; with any other one std::get would throw.
    return fmt::format("Antwort von {} konnte nicht gelesen werden", std::get<Unreadable>(value).url);
}

// ---- small steps --------------------------------------------------------------------------------------------

std::string device_authorization_url(std::string_view base) {
    return trim_trailing_slashes(base) + "/api/oauth/v2/device_authorization";
}

std::string token_url(std::string_view base) { return trim_trailing_slashes(base) + "/api/oauth/v2/token"; }

// The four known codes get outcomes of their own, so a caller can tell waiting from a final
// refusal. Any other code becomes an Error that quotes it.
PollOutcome map_poll_error(std::string_view code) {
    if (code == "authorization_pending") return {PollOutcome::Pending{}};
    if (code == "slow_down") return {PollOutcome::SlowDown{}};
    if (code == "expired_token") return {PollOutcome::ExpiredToken{}};
    if (code == "access_denied") return {PollOutcome::AccessDenied{}};
    return {PollOutcome::Error{fmt::format("Unerwarteter OAuth-Fehler: {}", code)}};
}

std::string transport_kind(const http::TransportError& error) {
    switch (error.kind) {
        case http::ErrorKind::Timeout: return "Zeitüberschreitung";
        case http::ErrorKind::Connect: return "Verbindung fehlgeschlagen";
        case http::ErrorKind::InvalidUrl: return "Ungültige Server-Adresse";
        default: return "Netzwerkfehler";
    }
}

// The client already reports libcurl's most specific text, the innermost cause.
std::string transport_cause(const http::TransportError& error) { return error.message; }

std::string short_error_body(std::string_view text) {
    auto t = trim_unicode(text);
    if (t.empty()) return "(leere Antwort)";
    auto starts = char_starts(t);
    // The limit counts characters, not bytes. A text of exactly 200 stays whole, and from 201 on
    // the first 200 are kept, followed by an ellipsis.
    if (starts.size() <= 200) return std::string(t);
    // starts[200] is the byte where character 201 begins, so the cut never splits a UTF-8
    // sequence.
    return fmt::format("{}…", t.substr(0, starts[200]));
}

std::string new_tenant_id() {
    // libsodium has to be initialised before its random source is used. The static makes this
    // happen once, also when several threads arrive together.
    static const int init = sodium_init();
    (void)init;
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // Sets the version and variant bits of a random UUID, version 4. For example, 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give the groups 8-4-4-4-12, which is 32 digits and 4 hyphens,
        // the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

std::uint64_t now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as zero; the cast below would turn a negative time into a
    // huge one.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t add_secs_saturating(std::uint64_t now, std::int64_t seconds) { return add_seconds(to_i64(now), seconds); }

// ---- requests -------------------------------------------------------------------------------------------------

asio::awaitable<std::expected<DeviceAuthorization, DeviceFlowError>> request_device_authorization(
    http::Client client, std::string base) {
    // Client and base are taken by value, so the coroutine owns them while it is suspended and the
    // caller's copies may go.
    const auto url = device_authorization_url(base);
    const auto cid = client_id();
    spdlog::debug("Device-Authorization wird angefordert (url={}, client_id={})", url, cid);
    auto request = http::Request::post(url);
    request.body = http::FormBody{{{"client_id", cid}, {"client_secret", ""}, {"scope", "rorizar"}}};
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        DeviceFlowError e{DeviceFlowError::Transport{transport_kind(answer.error()), transport_cause(answer.error()),
                                                     url}};
        spdlog::warn("Device-Authorization: {}", e.message());
        co_return std::unexpected(std::move(e));
    }
    if (answer->ok()) {
        auto auth = parse_record<DeviceAuthorization>(answer->body, read_device_authorization);
        // A success status with a body that does not fit is a failure of its own kind, apart from
        // a refusal by the server.
        if (!auth) {
            DeviceFlowError e{DeviceFlowError::Unreadable{url}};
            spdlog::warn("Device-Authorization: {}", e.message());
            co_return std::unexpected(std::move(e));
        }
        // Logs only the interval and the lifetime, not the device code or the user code.
        spdlog::info("Device-Authorization erhalten (interval={}, expires_in={})", auth->interval, auth->expires_in);
        co_return std::move(*auth);
    }
    // The server's own words are kept for the message, trimmed and cut to a bounded length.
    DeviceFlowError e{DeviceFlowError::Server{answer->status, url, short_error_body(answer->body)}};
    spdlog::warn("Device-Authorization abgelehnt: {} (http_status={}, client_id={})", e.message(), answer->status, cid);
    co_return std::unexpected(std::move(e));
}

// Needs no network and no clock: the time comes in as an argument, so the same input always gives
// the same outcome.
PollOutcome interpret_poll_response(std::uint16_t status, std::string_view body, std::uint64_t now) {
    if (status >= 200 && status <= 299) {
        auto r = parse_record<TokenResponse>(body, read_token_response);
        if (!r) return {PollOutcome::Error{"Token-Antwort nicht parsebar"}};
        // There is no fallback client id here. If the answer leaves it out, the set is stored
        // without one, and a later refresh ends as terminal without asking the server.
        return {PollOutcome::Success{token_set_from(std::move(*r), now, std::nullopt)}};
    }
    // The status is not consulted any further. The error code alone decides, since even a pairing
    // that is still pending is answered with an error status.
    auto e = parse_record<TokenErrorResponse>(body, read_token_error_response);
    if (!e) return {PollOutcome::Error{"Fehler-Antwort nicht parsebar"}};
    return map_poll_error(e->error);
}

// Sends a single poll. Waiting between polls and deciding when to stop are left to the caller.
asio::awaitable<PollOutcome> poll_token(http::Client client, std::string base, std::string device_code) {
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
        spdlog::warn("Device-Token-Poll: {}", text);
        // A failed connection is reported as Error, not as Pending, so the caller has to decide
        // whether polling goes on.
        co_return PollOutcome{PollOutcome::Error{std::move(text)}};
    }
    // Read once and used for both the expiry and the log line. With now at 1000 and expires_at at
    // 4600, the log shows the 3600 seconds the server granted.
    const auto now = now_secs();
    auto outcome = interpret_poll_response(answer->status, answer->body, now);
    spdlog::debug("Device-Token-Poll beantwortet (http_status={}, outcome={})", answer->status,
                  poll_outcome_name(outcome));
    if (auto* s = std::get_if<PollOutcome::Success>(&outcome.value))
        spdlog::info("Token erhalten (expires_in={})", saturating_sub<std::int64_t>(s->tokens.expires_at, to_i64(now)));
    else if (auto* e = std::get_if<PollOutcome::Error>(&outcome.value))
        spdlog::warn("Device-Token-Poll fehlgeschlagen: {}", e->text);
    co_return outcome;
}

std::expected<TokenSet, RefreshError> interpret_refresh_response(std::uint16_t status, std::string_view body,
                                                                 std::uint64_t now, std::string_view url,
                                                                 const std::string& sent_client_id) {
    if (status >= 200 && status <= 299) {
        auto r = parse_record<TokenResponse>(body, read_token_response);
        // An unreadable success is transient: nothing in it says that the binding has ended.
        if (!r) {
            auto text = fmt::format("Refresh-Antwort von {} nicht parsebar", url);
            spdlog::warn("Token-Refresh: {}", text);
            return std::unexpected(RefreshError::transient(std::move(text)));
        }
        // If the answer names no client id, the one just sent is kept, so the next refresh can use
        // it again.
        auto tokens = token_set_from(std::move(*r), now, sent_client_id);
        spdlog::info("Token erneuert (expires_in={})", saturating_sub<std::int64_t>(tokens.expires_at, to_i64(now)));
        return tokens;
    }
    auto e = parse_record<TokenErrorResponse>(body, read_token_error_response);
    // These three codes mean that asking again with the same credentials is pointless, so the
    // device has to be paired anew. They count with any status outside 2xx; all else is transient.
    if (e && (e->error == "invalid_grant" || e->error == "invalid_client" || e->error == "unauthorized_client")) {
        spdlog::warn("Token-Refresh terminal abgelehnt → Re-Onboarding erforderlich (http_status={}, oauth_error={})",
                     status, e->error);
        return std::unexpected(RefreshError::terminal());
    }
    // Stays empty if the body is no error record, so a proxy's HTML page does not end up in the
    // message. A 503 with such a body gives only the status and the address.
    std::string detail;
    if (e) {
        auto code = trim_unicode(e->error);
        if (!code.empty()) detail = ": " + short_error_body(code);
    }
    auto text = fmt::format("Refresh fehlgeschlagen (HTTP {}) von {}{}", status, url, detail);
    spdlog::warn("Token-Refresh transient fehlgeschlagen: {} (http_status={})", text, status);
    return std::unexpected(RefreshError::transient(std::move(text)));
}

asio::awaitable<std::expected<TokenSet, RefreshError>> refresh(std::string base, http::Client client,
                                                               TokenSet tokens,
                                                               std::optional<std::chrono::milliseconds> timeout) {
    // Without the client id there is nothing valid to send, so this ends as terminal before any
    // request is made. TokenManager::run checks the same field to tell this case from a refusal by
    // the server.
    if (!tokens.device_client_id) {
        spdlog::warn(
            "Token-Refresh nicht möglich: gespeichertes Token-Set ohne Device-Client-ID (Kopplung vor DEV-1111) → "
            "Re-Onboarding");
        co_return std::unexpected(RefreshError::terminal());
    }
    const auto url = token_url(base);
    const std::string cid = *tokens.device_client_id;
    auto request = http::Request::post(url);
    request.body = http::FormBody{{{"grant_type", "refresh_token"},
                                   {"refresh_token", tokens.refresh_token},
                                   {"client_id", cid},
                                   {"client_secret", ""}}};
    request.timeout = timeout;
    spdlog::debug("Token-Refresh wird gesendet (client_id={})", cid);
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        auto text = transport_text(answer.error(), url);
        spdlog::warn("Token-Refresh: {}", text);
        // No answer says nothing about the tokens, so they may be tried again later.
        co_return std::unexpected(RefreshError::transient(std::move(text)));
    }
    co_return interpret_refresh_response(answer->status, answer->body, now_secs(), url, cid);
}

// ---- token store -------------------------------------------------------------------------------------------

std::string bindings_to_keyring_json(const std::vector<StoredBinding>& bindings) {
    // Writes the whole list as one text, because the store keeps all bindings in a single entry.
    json::OJson list = json::OJson::array();
    for (const auto& b : bindings) {
        json::OJson item = json::OJson::object();
        item["tenant_id"] = b.tenant_id;
        item["tokens"] = to_json(b.tokens);
        list.push_back(std::move(item));
    }
    json::OJson payload = json::OJson::object();
    payload["version"] = 2;
    payload["bindings"] = std::move(list);
    return payload.dump();  // strict: throws on text that is not UTF-8
}

// All or nothing: one binding that does not fit fails the whole read. Skipping it would let the
// next save write the list back without it.
json::Result<std::vector<StoredBinding>> bindings_from_keyring_json(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    auto o = json::Object::of(*value, "KeyringPayload");
    if (!o) return std::unexpected(o.error());
    // Checks only that a version of the right type is there and does not compare its value.
    // Content without one, such as a bare token set, fails here.
    if (auto version = o->req<std::uint32_t>("version"); !version) return std::unexpected(version.error());
    auto items = o->req<json::Json>("bindings");
    if (!items) return std::unexpected(items.error());
    if (!items->is_array()) return std::unexpected(json::JsonError{"invalid type: expected array for `bindings`"});
    std::vector<StoredBinding> out;
    for (const auto& item : *items) {
        auto b = json::Object::of(item, "StoredBinding");
        if (!b) return std::unexpected(b.error());
        auto tenant = b->req<std::string>("tenant_id");
        if (!tenant) return std::unexpected(tenant.error());
        auto tokens_value = b->req<json::Json>("tokens");
        if (!tokens_value) return std::unexpected(tokens_value.error());
        auto tokens = read_token_set(*tokens_value);
        if (!tokens) return std::unexpected(tokens.error());
        out.push_back(StoredBinding{std::move(*tenant), std::move(*tokens)});
    }
    return out;
}

namespace {

// Unreadable: the store refused the read. Damaged: content was read but is no payload (not UTF-8, no JSON,
// wrong shape).
struct ReadFailure {
    enum class Kind { Unreadable, Damaged } kind;
    std::string message;
    // Set when the warning has already been written, so that load_all does not log it a second
    // time.
    bool logged = false;
};

std::expected<platform::SecretEntry, TokenStoreError> open_entry(platform::SecretStore& secrets,
                                                                 std::string_view account) {
    auto e = secrets.open(kKeyringService, account);
    if (!e) return std::unexpected(TokenStoreError{"Schlüsselbund-Eintrag konnte nicht angelegt werden: " +
                                                   e.error().message});
    return std::move(*e);
}

std::expected<std::vector<StoredBinding>, ReadFailure> read_bindings(const platform::SecretEntry& entry) {
    auto secret = entry.get();
    if (!secret)
        return std::unexpected(ReadFailure{ReadFailure::Kind::Unreadable,
                                           "Schlüsselbund konnte nicht gelesen werden: " + secret.error().message});
    // An empty entry is a normal start and gives an empty list, not a failure, so the first
    // pairing can be saved.
    if (!*secret) {
        spdlog::debug("Keine Bindung im Schlüsselbund — Gerät noch nicht verbunden");
        return std::vector<StoredBinding>{};
    }
    // Checked before parsing, so ill-formed bytes count as damage whatever the JSON reader would
    // make of them.
    if (!valid_utf8(**secret))
        return std::unexpected(ReadFailure{ReadFailure::Kind::Damaged,
                                           "Schlüsselbund konnte nicht gelesen werden: Inhalt ist kein gültiges UTF-8"});
    auto bindings = bindings_from_keyring_json(**secret);
    if (!bindings) {
        auto text = "Bindungen im Schlüsselbund nicht deserialisierbar: " + bindings.error().message;
        spdlog::warn("{}", text);
        return std::unexpected(ReadFailure{ReadFailure::Kind::Damaged, std::move(text), true});
    }
    return std::move(*bindings);
}

std::expected<void, TokenStoreError> write_bindings(const platform::SecretEntry& entry,
                                                    const std::vector<StoredBinding>& bindings) {
    std::string text;
    // The text is complete before the entry is touched, so a failure here leaves the stored
    // content as it was.
    try {
        text = bindings_to_keyring_json(bindings);
    } catch (const std::exception& e) {
        return std::unexpected(TokenStoreError{std::string("Bindungen konnten nicht serialisiert werden: ") + e.what()});
    }
    if (auto ok = entry.set(text); !ok)
        return std::unexpected(
            TokenStoreError{"Token konnte nicht im Schlüsselbund gespeichert werden: " + ok.error().message});
    return {};
}

}  // namespace

// Keeps two cases apart: an unknown tenant is a success holding none, while an error means that
// the store could not be read.
std::expected<std::optional<TokenSet>, TokenStoreError> TokenStore::load_tokens(std::string_view tenant_id) {
    auto all = load_all();
    if (!all) return std::unexpected(std::move(all.error()));
    for (auto& b : *all)
        if (b.tenant_id == tenant_id) return std::optional<TokenSet>(std::move(b.tokens));
    return std::optional<TokenSet>{};
}

KeyringTokenStore::KeyringTokenStore(std::shared_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {}

std::expected<void, TokenStoreError> KeyringTokenStore::save(std::string_view tenant_id, const TokenSet& tokens,
                                                             bool pairing) {
    // Held over reading, changing and writing. Without it two saves could start from the same
    // list, and the later one would wipe out the binding of the earlier.
    std::lock_guard lock(KEYRING_WRITE_LOCK);
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto bindings = read_bindings(*entry);
    if (!bindings) {
        // Only the user's own new pairing may replace damaged content; a refresh must not wipe it, and content
        // the store would not hand out is never overwritten.
        if (!pairing || bindings.error().kind != ReadFailure::Kind::Damaged)
            return std::unexpected(TokenStoreError{std::move(bindings.error().message)});
        // Starts from an empty list, so whatever other bindings the damaged content held are given
        // up.
        bindings.emplace();
    }
    auto it = std::find_if(bindings->begin(), bindings->end(),
                           [&](const StoredBinding& b) { return b.tenant_id == tenant_id; });
    // An existing binding is updated in place and a new one appended, so saving again does not
    // create a second entry for the same tenant.
    if (it != bindings->end())
        it->tokens = tokens;
    else
        bindings->push_back(StoredBinding{std::string(tenant_id), tokens});
    return write_bindings(*entry, *bindings);
}

// The path for renewed tokens: it fails on damaged content and leaves it as it is.
std::expected<void, TokenStoreError> KeyringTokenStore::save_tokens(std::string_view tenant_id,
                                                                    const TokenSet& tokens) {
    return save(tenant_id, tokens, false);
}

// The path for a fresh pairing, which may start over when the stored content is damaged.
std::expected<void, TokenStoreError> KeyringTokenStore::save_pairing(std::string_view tenant_id,
                                                                     const TokenSet& tokens) {
    return save(tenant_id, tokens, true);
}

// Takes no write lock, as a single read changes nothing.
std::expected<std::vector<StoredBinding>, TokenStoreError> KeyringTokenStore::load_all() {
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) {
        spdlog::warn("Schlüsselbund-Eintrag konnte nicht geöffnet werden: {}", entry.error().message);
        return std::unexpected(std::move(entry.error()));
    }
    auto bindings = read_bindings(*entry);
    if (!bindings) {
        if (!bindings.error().logged) spdlog::warn("{}", bindings.error().message);
        return std::unexpected(TokenStoreError{std::move(bindings.error().message)});
    }
    return std::move(*bindings);
}

// Removing an unknown tenant succeeds and writes the list back unchanged. After the last binding
// is removed, the entry remains with an empty list.
std::expected<void, TokenStoreError> KeyringTokenStore::remove(std::string_view tenant_id) {
    std::lock_guard lock(KEYRING_WRITE_LOCK);
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto bindings = read_bindings(*entry);
    if (!bindings) return std::unexpected(TokenStoreError{std::move(bindings.error().message)});
    std::erase_if(*bindings, [&](const StoredBinding& b) { return b.tenant_id == tenant_id; });
    return write_bindings(*entry, *bindings);
}

std::expected<void, TokenStoreError> KeyringTokenStore::clear_all() {
    std::lock_guard lock(KEYRING_WRITE_LOCK);
    // Tried first and without regard to the outcome, so it is attempted even if the steps below
    // fail.
    discard_legacy_installation_token(*secrets_);
    auto entry = open_entry(*secrets_, kTokenSetAccount);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Deletes the entry without reading it, so this works on damaged content too.
    if (auto removed = entry->remove(); !removed)
        return std::unexpected(
            TokenStoreError{"Token konnte nicht aus Schlüsselbund entfernt werden: " + removed.error().message});
    return {};
}

void discard_legacy_installation_token(platform::SecretStore& secrets) {
    if (auto entry = secrets.open(kKeyringService, kLegacyInstallationAccount)) (void)entry->remove();
}

bool discard_legacy_token_entry(platform::SecretStore& secrets) {
    auto entry = secrets.open(kKeyringService, kTokenSetAccount);
    if (!entry) return false;
    auto secret = entry->get();
    // Content that is refused, absent or not valid UTF-8 cannot be recognised as the old format,
    // so it is left alone.
    if (!secret || !*secret || !valid_utf8(**secret)) return false;
    // This reads as a list of bindings, so it is the current format and stays.
    if (bindings_from_keyring_json(**secret)) return false;
    // Only the old single-set format goes; damaged or unknown content may still hold bindings and stays.
    auto value = json::parse(**secret);
    if (!value || !read_token_set(*value)) return false;
    (void)entry->remove();
    spdlog::info("Alter Einzel-Token-Eintrag im Schlüsselbund verworfen — bitte neu verbinden");
    return true;
}

// ---- token manager -----------------------------------------------------------------------------------------

struct TokenManager::Shared {
    // Held by shared pointer because lock() asks the mutex for a shared pointer to itself, and
    // each Guard keeps one as well.
    std::shared_ptr<AsyncMutex> mutex = std::make_shared<AsyncMutex>();
    TokenSet tokens;  // only under `mutex`
};

namespace {

// One shared token set per binding and store, alive while any manager of it is.
std::shared_ptr<TokenManager::Shared> shared_for(const TokenStore* store, const std::string& tenant_id,
                                                 TokenSet tokens) {
    static std::mutex registry_mutex;
    // The weak pointers let a token set end with its last manager. A manager also holds its store,
    // so the store's address cannot pass to another store while one of its managers lives.
    static std::map<std::pair<const TokenStore*, std::string>, std::weak_ptr<TokenManager::Shared>> registry;
    std::lock_guard lock(registry_mutex);
    // Clears out ended sets on each call, so the map does not grow with every binding ever used.
    std::erase_if(registry, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = registry[{store, tenant_id}];
    // The tokens passed in are dropped when a live set exists, as that one may have been renewed
    // since the caller loaded its own.
    if (auto live = slot.lock()) return live;
    auto fresh = std::make_shared<TokenManager::Shared>();
    fresh->tokens = std::move(tokens);
    slot = fresh;
    return fresh;
}

}  // namespace

TokenManager::TokenManager(std::string base_url, http::Client client, std::shared_ptr<TokenStore> store,
                           std::string tenant_id, std::shared_ptr<Shared> shared, std::int64_t skew_secs,
                           Options options)
    : base_url_(std::move(base_url)),
      tenant_id_(std::move(tenant_id)),
      skew_secs_(skew_secs),
      client_(std::move(client)),
      store_(std::move(store)),
      shared_(std::move(shared)),
      options_(std::move(options)) {}

std::shared_ptr<TokenManager> TokenManager::create(std::string base_url, http::Client client,
                                                   std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                   TokenSet tokens, std::chrono::duration<double> refresh_skew) {
    return create(std::move(base_url), std::move(client), std::move(store), std::move(tenant_id), std::move(tokens),
                  refresh_skew, Options{});
}

std::shared_ptr<TokenManager> TokenManager::create(std::string base_url, http::Client client,
                                                   std::shared_ptr<TokenStore> store, std::string tenant_id,
                                                   TokenSet tokens, std::chrono::duration<double> refresh_skew,
                                                   Options options) {
    // Has to come before the call below, which moves store and tenant_id away.
    auto shared = shared_for(store.get(), tenant_id, std::move(tokens));
    // Fractions of a second are cut off, so a skew of 1.9 seconds counts as 1.
    auto skew = std::chrono::duration_cast<std::chrono::seconds>(refresh_skew).count();
    return std::make_shared<TokenManager>(std::move(base_url), std::move(client), std::move(store),
                                          std::move(tenant_id), std::move(shared), skew, std::move(options));
}

// A clock given in the options replaces the system time in every expiry check of run.
std::int64_t TokenManager::now() const { return options_.clock ? options_.clock() : to_i64(now_secs()); }

asio::awaitable<TokenSet> TokenManager::current() {
    // Waits while a refresh is under way, so the caller gets the renewed set. The copy is made
    // before the guard lets go.
    co_await shared_->mutex->lock();
    AsyncMutex::Guard guard(shared_->mutex);
    co_return shared_->tokens;
}

// For use before a request: returns the held token while it lasts longer than the skew, and renews
// it otherwise.
asio::awaitable<std::expected<std::string, RefreshError>> TokenManager::valid_access_token() {
    return run(Mode::Proactive);
}

// For use after the server has refused a token: it asks for a new one even if the held token seems
// to have time left.
asio::awaitable<std::expected<std::string, RefreshError>> TokenManager::force_refresh() { return run(Mode::Reactive); }

// The lock is held across the network request. Proactive callers that queued meanwhile then find a
// fresh token and return it without a request of their own. The coroutine uses this manager's
// fields after each suspension, so the manager must outlive it.
asio::awaitable<std::expected<std::string, RefreshError>> TokenManager::run(Mode mode) {
    co_await shared_->mutex->lock();
    AsyncMutex::Guard guard(shared_->mutex);
    TokenSet& held = shared_->tokens;
    const bool proactive = mode == Mode::Proactive;

    // A set in the store that differs from the held one was saved by another holder of this binding (another
    // process); `newer_only` keeps an older stored set (after a failed save) from replacing a newer held one.
    auto adopt_stored = [&](const std::string& unlike_refresh_token, bool newer_only) {
        auto stored = store_->load_tokens(tenant_id_);
        // A store that fails or holds no such binding is treated as having nothing newer, and the
        // refresh goes on with the held set.
        if (!stored || !*stored) return false;
        // The same refresh token means the same set, so there is nothing to adopt.
        if ((*stored)->refresh_token == unlike_refresh_token) return false;
        if (newer_only && (*stored)->expires_at < held.expires_at) return false;
        // The argument may refer to the refresh token inside held, so all comparisons have to be
        // done before this line overwrites it.
        held = std::move(**stored);
        return true;
    };

    std::int64_t remaining = saturating_sub<std::int64_t>(held.expires_at, now());
    if (proactive) {
        // With a skew of 300, a token expiring at 4600 is still handed out at 4200, as 400 seconds
        // remain. At 4300 exactly 300 remain, which is no longer more than the skew, so it is
        // renewed.
        if (remaining > skew_secs_) co_return held.access_token;
        // Another process may have renewed the binding already. Adopting its set can save the
        // request, and otherwise it at least makes the refresh use the newer refresh token.
        if (adopt_stored(held.refresh_token, true)) {
            remaining = saturating_sub<std::int64_t>(held.expires_at, now());
            if (remaining > skew_secs_) co_return held.access_token;
        }
        spdlog::debug("Proaktiver Token-Refresh (Skew erreicht) (remaining_secs={})", remaining);
    } else {
        // The result does not matter: the refresh follows in either case, but with the newest
        // refresh token known.
        adopt_stored(held.refresh_token, true);
        spdlog::debug("Reaktiver Token-Refresh nach 401");
    }

    // A copy, because held may be replaced below, and the comparison after a refusal needs the
    // token that was really sent.
    const TokenSet sent = held;
    auto result = co_await refresh(base_url_, client_, sent, options_.refresh_timeout);
    // The store is read again, since another process may have saved a set during the request. The
    // expiry no longer counts, as the refused set is of no use. Without a client id no request was
    // made, so the refusal says nothing about the stored set and there is no second try.
    if (!result && result.error().is_terminal() && sent.device_client_id && adopt_stored(sent.refresh_token, false)) {
        // Refused for good, but the store holds a different set: its refresh token is the live one.
        remaining = saturating_sub<std::int64_t>(held.expires_at, now());
        // The adopted set may still last long enough, which spares a proactive caller the second
        // request. A reactive caller goes on to refresh. There is one retry at most.
        if (proactive && remaining > skew_secs_) co_return held.access_token;
        result = co_await refresh(base_url_, client_, held, options_.refresh_timeout);
    }

    if (result) {
        // A failed save is only logged, because the new tokens work and the old ones may not. It
        // comes before the move below, which empties the result.
        if (auto saved = store_->save_tokens(tenant_id_, *result); !saved)
            spdlog::warn("Erneuertes Token konnte nicht im Schlüsselbund gespeichert werden: {}", saved.error().message);
        held = std::move(*result);
        spdlog::info(proactive ? "Proaktiver Token-Refresh erfolgreich" : "Reaktiver Token-Refresh erfolgreich");
        co_return held.access_token;
    }
    // The held set stays as it is, so a later call tries again and can pick up a new pairing from
    // the store.
    if (result.error().is_terminal()) {
        spdlog::warn(proactive ? "Proaktiver Token-Refresh terminal abgelehnt → Re-Onboarding"
                               : "Reaktiver Token-Refresh terminal abgelehnt → Re-Onboarding");
        co_return std::unexpected(RefreshError::terminal());
    }
    const auto& text = result.error().text;
    // The server has just refused the held token, so it is no fallback here and the error is
    // passed on.
    if (!proactive) {
        spdlog::warn("Reaktiver Token-Refresh transient fehlgeschlagen: {}", text);
        co_return std::unexpected(result.error());
    }
    spdlog::warn("Proaktiver Token-Refresh transient fehlgeschlagen: {} (access_token_expired={})", text,
                 remaining < 1 ? "yes" : "no");
    // The skew leaves room for this: with 200 seconds left, the old token still works although the
    // refresh failed, and a later call tries again. With less than one second left, the error is
    // returned.
    if (remaining >= 1) co_return held.access_token;
    co_return std::unexpected(result.error());
}

}  // namespace proxy_core
