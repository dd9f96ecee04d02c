/*
 * Checks which addresses may be opened in the user's browser. open_cloud_address tests the address
 * first and hands it to the opener if it passes, otherwise it answers with kAddressRefused and the
 * opener hears nothing. The answer arrives through a callback, which a helper turns into a return
 * value.
 */
#include "desktop/core/open_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace open_address_test_file {

namespace {

// The fake opener finishes before it returns.
std::expected<void, std::string> open_now(platform::Opener& opener, std::string_view url) {
    // The callback writes into this local variable, so it has to run before the function returns;
    // a missing answer throws instead of reading an empty optional.
    std::optional<std::expected<void, std::string>> got;
    desktop::open_cloud_address(opener, url, [&](std::expected<void, std::string> r) { got = std::move(r); });
    if (!got) throw std::runtime_error("no answer");
    return *got;
}

TEST(OpenAddress, OnlySecureAddressesAreHandedToTheOpener) {
    struct Case {
        const char* url;
        bool opened;
    };
    // Plain http passes for the local machine alone, and the whole host counts:
    // "127.0.0.1.evil.example" merely begins like it. Refused as well are an empty host or port,
    // user data before an @, spaces, line breaks and ill-formed UTF-8.
    const Case cases[] = {
        {"https://cloud.vartel.de/kunden/7", true},
        {"HTTPS://cloud.vartel.de:8443/kunden/7?tab=akte#oben", true},
        {"https://[2001:db8::1]/k", true},
        {"https://xn--mller-kva.example/k", true},
        {"http://127.0.0.1:8080/kunden/7", true},  // the fake cloud of tests
        {"http://localhost/k", true},
        {"http://[::1]:9/k", true},
        {"http://cloud.vartel.de/kunden/7", false},
        {"http://127.0.0.1.evil.example/k", false},
        {"http://192.168.1.5/k", false},
        {"https://", false},
        {"https:///pfad", false},
        {"https://:443/k", false},
        {"https://host:/k", false},
        {"https://host:abc/k", false},
        {"https://cloud.vartel.de@evil.example/k", false},
        {"https://evil.example\\@cloud.vartel.de/", false},
        {"https://cloud.vartel.de/k\nzweite", false},
        {" https://cloud.vartel.de/k", false},
        {"https://cloud.vartel.de/k k", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"mailto:support@vartel.de", false},
        {"tel:+4930123", false},
        {"//cloud.vartel.de/k", false},
        {"", false},
        {"https://cloud.vartel.de/\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        platform::FakeOpener opener;
        auto done = open_now(opener, c.url);
        ASSERT_EQ(done.has_value(), c.opened);
        if (c.opened) {
            // The opener gets the address unchanged, so "HTTPS" stays in capitals.
            EXPECT_EQ(opener.opened_urls(), std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(done.error(), desktop::kAddressRefused);
            EXPECT_TRUE(opener.opened_urls().empty());
        }
    }
}

// The address passes here, so the error must be the opener's own text and not the refusal.
TEST(OpenAddress, TheOpenersFailureIsPassedOn) {
    platform::FakeOpener opener;
    opener.fail_with("Kein Browser eingerichtet");
    auto done = open_now(opener, "https://cloud.vartel.de/k");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Kein Browser eingerichtet");
}

}  // namespace

}  // namespace open_address_test_file
