// A stand-in for the Vartel cloud: a real HTTP/1.1 server on 127.0.0.1 (ephemeral port, own thread), plain or
// over TLS with a certificate from a test CA made at run time, that answers the cloud's OAuth and resource
// endpoints with sensible defaults, lets each test script answers per route (queued or sticky, with delays and
// dropped connections) and records every request it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace vc_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FakeResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Fields headers;
    std::chrono::milliseconds delay{0};  // wait before answering (other connections are served meanwhile)
    bool drop = false;                   // close the connection without any answer
    // Answer only once this is true (looked at every few ms, other connections are served meanwhile), after
    // `delay`; a way for a test to hold answers until something happened instead of for a time.
    std::function<bool()> hold;
    std::uint64_t repeat = 1;           // the body is `body` this many times over, written piece by piece
    std::chrono::milliseconds pace{0};  // with `repeat`: the wait before each piece (a server that trickles)

    static FakeResponse json(int status, const nlohmann::json& body) {
        return make(status, body.dump(), "application/json");
    }
    static FakeResponse text(int status, std::string body) { return make(status, std::move(body), "text/plain"); }
    static FakeResponse empty(int status) { return make(status, {}, {}); }
    static FakeResponse make(int status, std::string body, std::string content_type) {
        FakeResponse r;
        r.status = status;
        r.body = std::move(body);
        r.content_type = std::move(content_type);
        return r;
    }
    // {"data": data}
    static FakeResponse data(const nlohmann::json& data) { return json(200, nlohmann::json{{"data", data}}); }
    static FakeResponse oauth_error(int status, std::string_view code) {
        return json(status, nlohmann::json{{"error", code}});
    }
    static FakeResponse dropped() {
        FakeResponse r;
        r.drop = true;
        return r;
    }
    // A body of `piece` repeated `times` (a huge answer without holding it in memory).
    static FakeResponse repeated(int status, std::string piece, std::uint64_t times) {
        auto r = make(status, std::move(piece), "text/plain");
        r.repeat = times;
        return r;
    }
    FakeResponse after(std::chrono::milliseconds d) && {
        delay = d;
        return std::move(*this);
    }
    FakeResponse until(std::function<bool()> ready) && {
        hold = std::move(ready);
        return std::move(*this);
    }
};

struct RecordedPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query, not decoded
    std::string target;  // as sent in the request line
    Fields query;        // decoded
    Fields headers;      // names in lower case
    std::string body;
    Fields form;                      // decoded, for application/x-www-form-urlencoded
    std::vector<RecordedPart> parts;  // for multipart/form-data

    std::optional<std::string> header(std::string_view name) const;  // name in any case
    std::optional<std::string> query_value(std::string_view key) const;
    std::optional<std::string> form_value(std::string_view key) const;
    const RecordedPart* part(std::string_view name) const;
    std::optional<std::string> bearer() const;  // token of "Authorization: Bearer …"
    nlohmann::json json() const;                // body parsed; throws when it is no JSON
};

using Handler = std::function<FakeResponse(const RecordedRequest&)>;

// A certificate and its private key, both PEM.
struct TlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};

// A certificate authority for tests, made when constructed (a fresh EC P-256 key, valid for a week), that signs
// server certificates. Nothing of it is stored anywhere unless written.
class TestCa {
public:
    TestCa() : TestCa("Vartel Test CA") {}
    explicit TestCa(std::string common_name);

    const std::string& certificate_pem() const { return self_.certificate_pem; }
    // A server certificate for `names`: an IP address becomes an IP entry of the subject alternative names,
    // anything else a DNS entry.
    TlsIdentity issue(const std::vector<std::string>& names) const;
    // Writes the CA certificate (PEM) to `file`: the trust file of a client.
    void write_pem(const std::filesystem::path& file) const;

private:
    TlsIdentity self_;
};

// How a FakeCloud speaks https.
struct FakeCloudTls {
    TestCa ca;                                                 // a fresh one unless given
    std::vector<std::string> names{"127.0.0.1", "localhost"};  // of the server certificate
};

class FakeCloud {
public:
    static constexpr std::string_view kDeviceAuthorization = "/api/oauth/v2/device_authorization";
    static constexpr std::string_view kToken = "/api/oauth/v2/token";
    // The connect API's resource prefix + path, e.g. resource("jobs/*/status").
    static std::string resource(std::string_view path);

    FakeCloud();                                          // plain http, listening when constructed
    explicit FakeCloud(FakeCloudTls tls);                 // https with a certificate of `tls.ca` for `tls.names`
    explicit FakeCloud(std::optional<FakeCloudTls> tls);  // either, as given
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:{port}" or "https://…", no trailing "/"
    bool tls() const { return ca_.has_value(); }
    // Writes the CA of an https cloud to `dir`/fake-cloud-ca.pem and returns that path, for
    // http::ClientOptions::ca_file. Throws std::logic_error for a plain cloud.
    std::filesystem::path write_ca_file(const std::filesystem::path& dir) const;

    // Scripting. A route is a method and a path; "*" in the path matches one segment ("jobs/*/status").
    // For each request: the first queued answer of its route, else its handler, else its sticky answer,
    // else the default of the cloud (see fake_cloud.cpp), else 404.
    void push(std::string method, std::string path, FakeResponse response);  // one request, in order
    void set(std::string method, std::string path, FakeResponse response);   // every request
    void on(std::string method, std::string path, Handler handler);
    void reset_route(std::string_view method, std::string_view path);  // back to the default

    // State behind the defaults.
    void set_open_jobs(nlohmann::json jobs);  // the "jobs" list of GET jobs and of the status answers
    void set_me(nlohmann::json data);         // the "data" of GET me
    // The "data" of GET me for requests with this bearer token; others get set_me's.
    void set_me_for(std::string bearer, nlohmann::json data);

    // Waits this long after the head of each request before it reads the body: a cloud whose receiving
    // stalls, so that a large body cannot be sent. Zero (the start value) reads at once.
    void hold_bodies(std::chrono::milliseconds d);

    // Stops accepting and closes every connection: the cloud is down. Requests then fail to connect.
    void shut_down();
    // Listens again on the same port after shut_down: the cloud is back under the same address.
    void restart();

    // Recorded requests, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_requests();
    // Bytes of answer bodies written to the connections so far.
    std::uint64_t body_bytes_sent() const;
    // Waits until every request that reached the cloud so far is recorded: no connection waits to be accepted,
    // and every open one has read all it received up to a request's end. A count taken then cannot grow by a
    // request sent before. False on time-out.
    bool wait_recorded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until at least `n` requests matched the route; false on time-out.
    bool wait_for(std::string_view method, std::string_view path, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    struct Impl;

private:
    void listen();

    std::optional<TestCa> ca_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// Splits a multipart/form-data body; `boundary` without the leading dashes.
std::vector<RecordedPart> parse_multipart(std::string_view body, std::string_view boundary);
// Decodes "a=b&c=d" (percent escapes, "+" as space).
Fields parse_urlencoded(std::string_view text);

// Runs `task` on a fresh io_context until it is done and returns its value (rethrows its exception).
template <typename T>
T block_on(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(io, body, [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void block_on(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vc_test
