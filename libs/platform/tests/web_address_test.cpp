/*
 * Feeds tables of addresses to the two address checks and compares the verdict, accepted or
 * refused, with the expected one. Every refusal in the tables must carry the same text, so a
 * caller cannot tell from it which rule an address broke. The last test goes through a fake opener
 * instead and shows that the check stands in front of the launch: a refused address is neither
 * recorded as opened nor able to reach the opener's own failure.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "platform/shell.hpp"

namespace web_address_test_file {

namespace {

using platform::check_web_address;

struct Case {
    // A C string ends at its first NUL, so an address with an embedded NUL cannot be a row here.
    const char* url;
    bool allowed;
};

// What may reach the browser: https anywhere, http only to this machine; anything a browser could read as
// another host, scheme or credentials is refused.
TEST(WebAddress, OnlyHttpsOrLoopbackHttpPasses) {
    const Case cases[] = {
        {"https://app.vartel.de/aktivieren", true},
        {"https://app.vartel.de/aktivieren?code=WDJB-MJHT", true},
        {"HTTPS://App.Vartel.de", true},
        {"https://app.vartel.de:8443/x#frag", true},
        {"https://b\xC3\xBC"
         "cher.example/",
         false},
        {"https://xn--bcher-kva.example/", true},
        {"https://a.example\xE3\x80\x82"
         "evil/",
         false},
        {"https://\xD0\xB0pp.vartel.de/", false},
        {"https://app.vartel.de\xEF\xBC\x8E"
         "evil/",
         false},
        {"https://app.vartel.de/\xE2\x80\xAE"
         "fdp.exe",
         false},
        {"https://app.vartel.de/?q=\xE2\x81\xA6"
         "x",
         false},
        {"https://app.vartel.de/\xE2\x80\x8F", false},
        {"https://app.vartel.de/\xD8\x9C", false},
        {"https://app.vartel.de/\xC3\xBC"
         "ber",
         true},
        {"https://app_x.vartel.de/", true},
        {"https://app.vartel.de%2e/", false},
        {"https://[2001:db8::1]/x", true},
        {"http://127.0.0.1:4711/aktivieren", true},
        {"http://127.8.9.10/", true},
        {"http://localhost:8080/", true},
        {"http://LOCALHOST/", true},
        {"http://[::1]:99/x", true},
        {"http://app.vartel.de/aktivieren", false},
        {"http://10.0.0.1/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.evil.example/", false},
        {"http://127.1/", false},
        {"http://0177.0.0.1/", false},
        {"http://127.0.0.256/", false},
        {"http://localhost.evil.example/", false},
        {"http://127.0.0.1@evil.example/", false},
        {"https://user:pw@app.vartel.de/", false},
        {"http://evil.example/?u=http://127.0.0.1/", false},
        {"http://127.0.0.1\\@evil.example/", false},
        {"https:app.vartel.de", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"https://app.vartel.de:99999/", false},
        {"https://app.vartel.de:44x/", false},
        {"https://[::1/", false},
        {"https://app.vartel.de/a b", false},
        {"https://app.vartel.de/\n", false},
        {" https://app.vartel.de/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://app.vartel.de/", false},
        {"mailto:support@vartel.de", false},
        {"", false},
        {"app.vartel.de", false},
        {"https://app.vartel.de/\xFF", false},
        {"https://b\xC3"
         "cher.example/",
         false},
        {"https://app.vartel.de/\xC0\xAF", false},
        {"https://\xED\xA0\x80.example/", false},
    };
    for (const auto& c : cases) {
        auto checked = check_web_address(c.url);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
        // error() may be read only when there is no value, hence the guard; a wrong verdict is
        // already reported above and the loop goes on with the next row.
        if (!checked) {
            EXPECT_EQ(checked.error().message, platform::kWebAddressRefused) << c.url;
        }
    }
}

// Addresses for the window's opener and a customer's record: https alone, spelt as the allow list has it, and
// never longer than the bound, whatever else holds.
TEST(WebAddress, HttpsAloneWithinTheBound) {
    const std::string base = "https://kunden.example.org/";
    // Fills up to exactly the bound: base has 27 bytes, so kMaxWebAddressBytes - 27 letters
    // follow. One more "a" is then the shortest address that is too long.
    const std::string longest = base + std::string(platform::kMaxWebAddressBytes - base.size(), 'a');
    const struct {
        // Owns its text, since some rows are built at run time and a plain pointer would outlive
        // the temporary string.
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://kunden.example.org/akte/7", true},
        {longest, true},
        {longest + "a", false},
        {base + std::string(10 * 1024, 'a'), false},
        {"HTTPS://kunden.example.org/", false},
        {"http://127.0.0.1:4711/akte", false},
        {"https://kunden.example.org\\@bank.example/akte", false},
        {"https://kunde@kunden.example.org/", false},
        {"https://kunden.example.org/ak te", false},
        {"https://kunden.example.org/akte\n", false},
        {"mailto:a@example.org", false},
    };
    for (const auto& c : cases) {
        auto checked = platform::check_https_address(c.url);
        // Cut to 80 bytes because one row is over 10 KiB long.
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url.substr(0, 80);
        if (!checked) {
            EXPECT_EQ(checked.error().message, platform::kWebAddressRefused);
        }
    }
    // The general check keeps the same bound, not just the https one.
    EXPECT_FALSE(check_web_address(longest + "a"));
}

TEST(WebAddress, TheOpenerLaunchesOnlyWhatPasses) {
    platform::FakeOpener opener;
    // The fake finishes before it returns.
    auto open_url = [&](std::string_view url) {
        // Stays empty until the callback runs, which keeps "no answer" apart from an answer that
        // is a failure.
        std::optional<std::expected<void, platform::ShellError>> got;
        // The callback writes to a local by reference, so it must run before this lambda returns.
        opener.open_url(url, [&](std::expected<void, platform::ShellError> r) { got = std::move(r); });
        // ASSERT_* needs a function returning void; throwing fails the test instead of reading an
        // empty optional.
        if (!got) throw std::runtime_error("no answer");
        return *got;
    };
    EXPECT_TRUE(open_url("https://app.vartel.de/aktivieren"));
    auto refused = open_url("http://app.vartel.de/aktivieren");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, platform::kWebAddressRefused);
    EXPECT_FALSE(open_url("file:///etc/passwd"));
    // Three addresses were asked for by now, and only the accepted one is recorded.
    EXPECT_EQ(opener.opened_urls(), std::vector<std::string>{"https://app.vartel.de/aktivieren"});

    // A refusal comes before the facility is asked: its own failure shows only for an address that passed.
    opener.fail_with("Kein Browser");
    EXPECT_EQ(open_url("javascript:x").error().message, platform::kWebAddressRefused);
    EXPECT_EQ(open_url("https://x.example/").error().message, "Kein Browser");
}

}  // namespace

}  // namespace web_address_test_file
