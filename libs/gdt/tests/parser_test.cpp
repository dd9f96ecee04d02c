/*
 * Pins how a whole GDT file is read. parse splits it into fields; messwert_gruppen and inhalt then
 * gather these into tests and findings, text_of reads one patient field, and cut_line and
 * cut_last_line tell whether the last line is still incomplete. In these tests parse itself fails
 * where the record type is missing, while other trouble leaves a usable message whose fault or
 * reading methods name the line. Files built with l and record have correct length digits; wrong
 * or unusual digits are written out by hand.
 */
#include "gdt/parser.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "support/gdt_fixtures.hpp"

namespace parser_test_file {

using namespace gdt;

namespace {

// The result is dereferenced without a check, so the content must stay within the 990 bytes that
// encode_line accepts. Longer lines are put together by hand in the tests that need them.
std::string l(std::uint16_t id, std::string_view content) { return *encode_line(id, content); }

using Fields = std::vector<std::pair<std::uint16_t, std::string_view>>;

}  // namespace

TEST(Parse, FieldsInFileOrderAndRecordType) {
    std::string file = l(8000, "6310") + l(8100, "00085") + l(3000, "4711") + l(8410, "GLU") + l(8420, "5,4") +
                       l(8410, "HB") + l(8420, "14");
    auto msg = parse(file, Charset::Cp437);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->satzart, 6310);
    // The fields stay a flat list in file order: the repeated 8410 and 8420 are neither merged nor
    // grouped here, and the 8000 and 8100 lines remain in it as ordinary fields.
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
    // An unreadable line costs only itself: after the bad digits in "0x93000" the next line is
    // still read as 3101. Stubs such as "123456" and a remainder such as "01330" are too short for
    // length, identifier and line end. This test looks at the fields alone; that such lines are
    // also named by fault() is checked further down.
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
    // Only the first 8000 decides: " 6310" with a leading blank fails the file although a good
    // 8000 follows. 65536 is one more than sixteen bits hold. An empty file and a single letter
    // give the same error as a file whose 8000 is missing.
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
    // Zero is a valid record type, so a caller cannot use it as a sign for a missing one.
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
    // A second value never replaces the first; the reading names its line.
    EXPECT_EQ(msg->messwert_gruppen(),
              (std::vector<MesswertGruppe>{{"T1", std::nullopt, "1", std::nullopt, "R"},
                                           {"T2", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));
    // The two readings differ on the same fields: messwert_gruppen keeps the first value and goes
    // on, while inhalt refuses the message and points to the second value.
    ASSERT_FALSE(msg->inhalt());
    EXPECT_EQ(msg->inhalt().error().line, 7u);
    EXPECT_TRUE(parse(l(8000, "6310"), Charset::Utf8)->messwert_gruppen().empty());
}

TEST(Parse, SameResultInEveryCharacterSet) {
    const auto expected = vc_test::sample_result();
    // The expected texts do not depend on the set, so the character set may matter only up to
    // decoding. The set's name is streamed to tell which round of the loop failed.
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
    // Copies the text before each CR LF, adds the new end and cuts both off the front of crlf,
    // which is a copy of its own and leaves the caller's string whole. What follows the last CR LF
    // is kept as it is: "a\r\nb" with "\n" gives "a\nb".
    std::string out;
    for (std::size_t at; (at = crlf.find("\r\n")) != std::string::npos; crlf.erase(0, at + 2))
        out.append(crlf, 0, at).append(end);
    return out + crlf;
}

}  // namespace

TEST(Parse, EveryLineEndEndsALineAndNoneReachesTheContent) {
    // The 8100 line states 123 bytes although the lines add up to 127 in UTF-8, and the test still
    // expects no fault: the stated record length is not held against the file.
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
        // The mark is kept apart from the text and put in front only after encoding. Code page 437
        // has no character for it, so encoding it along with the lines would destroy its three
        // bytes.
        bool mark = false;
    };
    // With LF or CR alone, each line is one byte shorter than its digits say, since these count CR
    // LF. That difference must not raise a fault, and doubled line ends must not add fields.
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
            std::string file = (c.mark ? bom : "") + encode(cs, c.file);
            // The length digits count the bytes of the set: "Müller" takes one less in code page 437.
            if (cs == Charset::Cp437) file.replace(file.find("0163101"), 3, "015");
            auto msg = parse(file, cs);
            ASSERT_TRUE(msg) << c.what << ": " << msg.error().message();
            EXPECT_EQ(msg->satzart, 6310) << c.what;
            EXPECT_EQ(msg->fields(), expected) << c.what << " in " << settings_string(cs);
            // fault() is dereferenced only in the text of a failed assertion, and that text is
            // built only when a fault exists. The other tests that print a fault rely on the same
            // order.
            EXPECT_FALSE(msg->fault()) << c.what << ": " << msg->fault()->message();
            EXPECT_EQ(msg->record_count(), 1u) << c.what;
        }
    }
}

TEST(Parse, LoneLineEndsInsideALineEndIt) {
    auto msg = parse(l(8000, "6310") + "0163101a\rb\nc\r\n" + l(3102, "B"), Charset::Cp437);
    ASSERT_TRUE(msg);
    // The line of "a" is shorter than its digits count, and "b" and "c" are stubs: none is taken as a field.
    EXPECT_EQ(msg->fields(), (Fields{{8000, "6310"}, {3102, "B"}}));
    ASSERT_TRUE(msg->fault());
    // The 10 is made of the eight bytes up to "a" and two for the line end, which counts as CR LF
    // even where it is a single CR.
    EXPECT_EQ(msg->fault()->message(), "Zeile 2: Längenangabe 16 passt nicht zur Zeile mit 10 Bytes");
}

TEST(Parse, EachRecordOfAFileIsCountedWithItsLine) {
    const std::string a = l(8000, "6310") + l(3000, "A") + l(8410, "GLU") + l(8420, "5");
    const std::string b = l(8000, "6310") + l(3000, "B") + l(8410, "GLU") + l(8420, "9");
    struct Case {
        const char* what;
        std::string file;
        // Here second is the line of the second 8000, counted from 1; 0 stands for a file with one
        // record.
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
        // Fields of later records follow those of the first in the same message, so first()
        // answers for the first record.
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
    // The weight line has 14 bytes. Its first ten end in "75." and fall short of the 14 that its
    // digits announce, so it is cut; twelve bytes lack only CR LF and are complete. A last "0" may
    // be the start of length digits and counts as cut, while a last "x" cannot be one and is
    // ignored.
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
    // cut_line gives the number of the cut line, counted from 1 with empty lines included, or 0
    // when nothing is cut.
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
    // In the GDT 3 cases the end of Obj_Blutdruck closes RR, so "cm" and "9" in the next object
    // reach no test. In 02.10 the same lines are no objects and RR stays open. The group comes out
    // alike only because first values are kept.
    const Case cases[] = {
        {"3.5", pressure},
        {"03.01", pressure},
        {nullptr, pressure},  // no version: objects are taken as objects
        {"02.10", pressure},  // no objects before GDT 3: the second unit and value are not the test's to replace
    };
    for (const auto& c : cases) {
        std::string file = l(8000, "6310");
        if (c.version) file += l(9218, c.version);
        auto msg = parse(file + fields, Charset::Cp437);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->messwert_gruppen(), std::vector<MesswertGruppe>{c.group}) << (c.version ? c.version : "none");
        // The reading tells the two apart: in 02.10, "cm" is a second unit for RR and inhalt
        // refuses it, while the other versions and a missing version are read.
        EXPECT_EQ(msg->inhalt().has_value(), !c.version || std::string_view(c.version) != "02.10");
    }
    // An object's start ends the test before it as well; a test inside an object still gathers its fields.
    auto msg = parse(l(8000, "6310") + l(9218, "3.5") + l(8410, "A") + l(8420, "1") + l(8002, "Obj") + l(8421, "cm") +
                         l(8410, "B") + l(8421, "mg") + l(8003, "Obj"),
                     Charset::Cp437);
    ASSERT_TRUE(msg);
    // "A" gets no unit: the start of Obj closed it before "cm" came. "cm" is not saved up for "B"
    // either, which starts later and takes only "mg".
    EXPECT_EQ(msg->messwert_gruppen(),
              (std::vector<MesswertGruppe>{{"A", std::nullopt, "1", std::nullopt, std::nullopt},
                                           {"B", std::nullopt, std::nullopt, "mg", std::nullopt}}));
}

namespace {

std::string record(std::initializer_list<std::pair<std::uint16_t, std::string_view>> fields) {
    std::string out = l(8000, "6310");
    for (const auto& [id, text] : fields) out += l(id, text);
    return out;
}

using Eintraege = std::vector<Eintrag>;

// Takes the members in the order identifier, value, unit, range and leaves the name empty. Cases
// that need a name, a comment or a result text set these afterwards.
MesswertGruppe test(std::string ident, std::optional<std::string> wert = std::nullopt,
                    std::optional<std::string> einheit = std::nullopt,
                    std::optional<std::string> bereich = std::nullopt) {
    return {std::move(ident), std::nullopt, std::move(wert), std::move(einheit), std::move(bereich)};
}

}  // namespace

// A field belongs to the test of its own object; a test ends with its own object only.
TEST(Inhalt, ATestTakesOnlyTheFieldsOfItsOwnObject) {
    struct Case {
        const char* what;
        std::string file;
        Eintraege expected;
    };
    // Objects are opened and closed by 8200 and 8201, 8202 and 8203, or 8002 and 8003. A test
    // started inside an object waits while a nested object is open: "mmHg" after the end of
    // Obj_Geraet still reaches SYS. In the last case the end of Obj_A closes Obj_B as well, so
    // "mg" finds no open test and B stays without a unit.
    const Case cases[] = {
        {"GDT 3.01 objects end the test",
         record({{9218, "03.01"},
                 {8200, "Obj_Blutdruck"},
                 {8410, "SYS"},
                 {8420, "142"},
                 {8201, "Obj_Blutdruck"},
                 {8200, "Obj_Koerper"},
                 {8421, "cm"},
                 {8201, "Obj_Koerper"}}),
         {test("SYS", "142")}},
        {"GDT 3.0 objects of the second pair",
         record({{9218, "3.0"}, {8202, "Obj_A"}, {8410, "A"}, {8203, "Obj_A"}, {8202, "Obj_B"}, {8420, "7"}}),
         {test("A")}},
        {"a unit after a nested object stays with the test",
         record({{9218, "3.5"},
                 {8002, "Obj_Messung"},
                 {8410, "SYS"},
                 {8420, "142"},
                 {8002, "Obj_Geraet"},
                 {8003, "Obj_Geraet"},
                 {8421, "mmHg"},
                 {8003, "Obj_Messung"}}),
         {test("SYS", "142", "mmHg")}},
        {"a nested object's own test keeps its fields",
         record({{9218, "3.5"},
                 {8002, "Obj_A"},
                 {8410, "A"},
                 {8002, "Obj_B"},
                 {8410, "B"},
                 {8421, "mg"},
                 {8003, "Obj_B"},
                 {8421, "g"},
                 {8003, "Obj_A"}}),
         {test("A", std::nullopt, "g"), test("B", std::nullopt, "mg")}},
        {"an end naming an outer object ends the nested ones too",
         record({{9218, "3.5"}, {8002, "Obj_A"}, {8002, "Obj_B"}, {8410, "B"}, {8003, "Obj_A"}, {8421, "mg"}}),
         {test("B")}},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, Charset::Cp437);
        ASSERT_TRUE(msg) << c.what;
        auto inhalt = msg->inhalt();
        ASSERT_TRUE(inhalt) << c.what << ": " << inhalt.error().message();
        // Entries stand in the order of their 8410 lines, not in the order in which they are
        // finished: A comes before B although its unit "g" arrives after B has ended.
        EXPECT_EQ(inhalt->eintraege, c.expected) << c.what;
    }
}

// Text lines are kept in order; a second value is never taken over the first.
TEST(Inhalt, NothingOfATestIsOverwrittenOrDropped) {
    // Changes a copy of the group and returns it, so that members which test() does not take can
    // be set inside the table of cases.
    auto with = [](MesswertGruppe g, auto&& change) {
        change(g);
        return g;
    };
    struct Case {
        const char* what;
        std::string file;
        Eintraege expected;
        // 0 means that the file reads without a fault; otherwise expected stays empty, because a
        // fault gives no entries at all.
        std::size_t fault_line = 0;
    };
    const Case cases[] = {
        {"two ranges",
         record({{8410, "HB"}, {8420, "14"}, {8460, "Männer: 13-17"}, {8460, "Frauen: 12-16"}}),
         {test("HB", "14", std::nullopt, "Männer: 13-17\nFrauen: 12-16")}},
        {"limits where the range is missing",
         record({{8410, "K"}, {8420, "5"}, {8461, "3,5"}, {8462, "5,1"}}),
         {test("K", "5", std::nullopt, "3,5 - 5,1")}},
        {"a lower limit only",
         record({{8410, "K"}, {8461, " 3,5 "}}),
         {test("K", std::nullopt, std::nullopt, "≥ 3,5")}},
        {"an upper limit only", record({{8410, "K"}, {8462, "5,1"}}), {test("K", std::nullopt, std::nullopt, "≤ 5,1")}},
        {"the range before the limits",
         record({{8410, "K"}, {8461, "1"}, {8460, "1-2"}}),
         {test("K", std::nullopt, std::nullopt, "1-2")}},
        {"the result text is the value of a test without one",
         record({{8410, "NIT"}, {8411, "Nitrit"}, {8480, "positiv"}}),
         {with(test("NIT", "positiv"), [](auto& g) { g.bezeichnung = "Nitrit"; })}},
        {"comments and a result text beside a value",
         record({{8410, "EF"},
                 {8420, "67.28"},
                 {8421, "%"},
                 {8470, "Sinusrhythmus"},
                 {8470, "gute Bildqualität"},
                 {8480, "normale Funktion"}}),
         {with(test("EF", "67.28", "%"),
               [](auto& g) {
                   // Both 8470 lines are kept, joined by a line break. The 8480 text stays a
                   // result text here because 8420 already gave the value; in the Nitrit case
                   // without 8420 it becomes the value.
                   g.kommentar = "Sinusrhythmus\ngute Bildqualität";
                   g.ergebnistext = "normale Funktion";
               })}},
        {"the same value twice", record({{8410, "A"}, {8420, "1"}, {8420, "1 "}}), {test("A", "1")}},
        {"a second value", record({{8410, "SYS"}, {8420, "142"}, {8420, "88"}}), {}, 4},
        {"a name without its own test",
         record({{8410, "SYS"}, {8411, "Systole"}, {8420, "142"}, {8411, "Puls"}}),
         {},
         5},
        {"a second unit", record({{8410, "A"}, {8421, "mg"}, {8421, "g"}}), {}, 4},
        {"a second limit", record({{8410, "A"}, {8462, "1"}, {8462, "2"}}), {}, 4},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, Charset::Utf8);
        ASSERT_TRUE(msg) << c.what;
        auto inhalt = msg->inhalt();
        if (c.fault_line) {
            ASSERT_FALSE(inhalt) << c.what;
            EXPECT_EQ(inhalt.error().line, c.fault_line) << c.what;
            // Only the start is compared, because the message goes on with the field and the line
            // of its first value.
            EXPECT_TRUE(inhalt.error().message().starts_with("Zeile " + std::to_string(c.fault_line) +
                                                             ": ein zweiter Wert in Feld "))
                << inhalt.error().message();
            continue;
        }
        ASSERT_TRUE(inhalt) << c.what << ": " << inhalt.error().message();
        EXPECT_EQ(inhalt->eintraege, c.expected) << c.what;
    }
}

TEST(Inhalt, FindingsGoInFileOrderAndUncarriedFieldsAreNamed) {
    // Neighbouring lines of one finding field form a single finding, so the first two 6220 lines
    // are joined. "Nachtrag" is a 6220 too, but other findings stand between, so it becomes an
    // entry of its own. Were it joined to the first, the file order would be lost.
    auto msg = parse(record({{3000, "4711"},
                             {6220, "Linksherz normal groß"},
                             {6220, "keine Ergüsse  "},
                             {8410, "EF"},
                             {8420, "67"},
                             {6228, "Wert    Norm"},
                             {6228, "67      55-70"},
                             {6227, "nachkontrollieren"},
                             {6220, "Nachtrag"},
                             {6205, "I10.90"},
                             {6221, "Vorbefund Dr. X"},
                             {3623, "80"},
                             {8418, "B"},
                             {3623, "81"}}),
                     Charset::Utf8);
    ASSERT_TRUE(msg);
    auto inhalt = msg->inhalt();
    ASSERT_TRUE(inhalt);
    // Blanks at the end of a finding are dropped, but those inside a line stay: the columns of the
    // 6228 table are lined up with them.
    EXPECT_EQ(inhalt->eintraege,
              (Eintraege{Befund{6220, "Linksherz normal groß\nkeine Ergüsse"}, test("EF", "67"),
                         Befund{6228, "Wert    Norm\n67      55-70"}, Befund{6227, "nachkontrollieren"},
                         Befund{6220, "Nachtrag"}, Befund{6205, "I10.90"}, Befund{6221, "Vorbefund Dr. X"}}));
    // 3623 occurs twice and is listed once. The patient number in 3000 forms no entry, yet it is
    // not reported as left out.
    EXPECT_EQ(inhalt->nicht_uebernommen, (std::vector<std::uint16_t>{3623, 8418}));
    EXPECT_EQ(befund_name(6205), "Diagnose");
    EXPECT_EQ(befund_name(6220), "Befund");
    EXPECT_EQ(befund_name(6221), "Fremdbefund");
    EXPECT_EQ(befund_name(6227), "Kommentar");
    EXPECT_EQ(befund_name(6228), "Ergebnistabelle");
}

// What the file says in field 9206 must read as the device's set reads it; no control character reaches a text.
TEST(Parse, ACharacterSetThatDoesNotFitTheFileIsNamed) {
    struct Case {
        const char* what;
        Charset device;
        std::string file;
        // The expected fault is the whole message, so a change of wording in the parser has to be
        // repeated here.
        const char* fault;  // nullptr: read
    };
    // The bytes FC and F6 are ü and ö in ISO-8859-1 but other signs in code page 437, so this name
    // shows whether the two sets were mixed up.
    const std::string latin1_name = l(3101, "M\xFCller-L\xF6wenstein");  // ISO-8859-1 bytes
    const std::string cp437_name = l(3101, "M\x81ller");
    const Case cases[] = {
        {"ISO-8859-1 stated, code page 437 set", Charset::Cp437, l(8000, "6310") + l(9206, "3") + latin1_name,
         "Zeile 3: Feld 9206 nennt ISO-8859-1 (3), das Gerät ist auf IBM-Codepage 437 eingestellt, und die Zeile "
         "liest sich in beiden verschieden"},
        {"code page 437 stated, ISO-8859-1 set", Charset::Iso8859_1, l(8000, "6310") + l(9206, "2") + cp437_name,
         "Zeile 3: Feld 9206 nennt IBM-Codepage 437 (2), das Gerät ist auf ISO-8859-1 eingestellt, und die Zeile "
         "liest sich in beiden verschieden"},
        {"7-bit stated", Charset::Cp437, l(8000, "6310") + l(9206, "1") + l(3101, "M}ller"),
         "Zeile 3: Feld 9206 nennt den 7-Bit-Zeichensatz (1), das Gerät ist auf IBM-Codepage 437 eingestellt, und die "
         "Zeile liest sich in beiden verschieden"},
        {"an unknown set", Charset::Cp437, l(8000, "6310") + l(9206, "7") + cp437_name,
         "Zeile 3: Feld 9206 nennt einen unbekannten Zeichensatz, das Gerät ist auf IBM-Codepage 437 eingestellt; die "
         "Zeile liest sich nicht eindeutig"},
        {"ISO-8859-1 stated, UTF-8 set, not UTF-8", Charset::Utf8, l(8000, "6310") + l(9206, "3") + latin1_name,
         "Zeile 3: Feld 9206 nennt ISO-8859-1 (3), das Gerät ist auf UTF-8 eingestellt, und die Zeile liest sich in "
         "beiden verschieden"},
        {"agreeing", Charset::Cp437, l(8000, "6310") + l(9206, "2") + cp437_name, nullptr},
        {"agreeing, Windows-1252", Charset::Windows1252, l(8000, "6310") + l(9206, "3") + latin1_name, nullptr},
        {"agreeing, padded", Charset::Iso8859_15, l(8000, "6310") + l(9206, "3 ") + latin1_name, nullptr},
        {"another set, but only ASCII", Charset::Cp437, l(8000, "6310") + l(9206, "3") + l(3101, "Meier"), nullptr},
        {"UTF-8 bytes where this system wrote 3", Charset::Utf8, l(8000, "6310") + l(9206, "3") + l(3101, "Müller"),
         nullptr},
        {"no 9206", Charset::Iso8859_1, l(8000, "6310") + latin1_name, nullptr},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, c.device);
        ASSERT_TRUE(msg) << c.what;
        if (c.fault) {
            ASSERT_TRUE(msg->fault()) << c.what;
            EXPECT_EQ(msg->fault()->message(), c.fault) << c.what;
        } else {
            EXPECT_FALSE(msg->fault()) << c.what << ": " << msg->fault()->message();
        }
    }
    // Without 9206, code page 437 bytes read as ISO-8859-1 are C1 control characters: never a name.
    auto msg = parse(l(8000, "6310") + cp437_name + l(3102, "A\tB\x01") + l(3000, "4711   "), Charset::Iso8859_1);
    ASSERT_TRUE(msg);
    // Byte 81 is ü in code page 437 but U+0081 in ISO-8859-1. Decoding succeeds, so the error
    // comes from looking at the characters and not from the bytes.
    ASSERT_FALSE(msg->text_of(3101));
    EXPECT_EQ(msg->text_of(3101).error().message(),
              "Zeile 2: Zeichen, die im eingestellten Zeichensatz iso8859-1 keine Schrift sind; stimmt der "
              "Zeichensatz des Geräts?");
    // The tab between the letters becomes a blank, and the blank made from the last byte is
    // trimmed away.
    EXPECT_EQ(*msg->text_of(3102), std::optional<std::string>("A B"));  // other control characters are blanks
    EXPECT_EQ(*msg->text_of(3000), std::optional<std::string>("4711"));
    // A missing field is a good result that holds an empty optional. Callers have to tell it from
    // an error, which means that the field is there but cannot be used.
    EXPECT_EQ(*msg->text_of(3105), std::optional<std::string>());
    // Bytes that UTF-8 cannot read are never a value.
    auto utf8 = parse(record({{8410, "A"}, {8420, "1\xFF"}}), Charset::Utf8);
    ASSERT_TRUE(utf8);
    ASSERT_FALSE(utf8->inhalt());
    EXPECT_EQ(utf8->inhalt().error().line, 3u);
}

// A line is read where its length digits count it, or where its own length proves another reading; never as an
// invented field.
TEST(Parse, ALineIsPlacedByItsOwnLengthOrNamed) {
    // Declared before the table because the expected fields hold views into it and must not
    // outlive it. The size is chosen so that the line needs four length digits: eight in front,
    // 1000 of text and CR LF make 1010.
    const std::string text(1000, 'x');
    const std::string four =
        "1010"
        "8470" +
        text + "\r\n";  // a line of 1,010 bytes
    struct Case {
        const char* what;
        std::string file;
        Fields fields;
        const char* fault;
    };
    // Read with three length digits, the long line would be length 101 and field 0847; its real
    // size rules this out and proves four digits. 1012 fits neither reading, so the line is
    // dropped and not guessed at. Blank-padded digits are accepted here although decode_line
    // refuses them. In UTF-8 the digits may count characters: "Müller" has six of them, which
    // gives 015, while its bytes would give 016.
    const Case cases[] = {
        {"four length digits", l(8000, "6310") + four, {{8000, "6310"}, {8470, text}}, nullptr},
        {"four length digits, LF",
         l(8000, "6310") + four.substr(0, four.size() - 2) + "\n",
         {{8000, "6310"}, {8470, text}},
         nullptr},
        {"four length digits that do not fit",
         l(8000, "6310") +
             "1012"
             "8470" +
             text + "\r\n",
         {{8000, "6310"}},
         "Zeile 2: Längenangabe 101 passt nicht zur Zeile mit 1010 Bytes"},
        {"padded length digits", " 1380006310\r\n 1330004711\r\n", {{8000, "6310"}, {3000, "4711"}}, nullptr},
        {"padded at the right", "13 80006310\r\n", {{8000, "6310"}}, nullptr},
        {"the rest of a split line",
         l(8000, "6310") + "0206220Befund:\r123456789 mm\r\n",
         {{8000, "6310"}},
         "Zeile 2: Längenangabe 20 passt nicht zur Zeile mit 16 Bytes"},
        {"digits that are no number",
         l(8000, "6310") + "0x93000\r\n",
         {{8000, "6310"}},
         "Zeile 2: Längenangabe ist keine Zahl"},
        {"an identifier that is no number",
         l(8000, "6310") + "0093x00\r\n",
         {{8000, "6310"}},
         "Zeile 2: Feldkennung ist keine Zahl"},
        {"a stub",
         l(8000, "6310") + "12345\r\n" + l(3000, "1"),
         {{8000, "6310"}, {3000, "1"}},
         "Zeile 2: zu kurz für eine GDT-Zeile"},
        {"padding and an end-of-file mark",
         l(8000, "6310") + "   \r\n" + l(3000, "1") + "\x1a",
         {{8000, "6310"}, {3000, "1"}},
         nullptr},
        {"a length that counts a lone LF", "0128000631\n", {{8000, "631"}}, nullptr},
        {"a last line without its line end",
         l(8000, "6310") + "0133000"
                           "4711",
         {{8000, "6310"}, {3000, "4711"}},
         nullptr},
        {"UTF-8 counted in characters",
         "0138000"
         "6310\r\n"
         "0153101Müller\r\n",
         {{8000, "6310"}, {3101, "Müller"}},
         nullptr},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, Charset::Utf8);
        ASSERT_TRUE(msg) << c.what;
        EXPECT_EQ(msg->fields(), c.fields) << c.what;
        if (c.fault) {
            ASSERT_TRUE(msg->fault()) << c.what;
            EXPECT_EQ(msg->fault()->message(), c.fault) << c.what;
        } else {
            EXPECT_FALSE(msg->fault()) << c.what << ": " << msg->fault()->message();
        }
    }
}

TEST(Parse, AFileOfShortLinesKeepsEveryField) {
    std::string file =
        "0138000"
        "6310\n";
    // Each of these lines is an empty 3101. With the 8000 line before them and the 3000 line after
    // them, the file has 1002 fields.
    for (int i = 0; i < 1000; ++i) file += "0093101\n";  // eight bytes a line: more than its first room holds
    auto msg = parse(file +
                         "0133000"
                         "4711\n",
                     Charset::Cp437);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->field_count(), 1002u);
    EXPECT_EQ(msg->first(3000), "4711");
    EXPECT_EQ(msg->line_of(1001), 1002u);
    EXPECT_FALSE(msg->fault());
}

TEST(Parse, ReadsWhatWritersPadAndDropsAnEmptyLastRecord) {
    // "6310 " with a trailing blank is the record type 6310.
    auto padded = parse(l(8000, "6310 ") + l(3000, "1"), Charset::Cp437);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->satzart, 6310);
    const std::string full = record({{3000, "4711"}, {8410, "A"}});
    struct Case {
        const char* what;
        std::string file;
        std::size_t records;
        std::size_t fields;
    };
    // A last record that holds only its 8000 line, or that and an 8100 line, is not counted and
    // its fields are removed: the three fields of the full record remain. One further field, such
    // as a patient number, makes it a real record. An empty record that is the only one stays,
    // since the file would otherwise have no record type.
    const Case cases[] = {
        {"an empty last record", full + l(8000, "6310"), 1, 3},
        {"an empty last record with its length", full + l(8000, "6310") + l(8100, "00026"), 1, 3},
        {"two empty last records", full + l(8000, "6310") + l(8000, "6310"), 1, 3},
        {"a last record with a field", full + l(8000, "6310") + l(3000, "4711"), 2, 5},
        {"only an empty record", l(8000, "6310"), 1, 1},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, Charset::Cp437);
        ASSERT_TRUE(msg) << c.what;
        EXPECT_EQ(msg->record_count(), c.records) << c.what;
        EXPECT_EQ(msg->field_count(), c.fields) << c.what;
        if (c.records == 1) {
            EXPECT_EQ(msg->second_record_line(), 0u) << c.what;
        }
    }
    // The same patient twice is one patient; another one is not.
    EXPECT_TRUE(parse(full + full, Charset::Cp437)->one_patient());
    // The patient numbers are compared without outer blanks, so a padded 4711 is the same patient.
    EXPECT_TRUE(parse(full + record({{3000, "4711  "}}), Charset::Cp437)->one_patient());
    EXPECT_FALSE(parse(full + record({{3000, "4712"}}), Charset::Cp437)->one_patient());
    // A second record without a patient number is not taken for the same patient: a missing number
    // proves nothing.
    EXPECT_FALSE(parse(full + record({{8410, "B"}}), Charset::Cp437)->one_patient());
}

TEST(CutLine, NamesTheCutLineWithItsReason) {
    const std::string head = l(8000, "6310") + l(3000, "4711");
    struct Case {
        const char* what;
        std::string file;
        // Holds the length that the cut line announces; nullopt means that the last line is
        // complete.
        std::optional<std::size_t> announced;
    };
    // "75.25" after seven digits makes twelve bytes. Announced 20 is too many, while 14 counts the
    // CR LF that is still to come and so is complete. With 500 of its 1000 characters, the long
    // line is already past the 101 bytes of a three-digit reading, so it is judged by 1010. With
    // all 1000 it has 1008 bytes and lacks only its line end.
    const Case cases[] = {
        {"digits too high",
         head + "0208420"
                "75.25",
         20},
        {"padded digits too high",
         head + " 208420"
                "75.25",
         20},
        {"padded digits complete",
         head + " 148420"
                "75.25",
         std::nullopt},
        {"four digits still being written",
         head +
             "1010"
             "8470" +
             std::string(500, 'x'),
         1010},
        {"four digits complete",
         head +
             "1010"
             "8470" +
             std::string(1000, 'x'),
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto cut = cut_last_line(c.file);
        ASSERT_EQ(cut.has_value(), c.announced.has_value()) << c.what;
        if (!cut) continue;
        EXPECT_EQ(cut->line, 3u) << c.what;
        EXPECT_EQ(cut->announced, *c.announced) << c.what;
    }
    // Here the 12 counts the bytes that are present, without the two for a line end that the fault
    // messages of parse add.
    EXPECT_EQ(cut_last_line(head + "0208420"
                                   "75.25")
                  ->reason(),
              "Zeile 3: Längenangabe 20 passt nicht zur Zeile mit 12 Bytes; die Datei endet, bevor die Zeile fertig "
              "ist");
}

// DOS writers end a file with the end-of-file mark or fill its last block with NUL bytes, also after a last line
// without its line end: never part of that line.
TEST(Parse, PaddingAfterTheLastLineIsNoContent) {
    const std::string full = record({{3000, "4711"}, {8410, "GEW"}, {8421, "kg"}});
    const std::string open_end = full.substr(0, full.size() - 2);
    // The NUL paddings are built by count, because a literal made of NUL bytes would end at its
    // first one and give an empty string.
    for (const std::string& pad : {std::string("\x1a"), std::string(20, '\0'),
                                   std::string("\x1a") + std::string(7, '\0'), std::string(1, '\0')}) {
        // The second file lacks its last CR LF, so the padding touches "kg" directly. It has to be
        // taken off before the line is measured, or the line would be longer than its digits say
        // and the unit would carry the padding.
        for (const std::string& file : {full + pad, open_end + pad}) {
            EXPECT_EQ(cut_line(file), 0u) << pad.size();
            auto msg = parse(file, Charset::Cp437);
            ASSERT_TRUE(msg);
            EXPECT_FALSE(msg->fault()) << pad.size() << ": " << msg->fault()->message();
            EXPECT_EQ(msg->first(8421), "kg");
            EXPECT_EQ(msg->field_count(), 4u);
        }
    }
    // A cut last line stays cut behind padding.
    EXPECT_EQ(cut_line(full +
                       "0208420"
                       "75" +
                       std::string(5, '\0')),
              5u);
}

TEST(Parse, AnEmptyCharacterSetFieldNamesNoSet) {
    for (const char* value : {"", "  "}) {
        // A blank 9206 counts as no statement at all, unlike an unknown value such as "7", which
        // is a fault as soon as a line has bytes beyond ASCII. The ü in the name is there to bring
        // out that difference.
        auto msg = parse(l(8000, "6310") + l(9206, value) + l(3101, "M\x81ller"), Charset::Cp437);
        ASSERT_TRUE(msg);
        EXPECT_FALSE(msg->fault()) << msg->fault()->message();
        EXPECT_EQ(*msg->text_of(3101), std::optional<std::string>("Müller"));
    }
}

// One record names one patient: a second, other patient number or name is never dropped for the first.
TEST(TextOf, ASecondOtherValueOfAPatientFieldIsNamed) {
    struct Case {
        std::uint16_t field;
        std::string second;
        const char* fault;  // nullptr: read as the first
    };
    const Case cases[] = {
        {3000, "4712", "Zeile 5: ein zweiter Wert in Feld 3000 (der erste steht in Zeile 2)"},
        {3101, "Schmidt", "Zeile 5: ein zweiter Wert in Feld 3101 (der erste steht in Zeile 3)"},
        {3103, "02021970", "Zeile 5: ein zweiter Wert in Feld 3103 (der erste steht in Zeile 4)"},
        {3105, "B987", "Zeile 5: ein zweiter Wert in Feld 3105 (der erste steht in Zeile 2)"},
        {3000, "4711", nullptr},
        {3000, " 4711  ", nullptr},
        {3101, "Berg ", nullptr},
    };
    for (const auto& c : cases) {
        std::string first = c.field == 3105 ? l(3105, "A123") : l(3000, "4711");
        auto msg = parse(l(8000, "6310") + first + l(3101, "Berg") + l(3103, "01021970") + l(c.field, c.second),
                         Charset::Cp437);
        ASSERT_TRUE(msg);
        auto v = msg->text_of(c.field);
        if (c.fault) {
            ASSERT_FALSE(v) << c.field << " " << c.second;
            EXPECT_TRUE(v.error().message().starts_with(c.fault)) << v.error().message();
        } else {
            ASSERT_TRUE(v) << v.error().message();
            // The first star opens the result and the second the optional inside it. The value
            // comes back trimmed, which is why the padded cases are compared with their trimmed
            // text.
            EXPECT_EQ(**v, trim_blanks(c.second));
        }
    }
}

// A name read in another set than it was written in: code page 437, ISO-8859-1 and the 7-bit set read as each
// other give signs that no name holds.
TEST(TextOf, ANameThatNoSetWouldWriteIsNamed) {
    struct Case {
        const char* what;
        Charset device;
        std::string bytes;
        const char* read;  // nullptr: refused
    };
    // In code page 437 the ISO-8859-1 byte FC for ü is a raised n, and F6 for ö is a division
    // sign. UTF-8 bytes read one at a time turn ü into two signs, and "}" and "~" are ü and ß in
    // the German 7-bit set. Curly apostrophes, dashes and fixed blanks do occur in typed names and
    // must pass, but the low and the closing quotation mark that code page 437 umlauts give on
    // Windows-1252 must not.
    const Case cases[] = {
        {"ISO-8859-1 on code page 437", Charset::Cp437, "M\xFCller-L\xF6wenstein", nullptr},
        {"UTF-8 on code page 437", Charset::Cp437, "M\xC3\xBCller", nullptr},
        {"capital umlaut ISO-8859-1 on code page 437", Charset::Cp437, "\xD6zdemir", nullptr},
        {"UTF-8 on ISO-8859-1", Charset::Iso8859_1, "M\xC3\xBCller", nullptr},
        {"UTF-8 on Windows-1252", Charset::Windows1252, "J\xC3\xB6rg", nullptr},
        {"UTF-8 on ISO-8859-15", Charset::Iso8859_15, "M\xC3\xA4rz", nullptr},
        {"7-bit umlaut", Charset::Cp437, "M}ller", nullptr},
        {"7-bit sharp s", Charset::Iso8859_1, "Stra~e", nullptr},
        {"code page 437", Charset::Cp437, "M\x81ller-L\x94wenstein", "Müller-Löwenstein"},
        {"code page 437 sharp s and accents", Charset::Cp437,
         "Stra\xE1"
         "e \x80"
         "elik \x82",
         "Straße Çelik é"},
        {"ISO-8859-1", Charset::Iso8859_1, "M\xFCller", "Müller"},
        {"Windows-1252 caron and apostrophe", Charset::Windows1252,
         "\x8Akoda O\x92"
         "Brien",
         "Škoda O’Brien"},
        {"ISO-8859-15", Charset::Iso8859_15, "\xA6imon", "Šimon"},
        {"Windows-1252 marks typed into names", Charset::Windows1252, "O\x91Neill M\xFCller\x96Meier\xA0Jr",
         "O‘Neill Müller–Meier\u00A0Jr"},
        {"code page 437 umlauts on Windows-1252", Charset::Windows1252, "M\x84rz B\x94hm", nullptr},
        {"ASCII marks", Charset::Cp437, "O'Neill-Smith, Dr. (jun.) 2", "O'Neill-Smith, Dr. (jun.) 2"},
        {"UTF-8", Charset::Utf8, "\xC5\x81ukasz \xCE\x91", "Łukasz Α"},
        {"UTF-8 after a mark in Windows-1252", Charset::Windows1252, "\xEF\xBB\xBF\xC5\x81ukasz", "Łukasz"},
    };
    for (const auto& c : cases) {
        // Surname and first name are held to the same rule, so each case runs once for either
        // field.
        for (std::uint16_t field : {3101, 3102}) {
            auto msg = parse(l(8000, "6310") + l(field, c.bytes), c.device);
            ASSERT_TRUE(msg) << c.what;
            auto v = msg->text_of(field);
            if (!c.read) {
                ASSERT_FALSE(v) << c.what << ": " << **v;
                EXPECT_TRUE(
                    v.error().message().starts_with("Zeile 2: der Name enthält Zeichen, die in keinem Namen "
                                                    "vorkommen (eingestellter Zeichensatz " +
                                                    std::string(settings_string(c.device)) + ")"))
                    << v.error().message();
            } else {
                ASSERT_TRUE(v) << c.what << ": " << v.error().message();
                EXPECT_EQ(**v, c.read) << c.what;
            }
        }
    }
    // Only names are held to this: the unit of a test keeps its signs.
    auto msg = parse(l(8000, "6310") + l(3000, "M}1") + l(8410, "T") + l(8421, "\xE6mol/l"), Charset::Cp437);
    ASSERT_TRUE(msg);
    // The patient number is no name either: the brace that is refused in 3101 is kept here.
    EXPECT_EQ(**msg->text_of(3000), "M}1");
    EXPECT_TRUE(msg->inhalt());
}

// Some writers count a line without its line end: every line is then two bytes shorter than its digits say in
// GDT's count, and still placed by them.
TEST(Parse, AWriterThatCountsNoLineEndIsRead) {
    // Counts seven bytes around the content where encode_line counts nine: "6310" gives 011 and
    // not 013. The buffer holds exactly seven digits and the terminator, so the content must stay
    // below 993 bytes and the identifier within four digits.
    auto uncounted = [](std::uint16_t id, std::string_view content, std::string_view end) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03zu%04u", content.size() + 7, static_cast<unsigned>(id));
        return std::string(digits) + std::string(content) + std::string(end);
    };
    for (std::string_view end : {"\r\n", "\n", "\r", ""}) {
        const std::string file = uncounted(8000, "6310", end) + uncounted(3000, "4711", end) +
                                 uncounted(8410, "GEW", end) + uncounted(8420, "75,5", end);
        if (end.empty()) continue;  // no line end at all: one line
        auto msg = parse(file, Charset::Cp437);
        ASSERT_TRUE(msg);
        EXPECT_FALSE(msg->fault()) << msg->fault()->message();
        EXPECT_EQ(msg->fields(), (Fields{{8000, "6310"}, {3000, "4711"}, {8410, "GEW"}, {8420, "75,5"}}));
        // The check for a cut line has to know this way of counting as well, or a complete file
        // could be held back as unfinished.
        EXPECT_EQ(cut_line(file), 0u);
    }
    // Still not a line: digits that count neither way.
    auto msg = parse(l(8000, "6310") +
                         "0103000"
                         "4711\r\n",
                     Charset::Cp437);
    ASSERT_TRUE(msg);
    // The line has 13 bytes with its CR LF and 11 without. 10 matches neither, so accepting the
    // second way of counting does not excuse digits that are simply wrong.
    ASSERT_TRUE(msg->fault());
    EXPECT_EQ(msg->fault()->message(), "Zeile 2: Längenangabe 10 passt nicht zur Zeile mit 13 Bytes");
}

// The mark of UTF-8 before a file that reads as UTF-8: on a device of a single-byte set its letters and units would
// read as other signs.
TEST(Parse, AFileInUtf8BehindItsMarkIsNamedOnAnotherSet) {
    const std::string mark = "\xEF\xBB\xBF";
    const std::string utf8 = l(8000, "6310") + l(3000, "4711") + l(8410, "KREA") + l(8421, "\xC2\xB5mol/l");
    struct Case {
        const char* what;
        Charset device;
        std::string file;
        const char* fault;  // nullptr: read
    };
    // The mark alone is no fault. A file in pure ASCII reads alike in both sets, and a lone byte
    // 81 is not valid UTF-8, so that name is taken as the device's own code page 437. Only a line
    // that is valid UTF-8 beyond ASCII shows that the mark is right, and the fault names this
    // line, not the first.
    const Case cases[] = {
        {"code page 437", Charset::Cp437, mark + utf8,
         "Zeile 4: die Datei beginnt mit der Kennung für UTF-8, das Gerät ist auf IBM-Codepage 437 eingestellt"},
        {"Windows-1252", Charset::Windows1252, mark + utf8,
         "Zeile 4: die Datei beginnt mit der Kennung für UTF-8, das Gerät ist auf Windows-1252 eingestellt"},
        {"UTF-8", Charset::Utf8, mark + utf8, nullptr},
        {"only ASCII", Charset::Cp437, mark + l(8000, "6310") + l(3000, "4711"), nullptr},
        {"the device's own bytes behind a stray mark", Charset::Cp437, mark + l(8000, "6310") + l(3101, "M\x81ller"),
         nullptr},
        {"no mark", Charset::Cp437, utf8, nullptr},
    };
    for (const auto& c : cases) {
        auto msg = parse(c.file, c.device);
        ASSERT_TRUE(msg) << c.what;
        if (c.fault) {
            ASSERT_TRUE(msg->fault()) << c.what;
            EXPECT_TRUE(msg->fault()->message().starts_with(c.fault)) << msg->fault()->message();
        } else {
            EXPECT_FALSE(msg->fault()) << c.what << ": " << msg->fault()->message();
        }
    }
}

}  // namespace parser_test_file
