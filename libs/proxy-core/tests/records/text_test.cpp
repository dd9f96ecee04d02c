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
