/*
 * Checks the OAuth device pairing and token refresh code on two levels: pure helpers and
 * interpreters get literal strings and a fixed time, while the network coroutines run through
 * block_on against a local FakeCloud. A network test queues an answer with push, makes the call,
 * then compares the parsed outcome and the form that the cloud recorded. A queued answer serves
 * one request; with none queued the cloud gives its default answer, from which the success cases
 * take their values. The client id is read from the process environment, so tests that expect a
 * certain id set it before the call and unset it afterwards. Shutting the cloud down comes last in
 * a test, because it turns later calls into connection failures.
 */
#include "proxy_core/cloud/device_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/fake_cloud.hpp"
#include "support/secret_service.hpp"

namespace device_auth_test_file {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace proxy_core;
using vc_test::block_on;
using vc_test::FakeCloud;
using vc_test::FakeResponse;
using Fields = vc_test::Fields;
using Json = nlohmann::json;

namespace {

// Dereferences the creation result directly, so it presumes that a client with default options can
// be made.
http::Client make_client() { return *http::Client::create(); }

// Refresh errors quote the full address, and the cloud's port is part of it, so the expected texts
// have to be built at run time.
std::string token_endpoint(const FakeCloud& cloud) { return cloud.base_url() + "/api/oauth/v2/token"; }

// ---- small steps -------------------------------------------------------------------------------------------

TEST(DeviceAuth, EndpointAddressesDropEveryTrailingSlash) {
    // No slash, one slash and three slashes must give the same address. Stripping a single slash
    // would pass the second base but leave two behind on the third.
    for (std::string base : {"https://c.example", "https://c.example/", "https://c.example///"}) {
        EXPECT_EQ(device_authorization_url(base), "https://c.example/api/oauth/v2/device_authorization");
        EXPECT_EQ(token_url(base), "https://c.example/api/oauth/v2/token");
    }
    // Only the slash at the end goes; a path prefix such as /x belongs to the base and stays.
    EXPECT_EQ(token_url("https://c.example/x/"), "https://c.example/x/api/oauth/v2/token");
}

TEST(DeviceAuth, ShortErrorBodyTrimsAndCutsByCharacters) {
    // An empty body gets a placeholder, so that an error text built from it does not end in a bare
    // colon.
    EXPECT_EQ(short_error_body(""), "(leere Antwort)");
    // U+00A0 and U+3000 take several bytes in UTF-8, so trimming has to know Unicode white space;
    // a byte-wise isspace loop would leave them and miss the placeholder.
    EXPECT_EQ(short_error_body(" \n\t\u00a0\u3000"), "(leere Antwort)");
    EXPECT_EQ(short_error_body("  Fehler \n"), "Fehler");
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "ä";
    EXPECT_EQ(short_error_body(umlauts), umlauts);  // 200 characters, 400 bytes: unchanged
    // The ellipsis is added on top of the limit: 250 characters become 200 plus one, not 199 plus
    // one.
    std::string long_body(250, 'x');
    EXPECT_EQ(short_error_body(long_body), std::string(200, 'x') + "…");
    // 202 characters in 404 bytes: the cut falls after character 200, which is byte 400, so no
    // two-byte letter is split.
    EXPECT_EQ(short_error_body(umlauts + "öö"), umlauts + "…");
}

TEST(DeviceAuth, TenantIdsAreRandomV4Uuids) {
    // Two ids are drawn so that a constant or repeated value would show.
    auto a = new_tenant_id(), b = new_tenant_id();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[8], '-');
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version digit, index
    // 19 opens the fourth and holds the variant, whose two top bits leave only 8, 9, a or b.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    // Upper-case hex digits are refused too, so ids can be compared as plain text.
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(DeviceAuth, ExpiryArithmeticSaturates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(add_secs_saturating(1000, 3600), 4600);
    // A sum below zero is a valid result and is not raised to 0; clamping happens only at the ends
    // of the 64-bit range.
    EXPECT_EQ(add_secs_saturating(1000, -2000), -1000);
    EXPECT_EQ(add_secs_saturating(1000, max), max);
    // The start is unsigned and may already lie above the signed maximum. Plain unsigned addition
    // would wrap to 0 here, which would make a token look long expired.
    EXPECT_EQ(add_secs_saturating(std::numeric_limits<std::uint64_t>::max(), 1), max);
    // The lowest value is reached exactly, without overflow, so the lower end itself must come
    // through unchanged.
    EXPECT_EQ(add_secs_saturating(0, min), min);
    // A token answer with an absurd lifetime neither wraps nor fails.
    auto o = interpret_poll_response(
        200, R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})", 1000);
    // 1000 plus the largest signed value overflows, so expires_at is held at the maximum and the
    // answer still counts as a success.
    ASSERT_TRUE(o.is<PollOutcome::Success>());
    EXPECT_EQ(o.as<PollOutcome::Success>().tokens.expires_at, max);
}

// ---- pairing against the fake cloud ---------------------------------------------------------------------------

TEST(DeviceAuth, DeviceAuthorizationSendsTheExactFormAndReadsTheAnswer) {
    ::setenv("VARTEL_CLIENT_ID", "client-x", 1);
    FakeCloud cloud;
    // The base ends in two slashes; the lookup by exact path further down finds the request only
    // if they were dropped before the path was appended.
    auto r = block_on(request_device_authorization(make_client(), cloud.base_url() + "//"));
    ::unsetenv("VARTEL_CLIENT_ID");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->device_code, "device-code-1");
    EXPECT_EQ(r->user_code, "WDJB-MJHT");
    EXPECT_EQ(r->interval, 5u);
    EXPECT_EQ(r->expires_in, 900u);
    EXPECT_TRUE(r->verification_uri_complete.has_value());
    auto reqs = cloud.requests("POST", FakeCloud::kDeviceAuthorization);
    // Stops the test here if the count is off, since the next lines index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    // The empty client_secret is sent as a field of its own rather than left out.
    EXPECT_EQ(reqs[0].form, (Fields{{"client_id", "client-x"}, {"client_secret", ""}, {"scope", "rorizar"}}));
    EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(DeviceAuth, DeviceAuthorizationFailuresKeepTheirKind) {
    FakeCloud cloud;
    const std::string url = cloud.base_url() + "/api/oauth/v2/device_authorization";
    // Queues one answer and makes one request, so each call reads exactly the answer passed to it
    // and the cases cannot mix.
    auto run = [&](FakeResponse answer) {
        cloud.push("POST", std::string(FakeCloud::kDeviceAuthorization), std::move(answer));
        return block_on(request_device_authorization(make_client(), cloud.base_url()));
    };
    // The smallest readable answer: verification_uri_complete is missing on purpose, and the
    // result must then hold no value instead of failing.
    const Json ok = {
        {"device_code", "d"}, {"user_code", "u"}, {"verification_uri", "v"}, {"expires_in", 1}, {"interval", 1}};
    auto no_complete = run(FakeResponse::json(200, ok));
    ASSERT_TRUE(no_complete.has_value());
    EXPECT_FALSE(no_complete->verification_uri_complete.has_value());

    // Both broken bodies differ from the readable one in a single field, so a failure can be
    // traced to that field. The second count is negative, which the unsigned expires_in cannot
    // hold.
    Json no_interval = ok;
    no_interval.erase("interval");
    Json negative = ok;
    negative["expires_in"] = -1;
    for (const Json& body : std::vector<Json>{no_interval, negative}) {
        auto r = run(FakeResponse::json(200, body));
        ASSERT_FALSE(r.has_value());
        // An unreadable answer with status 200 is reported by address alone, without status or
        // body, unlike the HTTP 400 case below.
        EXPECT_EQ(r.error().message(), "Antwort von " + url + " konnte nicht gelesen werden");
    }
    // A body of white space goes through the same shortening as other error bodies, so the
    // placeholder appears after the colon.
    auto empty = run(FakeResponse::text(400, "  \n"));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "Server-Fehler (HTTP 400) von " + url + ": (leere Antwort)");

    // The port is read while the cloud is still up; afterwards the same address is called with
    // nobody listening, which provokes a refused connection.
    auto port = cloud.port();
    cloud.shut_down();
    auto down = block_on(request_device_authorization(make_client(), "http://127.0.0.1:" + std::to_string(port)));
    ASSERT_FALSE(down.has_value());
    // The error value is a variant. Asking for the Transport alternative shows that a failed
    // connection is kept apart from a bad answer, and the null check must come before kind is
    // read.
    auto* t = std::get_if<DeviceFlowError::Transport>(&down.error().value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, "Verbindung fehlgeschlagen");
    EXPECT_TRUE(down.error().message().starts_with("Verbindung fehlgeschlagen: "));
    EXPECT_TRUE(down.error().message().ends_with("(Ziel: " + url + ")"));
}

// Runs a table of failing answers first, then the default success, a token set without client id,
// and last a cloud that is down. A poll returns an outcome in each of these cases, so even a lost
// connection arrives as PollOutcome::Error.
TEST(DeviceAuth, TokenPollGivesEveryOutcome) {
    ::setenv("VARTEL_CLIENT_ID", "client-x", 1);
    FakeCloud cloud;
    struct Case {
        FakeResponse answer;
        std::string_view name;
        // Empty for outcomes that carry no text; only Error cases have it compared.
        std::string error_text;
    };
    std::vector<Case> cases;
    cases.push_back({FakeResponse::oauth_error(400, "authorization_pending"), "Pending", ""});
    cases.push_back({FakeResponse::oauth_error(400, "slow_down"), "SlowDown", ""});
    cases.push_back({FakeResponse::oauth_error(400, "expired_token"), "ExpiredToken", ""});
    cases.push_back({FakeResponse::oauth_error(403, "access_denied"), "AccessDenied", ""});
    cases.push_back({FakeResponse::oauth_error(500, "slow_down"), "SlowDown", ""});  // the status plays no part
    cases.push_back(
        {FakeResponse::oauth_error(400, "invalid_grant"), "Error", "Unerwarteter OAuth-Fehler: invalid_grant"});
    // Codes are compared with case: Slow_Down is not slow_down and lands in the unexpected-error
    // branch, with its spelling kept in the text.
    cases.push_back({FakeResponse::oauth_error(400, "Slow_Down"), "Error", "Unerwarteter OAuth-Fehler: Slow_Down"});
    // Two different parse failures: here an error status whose body is not JSON, next a status 200
    // whose JSON lacks required token fields. Each has its own text.
    cases.push_back({FakeResponse::text(400, "<html>"), "Error", "Fehler-Antwort nicht parsebar"});
    cases.push_back({FakeResponse::json(200, {{"access_token", "a"}}), "Error", "Token-Antwort nicht parsebar"});
    for (auto& c : cases) {
        // The answer is moved out of the case, so after this line only name and error_text may be
        // used.
        cloud.push("POST", std::string(FakeCloud::kToken), std::move(c.answer));
        auto o = block_on(poll_token(make_client(), cloud.base_url(), "dev-code"));
        EXPECT_EQ(poll_outcome_name(o), c.name) << c.name;
        if (!c.error_text.empty()) {
            ASSERT_TRUE(o.is<PollOutcome::Error>());
            EXPECT_EQ(o.as<PollOutcome::Error>().text, c.error_text);
        }
    }
    auto reqs = cloud.requests("POST", FakeCloud::kToken);
    ASSERT_FALSE(reqs.empty());
    // The client id comes from the variable set at the top of the test, the device code from the
    // call's argument.
    EXPECT_EQ(reqs[0].form, (Fields{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                    {"device_code", "dev-code"},
                                    {"client_id", "client-x"},
                                    {"client_secret", ""}}));

    // Success: the fake cloud's default token answer.
    auto before = static_cast<std::int64_t>(now_secs());
    // The call reads the clock itself, so expires_at cannot be compared with one number. It must
    // lie between the readings before and after, each plus the default lifetime of 3600 seconds.
    auto o = block_on(poll_token(make_client(), cloud.base_url(), "dev-code"));
    auto after = static_cast<std::int64_t>(now_secs());
    ASSERT_TRUE(o.is<PollOutcome::Success>());
    const auto& t = o.as<PollOutcome::Success>().tokens;
    EXPECT_EQ(t.access_token, "access-1");
    EXPECT_EQ(t.refresh_token, "refresh-1");
    EXPECT_EQ(t.device_client_id, "device-client-1");
    EXPECT_GE(t.expires_at, before + 3600);
    EXPECT_LE(t.expires_at, after + 3600);

    // Without client_id the set has none, and it can never be refreshed.
    cloud.push("POST", std::string(FakeCloud::kToken),
               FakeResponse::json(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 0}}));
    auto bare = block_on(poll_token(make_client(), cloud.base_url(), "dev-code"));
    ASSERT_TRUE(bare.is<PollOutcome::Success>());
    EXPECT_FALSE(bare.as<PollOutcome::Success>().tokens.device_client_id.has_value());
    // Counting before and after the refresh shows that the terminal error is decided locally:
    // without a client id no request leaves.
    auto count = cloud.count("POST", FakeCloud::kToken);
    auto r = block_on(refresh(cloud.base_url(), make_client(), bare.as<PollOutcome::Success>().tokens));
    EXPECT_EQ(r.error(), RefreshError::terminal());
    EXPECT_EQ(cloud.count("POST", FakeCloud::kToken), count);

    auto port = cloud.port();
    cloud.shut_down();
    // The poll reports the lost connection with the same leading words as the device
    // authorization, but as plain text instead of a Transport value.
    auto down = block_on(poll_token(make_client(), "http://127.0.0.1:" + std::to_string(port), "d"));
    ASSERT_TRUE(down.is<PollOutcome::Error>());
    EXPECT_TRUE(down.as<PollOutcome::Error>().text.starts_with("Verbindung fehlgeschlagen: "));
    ::unsetenv("VARTEL_CLIENT_ID");
}

// ---- refresh ---------------------------------------------------------------------------------------------------

TEST(DeviceAuth, RefreshSortsAnswersIntoTerminalAndTransient) {
    FakeCloud cloud;
    const std::string url = token_endpoint(cloud);
    // The stored id goes into the refresh form, so no environment variable is needed in this test.
    const TokenSet set{"old-access", "old-refresh", 0, "dev-client"};
    struct Case {
        FakeResponse answer;
        // A terminal error has no text of its own, so an empty optional is enough to tell the two
        // kinds apart.
        std::optional<std::string> transient;  // none: terminal
    };
    std::vector<Case> cases;
    // The next four answers are terminal through their code alone: invalid_grant, invalid_client
    // and unauthorized_client, under statuses 400, 401 and 500. Whatever else the cloud names is
    // transient.
    cases.push_back({FakeResponse::json(400, {{"error", "invalid_grant"}, {"error_description", "x"}}), std::nullopt});
    cases.push_back({FakeResponse::oauth_error(500, "invalid_grant"), std::nullopt});
    cases.push_back({FakeResponse::oauth_error(401, "invalid_client"), std::nullopt});
    cases.push_back({FakeResponse::oauth_error(400, "unauthorized_client"), std::nullopt});
    cases.push_back({FakeResponse::oauth_error(400, "invalid_request"),
                     "Refresh fehlgeschlagen (HTTP 400) von " + url + ": invalid_request"});
    cases.push_back({FakeResponse::oauth_error(400, "INVALID_GRANT"),
                     "Refresh fehlgeschlagen (HTTP 400) von " + url + ": INVALID_GRANT"});
    // The code is matched as received but trimmed for the text: with blanks around it,
    // invalid_grant is not the terminal code, yet the message shows it without them.
    cases.push_back({FakeResponse::oauth_error(400, " invalid_grant "),
                     "Refresh fehlgeschlagen (HTTP 400) von " + url + ": invalid_grant"});
    // A code that is blank after trimming, or a body that is not JSON, leaves nothing to quote, so
    // the message ends after the address without a colon.
    cases.push_back({FakeResponse::oauth_error(400, "  "), "Refresh fehlgeschlagen (HTTP 400) von " + url});
    cases.push_back({FakeResponse::make(502, "<html>Bad Gateway</html>", "text/html"),
                     "Refresh fehlgeschlagen (HTTP 502) von " + url});
    // Status 200 without a refresh_token is unreadable rather than a success, because the
    // resulting set could not be refreshed again. It counts as transient.
    cases.push_back({FakeResponse::json(200, {{"access_token", "a"}, {"expires_in", 1}}),
                     "Refresh-Antwort von " + url + " nicht parsebar"});
    for (auto& c : cases) {
        cloud.push("POST", std::string(FakeCloud::kToken), std::move(c.answer));
        auto r = block_on(refresh(cloud.base_url(), make_client(), set));
        ASSERT_FALSE(r.has_value());
        if (c.transient)
            EXPECT_EQ(r.error(), RefreshError::transient(*c.transient));
        else
            EXPECT_EQ(r.error(), RefreshError::terminal());
    }
    // The same token set is sent for each case, so looking at the first form is enough.
    auto reqs = cloud.requests("POST", FakeCloud::kToken);
    EXPECT_EQ(reqs[0].form, (Fields{{"grant_type", "refresh_token"},
                                    {"refresh_token", "old-refresh"},
                                    {"client_id", "dev-client"},
                                    {"client_secret", ""}}));
}

TEST(DeviceAuth, RefreshKeepsTheSentClientIdWhenTheAnswerHasNone) {
    FakeCloud cloud;
    // Only this one answer lacks client_id; the second refresh below falls through to the cloud's
    // default, which names one.
    cloud.push("POST", std::string(FakeCloud::kToken),
               FakeResponse::json(200, {{"access_token", "a2"}, {"refresh_token", "r2"}, {"expires_in", 3600}}));
    auto before = static_cast<std::int64_t>(now_secs());
    auto r = block_on(refresh(cloud.base_url(), make_client(), TokenSet{"a1", "r1", 5, "dev-client"}));
    auto after = static_cast<std::int64_t>(now_secs());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->access_token, "a2");
    EXPECT_EQ(r->refresh_token, "r2");
    // The sent id has to be carried over, since a set without one cannot be refreshed and the next
    // attempt would end as terminal.
    EXPECT_EQ(r->device_client_id, "dev-client");
    EXPECT_GE(r->expires_at, before + 3600);
    EXPECT_LE(r->expires_at, after + 3600);

    // The cloud's own client id wins when it names one.
    auto r2 = block_on(refresh(cloud.base_url(), make_client(), TokenSet{"a1", "r1", 5, "dev-client"}));
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->device_client_id, "device-client-1");
}

// Seconds beyond what 64 bits hold are held at the end of the range: the rotated refresh token in the same answer
// is taken, not thrown away with an answer called unreadable. Negative counts and fractions read as before.
TEST(DeviceAuth, SecondsBeyondSixtyFourBitsAreHeldAtTheEndOfTheRange) {
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        // Raw JSON text, spliced into the body unquoted, so that numbers too large for a C++
        // integer literal can reach the parser.
        const char* expires_in;
        std::optional<std::int64_t> read;  // none: unreadable
    };
    // 9223372036854775808 is one above the signed maximum, and 1e30 is a whole number in exponent
    // form; both are clamped. A real fraction and a quoted number stay unreadable.
    for (const Case& c :
         {Case{"3600", 3600}, Case{"99999999999999999999", i64_max}, Case{"9223372036854775808", i64_max},
          Case{"1e30", i64_max}, Case{"-99999999999999999999", i64_min}, Case{"3600.5", std::nullopt},
          Case{"\"3600\"", std::nullopt}}) {
        SCOPED_TRACE(c.expires_in);
        const std::string body =
            std::string(R"({"access_token":"a2","refresh_token":"r2","expires_in":)") + c.expires_in + "}";
        auto r = interpret_refresh_response(200, body, 1'000, "u", "dev-client");
        // Success must agree with the table before anything is read; the unreadable cases then end
        // at the next line.
        ASSERT_EQ(r.has_value(), c.read.has_value());
        if (!r) continue;
        EXPECT_EQ(r->refresh_token, "r2");
        // The clock is 1000, so 3600 gives 4600. The clamped maximum stays at the maximum because
        // the addition saturates again, while the clamped minimum plus 1000 is back in range and
        // is expected exactly.
        EXPECT_EQ(r->expires_at, *c.read == i64_max ? i64_max : *c.read == i64_min ? i64_min + 1'000 : 1'000 + *c.read);
    }
    // These two fields are unsigned, so the end of the range is the unsigned 64-bit maximum, not
    // the signed one used for tokens.
    for (const char* interval : {"99999999999999999999999", "1e300"}) {
        SCOPED_TRACE(interval);
        auto doc = json::parse(std::string(R"({"device_code":"d","user_code":"u","verification_uri":"v",)") +
                               R"("expires_in":)" + interval + R"(,"interval":)" + interval + "}");
        ASSERT_TRUE(doc.has_value());
        auto d = read_device_authorization(*doc);
        ASSERT_TRUE(d.has_value()) << d.error().message;
        EXPECT_EQ(d->interval, std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(d->expires_in, std::numeric_limits<std::uint64_t>::max());
    }
    // A negative count too large for 64 bits is refused here, whereas the signed token lifetime
    // clamps it to the minimum.
    auto negative = json::parse(R"({"device_code":"d","user_code":"u","verification_uri":"v",)"
                                R"("expires_in":-99999999999999999999,"interval":5})");
    ASSERT_TRUE(negative.has_value());
    EXPECT_FALSE(read_device_authorization(*negative).has_value());
}

TEST(DeviceAuth, RefreshIsBoundedByItsTimeout) {
    FakeCloud cloud;
    // The answer would come after 3 seconds, far beyond the 200 ms limit. Its code x would also be
    // sorted as transient, so only the timeout text below proves that the limit ended the call.
    cloud.push("POST", std::string(FakeCloud::kToken), FakeResponse::oauth_error(400, "x").after(3s));
    auto r = block_on(refresh(cloud.base_url(), make_client(), TokenSet{"a", "r", 0, "c"}, 200ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RefreshError::Kind::Transient);
    EXPECT_TRUE(r.error().text.starts_with("Zeitüberschreitung: ")) << r.error().text;
}

}  // namespace

}  // namespace device_auth_test_file
