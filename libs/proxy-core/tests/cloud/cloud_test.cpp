/*
 * Checks how calls to the cloud turn an HTTP answer or a network failure into a value or a typed
 * error. Address building, status classification and envelope reading are fed handmade input
 * without a network; the calls built on them (account, customer lookup, customer search, logout)
 * run against a FakeCloud. A call's result passes through the same stages: the status decides
 * first, and a body is read after the status was accepted, so a bad body can still fail a 2xx
 * answer. Tests queue their answers before the call and afterwards inspect the requests the fake
 * recorded. Tests that shut the fake down take its address first.
 */
#include "proxy_core/cloud/cloud.hpp"

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "support/fake_cloud.hpp"

namespace proxy_core {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in the
// namespace of the error types. Moved into the test namespace they would no longer be found, and a
// failed comparison would not show the diagnostic text.
void PrintTo(const PostError& e, std::ostream* os) { *os << e.diagnostic(); }
void PrintTo(const LogoutError& e, std::ostream* os) { *os << e.diagnostic(); }
}  // namespace proxy_core

namespace cloud_test_file {

using namespace proxy_core;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

namespace {

// The middle member of the response stays empty, so what the tests see follows from status and
// body alone.
http::Response answer(std::uint16_t status, std::string body = {}) {
    return http::Response{status, {}, std::move(body)};
}

TEST(CloudAddress, TrailingAndLeadingSlashesCollapse) {
    const std::string want = "https://c.example/api/oauth/v2/resource/rorizar/jobs/1/status";
    // Nine pairs of zero to three trailing and zero to two leading slashes must all give the same
    // address, with exactly one slash at each seam.
    for (auto base : {"https://c.example", "https://c.example/", "https://c.example///"})
        for (auto path : {"jobs/1/status", "/jobs/1/status", "//jobs/1/status"})
            EXPECT_EQ(connect_resource_url(base, path), want) << base << " " << path;
    // Slashes collapse just where the parts are joined: "x//" loses its trailing ones, while the
    // double slash inside "a//b" is part of the path and stays.
    EXPECT_EQ(connect_resource_url("https://c.example/x//", "a//b"),
              "https://c.example/x/api/oauth/v2/resource/rorizar/a//b");
}

TEST(CloudClassify, StatusesMapToPostErrors) {
    // An empty want means the status is accepted and the body must come back unchanged.
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<PostError> want;
    };
    // The error code in the body matters for 403 alone: the same client_revoked gives Unauthorized
    // with 401 and a transient error with 503. Even for 403 the code must be a readable string
    // equal to client_revoked; HTML, an empty body, a number or another code leave it transient.
    // This keeps a stray 403 from being taken for a revocation. A redirect such as 302 is a
    // failure too.
    const Case cases[] = {
        {200, "x", std::nullopt},
        {204, "", std::nullopt},
        {299, "", std::nullopt},
        {401, R"({"error":"client_revoked"})", PostError::unauthorized()},
        {403, R"({"error":"client_revoked","x":1})", PostError::revoked()},
        {403, R"({"error":"invalid_token"})", PostError::transient("HTTP 403")},
        {403, "<html>", PostError::transient("HTTP 403")},
        {403, "", PostError::transient("HTTP 403")},
        {403, R"({"error":7})", PostError::transient("HTTP 403")},
        {404, "", PostError::transient("HTTP 404")},
        {302, "", PostError::transient("HTTP 302")},
        {503, R"({"error":"client_revoked"})", PostError::transient("HTTP 503")},
    };
    for (const auto& c : cases) {
        auto r = classify_post(answer(c.status, c.body));
        if (!c.want) {
            ASSERT_TRUE(r) << c.status;
            EXPECT_EQ(r->body, c.body);
        } else {
            ASSERT_FALSE(r) << c.status;
            EXPECT_EQ(r.error(), *c.want) << c.status << " " << c.body;
        }
    }
    EXPECT_EQ(PostError::unauthorized().diagnostic(), "Unauthorized");
    EXPECT_EQ(PostError::revoked().diagnostic(), "Revoked");
    EXPECT_EQ(PostError::transient("HTTP 500").diagnostic(), "Transient(\"HTTP 500\")");
}

TEST(CloudClassify, OauthErrorCode) {
    // A code is a string under "error" in an object. Null, an array, text that is no JSON and an
    // empty body all give none rather than an error, so callers can pass in whatever body arrived.
    EXPECT_EQ(oauth_error_code(R"({"error":"slow_down"})"), "slow_down");
    EXPECT_EQ(oauth_error_code(R"({"error":null})"), std::nullopt);
    EXPECT_EQ(oauth_error_code(R"(["error"])"), std::nullopt);
    EXPECT_EQ(oauth_error_code("nope"), std::nullopt);
    EXPECT_EQ(oauth_error_code(""), std::nullopt);
}

TEST(CloudEnvelope, ReadsDataAndReportsWhereReadingStopped) {
    // The reader gets the whole envelope and picks "data" itself; further keys such as "more" are
    // ignored.
    auto read_text = [](const json::Json& v) { return json::read_value<std::string>(v, "data"); };
    auto ok = read_data_envelope(answer(200, R"({"data":"hi","more":1})"), read_text);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "hi");

    EXPECT_EQ(read_data_envelope(answer(204, ""), read_text).error(), "Antwort nicht parsebar (Zeile 1, Spalte 0)");
    EXPECT_EQ(read_data_envelope(answer(200, "{\n  \"data\": x}"), read_text).error(),
              "Antwort nicht parsebar (Zeile 2, Spalte 10)");
    // Records that do not fit are reported at the end of the text.
    EXPECT_EQ(read_data_envelope(answer(200, R"({"dat":"hi"})"), read_text).error(),
              "Antwort nicht parsebar (Zeile 1, Spalte 12)");
    EXPECT_EQ(read_data_envelope(answer(200, R"({"data":5})"), read_text).error(),
              "Antwort nicht parsebar (Zeile 1, Spalte 10)");
    // A repeated key is refused instead of letting one of the values win. The text is valid JSON,
    // so the position is its end, 23 characters in.
    EXPECT_EQ(read_data_envelope(answer(200, R"({"data":"a","data":"b"})"), read_text).error(),
              "Antwort nicht parsebar (Zeile 1, Spalte 23)");
    // Nesting too deep is reported where it became too deep: the 64th bracket inside the envelope.
    EXPECT_EQ(read_data_envelope(answer(200, "{\"data\":" + std::string(100'000, '[')), read_text).error(),
              "Antwort nicht parsebar (Zeile 1, Spalte 71)");
}

TEST(CloudSend, TransportFailureIsTransientNetworkError) {
    FakeCloud cloud;
    // The address is taken while the fake still runs; after the shutdown nothing answers there,
    // and the send fails before there is any status to classify.
    auto base = cloud.base_url();
    cloud.shut_down();
    auto r = vc_test::block_on(send_request(poll_client(), resource_request(http::Method::Get, base, "jobs", "t")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PostError::Kind::Transient);
    EXPECT_TRUE(r.error().text.starts_with("Netzwerkfehler: ")) << r.error().text;
}

}  // namespace

namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so queued answers and recorded requests do not
// carry over between tests. Within one test they do, which matters where a test loops over cases.
struct OneShot : ::testing::Test {
    FakeCloud cloud;
    http::Client client = *http::Client::create();

    // Drives the coroutine to its end on the calling thread's behalf, so a test can look at the
    // result and the recorded requests right after the call.
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return vc_test::block_on(std::move(task));
    }
};

TEST_F(OneShot, GetMeReadsTheAccountAndClassifiesFailures) {
    // The slash at the end of the base checks that the call joins addresses as
    // connect_resource_url does.
    auto me = run(get_me(cloud.base_url() + "/", client, "tok"));
    ASSERT_TRUE(me) << me.error().diagnostic();
    ASSERT_TRUE(me->identity.company);
    EXPECT_EQ(me->identity.company->uuid, "5b1f4e0a-3c2d-4e8f-9a7b-1c2d3e4f5a6b");
    auto got = cloud.requests("GET", FakeCloud::resource("me"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bearer(), "tok");

    const std::string me_path = FakeCloud::resource("me");
    // Pushed answers are used up in order, one per request, so the four calls below must keep the
    // order of these four lines.
    cloud.push("GET", me_path, FakeResponse::oauth_error(401, "client_revoked"));
    cloud.push("GET", me_path, FakeResponse::oauth_error(403, "client_revoked"));
    cloud.push("GET", me_path, FakeResponse::empty(204));
    cloud.push("GET", me_path, FakeResponse::make(200, R"({"me":1})", "application/json"));
    EXPECT_EQ(run(get_me(cloud.base_url(), client, "tok")).error(), PostError::unauthorized());
    EXPECT_EQ(run(get_me(cloud.base_url(), client, "tok")).error(), PostError::revoked());
    // 204 passes the status check, but its empty body cannot be read as an account. That makes it
    // a transient error, not an account without data.
    EXPECT_EQ(run(get_me(cloud.base_url(), client, "tok")).error(),
              PostError::transient("Antwort nicht parsebar (Zeile 1, Spalte 0)"));
    EXPECT_EQ(run(get_me(cloud.base_url(), client, "tok")).error(),
              PostError::transient("Antwort nicht parsebar (Zeile 1, Spalte 8)"));
}

TEST_F(OneShot, LookupSendsOnlyThePresentKeysAndReadsNoCustomerAsNone) {
    const std::string path = FakeCloud::resource("customers/lookup");
    const json customer = {{"id", "c-1"}, {"customer_number", "4711"}, {"record_url", "https://c/1"}};
    // The first three answers are the ways of saying that there is no customer: a 404, data
    // without the key, and a null customer. The 404 is therefore no error here, unlike in
    // classify_post, while the 500 remains one.
    cloud.push("GET", path, FakeResponse::empty(404));
    cloud.push("GET", path, FakeResponse::data(json::object()));
    cloud.push("GET", path, FakeResponse::data({{"customer", nullptr}, {"reason", "keiner"}}));
    cloud.push("GET", path, FakeResponse::data({{"customer", customer}, {"matched_by", "customer_number"}}));
    cloud.push("GET", path, FakeResponse::empty(500));

    // The space and the ampersand must be encoded in the query; left raw, the ampersand would
    // split the value and the comparison of the fields below would fail.
    auto none404 = run(lookup_customer(cloud.base_url(), client, "t", CustomerKey{"4711", "12 345&x"}));
    auto none_empty = run(lookup_customer(cloud.base_url(), client, "t", CustomerKey{"4711", std::nullopt}));
    auto none_null = run(lookup_customer(cloud.base_url(), client, "t", CustomerKey{std::nullopt, "S1"}));
    // An empty key is still sent, and the request target is then the bare path without a query.
    auto found = run(lookup_customer(cloud.base_url(), client, "t", CustomerKey{}));
    auto failed = run(lookup_customer(cloud.base_url(), client, "t", CustomerKey{"1", std::nullopt}));

    // The result has two layers: the outer one tells whether the lookup worked, the inner one
    // whether it named a customer. Checking the outer one first keeps a failed call from passing
    // as "no customer".
    ASSERT_TRUE(none404);
    EXPECT_FALSE(*none404);
    ASSERT_TRUE(none_empty);
    EXPECT_FALSE(*none_empty);
    ASSERT_TRUE(none_null);
    EXPECT_FALSE(*none_null);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->id, "c-1");
    EXPECT_EQ(failed.error(), PostError::transient("HTTP 500"));

    auto got = cloud.requests("GET", path);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].query, (vc_test::Fields{{"customer_number", "4711"}, {"social_number", "12 345&x"}}));
    EXPECT_EQ(got[1].query, (vc_test::Fields{{"customer_number", "4711"}}));
    EXPECT_EQ(got[2].query, (vc_test::Fields{{"social_number", "S1"}}));
    EXPECT_EQ(got[3].target, path);
}

TEST_F(OneShot, ALookupNamingSeveralCustomersIsNoUniqueCustomer) {
    const std::string path = FakeCloud::resource("customers/lookup");
    const json a = {{"id", "a"}, {"customer_number", "12"}, {"record_url", "https://c/a"}};
    const json b = {{"id", "b"}, {"customer_number", "12"}, {"record_url", "https://c/b"}};
    // What counts is how many different customers the answer names, wherever it names them. The
    // same customer under both keys is still one, and a list of one is as good as a plain object.
    // The answer with "customer" given twice is put together as text because a json object holds a
    // key just once.
    const struct {
        const char* what;
        FakeResponse answer;
        LookupAnswer::Kind kind;
    } cases[] = {
        {"a list of two", FakeResponse::data({{"customer", json::array({a, b})}}), LookupAnswer::Kind::Several},
        {"a list beside", FakeResponse::data({{"customer", a}, {"customers", json::array({a, b})}}),
         LookupAnswer::Kind::Several},
        {"given twice",
         FakeResponse::make(200, R"({"data":{"customer":)" + a.dump() + R"(,"customer":)" + b.dump() + "}}",
                            "application/json"),
         LookupAnswer::Kind::Several},
        {"a list of one", FakeResponse::data({{"customer", json::array({a})}}), LookupAnswer::Kind::One},
        {"an empty list", FakeResponse::data({{"customer", json::array()}}), LookupAnswer::Kind::None},
        {"one", FakeResponse::data({{"customer", a}, {"customers", json::array({a})}}), LookupAnswer::Kind::One},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is pushed again before the second call because each call uses one up.
        cloud.push("GET", path, c.answer);
        auto answer = run(lookup_customer_answer(cloud.base_url(), client, "t", CustomerKey{"12", std::nullopt}));
        ASSERT_TRUE(answer) << answer.error().diagnostic();
        EXPECT_EQ(answer->kind, c.kind);
        EXPECT_EQ(answer->customer.has_value(), c.kind == LookupAnswer::Kind::One);
        cloud.push("GET", path, c.answer);
        auto unique = run(lookup_customer(cloud.base_url(), client, "t", CustomerKey{"12", std::nullopt}));
        ASSERT_TRUE(unique);
        // lookup_customer has no way to report several matches, so it gives none for them, just as
        // for no match; lookup_customer_answer keeps the two apart.
        EXPECT_EQ(unique->has_value(), c.kind == LookupAnswer::Kind::One);
    }
}

TEST_F(OneShot, SearchNeedsThreeCharactersAndReadsTheWholeList) {
    const std::string path = FakeCloud::resource("customers/search");
    const json a = {{"id", "a"}, {"record_url", "https://c/a"}};
    const json b = {{"id", "b"}, {"last_name", "Müller"}, {"record_url", "https://c/b"}};
    cloud.set("GET", path, FakeResponse::data(json::array({b, a})));

    // The minimum counts characters, not bytes: "äö" takes four bytes in UTF-8 and is still too
    // short. The result is an empty list without a request, not an error.
    auto two = run(search_customers(cloud.base_url(), client, "t", "äö"));
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->empty());
    EXPECT_EQ(cloud.count("GET", path), 0u);

    // A space at the end counts towards the three characters and is sent as typed. The hits keep
    // the cloud's order, b before a.
    for (std::string q : {"äöü", "ab "}) {
        auto r = run(search_customers(cloud.base_url(), client, "t", q));
        ASSERT_TRUE(r) << q;
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0].id, "b");
        EXPECT_EQ((*r)[1].id, "a");
    }
    auto got = cloud.requests("GET", path);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].query_value("q"), "äöü");
    EXPECT_EQ(got[1].query_value("q"), "ab ");

    // One entry that does not fit, here an id that is a number, fails the whole search; the good
    // entry beside it is not returned as a partial list.
    cloud.set("GET", path, FakeResponse::data(json::array({a, {{"id", 5}, {"record_url", "x"}}})));
    auto bad = run(search_customers(cloud.base_url(), client, "t", "abc"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text.starts_with("Antwort nicht parsebar (Zeile 1, Spalte ")) << bad.error().text;
}

}  // namespace

namespace {

TEST_F(OneShot, LogoutRefreshesOnceAfter401AndCountsForbiddenAsDone) {
    const std::string path = FakeCloud::resource("logout");
    const std::string token_path(FakeCloud::kToken);
    // An empty want means the logout succeeds, and an empty token_answer leaves the token route at
    // the fake's own answer. The last two numbers are the requests expected on the logout and
    // token routes.
    struct Case {
        std::string name;
        std::vector<FakeResponse> answers;
        bool due_without_client_id;  // the token set cannot be refreshed at all
        std::optional<FakeResponse> token_answer;
        std::optional<LogoutError> want;
        std::size_t logouts;
        std::size_t refreshes;
    };
    // A 401 allows one refresh and one more try: with 401 twice there are two logouts and one
    // refresh, and the second 401 is reported as unreachable. A 403 counts as success, and a 500
    // is not tried again. When no usable token can be had, the result is NoValidToken, whether
    // before the first logout (0 and 0 requests) or after a 401 (1 and 1).
    const Case cases[] = {
        {"accepted", {FakeResponse::empty(204)}, false, {}, {}, 1, 0},
        {"forbidden counts as logged out", {FakeResponse::empty(403)}, false, {}, {}, 1, 0},
        {"401 then ok", {FakeResponse::empty(401), FakeResponse::empty(200)}, false, {}, {}, 2, 1},
        {"401 twice",
         {FakeResponse::empty(401), FakeResponse::empty(401)},
         false,
         {},
         LogoutError::unreachable("HTTP 401"),
         2,
         1},
        {"401 then 500",
         {FakeResponse::empty(401), FakeResponse::empty(500)},
         false,
         {},
         LogoutError::unreachable("HTTP 500"),
         2,
         1},
        {"server error", {FakeResponse::empty(500)}, false, {}, LogoutError::unreachable("HTTP 500"), 1, 0},
        {"terminal token", {}, true, {}, LogoutError::no_valid_token(), 0, 0},
        {"401 then terminal refresh",
         {FakeResponse::empty(401)},
         false,
         FakeResponse::oauth_error(400, "invalid_grant"),
         LogoutError::no_valid_token(),
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fake, so leftover answers and counts must go first. Without the
        // reset, a token refusal set by one case would also hit the cases after it.
        cloud.reset_route("POST", path);
        cloud.reset_route("POST", token_path);
        cloud.clear_requests();
        for (const auto& a : c.answers) cloud.push("POST", path, a);
        if (c.token_answer) cloud.set("POST", token_path, *c.token_answer);
        auto store = std::make_shared<KeyringTokenStore>(std::make_shared<platform::MemorySecretStore>());
        // Expiry 0 makes the token due at once, and without a client id the refresh fails before
        // any request. The other set is valid for another hour, so the first logout goes out with
        // tok-1 and a refresh can come from a 401 alone.
        TokenSet set = c.due_without_client_id
                           ? TokenSet{"old", "r", 0, std::nullopt}
                           : TokenSet{"tok-1", "r", static_cast<std::int64_t>(now_secs()) + 3600, "dc-1"};
        auto tokens =
            TokenManager::create(cloud.base_url(), client, store, "t-" + c.name, set, std::chrono::seconds(60));

        auto r = run(logout_device(tokens, cloud.base_url(), client));
        if (c.want) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.want);
        } else {
            EXPECT_TRUE(r) << r.error().diagnostic();
        }
        auto got = cloud.requests("POST", path);
        EXPECT_EQ(got.size(), c.logouts);
        EXPECT_EQ(cloud.count("POST", token_path), c.refreshes);
        // The case with the terminal token sends no logout, so there is no first request to look
        // at.
        if (!got.empty()) {
            EXPECT_EQ(got[0].bearer(), "tok-1");
        }
        if (got.size() == 2) {
            EXPECT_NE(got[1].bearer(), "tok-1");  // the second try carries the refreshed token
        }
    }
}

TEST_F(OneShot, LogoutOfAnUnreachableCloud) {
    auto store = std::make_shared<KeyringTokenStore>(std::make_shared<platform::MemorySecretStore>());
    // The token is valid for another hour, so no refresh is needed first and the failure comes
    // from the logout request itself.
    auto tokens = TokenManager::create(cloud.base_url(), client, store, "t-down",
                                       TokenSet{"tok-1", "r", static_cast<std::int64_t>(now_secs()) + 3600, "dc"},
                                       std::chrono::seconds(60));
    auto base = cloud.base_url();
    cloud.shut_down();
    auto r = run(logout_device(tokens, base, client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LogoutError::Kind::Unreachable);
    // The text of the network error is carried over into the logout error, so the cause stays
    // visible.
    EXPECT_TRUE(r.error().text.starts_with("Netzwerkfehler: ")) << r.error().text;
    EXPECT_EQ(LogoutError::no_valid_token().diagnostic(), "NoValidToken");
    EXPECT_EQ(LogoutError::unreachable("HTTP 401").diagnostic(), "Unreachable(\"HTTP 401\")");
}

}  // namespace

}  // namespace cloud_test_file
