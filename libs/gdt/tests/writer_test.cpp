/*
 * Checks the bytes that write_6302 produces for an exam request. Expected records are put together
 * line by line with encode_line, and the first and last tests also read the output back through
 * parse, which has to be given the same character set. The cases cover the record length that
 * counts itself, the value limit in encoded bytes, and characters that cannot be written as they
 * are.
 */
#include "gdt/writer.hpp"

#include <gtest/gtest.h>

#include "gdt/parser.hpp"

namespace writer_test_file {

using namespace gdt;

namespace {

// Content goes in as already encoded bytes and the result is dereferenced unchecked, so it must
// fit into one line.
std::string l(std::uint16_t id, std::string_view content) { return *encode_line(id, content); }

ExamRequest request(Charset cs) {
    ExamRequest r;
    r.patient = {"4711", "Müller", "Jürgen", "01021970", "M"};
    r.untersuchungsart = "EKG";
    r.gdt_id_geraet = "EKGGERAT";
    r.gdt_id_edv = "VIVEDEZE";
    r.gdt_version = "02.10";
    r.charset = cs;
    return r;
}

}  // namespace

TEST(Write6302, ByteForByteInEveryCharacterSet) {
    struct Case {
        Charset cs;
        std::string name, vorname, set;
    };
    // Utf8 shares "3" in 9206 with the Latin sets, so that field alone does not identify the
    // encoding. A hex escape swallows following hex digits; these names work because l and r are
    // none.
    const Case cases[] = {
        {Charset::Cp437, "M\x81ller", "J\x81rgen", "2"},        {Charset::Iso8859_1, "M\xFCller", "J\xFCrgen", "3"},
        {Charset::Iso8859_15, "M\xFCller", "J\xFCrgen", "3"},   {Charset::Windows1252, "M\xFCller", "J\xFCrgen", "3"},
        {Charset::Utf8, "M\xC3\xBCller", "J\xC3\xBCrgen", "3"},
    };
    for (const auto& c : cases) {
        std::string body = l(8315, "EKGGERAT") + l(8316, "VIVEDEZE") + l(9206, c.set) + l(9218, "02.10") +
                           l(3000, "4711") + l(3101, c.name) + l(3102, c.vorname) + l(3103, "01021970") + l(3110, "M") +
                           l(8402, "EKG");
        // 13 is the 8000 line and 12 the 8100 line with a three-digit length; the single-byte sets
        // give 25 + 140 = 165, UTF-8 gives 167.
        std::string len = std::to_string(13 + 12 + body.size());
        std::string expected = l(8000, "6302") + l(8100, len) + body;
        auto out = write_6302(request(c.cs));
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, expected) << settings_string(c.cs);
        EXPECT_EQ(std::to_string(out->size()), len);

        auto back = parse(*out, c.cs);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->satzart, 6302);
        EXPECT_EQ(back->first(3101), "Müller");
    }
}

TEST(Write6302, EmptyTextsStillGiveEveryLine) {
    ExamRequest r;  // all empty, code page 437
    auto out = write_6302(r);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 116u);
    EXPECT_EQ(*out, l(8000, "6302") + l(8100, "116") + l(8315, "") + l(8316, "") + l(9206, "2") + l(9218, "") +
                        l(3000, "") + l(3101, "") + l(3102, "") + l(3103, "") + l(3110, "") + l(8402, ""));
    r.charset = Charset::Utf8;
    r.gdt_version = "02.10";
    EXPECT_NE(write_6302(r)->find(l(9206, "3") + l(9218, "02.10")), std::string::npos);
}

TEST(Write6302, RecordLengthAcrossTheDigitBoundary) {
    // Fixed lines without 8402: 13 (8000) + 8 empty lines of 9 + 9206 (10) + 8402 (9 + n).
    // Line 1 + body = 13 + 72 + 10 + 9 + n = 104 + n.
    struct Case {
        std::size_t head_and_body;
        std::string length;
    };
    // 987 + 12 = 999 still fits three digits. With 988 the sum would be 1000, whose fourth digit
    // lengthens the 8100 line to 13 bytes, hence 1001; a total of 1000 cannot occur.
    for (const Case& c : {Case{987, "999"}, Case{988, "1001"}, Case{989, "1002"}, Case{116 - 12, "116"}}) {
        ExamRequest r;
        r.untersuchungsart = std::string(c.head_and_body - 104, 'x');
        auto out = write_6302(r);
        ASSERT_TRUE(out);
        EXPECT_EQ(std::to_string(out->size()), c.length);
        EXPECT_EQ(out->substr(13, 7 + c.length.size()), "0" + std::to_string(9 + c.length.size()) + "8100" + c.length);
    }
}

TEST(Write6302, LimitCountsEncodedBytes) {
    ExamRequest r;
    std::string ue;
    // One byte each in code page 437, so 500 pass; two each in UTF-8 make 1000, over the limit of
    // 990.
    for (int i = 0; i < 500; ++i) ue += "ü";
    r.patient.name = ue;
    ASSERT_TRUE(write_6302(r));
    r.charset = Charset::Utf8;
    auto out = write_6302(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GdtError::ValueTooLong);
    EXPECT_EQ(out.error().length, 1000u);
    EXPECT_EQ(out.error().message(), "Feldwert zu lang: max. 990 Bytes, gefunden 1000 Bytes");
}

TEST(Write6302, UnrepresentableCharactersBecomeQuestionMarks) {
    auto r = request(Charset::Iso8859_1);
    // Each unrepresentable character gives one question mark, however many UTF-8 bytes it has.
    r.patient.name = "Ŝmith €";
    auto out = write_6302(r);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find(l(3101, "?mith ?")), std::string::npos);
}

TEST(Write6302, ControlCharactersFromTheCloudCannotForgeFields) {
    for (Charset cs : kAllCharsets) {
        auto r = request(cs);
        // Unchanged, the line breaks would make 01380006310 a well-formed 13-byte line of its own;
        // CR and LF each become one blank instead.
        r.patient.name =
            "Evil\r\n0138000"
            "6310\r\n";
        r.patient.vorname = "a\nb\rc\td\x01\x7F";
        r.untersuchungsart = "EKG\r\n0128402X\u0085";
        auto out = write_6302(r);
        ASSERT_TRUE(out);
        auto back = parse(*out, cs);
        ASSERT_TRUE(back);
        // 8000, 8100 and the ten body lines; a value that broke out of its line would raise the
        // count.
        ASSERT_EQ(back->field_count(), 12u) << settings_string(cs);
        EXPECT_EQ(back->first(3101),
                  "Evil  0138000"
                  "6310  ");
        EXPECT_EQ(back->first(3102), "a b c d  ");
        EXPECT_EQ(back->first(8402), "EKG  0128402X ");
        EXPECT_EQ(back->all(8000).size(), 1u);
    }
}

}  // namespace writer_test_file
