#include "base/json.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(Json, WritesCompactWithSortedKeysAndFloatFractions) {
    auto v = parse_json(R"({"b": 20.0, "a": [1, -2, 1.5], "é": "x\u0001"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json_text(*v), "{\"a\":[1,-2,1.5],\"b\":20.0,\"é\":\"x\\u0001\"}");
}

TEST(Json, ParseRejectsTrailingTextAndBadUtf8) {
    for (const char* bad : {"{} x", "{", "", "\"\xff\"", "[1,]", "01"}) {
        EXPECT_FALSE(parse_json(bad)) << bad;
    }
    EXPECT_TRUE(parse_json("  {}  \n"));
}

TEST(Json, SameValueKeepsIntegersAndFloatsApart) {
    EXPECT_FALSE(same_value(Json(1), Json(1.0)));
    EXPECT_TRUE(same_value(Json(int64_t{5}), *parse_json("5")));
    EXPECT_FALSE(same_value(Json(-1), Json(uint64_t{18446744073709551615ull})));
    EXPECT_TRUE(same_value(*parse_json(R"({"a":[1,{"b":2.5}]})"), *parse_json(R"({"a":[1,{"b":2.5}]})")));
    EXPECT_FALSE(same_value(*parse_json(R"({"a":[1]})"), *parse_json(R"({"a":[1.0]})")));
}

TEST(Json, NonObjectLooksLikeEmptyObject) {
    for (const char* text : {"[1]", "3", "null", "\"a\""}) {
        auto v = parse_json(text);
        ASSERT_TRUE(v);
        EXPECT_TRUE(field(*v, "a").is_null());
        EXPECT_FALSE(has_field(*v, "a"));
        EXPECT_FALSE(string_field(*v, "a"));
    }
}

TEST(Json, TypedReadersAcceptOnlyTheirKind) {
    auto v = *parse_json(R"({"i":-3,"u":18446744073709551615,"f":2.0,"s":"x","b":true})");
    EXPECT_EQ(int_field(v, "i"), -3);
    EXPECT_FALSE(int_field(v, "u"));
    EXPECT_FALSE(int_field(v, "f"));
    EXPECT_EQ(uint_field(v, "u"), 18446744073709551615ull);
    EXPECT_FALSE(uint_field(v, "i"));
    EXPECT_EQ(number_field(v, "f"), 2.0);
    EXPECT_EQ(string_field(v, "s"), "x");
    EXPECT_FALSE(string_field(v, "b"));
    EXPECT_EQ(bool_field(v, "b"), true);
}

}  // namespace
}  // namespace qvn
