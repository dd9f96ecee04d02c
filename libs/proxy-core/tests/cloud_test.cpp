/*
 * Pins down how cloud replies become results: URL joining, mapping of HTTP statuses to
 * `PostError`, extraction of the OAuth error code, and reading of the `data` envelope. Most tests
 * feed hand-built responses straight into the parsing functions and need no network. The last one
 * sends a real request to a `FakeCloud` that has been shut down, to cover failure below HTTP.
 */
#include "proxy_core/cloud.hpp"

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"

using namespace proxy_core;
using vc_test::FakeCloud;
using vc_test::FakeResponse;

namespace {

// Leaves the middle member of the response empty, as the tests using it look at status and body.
http::Response answer(std::uint16_t status, std::string body = {}) { return http::Response{status, {}, std::move(body)}; }

TEST(CloudAddress, TrailingAndLeadingSlashesCollapse) {
    // Three bases times three paths must all give this one URL, so exactly one slash ends up at
    // each joint.
    const std::string want = "https://c.example/api/oauth/v2/resource/rorizar/jobs/1/status";
    for (auto base : {"https://c.example", "https://c.example/", "https://c.example///"})
        for (auto path : {"jobs/1/status", "/jobs/1/status", "//jobs/1/status"})
            EXPECT_EQ(rorizar_resource_url(base, path), want) << base << " " << path;
    // Slashes collapse at the joints alone: the base keeps its own path `/x`, and the double slash
    // inside `a//b` survives.
    EXPECT_EQ(rorizar_resource_url("https://c.example/x//", "a//b"),
              "https://c.example/x/api/oauth/v2/resource/rorizar/a//b");
}

// Status is judged first and the body matters for 403 alone. `client_revoked` there means revoked,
// while the same code under 401 stays unauthorized and under 503 stays transient. A 403 with an
// unreadable body, or an `error` that is not a string, falls back to transient, so a proxy's HTML
// page cannot pass for a revocation.
TEST(CloudClassify, StatusesMapToPostErrors) {
    struct Case {
        std::uint16_t status;
        std::string body;
        // Empty means the response counts as success and must come through with its body intact.
        std::optional<PostError> want;
    };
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

// Unparsable text, a non-object and a non-string `error` all give an empty optional, so callers
// need no separate parse check.
TEST(CloudClassify, OauthErrorCode) {
    EXPECT_EQ(oauth_error_code(R"({"error":"slow_down"})"), "slow_down");
    EXPECT_EQ(oauth_error_code(R"({"error":null})"), std::nullopt);
    EXPECT_EQ(oauth_error_code(R"(["error"])"), std::nullopt);
    EXPECT_EQ(oauth_error_code("nope"), std::nullopt);
    EXPECT_EQ(oauth_error_code(""), std::nullopt);
}

TEST(CloudEnvelope, ReadsDataAndReportsWhereReadingStopped) {
    auto read_text = [](const json::Json& v) { return json::read_value<std::string>(v, "data"); };
    auto ok = read_data_envelope(answer(200, R"({"data":"hi","more":1})"), read_text);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "hi");

    // An empty body fails even under a 2xx status, and the position is column 0 because nothing
    // was read.
    EXPECT_EQ(read_data_envelope(answer(204, ""), read_text).error(), "Antwort nicht parsebar (Zeile 1, Spalte 0)");
    // The column counts characters read on that line before the error: two spaces, `"data"`, the
    // colon and a space make 10, and `x` is what stops it.
    EXPECT_EQ(read_data_envelope(answer(200, "{\n  \"data\": x}"), read_text).error(),
              "Antwort nicht parsebar (Zeile 2, Spalte 10)");
    // Records that do not fit are reported at the end of the text.
    EXPECT_EQ(read_data_envelope(answer(200, R"({"dat":"hi"})"), read_text).error(),
              "Antwort nicht parsebar (Zeile 1, Spalte 12)");
    EXPECT_EQ(read_data_envelope(answer(200, R"({"data":5})"), read_text).error(),
              "Antwort nicht parsebar (Zeile 1, Spalte 10)");
    // A repeated key is an error instead of the last value winning; the column is the full length
    // of the text, 23.
    EXPECT_EQ(read_data_envelope(answer(200, R"({"data":"a","data":"b"})"), read_text).error(),
              "Antwort nicht parsebar (Zeile 1, Spalte 23)");
}

TEST(CloudSend, TransportFailureIsTransientNetworkError) {
    FakeCloud cloud;
    // The address is taken while the server still runs, then nothing answers there.
    auto base = cloud.base_url();
    cloud.shut_down();
    auto r = vc_test::block_on(send_request(poll_client(), resource_request(http::Method::Get, base, "jobs", "t")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PostError::Kind::Transient);
    // Just the prefix is compared, since the rest of the text comes from the failure itself.
    EXPECT_TRUE(r.error().text.starts_with("Netzwerkfehler: ")) << r.error().text;
}

}  // namespace
