/*
 * Pins the conversion between UTF-8 text and the bytes of each character set, in both directions.
 * Tables of cases hold the expected results, and bytes are compared or printed as hex so that a
 * failure can be read. The last test sends every byte value through the single-byte sets and back,
 * which covers the table entries that the cases leave out.
 */
#include "gdt/encoding.hpp"

#include <gtest/gtest.h>

namespace encoding_test_file {

using namespace gdt;
using namespace std::string_literals;

namespace {

// Gives two upper-case digits a byte with blanks between, so "M\x81" becomes "4D 81". The loop
// variable is unsigned because a negative char would print as eight digits and be cut by the
// buffer.
std::string hex(std::string_view s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

TEST(Charset, SettingsStringsRoundTripExactly) {
    for (Charset c : kAllCharsets) EXPECT_EQ(charset_from_settings(settings_string(c)), c);
    EXPECT_EQ(settings_string(Charset::Windows1252), "windows-1252");
    // Names must match exactly: another case or a trailing blank gives no set.
    EXPECT_FALSE(charset_from_settings("UTF-8"));
    EXPECT_FALSE(charset_from_settings("CP437"));
    EXPECT_FALSE(charset_from_settings("utf8 "));
}

TEST(Encode, ByCharacterSet) {
    struct Case {
        Charset cs;
        std::string text;
        std::string bytes;
    };
    // 3F is the question mark, put where a set lacks the character: ISO-8859-1 has no euro, and
    // Windows-1252 refuses U+0080 because its byte 80 is the euro. Code page 437 also accepts
    // look-alikes, so the micro sign and the Greek mu both give E6.
    const Case cases[] = {
        {Charset::Cp437, "Müller", "4D 81 6C 6C 65 72"},
        {Charset::Cp437, "\u00B5mol/l", "E6 6D 6F 6C 2F 6C"},
        {Charset::Cp437, "\u03BCmol/l", "E6 6D 6F 6C 2F 6C"},
        {Charset::Cp437, "€", "EE"},
        {Charset::Cp437, "\U0001F600", "3F"},
        {Charset::Cp437, "ØøΔΠβϕ∂∅∈∏∑⌀✓ð", "ED ED 7F E3 E1 ED EB ED EE E3 E4 ED FB EB"},
        {Charset::Cp437,
         "\x01\x7F"
         "ß░\u00A0",
         "01 7F E1 B0 FF"},
        {Charset::Windows1252, "€", "80"},
        {Charset::Iso8859_15, "€", "A4"},
        {Charset::Iso8859_1, "€", "3F"},
        {Charset::Iso8859_1, "Müller\u00FF", "4D FC 6C 6C 65 72 FF"},
        {Charset::Iso8859_15, "\u00A4ŠšŽžŒœŸ", "3F A6 A8 B4 B8 BC BD BE"},
        {Charset::Windows1252, "\u0081\u008D\u008F\u0090\u009D\u0080\u0099", "81 8D 8F 90 9D 3F 3F"},
        {Charset::Windows1252, "„Größe“ – ™", "84 47 72 F6 DF 65 93 20 96 20 99"},
        {Charset::Windows1252, "\u0100", "3F"},
        {Charset::Utf8, "Müller", "4D C3 BC 6C 6C 65 72"},
        {Charset::Cp437,
         "a\xFF"
         "b",
         "61 3F 62"},  // malformed UTF-8 input is one unrepresentable character
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode(c.cs, c.text)), c.bytes) << settings_string(c.cs) << " " << c.text;
}

TEST(Decode, ByCharacterSet) {
    struct Case {
        Charset cs;
        std::string bytes;
        std::string text;
    };
    // In Windows-1252 a UTF-8 or UTF-16 mark at the start overrules the set and is dropped, while
    // ISO-8859-1 reads the same bytes as letters. The s suffix keeps the NUL bytes of the UTF-16
    // cases, which would otherwise end the string.
    const Case cases[] = {
        {Charset::Cp437, "\x01\x7F", "\x01\x7F"},
        {Charset::Cp437, "M\x81ller \xE6\xE1\xFF\x9E", "Müller µß\u00A0₧"},
        {Charset::Windows1252, "\xEF\xBB\xBFM\xC3\xBC", "Mü"},
        {Charset::Iso8859_15, "\xEF\xBB\xBFM\xC3\xBC", "Mü"},
        {Charset::Iso8859_1, "\xEF\xBB\xBFM\xC3\xBC", "\u00EF\u00BB\u00BFM\u00C3\u00BC"},
        {Charset::Windows1252, "\x80\x81\x8D\x8F\x90\x9D\x9F", "€\u0081\u008D\u008F\u0090\u009DŸ"},
        {Charset::Iso8859_15, "\xA4\xA6\xBE\x80", "€ŠŸ\u0080"},
        {Charset::Windows1252, "\xFF\xFEM\x00\xFC\x00"s, "Mü"},
        {Charset::Windows1252, "\xFE\xFF\x00M\xD8\x3D\xDE\x00"s, "M\U0001F600"},
        {Charset::Windows1252, "\xFF\xFE\x00\xD8M\x00x"s, "\uFFFDM\uFFFD"},  // unpaired surrogate, odd byte
        {Charset::Windows1252, "\xFF\xFE", ""},
        {Charset::Windows1252, "\xFF", "\u00FF"},  // too short for a mark
        {Charset::Windows1252, "\xEF\xBB", "ï»"},
        {Charset::Utf8,
         "a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {Charset::Utf8, "\xEF\xBB\xBFx", "\uFEFFx"},
        {Charset::Utf8, "\xE2\x82", "\uFFFD"},                  // truncated sequence: one replacement
        {Charset::Utf8, "\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong: each byte
        {Charset::Utf8, "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.cs, c.bytes), c.text) << settings_string(c.cs) << " " << hex(c.bytes);
}

TEST(Decode, EverySingleByteSetDecodesEveryByteAndRoundTrips) {
    for (Charset cs : {Charset::Cp437, Charset::Iso8859_1, Charset::Iso8859_15, Charset::Windows1252}) {
        // The counter is an int because an eight-bit one could never reach 256.
        for (int b = 0; b < 256; ++b) {
            std::string byte(1, static_cast<char>(b));
            std::string text = decode(cs, byte);
            EXPECT_NE(text, "\uFFFD");
            EXPECT_EQ(hex(encode(cs, text)), hex(byte)) << settings_string(cs) << " byte " << b;
        }
    }
}

}  // namespace encoding_test_file
