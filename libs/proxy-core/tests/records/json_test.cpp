/*
 * Checks the strict JSON layer that records are read with: repeated keys, missing or null members,
 * types, nesting depth and error texts. A text first passes parse, which refuses bad syntax and
 * deep nesting but lets repeated keys through. Those surface later, either for the whole value in
 * no_duplicates or for a single member when an Object reader asks for it. parse_bounded_items is
 * the variant that cuts over-deep parts out of the items of one named list instead of refusing the
 * text. Failures carry an English message for the log and a German text from german(), and both
 * are compared literally.
 */
#include "proxy_core/records/json.hpp"

#include <gtest/gtest.h>

namespace json_test_file {

using namespace proxy_core::json;

TEST(StrictJson, AWholeValueWithADuplicateKeyAtAnyDepthFails) {
    EXPECT_EQ(no_duplicates(parse(R"({"a":1,"a":2})").value()).error().message, "duplicate field `a`");
    EXPECT_EQ(no_duplicates(parse(R"({"x":[{"b":1,"c":2,"b":3}]})").value()).error().message, "duplicate field `b`");
    // The two z values differ in type, an array and an object; only the key counts.
    EXPECT_EQ(no_duplicates(parse(R"({"x":{"y":{"z":[],"z":{"q":1}}}})").value()).error().message,
              "duplicate field `z`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(no_duplicates(parse(R"([{"a":1},{"a":2}])").value()));
    // Before a value read this way is written back, what was given twice goes, the rest stays.
    auto doc = parse(R"({"keep":1,"a":1,"a":2,"x":[{"b":1,"c":2,"b":3,"b":4}]})").value();
    // Works in place and removes a repeated key completely: neither the first nor the last value
    // of a or b survives, since there is no telling which one was meant.
    drop_duplicates(doc);
    EXPECT_EQ(dump(doc), R"({"keep":1,"x":[{"c":2}]})");
}

TEST(StrictJson, ARecordFailsOnlyOnARepeatedMemberItReads) {
    // Parsing succeeds despite the repeats. Each read below then fails by itself, whatever type is
    // asked for.
    auto doc = parse(R"({"name":"x","name":"y","extra":1,"extra":[2],"note":null,"note":null,"n":5,"n":5,"n":5})");
    ASSERT_TRUE(doc) << doc.error().message;
    auto obj = Object::of(*doc).value();
    EXPECT_EQ(obj.req<std::string>("name").error().message, "duplicate field `name`");
    EXPECT_EQ(obj.opt<std::string>("note").error().message, "duplicate field `note`");  // even when both are null
    EXPECT_EQ(obj.req<std::int64_t>("n").error().message, "duplicate field `n`");       // and when they agree
    EXPECT_EQ(obj.req_array<std::int64_t>("extra").error().message, "duplicate field `extra`");
    EXPECT_EQ(obj.member("name").error().message, "duplicate field `name`");
    // An absent key is a success holding a null pointer, so callers can tell it apart from a
    // repeated key, which is an error.
    EXPECT_EQ(obj.member("gone").value(), nullptr);

    // A key no reader asks for is skipped, repeated or not, at any depth.
    auto other = parse(R"({"id":"a","x":1,"x":2,"inner":{"k":true,"y":{},"y":[]}})").value();
    auto outer = Object::of(other).value();
    EXPECT_EQ(outer.req<std::string>("id").value(), "a");
    // Reading inner as a whole value does not trip over its repeated y; the object can still be
    // opened and k read.
    const Json inner_value = outer.req<Json>("inner").value();
    EXPECT_TRUE(Object::of(inner_value).value().req<bool>("k").value());
}

TEST(StrictJson, MissingRequiredAndAbsentOrNullOptional) {
    auto doc = parse(R"({"name":"x","note":null,"extra":true})").value();
    auto obj = Object::of(doc).value();
    EXPECT_EQ(obj.req<std::string>("name").value(), "x");
    EXPECT_EQ(obj.req<std::string>("id").error().message, "missing field `id`");
    // For an optional member, null and absent give the same result: a successful read without a
    // value.
    EXPECT_FALSE(obj.opt<std::string>("note").value().has_value());
    EXPECT_FALSE(obj.opt<std::string>("gone").value().has_value());
}

// 4294967296 is 2 to the power of 32, one more than a u32 holds, so it is refused there but fits
// int64. Likewise -1 does not wrap into an unsigned value and 1.5 is not truncated.
TEST(StrictJson, NoConversionBetweenNumbersAndTexts) {
    auto doc = parse(R"({"n":"5","s":5,"b":1,"f":1.5,"neg":-1,"big":4294967296})").value();
    auto obj = Object::of(doc).value();
    EXPECT_FALSE(obj.req<std::int64_t>("n").has_value());
    EXPECT_FALSE(obj.req<std::string>("s").has_value());
    EXPECT_FALSE(obj.req<bool>("b").has_value());
    EXPECT_FALSE(obj.req<std::int64_t>("f").has_value());
    EXPECT_FALSE(obj.req<std::uint32_t>("neg").has_value());
    EXPECT_FALSE(obj.req<std::uint32_t>("big").has_value());
    EXPECT_EQ(obj.req<std::int64_t>("big").value(), 4294967296);
    // The one widening allowed here: a whole number may be read as a double.
    EXPECT_DOUBLE_EQ(obj.req<double>("s").value(), 5.0);
}

TEST(StrictJson, RecordsKeepDeclaredOrderValuesSortByteWise) {
    OJson rec;
    rec["zeta"] = 1;
    // The outer record keeps insertion order, so zeta stays before alpha. The inner Json sorts its
    // keys by byte value, which puts B (0x42) before a (0x61) and b (0x62).
    rec["alpha"] = Json{{"b", 1}, {"B", 2}, {"a", 3}};
    EXPECT_EQ(dump(rec), R"({"zeta":1,"alpha":{"B":2,"a":3,"b":1}})");
}

TEST(StrictJson, MalformedTextFails) {
    EXPECT_FALSE(parse("{\"a\":").has_value());
    EXPECT_FALSE(parse("").has_value());
    // A complete value followed by anything but whitespace is refused, not read up to its end.
    EXPECT_FALSE(parse("{} trailing").has_value());
}

TEST(StrictJson, NestingIsCappedBeforeAnythingRecursiveRuns) {
    // Repeats open, puts core in the middle and repeats close, so the result is exactly levels
    // deep as long as core adds no nesting.
    auto nested = [](std::size_t levels, std::string_view open, std::string_view close, std::string_view core = "") {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += open;
        text += core;
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string in_string = "[\"" + std::string(200, '[') + "\"]";
    // Arrays and objects are both tried at the limit and one level above it, so that neither kind
    // escapes the count.
    const std::vector<Case> cases = {
        {nested(kMaxDepth, "[", "]"), true},
        {nested(kMaxDepth + 1, "[", "]"), false},
        {nested(kMaxDepth, "{\"a\":", "}", "1"), true},
        {nested(kMaxDepth + 1, "{\"a\":", "}", "1"), false},
        {nested(200'000, "[", "]"), false},  // ~400 KB: the stack of a thread would not hold its copy
        {in_string, true},                   // brackets inside a text do not nest
    };
    for (const auto& c : cases) {
        // Only the first characters label a failure, as one of the texts is about 400 KB long.
        const std::string head = c.text.substr(0, 12);
        auto strict = parse(c.text);
        EXPECT_EQ(strict.has_value(), c.ok) << head;
        if (!c.ok && !strict) {
            EXPECT_EQ(strict.error().message, "nesting deeper than 64 levels") << head;
        }
        // The lenient reader reports failure by a discarded value instead of an error, yet must
        // draw the line at the same depth as parse and the plain scan below.
        EXPECT_EQ(!parse_lenient(c.text).is_discarded(), c.ok) << head;
        EXPECT_EQ(nesting_exceeded_at(c.text).has_value(), !c.ok) << head;
    }
    EXPECT_EQ(nesting_exceeded_at(nested(kMaxDepth + 1, "[", "]")), kMaxDepth);  // the offset of the 65th bracket
}

TEST(StrictJson, EachItemOfABoundedListMayNestAsDeepAsAWholeValue) {
    auto nested = [](std::size_t levels, std::string_view core = "1") {
        return std::string(levels, '[') + std::string(core) + std::string(levels, ']');
    };
    static constexpr std::string_view kPath[] = {"data", "jobs"};
    // The marker is an empty binary value with subtype 0xd1. JSON text has no binary type, so
    // parsing a document does not produce such a value by itself.
    const std::string kMarker = dump(Json::binary({}, 0xd1));
    // The object is level 1 and its 63 arrays fill levels 2 to 64, so this item sits exactly at
    // the limit.
    const std::string good = R"({"id":"g","x":)" + nested(kMaxDepth - 1) + "}";  // the item is its first level
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> items;  // what the list holds after reading, markers as "!"; none: refused
    };
    // Levels are counted afresh for each item. In the second case the item is level 1 and 63
    // arrays of p fit below it; the 64th would be level 65 and becomes the marker, while q is
    // kept. In the refused cases the depth counts from the root: under other, the two outer
    // objects plus 64 arrays make 66 levels.
    const std::vector<Case> cases = {
        {"items at the limit", R"({"data":{"jobs":[)" + good + "," + nested(kMaxDepth) + "]}}",
         "[" + dump(parse(good).value()) + "," + nested(kMaxDepth) + "]"},
        {"one level more is marked where it begins, the rest of the item kept",
         R"({"data":{"jobs":[{"id":"a","p":)" + nested(kMaxDepth) + R"(,"q":2},)" + good + "]}}",
         R"([{"id":"a","p":)" + nested(kMaxDepth - 1, "!") + R"(,"q":2},)" + dump(parse(good).value()) + "]"},
        {"200,000 levels beside a good item", R"({"data":{"jobs":[)" + nested(200'000) + "," + good + "]}}",
         "[" + nested(kMaxDepth, "!") + "," + dump(parse(good).value()) + "]"},
        {"texts and keys inside the skipped value are passed over",
         R"({"data":{"jobs":[)" + nested(kMaxDepth + 1, R"({"a":"]]","b":[1,{"c":null}]})") + R"(,{"id":"b"}]}})",
         "[" + nested(kMaxDepth, "!") + R"(,{"id":"b"}])"},
        {"outside the list the whole text is held to the limit",
         R"({"data":{"jobs":[],"other":)" + nested(kMaxDepth) + "}}", std::nullopt},
        {"a list elsewhere is not bounded", R"({"jobs":[)" + nested(kMaxDepth) + "]}", std::nullopt},
        {"nor an object under the name", R"({"data":{"jobs":{"a":)" + nested(kMaxDepth) + "}}}", std::nullopt},
        {"nor a repeated member of the name", R"({"data":{"jobs":[],"jobs":[)" + nested(kMaxDepth) + "]}}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = parse_bounded_items(c.text, kPath);
        ASSERT_EQ(read.has_value(), c.items.has_value()) << (read ? dump(*read) : read.error().message);
        if (!read) {
            EXPECT_EQ(read.error().message, "nesting deeper than 64 levels");
            continue;
        }
        const Json& items = (*read)["data"]["jobs"];
        std::string shown = dump(items);
        // Shortens each marker to a single character so the expected texts stay readable. The loop
        // ends because the replacement does not contain the marker.
        for (std::size_t at; (at = shown.find(kMarker)) != std::string::npos;) shown.replace(at, kMarker.size(), "!");
        EXPECT_EQ(shown, *c.items);
        // holds_too_deep must say yes for exactly those items whose text shows the marker, so a
        // good item beside a cut one stays usable.
        for (const auto& item : items) EXPECT_EQ(holds_too_deep(item), dump(item).find(kMarker) != std::string::npos);
    }
    // A plain reading knows nothing of the list.
    EXPECT_FALSE(parse(R"({"data":{"jobs":[)" + nested(kMaxDepth) + "]}}"));
    // A syntax error is placed where the reading stopped.
    std::size_t stopped = 0;
    EXPECT_FALSE(parse_bounded_items(R"({"data":{"jobs":[)" + nested(200'000) + "]x}}", kPath, &stopped));
    // Counts the characters up to and including the x: 17 for the opening up to the list bracket,
    // 400,000 brackets, the 1 in the middle, the bracket closing the list, and the x itself.
    // Skipping the deep part must not upset this position.
    EXPECT_EQ(stopped, 17 + 200'000 * 2 + 1 + 1 + 1);
}

// Each kind of reading error has its German text for a person or the cloud: no backticks, no record names, no
// number types; the reader's own words stay in `message` for the log.
TEST(StrictJson, EachErrorKindReadsInGerman) {
    const std::string_view allowed[] = {"received", "done"};
    struct Case {
        JsonError error;
        std::string german;
    };
    // Without a member name the part with bei is left out, and record names such as Patient or
    // WireJob do not appear. The newline in the unknown status is shown as a backslash and n,
    // which keeps the German text on one line.
    const Case cases[] = {
        {parse("{kaputt").error(), "kein gültiges JSON"},
        {too_deep_error(), "zu tief verschachtelt (mehr als 64 Ebenen)"},
        {JsonError::missing("job_id"), "Pflichtfeld fehlt: job_id"},
        {JsonError::duplicate("x"), "Feld doppelt: x"},
        {JsonError::wrong_type(Expected::text, "x"), "falscher Typ bei \u201Ex\u201C: erwartet Text"},
        {JsonError::wrong_type(Expected::record, {}, "Patient"), "falscher Typ: erwartet Objekt"},
        {JsonError::wrong_type(Expected::records, "jobs", "WireJob"),
         "falscher Typ bei \u201Ejobs\u201C: erwartet Liste von Objekten"},
        {JsonError::wrong_type(Expected::u64, "n"), "falscher Typ bei \u201En\u201C: erwartet ganze Zahl"},
        {JsonError::wrong_type(Expected::boolean, "b"), "falscher Typ bei \u201Eb\u201C: erwartet Wahrheitswert"},
        {JsonError::out_of_range(Expected::u32, "n"), "Zahl außerhalb des erlaubten Bereichs bei \u201En\u201C"},
        {JsonError::wrong_length("Patient", 3, 5), "falsche Anzahl von Werten: 3 statt 5"},
        {JsonError::invalid_value(Expected::uuid, "job_id"), "ungültiger Wert bei \u201Ejob_id\u201C: erwartet UUID"},
        {JsonError::unknown_variant("JobStatus", "in\narbeit", allowed), "unbekannter Wert \u201Ein\\narbeit\u201C"},
        {JsonError::refused("Grund auf Deutsch"), "Grund auf Deutsch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message);
        EXPECT_EQ(c.error.german(), c.german);
        // Looks for traces of the log wording in the German text, such as backticks or number type
        // names. The search is case-sensitive.
        for (std::string_view english : {"`", "struct", "field", "expected", "u32", "u64", "i64"})
            EXPECT_EQ(c.error.german().find(english), std::string::npos) << english;
    }
}

}  // namespace json_test_file
