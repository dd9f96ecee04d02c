#include "proxy_core/text.hpp"

#include <gtest/gtest.h>

using proxy_core::is_valid_utf8;

TEST(Text, Utf8Check) {
    EXPECT_TRUE(is_valid_utf8("Grüße ✓ 𝄞"));
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF, the last one
    // cut short, overlong, surrogate, above U+10FFFF, cut short at the end, lone continuation byte
    for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Text, ShownTextIsCleanAndBounded) {
    using proxy_core::shown_text;
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"Gerät", 10, "Gerät"},
        {"", 10, ""},
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghijk", 10, "abcdefg\xE2\x80\xA6"},
        {"abcdefgäij", 10, "abcdefg\xE2\x80\xA6"},  // ä would fit, but not with the ellipsis behind it
        {"abcdefäghij", 10, "abcdef\xE2\x80\xA6"},  // the cut falls inside ä: it goes whole
        {"a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
        {"\xFF\xFF\xFF\xFF", 10, "\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\xA6"},
        {std::string(1 << 20, 'x'), 200, std::string(197, 'x') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        auto shown = shown_text(c.in, c.max);
        EXPECT_EQ(shown, c.out) << c.in.substr(0, 20);
        EXPECT_LE(shown.size(), c.max);
        EXPECT_TRUE(is_valid_utf8(shown));
    }
}
