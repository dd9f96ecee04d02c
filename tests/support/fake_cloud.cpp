/*
 * Runs an HTTP/1.1 server, with TLS on request, on a loopback port: one thread accepts
 * connections, parses each request, records it and answers it from the test's scripts or from
 * built-in defaults. Each connection is a coroutine on that thread, so sockets and connection
 * bookkeeping need no lock. What the test's threads share with it, mainly the scripts, the request
 * log and the canned data, is guarded by one mutex. Work on sockets asked for by a test is posted
 * to the server thread and waited for.
 */
#include "support/fake_cloud.hpp"

#include <poll.h>

#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

namespace vc_test {

namespace {

// Changes ASCII letters alone and leaves other bytes as they are, independent of the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// Returns -1 for a character that is no hex digit, which the decoder uses to recognise a broken
// escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes: "a%20b" becomes "a b". A percent sign without two hex digits after it,
// as in "100%" or "%zz", is copied unchanged instead of being an error.
std::string url_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            // Skips the two digits; the loop's own step skips the percent sign.
            i += 2;
        } else if (s[i] == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Keeps order and duplicates. An empty item is skipped and a key without "=" gets an empty value,
// so "a=1&&b" gives a with "1" and b with "".
Fields decode_pairs(std::string_view text, bool plus_is_space) {
    Fields out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto item = text.substr(0, amp);
        if (!item.empty()) {
            // The split comes before the decoding, so an escaped "=" or "&" inside a value does
            // not cut it.
            auto eq = item.find('=');
            out.emplace_back(
                url_decode(item.substr(0, eq), plus_is_space),
                eq == std::string_view::npos ? std::string() : url_decode(item.substr(eq + 1), plus_is_space));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

// Value of `key` in a header like `form-data; name="meta"; filename="a.pdf"`.
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
    std::size_t pos = 0;
    // The search starts at the first semicolon, so the leading value, such as "form-data", is
    // never taken for a parameter. The name is lowercased before it is compared, so `key` has to
    // be given in lower case.
    while ((pos = header.find(';', pos)) != std::string_view::npos) {
        ++pos;
        while (pos < header.size() && header[pos] == ' ') ++pos;
        auto eq = header.find('=', pos);
        if (eq == std::string_view::npos) return std::nullopt;
        if (lower(trim(header.substr(pos, eq - pos))) != key) continue;
        auto v = header.substr(eq + 1);
        if (!v.empty() && v.front() == '"') {
            std::string out;
            for (std::size_t i = 1; i < v.size(); ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (v[i] == '\\' && i + 1 < v.size())
                    out.push_back(v[++i]);
                else if (v[i] == '"')
                    break;
                else
                    out.push_back(v[i]);
            }
            return out;
        }
        return trim(v.substr(0, v.find(';')));
    }
    return std::nullopt;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

bool path_matches(std::string_view pattern, std::string_view path) {
    for (;;) {
        auto ps = pattern.find('/');
        auto qs = path.find('/');
        auto pseg = pattern.substr(0, ps);
        auto qseg = path.substr(0, qs);
        if (pseg != "*" && pseg != qseg) return false;
        if ((ps == std::string_view::npos) != (qs == std::string_view::npos)) return false;
        if (ps == std::string_view::npos) return true;
        pattern.remove_prefix(ps + 1);
        path.remove_prefix(qs + 1);
    }
}

// One scripted method and path pattern. Its three kinds of answer can be set together: queued ones
// are used up first, then the handler is asked, then the sticky answer is repeated.
struct Route {
    std::string method;
    std::string path;
    std::deque<FakeResponse> queued;
    std::optional<FakeResponse> sticky;
    Handler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The server stores header names in lower case, so lowering the wanted name makes the lookup
    // independent of case. With repeated headers the first one is returned.
    auto key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::form_value(std::string_view key) const {
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return std::nullopt;
}

const RecordedPart* RecordedRequest::part(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

std::optional<std::string> RecordedRequest::bearer() const {
    auto h = header("authorization");
    // The scheme is matched with this exact spelling; the seven characters cut off below are
    // "Bearer" and its space.
    if (!h || !h->starts_with("Bearer ")) return std::nullopt;
    return h->substr(7);
}

// Throws when the body is not valid JSON, an empty body included.
json RecordedRequest::json() const { return json::parse(body); }

Fields parse_urlencoded(std::string_view text) { return decode_pairs(text, true); }

// Walks from delimiter to delimiter and keeps the parts found complete. A part without an end to
// its headers, or without a delimiter after its data, ends the parse and is dropped, so a
// truncated body yields the parts before the cut.
std::vector<RecordedPart> parse_multipart(std::string_view body, std::string_view boundary) {
    std::vector<RecordedPart> parts;
    const std::string delim = "--" + std::string(boundary);
    auto pos = body.find(delim);
    while (pos != std::string_view::npos) {
        pos += delim.size();
        if (body.substr(pos, 2) == "--") break;  // closing delimiter
        if (body.substr(pos, 2) == "\r\n") pos += 2;
        auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) break;
        // The line break before a delimiter belongs to the delimiter, not to the data. Searching
        // for both together keeps the bytes of a file exact, including a line break of its own at
        // the end.
        auto next = body.find("\r\n" + delim, head_end + 4);
        if (next == std::string_view::npos) break;
        RecordedPart part;
        auto heads = body.substr(pos, head_end - pos);
        while (!heads.empty()) {
            auto eol = heads.find("\r\n");
            auto line = heads.substr(0, eol);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                auto name = lower(line.substr(0, colon));
                auto value = trim(line.substr(colon + 1));
                if (name == "content-disposition") {
                    part.name = header_param(value, "name").value_or("");
                    part.filename = header_param(value, "filename");
                } else if (name == "content-type") {
                    part.content_type = value;
                }
            }
            if (eol == std::string_view::npos) break;
            heads.remove_prefix(eol + 2);
        }
        // The data starts 4 bytes after `head_end`, past the blank line. With `head_end` at 50 and
        // `next` at 64 it is the 10 bytes from 54 to 63.
        part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
        parts.push_back(std::move(part));
        // Steps over the line break only, so that `pos` is at the delimiter again, as the start of
        // the loop expects.
        pos = next + 2;
    }
    return parts;
}

// State of the server, used from two sides: the server thread and the threads of the test. Fields
// that both touch are read and written under `mutex`, except `body_sent`, which is atomic.
struct FakeCloud::Impl {
    std::optional<asio::ssl::context> tls;  // https when set; outlives the connections of `io`
    asio::io_context io;
    // Keeps the server thread running while the cloud is shut down, so that it can be restarted.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::string base;

    // Guards the routes, the log, the canned answers, the token counter and `body_hold`. It is
    // mutable so that const readers can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Route> routes;  // scripted
    std::vector<RecordedRequest> log;
    json open_jobs = json::array();
    std::map<std::string, json> me_by_bearer;
    json me = json{{"company", {{"uuid", "5b1f4e0a-3c2d-4e8f-9a7b-1c2d3e4f5a6b"}, {"name", "Praxis Dr. Test"}}},
                   {"device", {{"id", 7}, {"name", "Empfang"}}},
                   {"connected_since", 1767225600},
                   {"last_seen_at", 1767225600}};
    int tokens_issued = 0;
    // How long the server waits between a request's head and its body; read anew for each request.
    std::chrono::milliseconds body_hold{0};
    std::atomic<std::uint64_t> body_sent{0};
    std::set<std::shared_ptr<tcp::socket>> sockets;  // io thread only
    // The connections whose every request so far is recorded, each with its buffer of bytes read beyond them
    // (io thread only): waiting for a request's head, or answering one.
    std::map<const tcp::socket*, const std::string*> recorded;

    // Io thread: nothing received is left unrecorded.
    bool all_recorded() {
        boost::system::error_code ec;
        // After a shutdown there is no listening socket to ask, and the check goes on with the
        // connections alone.
        if (acceptor.is_open()) {
            // A timeout of zero makes poll report the present state without blocking the server
            // thread.
            pollfd p{acceptor.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) return false;  // a connection waits to be accepted
        }
        for (const auto& s : sockets) {
            auto it = recorded.find(s.get());
            // A connection missing from `recorded` is in the middle of a request or a handshake. A
            // buffer that is not empty holds the start of a further request that has not been
            // recorded yet.
            if (it == recorded.end() || !it->second->empty()) return false;
            // Bytes can also wait in the kernel, not yet read into the buffer. A socket that
            // reports an error counts as having none.
            if (s->available(ec) > 0 && !ec) return false;
        }
        return true;
    }

    // Finds the entry by the exact text of its pattern, without wildcards, so that repeated
    // scripting of one pattern meets the same entry. The reference holds until `routes` changes,
    // hence the caller keeps `mutex` while using it.
    Route& route(std::string_view method, std::string_view path) {
        for (auto& r : routes)
            if (r.method == method && r.path == path) return r;
        routes.push_back(Route{std::string(method), std::string(path), {}, {}, {}});
        return routes.back();
    }

    // Under `mutex`.
    std::optional<FakeResponse> fallback(const RecordedRequest& req) {
        // These are the answers for requests that no script covers. An empty result tells the
        // caller to send a 404.
        const auto& m = req.method;
        const auto& p = req.path;
        if (m == "POST" && p == kDeviceAuthorization) {
            return FakeResponse::json(200, json{{"device_code", "device-code-1"},
                                                {"user_code", "WDJB-MJHT"},
                                                {"verification_uri", base + "/aktivieren"},
                                                {"verification_uri_complete", base + "/aktivieren?code=WDJB-MJHT"},
                                                {"expires_in", 900},
                                                {"interval", 5}});
        }
        if (m == "POST" && p == kToken) {
            // Counted up before use, so the first grant hands out "access-1" and "refresh-1" and a
            // refresh is told apart from it by the number.
            int n = ++tokens_issued;
            return FakeResponse::json(200, json{{"access_token", "access-" + std::to_string(n)},
                                                {"refresh_token", "refresh-" + std::to_string(n)},
                                                {"expires_in", 3600},
                                                {"token_type", "Bearer"},
                                                {"client_id", "device-client-1"}});
        }
        if (m == "POST" && p == resource("hello")) return FakeResponse::data(json{{"ok", true}});
        if (m == "POST" && path_matches(resource("jobs/*/status"), p))
            return FakeResponse::data(json{{"jobs", open_jobs}});
        if (m == "GET" && p == resource("jobs")) return FakeResponse::data(json{{"jobs", open_jobs}});
        if (m == "GET" && p == resource("me")) {
            // An answer filed under the request's bearer token wins; a missing or unknown token
            // gets the general one.
            if (auto token = req.bearer())
                if (auto it = me_by_bearer.find(*token); it != me_by_bearer.end())
                    return FakeResponse::data(it->second);
            return FakeResponse::data(me);
        }
        if (m == "GET" && p == resource("customers/lookup")) return FakeResponse::oauth_error(404, "not_found");
        if (m == "GET" && p == resource("customers/search")) return FakeResponse::data(json::array());
        if (m == "POST" && p == resource("logout")) return FakeResponse::empty(204);
        if (m == "POST" && p == resource("results")) return FakeResponse::data(json{{"skipped", json::array()}});
        return std::nullopt;
    }

    // Records the request before choosing its answer, so a test waiting for the request sees it
    // even while the answer is delayed or the connection is about to be dropped.
    FakeResponse answer(const RecordedRequest& req) {
        std::unique_lock lock(mutex);
        log.push_back(req);
        arrived.notify_all();
        // Routes are tried in the order of their creation, and the first with something to give
        // wins. A matching route whose queue is used up and which has no handler or sticky answer
        // is passed over, so later routes and then the defaults get their turn.
        for (auto& r : routes) {
            if (r.method != req.method || !path_matches(r.path, req.path)) continue;
            if (!r.queued.empty()) {
                auto resp = std::move(r.queued.front());
                r.queued.pop_front();
                return resp;
            }
            if (r.handler) {
                // The handler is copied and called without the lock, so it may script the cloud or
                // read the log, both of which take `mutex`. It runs on the server thread, so it
                // must not call a method that posts to that thread and waits, such as shut_down().
                auto h = r.handler;
                lock.unlock();
                return h(req);
            }
            if (r.sticky) return *r.sticky;
        }
        if (auto d = fallback(req)) return *d;
        return FakeResponse::oauth_error(404, "not_found");
    }

    // `sock` is the stream itself for plain http, else the TCP layer under it.
    template <typename Stream>
    asio::awaitable<void> serve(std::shared_ptr<Stream> stream, std::shared_ptr<tcp::socket> sock) {
        // Lives as long as the connection: a read may bring more than one request, and the surplus
        // stays here for the next round.
        std::string buf;
        try {
            // For plain http the stream is the socket itself and has no handshake, so this branch
            // is not even compiled.
            if constexpr (!std::is_same_v<Stream, tcp::socket>)
                co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            for (;;) {
                // An idle connection owes the log nothing, so it counts as recorded while it waits
                // for a head. The map points at this coroutine's own buffer, so the entry has to
                // go before the coroutine ends.
                recorded[sock.get()] = &buf;
                auto head_len = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                                asio::use_awaitable);
                // A head has arrived but is not logged yet; until the request is recorded, this
                // connection makes all_recorded() false.
                recorded.erase(sock.get());
                std::string head = buf.substr(0, head_len);
                buf.erase(0, head_len);

                RecordedRequest req;
                // Splits the request line at its two spaces. "GET /a?x=1 HTTP/1.1" gives the
                // method "GET", the target "/a?x=1" and, cut at the question mark, the path "/a".
                // The path keeps its percent escapes; the query is decoded.
                auto eol = head.find("\r\n");
                std::string_view line(head.data(), eol);
                auto sp1 = line.find(' ');
                auto sp2 = line.find(' ', sp1 + 1);
                req.method = std::string(line.substr(0, sp1));
                req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
                auto q = req.target.find('?');
                req.path = req.target.substr(0, q);
                if (q != std::string::npos) req.query = decode_pairs(std::string_view(req.target).substr(q + 1), true);
                std::string_view rest(head.data() + eol + 2, head.size() - eol - 2);
                while (!rest.empty()) {
                    auto e = rest.find("\r\n");
                    auto l = rest.substr(0, e);
                    if (auto c = l.find(':'); c != std::string_view::npos)
                        req.headers.emplace_back(lower(l.substr(0, c)), trim(l.substr(c + 1)));
                    if (e == std::string_view::npos) break;
                    rest.remove_prefix(e + 2);
                }

                // A client that sends this header holds its body back until the interim answer
                // comes or its own patience ends.
                if (auto expect = req.header("expect"); expect && lower(*expect) == "100-continue")
                    co_await asio::async_write(*stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                               asio::use_awaitable);
                std::chrono::milliseconds hold;
                {
                    // The value is copied out under the lock, which is released before the
                    // coroutine suspends; holding a mutex across the wait would block the test's
                    // threads and this one.
                    std::lock_guard lock(mutex);
                    hold = body_hold;
                }
                // Nothing is read from the connection during this wait, so a large upload stalls
                // once the socket buffers are full. Other connections go on, as the timer suspends
                // this coroutine and not the thread.
                if (hold.count() > 0) {
                    asio::steady_timer timer(io, hold);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                if (auto te = req.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
                    for (;;) {
                        auto n = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buf), "\r\n",
                                                                 asio::use_awaitable);
                        // `n` includes the line break, so the size text is n - 2 characters of
                        // hexadecimal. For "1a" that is n = 4 and size = 26; parsing stops at a
                        // chunk extension after ";".
                        std::size_t size = std::stoul(buf.substr(0, n - 2), nullptr, 16);
                        buf.erase(0, n);
                        // Each chunk is followed by a line break, hence the 2. A size of 26 needs
                        // 28 bytes; if 10 are in the buffer already, exactly 18 more are read, so
                        // nothing of the next request is waited for.
                        if (buf.size() < size + 2)
                            co_await asio::async_read(*stream, asio::dynamic_buffer(buf),
                                                      asio::transfer_exactly(size + 2 - buf.size()),
                                                      asio::use_awaitable);
                        req.body += buf.substr(0, size);
                        buf.erase(0, size + 2);
                        // The chunk of size zero ends the body. The test comes after the erase, so
                        // that its closing line break is gone from the buffer too.
                        if (size == 0) break;
                    }
                } else if (auto cl = req.header("content-length")) {
                    std::size_t size = std::stoul(*cl);
                    // The read for the head may already have brought some or all of the body;
                    // asking for the full size again would wait for bytes that never come.
                    if (buf.size() < size)
                        co_await asio::async_read(*stream, asio::dynamic_buffer(buf),
                                                  asio::transfer_exactly(size - buf.size()), asio::use_awaitable);
                    req.body = buf.substr(0, size);
                    buf.erase(0, size);
                }

                if (auto ct = req.header("content-type")) {
                    // Parameters such as a charset or the boundary are cut off before the
                    // comparison.
                    auto type = lower(trim(std::string_view(*ct).substr(0, ct->find(';'))));
                    if (type == "application/x-www-form-urlencoded") req.form = parse_urlencoded(req.body);
                    if (type == "multipart/form-data")
                        if (auto b = header_param(*ct, "boundary")) req.parts = parse_multipart(req.body, *b);
                }

                bool close = lower(req.header("connection").value_or("")) == "close";
                FakeResponse resp = answer(req);
                // The request is in the log now, so the connection counts as recorded again, even
                // while its answer is held back below.
                recorded[sock.get()] = &buf;
                if (resp.delay.count() > 0) {
                    asio::steady_timer timer(io, resp.delay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // Asked again every 5 ms on the server thread, after the fixed delay. It has to
                // return quickly, since the other connections wait while it runs.
                while (resp.hold && !resp.hold()) {
                    asio::steady_timer timer(io, std::chrono::milliseconds(5));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                // Leaves without sending a byte: the client sees its connection close, although
                // the request was received and logged.
                if (resp.drop) break;

                std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
                if (!resp.content_type.empty()) out += "Content-Type: " + resp.content_type + "\r\n";
                for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
                // A repeated body is declared at its full length but never built in memory: 1000
                // bytes repeated 3 times are announced as 3000 and sent piece by piece.
                out += "Content-Length: " + std::to_string(resp.body.size() * resp.repeat) + "\r\n";
                if (close) out += "Connection: close\r\n";
                out += "\r\n";
                if (resp.repeat == 1) {
                    out += resp.body;
                    co_await asio::async_write(*stream, asio::buffer(out), asio::use_awaitable);
                    // Added after the write has completed, so the counter does not include a body
                    // whose write failed. The head is not counted.
                    body_sent += resp.body.size();
                } else {
                    co_await asio::async_write(*stream, asio::buffer(out), asio::use_awaitable);
                    for (std::uint64_t i = 0; i < resp.repeat; ++i) {
                        // The pause comes before each piece, the first one included, so the head
                        // arrives on its own ahead of the body.
                        if (resp.pace.count() > 0) {
                            asio::steady_timer timer(io, resp.pace);
                            co_await timer.async_wait(asio::use_awaitable);
                        }
                        co_await asio::async_write(*stream, asio::buffer(resp.body), asio::use_awaitable);
                        body_sent += resp.body.size();
                    }
                }
                if (close) break;
            }
        } catch (const std::exception&) {
            // peer closed or sent garbage: end this connection
        }
        // Errors go into `ec` and are ignored: the peer or shut_down() may have closed the socket
        // already, and an exception here would skip the two removals below.
        boost::system::error_code ec;
        sock->shutdown(tcp::socket::shutdown_both, ec);
        sock->close(ec);
        recorded.erase(sock.get());
        sockets.erase(sock);
    }

    // Ends at the first accept error, which is how closing the acceptor stops it. restart() starts
    // a new loop.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(io);
            boost::system::error_code ec;
            co_await acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (tls) {
                auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(*sock), *tls);
                // This pointer shares ownership of the whole TLS stream but points at the TCP
                // socket inside it. Plain and TLS connections thus fit into one set, and holding
                // the socket keeps the stream alive.
                std::shared_ptr<tcp::socket> lowest(stream, &stream->next_layer());
                sockets.insert(lowest);
                asio::co_spawn(io, serve(stream, lowest), asio::detached);
            } else {
                sockets.insert(sock);
                asio::co_spawn(io, serve(sock, sock), asio::detached);
            }
        }
    }
};

std::string FakeCloud::resource(std::string_view path) { return "/api/oauth/v2/resource/rorizar/" + std::string(path); }

FakeCloud::FakeCloud() : FakeCloud(std::optional<FakeCloudTls>()) {}

FakeCloud::FakeCloud(FakeCloudTls tls) : FakeCloud(std::optional<FakeCloudTls>(std::move(tls))) {}

// The certificate and key are loaded before listening starts, so the first connection already
// finds a complete context.
FakeCloud::FakeCloud(std::optional<FakeCloudTls> tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        ca_.emplace(std::move(tls->ca));
        auto id = ca_->issue(tls->names);
        auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
        ctx.use_certificate_chain(asio::buffer(id.certificate_pem));
        ctx.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    }
    listen();
}

void FakeCloud::listen() {
    // Port 0 lets the system choose a free port, so several clouds can run side by side; the
    // chosen port is read back after binding.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Set before the thread starts, so the server thread can read it without a lock. It needs
    // `port_`, hence the order.
    impl_->base = base_url();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // This is the only thread that runs `io`, and the rule that sockets belong to one thread rests
    // on it.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeCloud::~FakeCloud() {
    // Stops the loop without waiting for open connections or delays; their coroutines are
    // destroyed with `io`. The join has to come first, or the thread would go on using an Impl
    // that is being destroyed.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeCloud::base_url() const {
    return (tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::filesystem::path FakeCloud::write_ca_file(const std::filesystem::path& dir) const {
    if (!ca_) throw std::logic_error("FakeCloud::write_ca_file: a plain http cloud has no CA");
    auto file = dir / "fake-cloud-ca.pem";
    ca_->write_pem(file);
    return file;
}

void FakeCloud::push(std::string method, std::string path, FakeResponse response) {
    std::lock_guard lock(impl_->mutex);
    // Answers queue up and each serves one request, in the order pushed.
    impl_->route(method, path).queued.push_back(std::move(response));
}

void FakeCloud::set(std::string method, std::string path, FakeResponse response) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier sticky answer and repeats without end, but stays behind queued answers
    // and a handler of the same route.
    impl_->route(method, path).sticky = std::move(response);
}

void FakeCloud::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->route(method, path).handler = std::move(handler);
}

void FakeCloud::reset_route(std::string_view method, std::string_view path) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->routes, [&](const Route& r) { return r.method == method && r.path == path; });
}

void FakeCloud::set_open_jobs(json jobs) {
    std::lock_guard lock(impl_->mutex);
    impl_->open_jobs = std::move(jobs);
}

void FakeCloud::set_me(json data) {
    std::lock_guard lock(impl_->mutex);
    impl_->me = std::move(data);
}

void FakeCloud::set_me_for(std::string bearer, json data) {
    std::lock_guard lock(impl_->mutex);
    impl_->me_by_bearer.insert_or_assign(std::move(bearer), std::move(data));
}

std::uint64_t FakeCloud::body_bytes_sent() const { return impl_->body_sent.load(); }

void FakeCloud::hold_bodies(std::chrono::milliseconds d) {
    std::lock_guard lock(impl_->mutex);
    impl_->body_hold = d;
}

// Closes the listening socket and every connection on the server thread, which owns them, and
// returns when that is done. Calling it from a handler would wait for the very thread it runs on.
void FakeCloud::shut_down() {
    std::promise<void> done;
    asio::post(impl_->io, [this, &done] {
        boost::system::error_code ec;
        impl_->acceptor.close(ec);
        // Closing cancels the pending reads, but their coroutines resume later from the loop, so
        // none of them removes itself from the set during this walk.
        for (const auto& s : impl_->sockets) s->close(ec);
        done.set_value();
    });
    // The posted work refers to `done` on this stack, so the function must not return before it
    // has run.
    done.get_future().wait();
}

void FakeCloud::restart() {
    std::promise<void> done;
    asio::post(impl_->io, [this, &done] {
        // Binds the same port again, so the base URL that clients already hold stays valid. The
        // acceptor has to be closed by shut_down() first, since opening an open one fails.
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
        impl_->acceptor.open(ep.protocol());
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl_->acceptor.bind(ep);
        impl_->acceptor.listen();
        asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller can look through it while further requests arrive.
    return impl_->log;
}

std::vector<RecordedRequest> FakeCloud::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log)
        if (r.method == method && path_matches(path, r.path)) out.push_back(r);
    return out;
}

std::size_t FakeCloud::count(std::string_view method, std::string_view path) const {
    return requests(method, path).size();
}

void FakeCloud::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    // Forgets the requests but keeps the scripts; counts and wait_for() start again from zero.
    impl_->log.clear();
}

bool FakeCloud::wait_recorded(std::chrono::milliseconds timeout) const {
    // Twice in a row, each time behind what the io thread has queued: a TLS connection may have taken bytes
    // off its socket whose decryption into its buffer is still queued.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Counts quiet looks in a row, and a look that finds something pending sets it back to 0. The
    // results yes, no, yes, yes return true at the fourth look.
    int in_a_row = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::promise<bool> done;
        asio::post(impl_->io, [this, &done] { done.set_value(impl_->all_recorded()); });
        in_a_row = done.get_future().get() ? in_a_row + 1 : 0;
        if (in_a_row == 2) return true;
        // Pauses only after a look that found something; after a first quiet one the second is
        // posted at once.
        if (in_a_row == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool FakeCloud::wait_for(std::string_view method, std::string_view path, std::size_t n,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts the whole log at each arrival, requests from before the call included. With two
    // already logged, n = 3 waits for one more and n = 2 returns at once.
    return impl_->arrived.wait_for(lock, timeout, [&] {
        std::size_t c = 0;
        for (const auto& r : impl_->log)
            if (r.method == method && path_matches(path, r.path)) ++c;
        return c >= n;
    });
}

}  // namespace vc_test
