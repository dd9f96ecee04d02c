#include "proxy_core/json.hpp"

#include <gtest/gtest.h>

using namespace proxy_core::json;

TEST(StrictJson, AWholeValueWithADuplicateKeyAtAnyDepthFails) {
    EXPECT_EQ(no_duplicates(parse(R"({"a":1,"a":2})").value()).error().message, "duplicate field `a`");
    EXPECT_EQ(no_duplicates(parse(R"({"x":[{"b":1,"c":2,"b":3}]})").value()).error().message,
              "duplicate field `b`");
    EXPECT_EQ(no_duplicates(parse(R"({"x":{"y":{"z":[],"z":{"q":1}}}})").value()).error().message,
              "duplicate field `z`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(no_duplicates(parse(R"([{"a":1},{"a":2}])").value()));
    // Before a value read this way is written back, what was given twice goes, the rest stays.
    auto doc = parse(R"({"keep":1,"a":1,"a":2,"x":[{"b":1,"c":2,"b":3,"b":4}]})").value();
    drop_duplicates(doc);
    EXPECT_EQ(dump(doc), R"({"keep":1,"x":[{"c":2}]})");
}

TEST(StrictJson, ARecordFailsOnlyOnARepeatedMemberItReads) {
    auto doc = parse(R"({"name":"x","name":"y","extra":1,"extra":[2],"note":null,"note":null,"n":5,"n":5,"n":5})");
    ASSERT_TRUE(doc) << doc.error().message;
    auto obj = Object::of(*doc).value();
    EXPECT_EQ(obj.req<std::string>("name").error().message, "duplicate field `name`");
    EXPECT_EQ(obj.opt<std::string>("note").error().message, "duplicate field `note`");  // even when both are null
    EXPECT_EQ(obj.req<std::int64_t>("n").error().message, "duplicate field `n`");       // and when they agree
    EXPECT_EQ(obj.req_array<std::int64_t>("extra").error().message, "duplicate field `extra`");
    EXPECT_EQ(obj.member("name").error().message, "duplicate field `name`");
    EXPECT_EQ(obj.member("gone").value(), nullptr);

    // A key no reader asks for is skipped, repeated or not, at any depth.
    auto other = parse(R"({"id":"a","x":1,"x":2,"inner":{"k":true,"y":{},"y":[]}})").value();
    auto outer = Object::of(other).value();
    EXPECT_EQ(outer.req<std::string>("id").value(), "a");
    const Json inner_value = outer.req<Json>("inner").value();
    EXPECT_TRUE(Object::of(inner_value).value().req<bool>("k").value());
}

TEST(StrictJson, MissingRequiredAndAbsentOrNullOptional) {
    auto doc = parse(R"({"name":"x","note":null,"extra":true})").value();
    auto obj = Object::of(doc).value();
    EXPECT_EQ(obj.req<std::string>("name").value(), "x");
    EXPECT_EQ(obj.req<std::string>("id").error().message, "missing field `id`");
    EXPECT_FALSE(obj.opt<std::string>("note").value().has_value());
    EXPECT_FALSE(obj.opt<std::string>("gone").value().has_value());
}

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
    EXPECT_DOUBLE_EQ(obj.req<double>("s").value(), 5.0);
}

TEST(StrictJson, RecordsKeepDeclaredOrderValuesSortByteWise) {
    OJson rec;
    rec["zeta"] = 1;
    rec["alpha"] = Json{{"b", 1}, {"B", 2}, {"a", 3}};
    EXPECT_EQ(dump(rec), R"({"zeta":1,"alpha":{"B":2,"a":3,"b":1}})");
}

TEST(StrictJson, MalformedTextFails) {
    EXPECT_FALSE(parse("{\"a\":").has_value());
    EXPECT_FALSE(parse("").has_value());
    EXPECT_FALSE(parse("{} trailing").has_value());
}

TEST(StrictJson, NestingIsCappedBeforeAnythingRecursiveRuns) {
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
    const std::vector<Case> cases = {
        {nested(kMaxDepth, "[", "]"), true},
        {nested(kMaxDepth + 1, "[", "]"), false},
        {nested(kMaxDepth, "{\"a\":", "}", "1"), true},
        {nested(kMaxDepth + 1, "{\"a\":", "}", "1"), false},
        {nested(200'000, "[", "]"), false},  // ~400 KB: the stack of a thread would not hold its copy
        {in_string, true},                    // brackets inside a text do not nest
    };
    for (const auto& c : cases) {
        const std::string head = c.text.substr(0, 12);
        auto strict = parse(c.text);
        EXPECT_EQ(strict.has_value(), c.ok) << head;
        if (!c.ok && !strict) {
            EXPECT_EQ(strict.error().message, "nesting deeper than 64 levels") << head;
        }
        EXPECT_EQ(!parse_lenient(c.text).is_discarded(), c.ok) << head;
        EXPECT_EQ(nesting_exceeded_at(c.text).has_value(), !c.ok) << head;
    }
    EXPECT_EQ(nesting_exceeded_at(nested(kMaxDepth + 1, "[", "]")), kMaxDepth);  // the offset of the 65th bracket
}
