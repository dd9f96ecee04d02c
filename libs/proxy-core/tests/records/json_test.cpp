#include "proxy_core/json.hpp"

#include <gtest/gtest.h>

using namespace proxy_core::json;

TEST(StrictJson, DuplicateKeyAtAnyDepthFails) {
    EXPECT_EQ(parse(R"({"a":1,"a":2})").error().message, "duplicate field `a`");
    EXPECT_EQ(parse(R"({"x":[{"b":1,"c":2,"b":3}]})").error().message, "duplicate field `b`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])").has_value());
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
