/*
 * Pins the layout of a single GDT line in both directions: three length digits, four identifier
 * digits, the content and CR LF. Writing refuses content that three length digits cannot count.
 * Reading wants a number in the length digits but does not compare it with the line, and a refusal
 * carries a German message that quotes the digits at fault.
 */
#include "gdt/line.hpp"

#include <gtest/gtest.h>

namespace line_test_file {

using namespace gdt;

TEST(EncodeLine, LengthIdentifierContentCrLf) {
    // Four content bytes and nine around them (three length digits, four for the identifier, CR
    // LF) give 013.
    EXPECT_EQ(*encode_line(8000, "6302"),
              "0138000"
              "6302\r\n");
    EXPECT_EQ(*encode_line(3101, ""), "0093101\r\n");
    EXPECT_EQ(*encode_line(7, "x"), "0100007x\r\n");
    EXPECT_EQ(*encode_line(65535, ""), "00965535\r\n");  // five digits above 9999

    // 990 content bytes and the nine around them make 999, the highest number that three digits
    // hold.
    auto max = encode_line(3101, std::string(990, 'a'));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->size(), 999u);
    EXPECT_TRUE(max->starts_with("9993101"));

    auto over = encode_line(3101, std::string(991, 'a'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, GdtError::ValueTooLong);
    EXPECT_EQ(over.error().length, 991u);
    EXPECT_EQ(over.error().message(), "Feldwert zu lang: max. 990 Bytes, gefunden 991 Bytes");
}

TEST(DecodeLine, ReadsFieldAndContentIgnoringDeclaredLength) {
    struct Case {
        std::string line;
        std::uint16_t field;
        std::string content;
    };
    const Case cases[] = {
        {"0138000"
         "6310\r\n",
         8000, "6310"},
        {"9998000"
         "6310\r\n",
         8000, "6310"},  // wrong length digits are not checked
        {"+138000"
         "6310\r\n",
         8000, "6310"},  // "+13" reads as 13
        {"0138000"
         "6310",
         8000, "6310"},  // last line without CR LF
        {"0093101\r\n", 3101, ""},
        {"0118000a\rb\n\r\n", 8000, "a\rb\n"},  // lone CR / LF belong to the content
        {"0129999"
         "xxx\r\n",
         9999, "xxx"},
    };
    for (const auto& c : cases) {
        auto r = decode_line(c.line);
        // The streamed text is built only when the assertion fails, so error() is not called on a
        // good result.
        ASSERT_TRUE(r) << c.line << ": " << r.error().message();
        EXPECT_EQ(r->field, c.field);
        EXPECT_EQ(r->content, c.content);
    }
}

TEST(DecodeLine, RejectsWithTheGermanReason) {
    struct Case {
        std::string line;
        std::string message;
    };
    // A blank or a minus sign makes the digits unreadable, and the message quotes them with
    // quotes, backslashes and tabs escaped. Digits that are not UTF-8 cannot be quoted and get a
    // message of their own. The literals are split after \xFF and \xC3 because a hex escape would
    // swallow the digits that follow.
    const Case cases[] = {
        {"0138000\r", "Ungültige GDT-Zeile: Zeile zu kurz (< 9 Bytes)"},
        {"01a8000"
         "6310\r\n",
         "Ungültige GDT-Zeile: Länge nicht parsierbar: \"01a\""},
        {" 138000"
         "6310\r\n",
         "Ungültige GDT-Zeile: Länge nicht parsierbar: \" 13\""},
        {"-138000"
         "6310\r\n",
         "Ungültige GDT-Zeile: Länge nicht parsierbar: \"-13\""},
        {"0\"\\8000"
         "6310\r\n",
         "Ungültige GDT-Zeile: Länge nicht parsierbar: \"0\\\"\\\\\""},
        {"\xFF"
         "138000"
         "6310\r\n",
         "Ungültige GDT-Zeile: Längenfeld kein UTF-8"},
        {"013\xC3"
         "000"
         "6310\r\n",
         "Ungültige GDT-Zeile: Feld-ID kein UTF-8"},
        {"013800x6310\r\n", "Ungültige GDT-Zeile: Feld-ID nicht parsierbar: \"800x\""},
        {"013\t000"
         "6310\r\n",
         "Ungültige GDT-Zeile: Feld-ID nicht parsierbar: \"\\t000\""},
        {"013+"
         "+00"
         "6310\r\n",
         "Ungültige GDT-Zeile: Feld-ID nicht parsierbar: \"++00\""},
    };
    for (const auto& c : cases) {
        auto r = decode_line(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error().kind, GdtError::InvalidLine);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

}  // namespace line_test_file
