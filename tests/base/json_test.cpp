/*
 * Tests the JSON reader and writer. parse_json returns an optional that is empty for any rejected
 * text, and to_json_text writes compact output with sorted keys. The field readers give null or
 * empty results for absent or mismatched fields. Nesting depth is checked against json_max_depth,
 * which the depth test pins to 64 before building texts just inside and just past it.
 */
#include "base/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(Json, WritesCompactWithSortedKeysAndFloatFractions) {
    auto v = parse_json(R"({"b": 20.0, "a": [1, -2, 1.5], "é": "x\u0001"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json_text(*v), "{\"a\":[1,-2,1.5],\"b\":20.0,\"é\":\"x\\u0001\"}");
}

TEST(Json, ParseRejectsTrailingTextAndBadUtf8) {
    // Each is rejected: trailing text after the value, an unclosed object, empty input, a 0xFF
    // byte inside a string, a trailing comma, and a leading zero.
    for (const char* bad : {"{} x", "{", "", "\"\xff\"", "[1,]", "01"}) {
        EXPECT_FALSE(parse_json(bad)) << bad;
    }
    // White space around the value, a trailing line feed included, is accepted.
    EXPECT_TRUE(parse_json("  {}  \n"));
}

// `depth` arrays or objects around `inner`.
std::string nested(size_t depth, bool objects, std::string_view inner = "1") {
    std::string text;
    // Example: nested(2, true) gives {"k":{"k":1}}, and nested(2, false) gives [[1]].
    for (size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

TEST(Json, ParseRefusesNestingPastTheLimit) {
    ASSERT_EQ(json_max_depth, 64u);
    struct Case {
        std::string what, text;
        bool accepted;
    };
    // This has 63 levels, so wrapping two of them in one more array reaches exactly 64 in the
    // siblings case. Depth counts the current path, not the total of brackets seen.
    const std::string deep_array = nested(63, false);
    std::vector<Case> cases{
        {"arrays at the limit", nested(64, false), true},
        {"arrays one past", nested(65, false), false},
        {"objects at the limit", nested(64, true), true},
        {"objects one past", nested(65, true), false},
        {"mixed one past", nested(32, true, nested(33, false)), false},
        {"siblings each at the limit", "[" + deep_array + "," + deep_array + "]", true},
        {"brackets inside a string", nested(60, false, "\"" + std::string(1000, '[') + "\\\"{{\""), true},
        {"100,000 deep", nested(100'000, false), false},
        {"100,000 deep, never closed", std::string(100'000, '['), false},
    };
    // The last two cases require very deep input to be refused, whether or not it is ever closed.
    for (const Case& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.what;
    // What is accepted is whole.
    EXPECT_EQ(to_json_text(*parse_json(nested(64, true))), nested(64, true));
}

TEST(Json, SameValueKeepsIntegersAndFloatsApart) {
    // An integer and a float of equal value differ. A parsed 5 matches an int64_t 5, and -1 does
    // not match the all-ones unsigned value.
    EXPECT_FALSE(same_value(Json(1), Json(1.0)));
    EXPECT_TRUE(same_value(Json(int64_t{5}), *parse_json("5")));
    EXPECT_FALSE(same_value(Json(-1), Json(uint64_t{18446744073709551615ull})));
    EXPECT_TRUE(same_value(*parse_json(R"({"a":[1,{"b":2.5}]})"), *parse_json(R"({"a":[1,{"b":2.5}]})")));
    // The integer-versus-float rule holds inside nested arrays and objects too.
    EXPECT_FALSE(same_value(*parse_json(R"({"a":[1]})"), *parse_json(R"({"a":[1.0]})")));
}

TEST(Json, NonObjectLooksLikeEmptyObject) {
    for (const char* text : {"[1]", "3", "null", "\"a\""}) {
        auto v = parse_json(text);
        ASSERT_TRUE(v);
        // On a value that is not an object, field gives null, has_field is false and string_field
        // is empty, just as for a missing key.
        EXPECT_TRUE(field(*v, "a").is_null());
        EXPECT_FALSE(has_field(*v, "a"));
        EXPECT_FALSE(string_field(*v, "a"));
    }
}

TEST(Json, TypedReadersAcceptOnlyTheirKind) {
    // "u" is above the int64_t maximum, so only uint_field reads it. "f" is a float, so int_field
    // refuses it even though 2.0 is whole.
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
