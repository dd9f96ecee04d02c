/*
 * Drives the HTTP client against a local FakeCloud and checks both ends: the Result handed to the
 * caller and the request as the cloud recorded it. Most tests go through send, which blocks until
 * the transfer is over; the cancelling and closing tests run their own io_context, because they
 * need several transfers in flight at once. A Result holds an answer whatever its status, so 207
 * and 302 count as success, and only a transfer that fails or is refused yields an error with an
 * ErrorKind. Answers are set on the cloud before the request that needs them.
 */
#include "proxy_core/cloud/http.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace http_test_file {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy_core::http::Client;
using proxy_core::http::ErrorKind;
using proxy_core::http::Request;
using proxy_core::http::Result;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

namespace {

// Uses default options; tests about limits call create with their own ClientOptions instead.
Client make_client() { return *Client::create(); }

// Takes the request by value, so a test can keep its copy, change one part and send it again.
Result send(const Client& c, Request r) { return vc_test::block_on(c.send(std::move(r))); }

// Returns on `io` once the cloud has had a GET of `path`.
asio::awaitable<void> until_requested(asio::io_context& io, const FakeCloud& cloud, std::string path) {
    // The wait must be asynchronous: a blocking sleep would hold up the other coroutines on the
    // same context. There is no limit of its own, so a request that never arrives keeps the loop
    // going.
    while (cloud.count("GET", path) == 0) {
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

TEST(Http, GetSendsEncodedQueryAndBearerAndReturnsStatusHeadersBody) {
    FakeCloud cloud;
    // An unusual status shows that the number is passed through rather than reduced to success or
    // failure.
    FakeResponse answer = FakeResponse::json(207, {{"x", 1}});
    answer.headers = {{"X-Trace", "abc"}};
    cloud.set("GET", "/q", answer);
    auto client = make_client();

    auto req = Request::get(cloud.base_url() + "/q");
    req.query = {{"customer_number", "ä & =/+?#"}, {"social_number", "A 123"}};
    req.bearer = "tok-1";
    auto r = send(client, req);

    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 207);
    EXPECT_EQ(r->body, R"({"x":1})");
    // Sent as X-Trace and asked for in lower case: header lookup ignores case.
    EXPECT_EQ(r->header("x-trace"), "abc");
    EXPECT_EQ(r->header("content-type"), "application/json");
    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    // A blank becomes %20, not a plus sign, and a literal plus becomes %2B, so the two cannot be
    // confused when decoded. The letter ä is escaped per UTF-8 byte, as %C3%A4.
    EXPECT_EQ(got[0].target, "/q?customer_number=%C3%A4%20%26%20%3D%2F%2B%3F%23&social_number=A%20123");
    EXPECT_EQ(got[0].query_value("customer_number"), "ä & =/+?#");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-1");
}

TEST(Http, PostBodiesCarryTheirContentTypes) {
    FakeCloud cloud;
    auto client = make_client();

    auto form = Request::post(cloud.base_url() + "/form");
    form.body =
        proxy_core::http::FormBody{{{"grant_type", "refresh_token"}, {"client_secret", ""}, {"x", "a&b=c+d é"}}};
    ASSERT_TRUE(send(client, form));

    auto js = Request::post(cloud.base_url() + "/json");
    js.body = proxy_core::http::JsonBody{R"({"status":"uploaded"})"};
    auto jr = send(client, js);
    ASSERT_TRUE(jr) << jr.error().message;

    ASSERT_TRUE(send(client, Request::post(cloud.base_url() + "/empty")));

    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].header("content-type"), "application/x-www-form-urlencoded");
    // Form bodies use the same escaping as queries. The field with an empty value stays in the
    // body as a name with an equals sign.
    EXPECT_EQ(got[0].body, "grant_type=refresh_token&client_secret=&x=a%26b%3Dc%2Bd%20%C3%A9");
    EXPECT_EQ(got[0].form_value("x"), "a&b=c+d é");
    EXPECT_EQ(got[0].form_value("client_secret"), "");
    EXPECT_EQ(got[1].header("content-type"), "application/json");
    EXPECT_EQ(got[1].body, R"({"status":"uploaded"})");
    EXPECT_EQ(got[2].method, "POST");
    EXPECT_EQ(got[2].body, "");
    // A POST without a body announces its zero length explicitly, so the server need not guess
    // whether one follows.
    EXPECT_EQ(got[2].header("content-length"), "0");
}

TEST(Http, MultipartKeepsBytesAndEscapesNames) {
    FakeCloud cloud;
    auto client = make_client();
    // The length is given because the data holds a zero byte, at which a plain C string would end:
    // 11 bytes in all. The line break with two dashes resembles the start of a multipart boundary
    // and must not split the part.
    const std::string binary("a\0b\r\n--x\r\n\xff", 11);

    auto req = Request::post(cloud.base_url() + "/upload");
    req.body = proxy_core::http::MultipartBody{{
        {"meta", R"({"a":1})", std::nullopt, "application/json"},
        {"file_0", binary, "befund.pdf", std::nullopt},
        {"file_2", "x", "evil\".pdf\r\nContent-Type: text/html", std::nullopt},
    }};
    auto r = send(client, req);
    ASSERT_TRUE(r) << r.error().message;

    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].parts.size(), 3u);
    EXPECT_EQ(got[0].parts[0].name, "meta");
    EXPECT_EQ(got[0].parts[0].content_type, "application/json");
    EXPECT_FALSE(got[0].parts[0].filename);
    EXPECT_EQ(got[0].parts[0].data, R"({"a":1})");
    EXPECT_EQ(got[0].parts[1].name, "file_0");
    EXPECT_EQ(got[0].parts[1].filename, "befund.pdf");
    // Compared as whole strings, so the zero byte, the line breaks and the byte 0xff must all have
    // survived.
    EXPECT_EQ(got[0].parts[1].data, binary);
    // The quote would end the file name and the line break would end the header, so both are
    // percent-encoded. What follows stays part of the name, and the next check shows that it did
    // not become the part's content type.
    EXPECT_EQ(got[0].parts[2].filename, "evil%22.pdf%0D%0AContent-Type: text/html");
    EXPECT_NE(got[0].parts[2].content_type, "text/html");
}

TEST(Http, APartFromAFileIsSentFromItAndOneThatEndsEarlyIsNotSentCut) {
    FakeCloud cloud;
    auto client = make_client();
    vc_test::TempDir dir;
    const std::string bytes("%PDF\0inhalt", 11);
    vc_test::write_file(dir / "a.pdf", bytes);
    // Opens the file anew for each part, so that reading starts at offset 0 again. The shared
    // pointer keeps the descriptor open as long as a request still refers to it.
    auto open = [&] {
        return std::make_shared<const platform::Fd>(::open((dir / "a.pdf").c_str(), O_RDONLY | O_CLOEXEC));
    };
    // The size is what the part announces, not what is measured, which lets the second request
    // claim more than the file holds.
    auto part = [&](std::uint64_t size) {
        proxy_core::http::Part p{"file_0", {}, "a.pdf", std::nullopt};
        p.file = open();
        p.file_size = size;
        return p;
    };
    auto req = Request::post(cloud.base_url() + "/upload");
    req.body = proxy_core::http::MultipartBody{{part(bytes.size())}};
    auto r = send(client, req);
    ASSERT_TRUE(r) << r.error().message;
    auto got = cloud.requests();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].parts.size(), 1u);
    EXPECT_EQ(got[0].parts[0].data, bytes);

    // The file is shorter than announced (cut meanwhile): the transfer fails rather than sending it cut.
    req.body = proxy_core::http::MultipartBody{{part(bytes.size() + 5)}};
    // 16 bytes are announced but the file ends after 11. The count below stays at one, so the
    // broken upload was not recorded as a request either.
    EXPECT_FALSE(send(client, req));
    EXPECT_EQ(cloud.requests().size(), 1u);
}

// The low-speed limit of an upload lets a body through that moves and ends one that cannot be sent.
TEST(Http, AnUploadThatCannotBeSentRunsIntoTheLowSpeedLimit) {
    FakeCloud cloud;
    proxy_core::http::ClientOptions options;
    // Overrides the low-speed window so that the stall is noticed after one second.
    options.low_speed_time = 1s;
    // More than the sockets of a new connection hold, so that the sending stalls while the cloud does not read
    // (a reused connection's buffers may have grown to take it all).
    const std::string big(16 * 1024 * 1024, 'x');
    auto req = Request::post(cloud.base_url() + "/upload");
    req.body = proxy_core::http::MultipartBody{{{"file_0", big, "big.bin", std::nullopt}}};

    // The cloud leaves bodies unread for 4 seconds, longer than the 1 second window, so the limit
    // has to fire before reading resumes.
    cloud.hold_bodies(4s);
    auto stalled = send(*Client::create(options), req);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, ErrorKind::Timeout);
    // The text names the configured window, so it changes with low_speed_time.
    EXPECT_EQ(stalled.error().message, "Zeitüberschreitung beim Senden: weniger als 1 Bytes/s in 1 s");

    // A body that moves passes the limit; the limit is longer here, since a sanitizer build or a loaded machine
    // can pause the cloud's reading for a second.
    cloud.hold_bodies(0ms);
    options.low_speed_time = 10s;
    auto moving = send(*Client::create(options), req);
    ASSERT_TRUE(moving) << moving.error().message;
    auto got = cloud.requests();
    ASSERT_FALSE(got.empty());
    // Looks at the last request, so the check holds whether or not the aborted upload was
    // recorded.
    ASSERT_EQ(got.back().parts.size(), 1u);
    EXPECT_EQ(got.back().parts[0].data.size(), big.size());
}

TEST(Http, TransportFailuresAreClassified) {
    FakeCloud cloud;
    auto client = make_client();

    cloud.set("GET", "/slow", FakeResponse::data({}).after(3s));
    auto slow = Request::get(cloud.base_url() + "/slow");
    // The limit is set on this one request; the client itself keeps its defaults for the calls
    // after it.
    slow.timeout = 100ms;
    auto r = send(client, slow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);

    // Here the connection is made and then lost, so the kind is Other; Connect is left for the
    // case at the end, where nobody listens.
    cloud.set("GET", "/drop", FakeResponse::dropped());
    r = send(client, Request::get(cloud.base_url() + "/drop"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());

    r = send(client, Request::get("not a url"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidUrl);

    // A line break in the bearer would end the Authorization header and start a new one. The
    // request is refused before anything is sent, as the count of zero shows, and reported under
    // the same kind as a malformed address.
    auto bad = Request::get(cloud.base_url() + "/x");
    bad.bearer = "tok\r\nX-Injected: 1";
    r = send(client, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidUrl);
    EXPECT_EQ(cloud.count("GET", "/x"), 0u);

    // The address is kept before the shutdown, so that the last request goes to a port that was
    // valid a moment ago.
    auto base = cloud.base_url();
    cloud.shut_down();
    r = send(client, Request::get(base + "/gone"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Connect);
}

TEST(Http, AnswerBodiesOverTheCapAreRefused) {
    FakeCloud cloud;
    // The limit is inclusive: with a cap of 1048576 bytes a body of that size is read, and one
    // byte more is refused. The third case repeats the refusal at kMaxBodyBytes.
    struct Case {
        std::size_t cap;
        std::size_t body;
        bool read;
    } cases[] = {{1u << 20, 1u << 20, true},
                 {1u << 20, (1u << 20) + 1, false},
                 {proxy_core::http::kMaxBodyBytes, proxy_core::http::kMaxBodyBytes + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        cloud.set("GET", "/big", FakeResponse::text(200, std::string(c.body, 'x')));
        proxy_core::http::ClientOptions options;
        options.max_body_bytes = c.cap;
        auto client = *Client::create(options);
        auto r = send(client, Request::get(cloud.base_url() + "/big"));
        if (c.read) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->body.size(), c.body);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, ErrorKind::Other);
            // Shifting by 20 bits turns bytes into the megabytes of the message: 1048576 becomes
            // 1.
            EXPECT_EQ(r.error().message,
                      "Antwort zu groß: mehr als " + std::to_string(c.cap >> 20) + " MB, nicht gelesen");
        }
    }
}

TEST(Http, RedirectsAreNotFollowedSoTheTokenStaysWithItsHost) {
    FakeCloud cloud;
    // A second server plays the redirect target; its empty request list at the end proves that
    // neither the request nor the bearer went there.
    FakeCloud other;
    FakeResponse moved = FakeResponse::empty(302);
    moved.headers = {{"Location", other.base_url() + "/steal"}};
    cloud.set("GET", "/me", moved);
    auto client = make_client();

    auto req = Request::get(cloud.base_url() + "/me");
    req.bearer = "secret";
    auto r = send(client, req);
    ASSERT_TRUE(r);
    // The redirect itself is the answer, and the caller has to decide what to do with it.
    EXPECT_EQ(r->status, 302);
    EXPECT_TRUE(other.requests().empty());
}

TEST(Http, TransfersRunSideBySideAndCanBeCancelled) {
    FakeCloud cloud;
    // The delays set the expected order: /fast has none, /slow takes 400 ms, and /stuck would take
    // 30 seconds unless cancelled.
    cloud.set("GET", "/slow", FakeResponse::data({}).after(400ms));
    cloud.set("GET", "/stuck", FakeResponse::data({}).after(30s));
    auto client = make_client();

    asio::io_context io;
    std::vector<std::string> finished;
    std::optional<Result> cancelled;
    asio::cancellation_signal signal;
    // The path is taken by value, so it lives in the coroutine's frame across the wait. The
    // captured references live in the lambda object, which therefore has to outlast the run below.
    auto fetch = [&](std::string path) -> asio::awaitable<void> {
        auto r = co_await client.send(Request::get(cloud.base_url() + path));
        EXPECT_TRUE(r);
        finished.push_back(path);
    };
    asio::co_spawn(io, fetch("/slow"), asio::detached);
    asio::co_spawn(io, fetch("/fast"), asio::detached);
    // The slot is bound to this completion handler alone, so emitting the signal ends this
    // transfer and leaves the other two running.
    asio::co_spawn(io, client.send(Request::get(cloud.base_url() + "/stuck")),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result r) { cancelled = r; }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Cancel once the stuck request has reached the server.
            co_await until_requested(io, cloud, "/stuck");
            signal.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    // Returns once no work is left, so the results are complete and can be read without locking.
    io.run();

    // /slow was started first but finishes last, which would be impossible if transfers were
    // queued one after another.
    EXPECT_EQ(finished, (std::vector<std::string>{"/fast", "/slow"}));
    // The outer optional shows that the handler ran at all; the inner result must then hold an
    // error, not an answer.
    ASSERT_TRUE(cancelled);
    ASSERT_FALSE(*cancelled);
    EXPECT_EQ(cancelled->error().kind, ErrorKind::Cancelled);
}

// The exit sequence closes the client while its runtime still runs: what was in flight completes there, and
// nothing completes after the context is gone.
TEST(Http, ClosingEndsTheTransfersInFlightAndEveryLaterSendOfEveryCopy) {
    FakeCloud cloud;
    cloud.set("GET", "/stuck", FakeResponse::data({}).after(30s));
    auto client = make_client();
    // Copies share one underlying client: closing this one has to end the transfer started through
    // the other.
    const Client copy = client;
    // Declared outside the block, because the handlers write to them while the context runs and
    // they are read after it is gone.
    std::optional<Result> stuck, later;
    {
        asio::io_context io;
        asio::co_spawn(io, client.send(Request::get(cloud.base_url() + "/stuck")),
                       [&](std::exception_ptr, Result r) { stuck = std::move(r); });
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Closing before the request has arrived would not test a transfer in flight.
                co_await until_requested(io, cloud, "/stuck");
                copy.close();
                // A send after the close still completes, with Cancelled, instead of leaving the
                // coroutine waiting. The count of zero below shows that it never reached the
                // cloud.
                later = co_await client.send(Request::get(cloud.base_url() + "/fast"));
            },
            asio::detached);
        io.run();
    }
    ASSERT_TRUE(stuck);
    ASSERT_FALSE(*stuck);
    EXPECT_EQ(stuck->error().kind, ErrorKind::Cancelled);
    ASSERT_TRUE(later);
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(cloud.count("GET", "/fast"), 0u);
    copy.close();  // a second close is a no-op
}

TEST(Http, ProxiesComeFromTheEnvironment) {
    FakeCloud proxy;
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    // The client is both created and used while the variable is set, so the test does not depend
    // on which of the two moments reads it.
    auto client = make_client();
    // Names under .invalid are reserved and do not resolve, so an answer can only have come
    // through the proxy.
    auto r = send(client, Request::get("http://cloud.invalid/api/x?a=1"));
    ::unsetenv("http_proxy");
    ASSERT_TRUE(r) << r.error().message;
    auto got = proxy.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "http://cloud.invalid/api/x?a=1");  // absolute form: sent through the proxy
    // The host header names the target, not the proxy, so that the proxy can pass the request on.
    EXPECT_EQ(got[0].header("host"), "cloud.invalid");
}

TEST(Http, EncodingHelpers) {
    using namespace proxy_core::http;
    // Letters, digits and the four marks - . _ ~ stay as they are; the other characters here are
    // escaped, including the percent sign, so that decoding gives back the same text.
    EXPECT_EQ(percent_encode("AZaz09-._~ /?&=%"), "AZaz09-._~%20%2F%3F%26%3D%25");
    EXPECT_EQ(with_query("http://h/p", {}), "http://h/p");
    // An address that already has a query is extended with an ampersand rather than a second
    // question mark; the line above shows that an empty list adds nothing.
    EXPECT_EQ(with_query("http://h/p?a=1", {{"q", "x y"}}), "http://h/p?a=1&q=x%20y");
    EXPECT_EQ(escape_part_name("a\"b\r\nc"), "a%22b%0D%0Ac");
}

}  // namespace

}  // namespace http_test_file
