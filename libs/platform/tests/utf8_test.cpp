#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8_test_file {

namespace {

using platform::decode_utf8;

// Each ill-formed sequence is as long as its maximal ill-formed prefix: what lossy text, counting and trimming
// then agree on.
TEST(Utf8, DecodesOneCharacterStrictly) {
    struct Case {
        std::string in;
        char32_t code_point;
        std::size_t length;
        bool valid;
    };
    const Case cases[] = {
        {"a", U'a', 1, true},
        {"\xC3\xA4x", U'ä', 2, true},
        {"\xE2\x9C\x93", U'✓', 3, true},
        {"\xF0\x9D\x84\x9E", U'\U0001D11E', 4, true},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
        {"\x80", 0x80, 1, false},              // lone continuation byte
        {"\xC0\xA0", 0xC0, 1, false},          // overlong space
        {"\xE0\x80\x80", 0xE0, 1, false},      // overlong
        {"\xED\xA0\x80", 0xED, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
        {"\xF5\x80", 0xF5, 1, false},          // no lead byte
        {"\xE2\x82", 0xE2, 2, false},          // cut at the end
        {"\xE2\x82x", 0xE2, 2, false},         // cut before another character
        {"\xF0\x9F\x98", 0xF0, 3, false},
    };
    for (const auto& c : cases) {
        const auto d = decode_utf8(c.in, 0);
        EXPECT_EQ(d.valid, c.valid) << c.in;
        EXPECT_EQ(d.length, c.length) << c.in;
        EXPECT_EQ(d.code_point, c.code_point) << c.in;
        EXPECT_EQ(platform::is_valid_utf8(c.in.substr(0, d.length)), c.valid) << c.in;
    }
}

TEST(Utf8, EncodesWhatItDecodes) {
    for (char32_t cp : {U'\0', U'a', U'\u007F', U'\u0080', U'ä', U'\u07FF', U'\u0800', U'✓', U'\uFFFD', U'\U00010000',
                        U'\U0010FFFF'}) {
        std::string text;
        platform::append_utf8(text, cp);
        const auto d = decode_utf8(text, 0);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.code_point, cp);
        EXPECT_EQ(d.length, text.size());
    }
}

TEST(Utf8, TrimsUnicodeSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  Müller  ", "Müller"},
        {"\xC2\xA0\xE3\x80\x80"
         "Ab c\xE2\x80\xAF\xC2\x85",
         "Ab c"},  // no-break, ideographic, narrow space, NEL
        {"\xE2\x80\x8B"
         "a",
         "\xE2\x80\x8B"
         "a"},  // a zero-width space is no white space
        {"\xC0\xA0"
         "a\xC0\xA0",
         "\xC0\xA0"
         "a\xC0\xA0"},              // an overlong space is no space
        {" \xFF ", "\xFF"},         // ill-formed bytes stay
        {" \xE2\x80", "\xE2\x80"},  // and are never cut into
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::trim_unicode(in), out) << in;
}

TEST(Utf8, CountsCharacters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"äöü", 3},
        {"a\xF0\x9D\x84\x9E", 2},
        {"\xE2\x82"
         "a",
         2},
        {"\xFF\xFF", 2},
    };
    for (const auto& [in, n] : cases) EXPECT_EQ(platform::char_count(in), n) << in;
    EXPECT_EQ(platform::char_offset("äöü", 2), 4u);
    EXPECT_EQ(platform::char_offset("äöü", 9), 6u);
    EXPECT_EQ(platform::char_offset("\xE2\x82"
                                    "ab",
                                    1),
              2u);
}

// A quoted value shows where it ends whatever it holds, and stays one bounded line.
TEST(Utf8, QuotedLineIsUnambiguous) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"Received ", 20, "\"Received \""},
        {"x\ny", 20, R"("x\ny")"},
        {"0\"\\", 20, R"("0\"\\")"},
        {std::string("a\0\x1b", 3), 20, R"("a\x00\x1b")"},
        {"a\xFF", 20, "\"a\xEF\xBF\xBD\""},
        {"abcdefghijk", 10, "\"abcdefg\xE2\x80\xA6\""},
        {"abcdefghi\"", 10, "\"abcdefg\xE2\x80\xA6\""},  // an escape goes whole or not at all
    };
    for (const auto& c : cases) EXPECT_EQ(platform::quoted_line(c.in, c.max), c.out) << c.in;
}

}  // namespace

}  // namespace utf8_test_file
