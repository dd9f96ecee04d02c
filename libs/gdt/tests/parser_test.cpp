#include "gdt/parser.hpp"

#include <gtest/gtest.h>

#include "support/gdt_fixtures.hpp"

using namespace gdt;

namespace {

std::string l(std::uint16_t id, std::string_view content) { return *encode_line(id, content); }

using Fields = std::vector<std::pair<std::uint16_t, std::string_view>>;

}  // namespace

TEST(Parse, FieldsInFileOrderAndRecordType) {
    std::string file = l(8000, "6310") + l(8100, "00085") + l(3000, "4711") + l(8410, "GLU") + l(8420, "5,4") +
                       l(8410, "HB") + l(8420, "14");
    auto msg = parse(file, Charset::Cp437);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->satzart, 6310);
    EXPECT_EQ(msg->fields(), (Fields{{8000, "6310"}, {8100, "00085"}, {3000, "4711"}, {8410, "GLU"},
                                   {8420, "5,4"}, {8410, "HB"}, {8420, "14"}}));
}

TEST(Parse, SkipsWhatItCannotRead) {
    struct Case { const char* what; std::string file; Fields fields; };
    const std::string head = l(8000, "6310");
    const Case cases[] = {
        {"last line without CR LF", head + "0133000" "4711", {{8000, "6310"}, {3000, "4711"}}},
        {"short remainder dropped", head + "01330", {{8000, "6310"}}},
        {"single trailing byte", head + "x", {{8000, "6310"}}},
        {"empty lines and stubs", "\r\n" + head + "\r\n\r\n123456\r\n" + l(3000, "1"), {{8000, "6310"}, {3000, "1"}}},
        {"bad length digits", head + "0x93000\r\n" + l(3101, "A"), {{8000, "6310"}, {3101, "A"}}},
        {"bad identifier", head + "009x000\r\n" + l(3101, "A"), {{8000, "6310"}, {3101, "A"}}},
        {"lone CR and LF stay in the content", head + l(3101, "a\rb\nc"), {{8000, "6310"}, {3101, "a\rb\nc"}}},
        {"CR at the very end", head + l(3101, "A") + "\r", {{8000, "6310"}, {3101, "A"}}},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, Charset::Cp437);
        ASSERT_TRUE(msg) << c.what;
        EXPECT_EQ(msg->fields(), c.fields) << c.what;
    }
}

TEST(Parse, RecordTypeMustBeTheFirst8000AsBareNumber) {
    const std::string lf_only = "0138000" "6310\n0133000" "4711\n";  // one long line: "6310\n0133000..." is no number
    const std::string cases[] = {
        l(3000, "1"),
        l(8000, " 6310") + l(8000, "6310"),
        l(8000, "-1"),
        l(8000, "65536"),
        l(8000, ""),
        lf_only,
        "",
        "x",
    };
    for (const auto& file : cases) {
        auto msg = parse(file, Charset::Cp437);
        ASSERT_FALSE(msg) << file;
        EXPECT_EQ(msg.error().kind, GdtError::MissingField);
        EXPECT_EQ(msg.error().message(), "Pflichtfeld fehlt: 8000 (Satzart)");
    }
    EXPECT_EQ(parse(l(8000, "+6311"), Charset::Cp437)->satzart, 6311);
    EXPECT_EQ(parse(l(8000, "0"), Charset::Cp437)->satzart, 0);
}

TEST(Parse, FirstAllAndMeasurementGroups) {
    std::string file = l(8000, "6310") + l(3000, "A") + l(3000, "B") + l(8411, "A") + l(8410, "T1") + l(8420, "1") +
                       l(8420, "2") + l(8402, "X") + l(8460, "R") + l(8410, "T2");
    auto msg = parse(file, Charset::Utf8);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->first(3000), "A");
    EXPECT_EQ(msg->all(3000), (std::vector<std::string_view>{"A", "B"}));
    EXPECT_FALSE(msg->first(3101));
    EXPECT_TRUE(msg->all(3101).empty());
    EXPECT_EQ(msg->messwert_gruppen(), (std::vector<MesswertGruppe>{{"T1", std::nullopt, "2", std::nullopt, "R"},
                                                                   {"T2", std::nullopt, std::nullopt, std::nullopt,
                                                                    std::nullopt}}));
    EXPECT_TRUE(parse(l(8000, "6310"), Charset::Utf8)->messwert_gruppen().empty());
}

TEST(Parse, SameResultInEveryCharacterSet) {
    const auto expected = vc_test::sample_result();
    for (Charset cs : kAllCharsets) {
        auto msg = parse(vc_test::sample_6310(cs), cs);
        ASSERT_TRUE(msg) << settings_string(cs);
        EXPECT_EQ(msg->satzart, 6310);
        EXPECT_EQ(msg->first(3101), expected.patient.name) << settings_string(cs);
        EXPECT_EQ(msg->first(3102), expected.patient.vorname);
        EXPECT_EQ(msg->first(3103), expected.patient.geburtsdatum);
        EXPECT_EQ(msg->first(3105), expected.svnr);
        EXPECT_EQ(msg->messwert_gruppen(), expected.measurements) << settings_string(cs);
        EXPECT_EQ(msg->all(6305), (std::vector<std::string_view>{"befund.pdf"}));
    }
}
