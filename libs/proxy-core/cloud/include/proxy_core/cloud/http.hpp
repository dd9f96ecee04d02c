// The agent's HTTP client on libcurl: TLS with the system's certificates (tests may give a CA file), proxies from
// the environment (http_proxy, https_proxy, no_proxy), form, JSON and multipart bodies. Transfers run on curl's
// multi interface in the client's own thread; callers co_await the completion, so no runtime thread ever blocks
// on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/file.hpp"
#include "proxy_core/cloud/curl_text.hpp"

namespace proxy_core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Query or form fields in the order they are sent; values are plain text, encoding happens on sending.
using Params = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. The part name and the file name are escaped on sending.
struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    // When given, the part is sent from this open file instead of `data`: `file_size` bytes from its start,
    // read while sending, so that a large attachment never lies in memory whole. A file that ends early fails
    // the transfer.
    std::shared_ptr<const platform::Fd> file = nullptr;
    std::uint64_t file_size = 0;
};

struct FormBody {  // application/x-www-form-urlencoded
    Params fields;
};
struct JsonBody {  // application/json
    std::string text;
};
struct MultipartBody {  // multipart/form-data
    std::vector<Part> parts;
};
struct RawBody {
    std::string content_type;
    std::string data;
};
using Body = std::variant<std::monostate, FormBody, JsonBody, MultipartBody, RawBody>;

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;
    Params query;                       // appended to `url`, percent-encoded
    Headers headers;                    // extra header lines; values must not contain CR or LF
    std::optional<std::string> bearer;  // sent as "Authorization: Bearer …", only to `url`'s host (no redirects)
    Body body;
    // Overall limit of this request. None: the client's default, except for multipart uploads, which get the
    // client's low-speed limit while sending, so that large attachments are not cut off, and then the
    // client's bound on the wait for the answer.
    std::optional<std::chrono::milliseconds> timeout;

    static Request get(std::string url) { return Request{Method::Get, std::move(url), {}, {}, {}, {}, {}}; }
    static Request post(std::string url) { return Request{Method::Post, std::move(url), {}, {}, {}, {}, {}}; }
};

struct Response {
    std::uint16_t status = 0;
    Headers headers;  // of the final response, names as sent
    std::string body;

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
    Timeout,     // connect or overall time-out, low-speed limit, no answer to an upload in time
    Connect,     // no connection: refused, unreachable, name or proxy not resolved
    InvalidUrl,  // the request could not be built: malformed address, unsupported scheme, bad header
    Cancelled,   // the caller cancelled the wait, or the client shut down
    Other,       // TLS (handshake failed, certificate refused), reset connections, truncated answers …
};

// A transfer that produced no HTTP answer. `message` is libcurl's most specific text, English, for the log;
// `curl_code` is libcurl's kind of the failure (a CURLcode), 0 where `message` is our own German text.
struct TransportError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    int curl_code = 0;

    // For a person: German words from `curl_code`, or `message` where it is our own.
    std::string german() const;
    bool operator==(const TransportError&) const = default;
};

using Result = std::expected<Response, TransportError>;

inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;  // 32 MB

// "Antwort zu groß: mehr als {} MB, nicht gelesen"
std::string body_too_large_text(std::size_t max_body_bytes);

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds default_timeout{std::chrono::seconds(120)};
    // Uploads: give up when fewer than `low_speed_bytes` per second are sent for `low_speed_time`, and when
    // no complete answer came within `upload_answer_timeout` after the last byte of the body (the cloud may
    // take its time with large attachments). Both end as ErrorKind::Timeout.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{60};
    std::chrono::milliseconds upload_answer_timeout{std::chrono::minutes(5)};
    // Largest answer body read into memory (after decoding); a larger one ends the transfer with ErrorKind::Other
    // and the text of `body_too_large_text`.
    std::size_t max_body_bytes = kMaxBodyBytes;
    std::string user_agent = "VartelConnect";
    // PEM file of the only certificate authorities to trust instead of the system's store (tests). Peer and
    // host name are verified either way.
    std::optional<std::filesystem::path> ca_file;
};

struct HttpError {
    std::string message;
};

// A cheap, shareable handle; copies use the same thread and connection pool. The thread ends with the last copy.
class Client {
public:
    static std::expected<Client, HttpError> create(ClientOptions options = {});

    // Sends `request` and completes on the awaiting coroutine's executor. Cancelling the awaiting operation
    // (e.g. a timer racing it) aborts the transfer and yields ErrorKind::Cancelled.
    boost::asio::awaitable<Result> send(Request request) const;

    const ClientOptions& options() const;

    // Ends the transfers: those in flight complete with ErrorKind::Cancelled on their executors, later sends at
    // once; returns when the client's thread has ended. Call it (from outside the client's completions) before
    // the context the transfers complete on goes away: a completion posted after that would reach a destroyed
    // context. Copies share the client, so this closes every copy; the destructor of the last one closes too.
    void close() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// RFC 3986 percent-encoding: everything except A-Z a-z 0-9 - . _ ~ becomes %XX.
std::string percent_encode(std::string_view text);
// "k=v&k=v" with keys and values percent-encoded.
std::string encode_params(const Params& params);
// `url` with `params` appended ("?" or "&" as needed); unchanged when `params` is empty.
std::string with_query(std::string_view url, const Params& params);
// A name safe inside a quoted Content-Disposition value: '"' → %22, CR → %0D, LF → %0A (as browsers do).
std::string escape_part_name(std::string_view name);

}  // namespace proxy_core::http
