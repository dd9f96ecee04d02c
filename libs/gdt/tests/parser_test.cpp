#include "gdt/parser.hpp"

#include <gtest/gtest.h>

#include "support/gdt_fixtures.hpp"

namespace parser_test_file {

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
    EXPECT_EQ(msg->fields(), (Fields{{8000, "6310"},
                                     {8100, "00085"},
                                     {3000, "4711"},
                                     {8410, "GLU"},
                                     {8420, "5,4"},
                                     {8410, "HB"},
                                     {8420, "14"}}));
}

TEST(Parse, SkipsWhatItCannotRead) {
    struct Case {
        const char* what;
        std::string file;
        Fields fields;
    };
    const std::string head = l(8000, "6310");
    const Case cases[] = {
        {"last line without CR LF",
         head + "0133000"
                "4711",
         {{8000, "6310"}, {3000, "4711"}}},
        {"short remainder dropped", head + "01330", {{8000, "6310"}}},
        {"single trailing byte", head + "x", {{8000, "6310"}}},
        {"empty lines and stubs", "\r\n" + head + "\r\n\r\n123456\r\n" + l(3000, "1"), {{8000, "6310"}, {3000, "1"}}},
        {"bad length digits", head + "0x93000\r\n" + l(3101, "A"), {{8000, "6310"}, {3101, "A"}}},
        {"bad identifier", head + "009x000\r\n" + l(3101, "A"), {{8000, "6310"}, {3101, "A"}}},
        {"CR at the very end", head + l(3101, "A") + "\r", {{8000, "6310"}, {3101, "A"}}},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, Charset::Cp437);
        ASSERT_TRUE(msg) << c.what;
        EXPECT_EQ(msg->fields(), c.fields) << c.what;
    }
}

TEST(Parse, RecordTypeMustBeTheFirst8000AsBareNumber) {
    const std::string cases[] = {
        l(3000, "1"), l(8000, " 6310") + l(8000, "6310"), l(8000, "-1"), l(8000, "65536"), l(8000, ""), "", "x",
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
    EXPECT_EQ(msg->messwert_gruppen(),
              (std::vector<MesswertGruppe>{{"T1", std::nullopt, "2", std::nullopt, "R"},
                                           {"T2", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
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

namespace {

// Line ends as the devices and programs in practices write them.
std::string with_line_ends(std::string crlf, std::string_view end) {
    std::string out;
    for (std::size_t at; (at = crlf.find("\r\n")) != std::string::npos; crlf.erase(0, at + 2))
        out.append(crlf, 0, at).append(end);
    return out + crlf;
}

}  // namespace

TEST(Parse, EveryLineEndEndsALineAndNoneReachesTheContent) {
    const std::string crlf = l(8000, "6310") + l(8100, "00123") + l(9218, "02.10") + l(3000, "4711") +
                             l(3101, "Müller") + l(8410, "GEW") + l(8420, "75.25") + l(8421, "kg") + l(8410, "X") +
                             l(8420, "1");
    const std::string bom = "\xEF\xBB\xBF";
    // Some lines with a lone LF: the line after it is its own field, never part of the one before.
    std::string mixed = crlf;
    mixed.replace(mixed.find("X\r\n") + 1, 2, "\n");  // the line of "X" ends in LF alone
    mixed.replace(mixed.find("\r\n"), 2, "\r");       // the first line in CR alone
    struct Case {
        const char* what;
        std::string file;
        bool mark = false;
    };
    const Case cases[] = {
        {"CR LF", crlf},
        {"LF", with_line_ends(crlf, "\n")},
        {"CR", with_line_ends(crlf, "\r")},
        {"mixed", mixed},
        {"byte-order mark, CR LF", crlf, true},
        {"byte-order mark, LF", with_line_ends(crlf, "\n"), true},
        {"LF, no last line end", with_line_ends(crlf, "\n").substr(0, with_line_ends(crlf, "\n").size() - 1)},
        {"LF with empty lines", with_line_ends(crlf, "\n\n")},
        {"CR with empty lines", with_line_ends(crlf, "\r\r")},
    };
    const Fields expected{{8000, "6310"}, {8100, "00123"}, {9218, "02.10"}, {3000, "4711"}, {3101, "Müller"},
                          {8410, "GEW"},  {8420, "75.25"}, {8421, "kg"},    {8410, "X"},    {8420, "1"}};
    for (Charset cs : {Charset::Cp437, Charset::Utf8}) {
        for (const auto& c : cases) {
            const std::string file = (c.mark ? bom : "") + encode(cs, c.file);
            auto msg = parse(file, cs);
            ASSERT_TRUE(msg) << c.what << ": " << msg.error().message();
            EXPECT_EQ(msg->satzart, 6310) << c.what;
            EXPECT_EQ(msg->fields(), expected) << c.what << " in " << settings_string(cs);
            EXPECT_EQ(msg->record_count(), 1u) << c.what;
        }
    }
}

TEST(Parse, LoneLineEndsInsideALineEndIt) {
    auto msg = parse(l(8000, "6310") + "0163101a\rb\nc\r\n" + l(3102, "B"), Charset::Cp437);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->fields(), (Fields{{8000, "6310"}, {3101, "a"}, {3102, "B"}}));  // "b" and "c" are stubs
}

TEST(Parse, EachRecordOfAFileIsCountedWithItsLine) {
    const std::string a = l(8000, "6310") + l(3000, "A") + l(8410, "GLU") + l(8420, "5");
    const std::string b = l(8000, "6310") + l(3000, "B") + l(8410, "GLU") + l(8420, "9");
    struct Case {
        const char* what;
        std::string file;
        std::size_t records, second;
    };
    const Case cases[] = {
        {"one record", a, 1, 0},
        {"two records", a + b, 2, 5},
        {"two records, LF", with_line_ends(a + b, "\n"), 2, 5},
        {"two records, CR", with_line_ends(a + b, "\r"), 2, 5},
        {"an empty line between", a + "\r\n" + b, 2, 6},
        {"three records", a + b + a, 3, 5},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, Charset::Cp437);
        ASSERT_TRUE(msg) << c.what;
        EXPECT_EQ(msg->record_count(), c.records) << c.what;
        EXPECT_EQ(msg->second_record_line(), c.second) << c.what;
        EXPECT_EQ(msg->first(3000), "A") << c.what;
    }
}

TEST(CutLine, ALastLineShorterThanItsDigitsIsCut) {
    const std::string head = l(8000, "6310") + l(3000, "4711");
    const std::string weight = l(8420, "75.25");  // "0148420" "75.25" CR LF
    struct Case {
        const char* what;
        std::string file;
        std::size_t line;
    };
    const Case cases[] = {
        {"complete", head + weight, 0},
        {"complete, no last line end", head + weight.substr(0, weight.size() - 2), 0},
        {"complete, LF", with_line_ends(head + weight, "\n"), 0},
        {"complete, a stray last byte", head + weight + "\x1a", 0},
        {"complete, a last stray letter", head + "x", 0},
        {"cut inside the value", head + weight.substr(0, 10), 3},
        {"cut inside the value, LF", with_line_ends(head, "\n") + weight.substr(0, 10), 3},
        {"cut inside the value, CR", with_line_ends(head, "\r") + weight.substr(0, 10), 3},
        {"cut inside the identifier", head + weight.substr(0, 5), 3},
        {"cut inside the length", head + weight.substr(0, 2), 3},
        {"cut after the first digit", head + "0", 3},
        {"cut after an empty line", head + "\r\n" + weight.substr(0, 10), 4},
        {"cut first line", weight.substr(0, 10), 1},
        {"cut first line after a byte-order mark", "\xEF\xBB\xBF" + weight.substr(0, 10), 1},
        {"empty", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_line(c.file), c.line) << c.what;
}

TEST(Parse, ObjectsOfGdt3EndTheOpenTest) {
    // Blood pressure in one object, the body height with its own unit in the next.
    const std::string fields = l(8002, "Obj_Blutdruck") + l(8410, "RR") + l(8420, "142") + l(8421, "mmHg") +
                               l(8003, "Obj_Blutdruck") + l(8002, "Obj_Koerper") + l(3622, "180") + l(8421, "cm") +
                               l(8420, "9") + l(8003, "Obj_Koerper");
    const MesswertGruppe pressure{"RR", std::nullopt, "142", "mmHg", std::nullopt};
    struct Case {
        const char* version;
        MesswertGruppe group;
    };
    const Case cases[] = {
        {"3.5", pressure},
        {"03.01", pressure},
        {nullptr, pressure},                                       // no version: objects are taken as objects
        {"02.10", {"RR", std::nullopt, "9", "cm", std::nullopt}},  // no objects before GDT 3: read as ever
    };
    for (const auto& c : cases) {
        std::string file = l(8000, "6310");
        if (c.version) file += l(9218, c.version);
        auto msg = parse(file + fields, Charset::Cp437);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->messwert_gruppen(), std::vector<MesswertGruppe>{c.group}) << (c.version ? c.version : "none");
    }
    // An object's start ends the test before it as well; a test inside an object still gathers its fields.
    auto msg = parse(l(8000, "6310") + l(9218, "3.5") + l(8410, "A") + l(8420, "1") + l(8002, "Obj") + l(8421, "cm") +
                         l(8410, "B") + l(8421, "mg") + l(8003, "Obj"),
                     Charset::Cp437);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->messwert_gruppen(),
              (std::vector<MesswertGruppe>{{"A", std::nullopt, "1", std::nullopt, std::nullopt},
                                           {"B", std::nullopt, std::nullopt, "mg", std::nullopt}}));
}

}  // namespace parser_test_file
