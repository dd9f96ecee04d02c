#include "proxy_core/records/text.hpp"

#include <gtest/gtest.h>

namespace text_test_file {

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
        {"a\xFF"
         "b",
         10,
         "a\xEF\xBF\xBD"
         "b"},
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

// What goes into a log line or an error text: one line whatever the value held, cut without tearing an escape.
TEST(Text, ShownLineWritesControlCharactersOut) {
    using proxy_core::shown_line;
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"Gerät", 10, "Gerät"},
        {"abcdefghijk", 10, "abcdefg\xE2\x80\xA6"},
        {"abcdefäghij", 10, "abcdef\xE2\x80\xA6"},
        {"a\xFF"
         "b",
         10,
         "a\xEF\xBF\xBD"
         "b"},
        {"a\r\nb\tc", 20, "a\\r\\nb\\tc"},
        {"\x1b[31mrot", 20, "\\x1b[31mrot"},
        {std::string("a\0b", 3), 10, "a\\x00b"},
        {"a\x7f"
         "b",
         10, "a\\x7fb"},
        {"a\xC2\x85"
         "b\xC2\xA0",
         20, "a\\u0085b\xC2\xA0"},  // NEL is a control, the no-break space is not
        {"abcdefgh\n", 10, "abcdefgh\\n"},
        {"abcdefghi\n", 10, "abcdefg\xE2\x80\xA6"},
        {"abcde\x01xyz", 10, "abcde\xE2\x80\xA6"},  // the escape goes whole or not at all
        {std::string(1 << 20, '\n'), 200,
         [] {
             std::string s;
             for (int i = 0; i < 98; ++i) s += "\\n";
             return s + "\xE2\x80\xA6";
         }()},
    };
    for (const auto& c : cases) {
        auto shown = shown_line(c.in, c.max);
        EXPECT_EQ(shown, c.out) << c.in.substr(0, 20);
        EXPECT_LE(shown.size(), c.max);
        EXPECT_TRUE(is_valid_utf8(shown));
        EXPECT_FALSE(proxy_core::first_control(shown));
    }
    EXPECT_EQ(proxy_core::first_control("ok"), std::nullopt);
    EXPECT_EQ(proxy_core::first_control("o\xC2\x9Fk\n"), U'\u009F');
    EXPECT_EQ(proxy_core::escape_controls(std::string("\0\x1b\xFF", 3)), "\\x00\\x1b\xFF");
}

}  // namespace text_test_file
