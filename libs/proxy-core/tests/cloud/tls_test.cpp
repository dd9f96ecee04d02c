// https against the fake cloud with a test CA: what the client trusts, what it refuses, and cloud requests over it.
#include "proxy_core/cloud/http.hpp"

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "proxy_core/cloud/cloud.hpp"
#include "proxy_core/cloud/device_auth.hpp"
#include "proxy_core/cloud/upload.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

namespace tls_test_file {

using namespace proxy_core;
using namespace std::chrono_literals;
using vc_test::FakeCloud;
using vc_test::FakeCloudTls;
using vc_test::FakeResponse;
using vc_test::TestCa;

namespace {

// The result of create is dereferenced without a check, so a client has to come out even when the
// file cannot be used. AnUnreadableCaFileFailsTheRequest relies on that: the bad file shows up as
// an error of the request, not here.
http::Client trusting(const std::filesystem::path& ca_file) {
    http::ClientOptions options;
    options.ca_file = ca_file;
    return *http::Client::create(options);
}

http::Result send(const http::Client& c, http::Request r) { return vc_test::block_on(c.send(std::move(r))); }

// The cloud's own base_url names 127.0.0.1. This keeps the port and swaps the host, so the host
// check can be tried with a name and with an address against the same server.
std::string with_host(const FakeCloud& cloud, std::string_view host) {
    return "https://" + std::string(host) + ":" + std::to_string(cloud.port());
}

TEST(Tls, TheClientTrustsOnlyTheGivenCaAndChecksTheHostName) {
    // CloudCa hands the client the CA that signed the cloud's certificate, OtherCa an unrelated
    // one, and SystemStore no file at all, which leaves the client at its defaults.
    enum class Trust { CloudCa, OtherCa, SystemStore };
    // libcurl's texts (with OpenSSL): each refusal for its own reason, not merely some failure.
    static constexpr const char* kWrongHost = "no alternative certificate subject name matches";
    static constexpr const char* kUnknownCa = "SSL certificate problem: unable to get local issuer certificate";
    struct Case {
        const char* what;
        std::vector<std::string> names;  // of the cloud's certificate
        Trust trust;
        const char* host;     // of the request address
        const char* refusal;  // part of the client's text; none: the request succeeds
    };
    const Case cases[] = {
        {"address entry", {"127.0.0.1", "localhost"}, Trust::CloudCa, "127.0.0.1", nullptr},
        {"name entry", {"127.0.0.1", "localhost"}, Trust::CloudCa, "localhost", nullptr},
        {"certificate for another host", {"cloud.other.test"}, Trust::CloudCa, "127.0.0.1", kWrongHost},
        {"a name does not stand for its address", {"localhost"}, Trust::CloudCa, "127.0.0.1", kWrongHost},
        {"unknown CA", {"127.0.0.1", "localhost"}, Trust::OtherCa, "127.0.0.1", kUnknownCa},
        {"test CA not in the system store", {"127.0.0.1", "localhost"}, Trust::SystemStore, "127.0.0.1", kUnknownCa},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vc_test::TempDir dir;
        // The names are part of the certificate, so each case needs its own cloud, with a CA made
        // for it.
        FakeCloud cloud(FakeCloudTls{.ca = TestCa{}, .names = c.names});
        cloud.set("GET", "/me", FakeResponse::data({{"ok", true}}));
        // The SystemStore case keeps this client; the other two replace it below.
        http::Client client = *http::Client::create();
        if (c.trust == Trust::CloudCa) client = trusting(cloud.write_ca_file(dir.path()));
        if (c.trust == Trust::OtherCa) {
            // This file is a proper CA certificate, so reading it works and the refusal comes from
            // the missing issuer, not from a bad file.
            TestCa other;
            other.write_pem(dir / "other.pem");
            client = trusting(dir / "other.pem");
        }

        auto req = http::Request::get(with_host(cloud, c.host) + "/me");
        // The token is set for the refused cases too. Without it, the empty request list checked
        // at the end would say less: that no token left the client.
        req.bearer = "secret";
        auto r = send(client, req);

        if (!c.refusal) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, R"({"data":{"ok":true}})");
            ASSERT_EQ(cloud.requests().size(), 1u);
            EXPECT_EQ(cloud.requests()[0].bearer(), "secret");
        } else {
            ASSERT_FALSE(r) << r->status;
            // The same kind as every TLS failure, so that it reads as a network error ("Netzwerkfehler").
            EXPECT_EQ(r.error().kind, http::ErrorKind::Other);
            EXPECT_EQ(transport_kind(r.error()), "Netzwerkfehler");
            EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
            // A wrong host and an unknown issuer share this German text. Only the message, checked
            // above, tells them apart.
            EXPECT_EQ(r.error().german(), "Zertifikat des Servers nicht vertrauenswürdig");
            EXPECT_TRUE(cloud.requests().empty()) << "the request, token and all, reached an untrusted server";
        }
    }
}

TEST(Tls, AnUnreadableCaFileFailsTheRequest) {
    FakeCloud cloud(FakeCloudTls{});
    vc_test::TempDir dir;
    // This file can be opened and has the PEM frame, but its body does not decode. missing.pem is
    // not created at all, so the loop covers a failed open and a failed parse.
    vc_test::write_file(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    for (auto file : {dir / "missing.pem", dir / "broken.pem"}) {
        SCOPED_TRACE(file.string());
        auto r = send(trusting(file), http::Request::get(cloud.base_url() + "/me"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, http::ErrorKind::Other);
        // The message has to name the file, which sets this failure apart from a server
        // certificate that was refused.
        EXPECT_NE(r.error().message.find(file.string()), std::string::npos) << r.error().message;
        EXPECT_TRUE(cloud.requests().empty());
    }
}

TEST(Tls, TheCloudSpeaksTlsAgainAfterARestart) {
    vc_test::TempDir dir;
    FakeCloud cloud(FakeCloudTls{});
    EXPECT_TRUE(cloud.base_url().starts_with("https://127.0.0.1:"));
    // The CA file is written once and the client kept to the end, so the last request succeeds
    // only if the restarted cloud still shows a certificate from this same CA.
    auto client = trusting(cloud.write_ca_file(dir.path()));
    ASSERT_TRUE(send(client, http::Request::get(cloud.base_url() + "/a")));
    cloud.shut_down();
    auto down = send(client, http::Request::get(cloud.base_url() + "/b"));
    ASSERT_FALSE(down);
    // Nobody listens now, so the kind is Connect. A refused certificate gives Other, as the tests
    // above check.
    EXPECT_EQ(down.error().kind, http::ErrorKind::Connect);
    cloud.restart();
    auto back = send(client, http::Request::get(cloud.base_url() + "/c"));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(cloud.count("GET", "/c"), 1u);
}

TEST(Tls, PlainCloudHasNoCaToWrite) {
    FakeCloud cloud;
    vc_test::TempDir dir;
    EXPECT_FALSE(cloud.tls());
    EXPECT_TRUE(cloud.base_url().starts_with("http://127.0.0.1:"));
    // Without TLS there is no CA, and asking for its file is a misuse by the test: it throws
    // instead of writing an empty file.
    EXPECT_THROW(cloud.write_ca_file(dir.path()), std::logic_error);
}

// Cloud requests end to end over https: success with the CA, the German network error without it.
TEST(TlsCloud, AccountInformationOverHttps) {
    vc_test::TempDir dir;
    FakeCloud cloud(FakeCloudTls{});
    auto good = trusting(cloud.write_ca_file(dir.path()));

    auto me = vc_test::block_on(get_me(cloud.base_url(), good, "tok-1"));
    ASSERT_TRUE(me) << me.error().diagnostic();
    ASSERT_TRUE(me->identity.company);
    EXPECT_EQ(cloud.requests("GET", FakeCloud::resource("me")).at(0).bearer(), "tok-1");

    auto untrusting = *http::Client::create();
    // A bare request to the address that get_me uses supplies libcurl's text, so the comparison
    // below need not spell it out.
    auto direct = send(untrusting, http::Request::get(connect_resource_url(cloud.base_url(), "me")));
    ASSERT_FALSE(direct);
    auto refused = vc_test::block_on(get_me(cloud.base_url(), untrusting, "tok-1"));
    ASSERT_FALSE(refused);
    // German for a person, libcurl's English for the log.
    constexpr const char* kUntrusted = "Netzwerkfehler: Zertifikat des Servers nicht vertrauenswürdig";
    // The whole error is compared: that it is transient, the German text and the text for the log.
    EXPECT_EQ(refused.error(), PostError::transient(kUntrusted, direct.error().message));

    // Pairing meets the same refusal, but its message appends the address it tried to reach.
    auto pairing = vc_test::block_on(request_device_authorization(untrusting, cloud.base_url()));
    ASSERT_FALSE(pairing);
    EXPECT_EQ(pairing.error().message(),
              std::string(kUntrusted) + " (Ziel: " + device_authorization_url(cloud.base_url()) + ")");
    EXPECT_EQ(cloud.requests().size(), 1u);  // only the trusted one arrived
}

TEST(TlsCloud, AResultUploadWithAnAttachmentOverHttps) {
    vc_test::TempDir dir;
    FakeCloud cloud(FakeCloudTls{});
    auto client = trusting(cloud.write_ca_file(dir.path()));
    // Expired, so that the token refresh goes over https as well.
    TokenSet expired{"tok-0", "refresh-0", static_cast<std::int64_t>(now_secs()) - 10, "device-client-1"};
    auto store = std::make_shared<KeyringTokenStore>(std::make_shared<platform::MemorySecretStore>());
    // The set expired 10 s ago and the skew is 60 s, so the first request for a token must refresh
    // before the upload can start. Manager and uploader share the trusting client.
    auto tokens = TokenManager::create(cloud.base_url(), client, store, "tenant-1", expired, 60s);
    Uploader uploader{
        .base_url = cloud.base_url(),
        .tokens = tokens,
        .client = client,
        .device_kinds = std::make_shared<const std::map<std::string, std::string>>(
            std::map<std::string, std::string>{{"dev-1", "gdt"}}),
        .sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; },
    };
    // Larger than one TLS record many times over.
    std::string pdf(300 * 1024, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 16384 bytes a TLS record can
    // carry (the remainder is 69). A record lost, repeated or swapped would therefore change the
    // content.
    for (std::size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 7 % 251);
    vc_test::write_file(dir / "befund.pdf", pdf);
    ResultRow row;
    row.uuid = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    row.device_id = "dev-1";
    row.values_json = "[]";
    // The row holds the list of paths as JSON text; dump takes care of quoting.
    row.attachments_json = nlohmann::json::array({(dir / "befund.pdf").string()}).dump();
    row.notes_json = "[]";

    auto r = vc_test::block_on(uploader.upload_result_http_only(row));

    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(cloud.count("POST", std::string(FakeCloud::kToken)), 1u);
    auto got = cloud.requests("POST", FakeCloud::resource("results"));
    ASSERT_EQ(got.size(), 1u);
    // The fake cloud's refresh hands out access-1. Seeing it here instead of tok-0 shows that the
    // refresh came before the upload.
    EXPECT_EQ(got[0].bearer(), "access-1");
    ASSERT_EQ(got[0].parts.size(), 2u);
    EXPECT_EQ(got[0].parts[1].filename, "befund.pdf");
    EXPECT_EQ(got[0].parts[1].data, pdf);
}

}  // namespace

}  // namespace tls_test_file
