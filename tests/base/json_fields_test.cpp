/*
 * Checks scan_json_fields, which reads only top-level fields named in `names`, against the full
 * JSON parser used as a reference. parsed turns the parser's view into the same Read shape: a scan
 * result, plus a kind and value for each name. expect_same then requires the two to agree on the
 * result and on every field. One test lists chosen edge cases: number ranges, escapes, UTF-8
 * errors, nesting depth and trailing bytes. The other damages real records at random over many
 * rounds.
 */
#include "base/json_fields.hpp"

#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace qvn {
namespace {

using Kind = JsonField::Kind;

// The position of a name in this array is the index of its field in both reads.
constexpr std::array<std::string_view, 4> names{"set", "k", "n", "of"};

struct Read {
    JsonScan scan = JsonScan::invalid;
    std::vector<JsonField> fields;
};

// What the full parser makes of the text, in the scanner's terms.
Read parsed(std::string_view text) {
    Read out;
    out.fields.resize(names.size());
    // accept checks syntax only. A text that accept passes but parse_json rejects is mapped to
    // too_deep, which is how the nesting limit is expressed here.
    if (!Json::accept(text.begin(), text.end())) return out;
    std::optional<Json> value = parse_json(text);
    if (!value) {
        out.scan = JsonScan::too_deep;
        return out;
    }
    if (!value->is_object()) {
        out.scan = JsonScan::not_object;
        return out;
    }
    out.scan = JsonScan::object;
    for (size_t i = 0; i < names.size(); ++i) {
        auto it = value->find(std::string(names[i]));
        JsonField& f = out.fields[i];
        if (it == value->end()) continue;
        if (it->is_string()) {
            f.kind = Kind::text;
            f.text = it->get<std::string>();
        } else if (it->is_number_unsigned()) {
            f.kind = Kind::whole;
            f.whole = it->get<uint64_t>();
        } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
            f.kind = Kind::whole;
            f.whole = static_cast<uint64_t>(it->get<int64_t>());
        } else {
            f.kind = Kind::other;
        }
    }
    return out;
}

Read scanned(std::string_view text) {
    Read out;
    out.fields.resize(names.size());
    out.scan = scan_json_fields(text, names, out.fields);
    return out;
}

void expect_same(std::string_view text) {
    const Read want = parsed(text);
    const Read got = scanned(text);
    // The enums are cast to int so gtest can print them. ASSERT stops the field checks once the
    // scan results already differ.
    ASSERT_EQ(static_cast<int>(got.scan), static_cast<int>(want.scan)) << testing::PrintToString(std::string(text));
    for (size_t i = 0; i < names.size(); ++i) {
        const JsonField& g = got.fields[i];
        const JsonField& w = want.fields[i];
        ASSERT_EQ(static_cast<int>(g.kind), static_cast<int>(w.kind)) << names[i] << " in " << text;
        // The value is compared only for the kinds that carry one; other kinds are compared by
        // kind alone.
        if (w.kind == Kind::text) EXPECT_EQ(g.text, w.text) << names[i] << " in " << text;
        if (w.kind == Kind::whole) EXPECT_EQ(g.whole, w.whole) << names[i] << " in " << text;
    }
}

// Builds depth opening brackets followed by depth closing ones. The cases put 64 and 65 levels
// both at the top and inside an object, to probe the depth limit from both sides.
std::string nested(size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonFields, ReadsWhatTheParserReads) {
    using namespace std::string_literals;
    const std::vector<std::string> cases = {
        // records as the logs hold them, and in other orders and spacing
        R"({"capture":"1","d_us":2,"k":"seg","n":3,"series":"v","set":"S1","sha256":"aa","size":1,"t_us":0})",
        R"({"n":3,"set":"S1","k":"seg"})",
        " \t\r\n{ \"set\" : \"S\" , \"n\" :\n7 } \n",
        R"({"k":"rec","set":"S3","of":"S2"})",
        // the last of repeated names counts, whatever its kind
        R"({"set":"A","set":"B"})",
        R"({"set":"A","set":5})",
        R"({"set":5,"set":"A"})",
        R"({"set":"A","set":{"x":1}})",
        // escapes in names and values
        R"({"\u0073et":"S","k":"s\u0065g"})",
        R"({"set":"a\/b\\c\"d\n\t\b\f\r","of":"\u00e9\ud83d\ude00\u0000"})",
        "{\"set\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",
        // only the top level counts
        R"({"x":{"set":"no","n":1},"set":"yes","y":[{"n":2}]})",
        R"([{"set":"S"}])",
        R"({"set":["a"],"n":[],"k":{}})",
        "\"set\"",
        "12",
        "null",
        // numbers
        R"({"n":0})",
        R"({"n":-0})",
        R"({"n":-1})",
        R"({"n":18446744073709551615})",
        R"({"n":18446744073709551616})",
        R"({"n":-9223372036854775808})",
        R"({"n":-9223372036854775809})",
        R"({"n":1.0})",
        R"({"n":1e2})",
        R"({"n":1E+2})",
        R"({"n":1e400})",
        R"({"n":1e-400})",
        R"({"n":)" + std::string(400, '9') + "}",
        R"({"n":01})",
        R"({"n":-})",
        R"({"n":1.})",
        R"({"n":.5})",
        R"({"n":1e})",
        R"({"n":+1})",
        R"({"n":true,"k":false,"set":null})",
        R"({"n":tru})",
        R"({"n":nul)",
        // what may stand around the value
        "\xEF\xBB\xBF{\"set\":\"S\"}",
        "\xEF\xBB{\"set\":\"S\"}",
        "\xEF\xBB\xBF",
        "{\"set\":\"S\"}\0junk"s,
        "{\"set\":\"S\"} \0"s,
        "{\"set\":\"S\0\"}"s,
        "{\"set\":\"S\"}x",
        "{\"set\":\"S\"}{}",
        "",
        " ",
        "{",
        "{}",
        "[]",
        R"({"set":"S",})",
        R"({,"set":"S"})",
        R"({"set" "S"})",
        R"({"set":})",
        R"({set:"S"})",
        R"([1,])",
        R"([1 2])",
        // bad strings
        "{\"set\":\"a\x01\"}",
        "{\"set\":\"a\tb\"}",
        R"({"set":"\x"})",
        R"({"set":"\u12"})",
        R"({"set":"\u12g4"})",
        R"({"set":"\ud800"})",
        R"({"set":"\udc00"})",
        R"({"set":"\ud800\u0041"})",
        R"({"set":"\ud800x"})",
        "{\"set\":\"\xC0\x80\"}",
        "{\"set\":\"\xC1\xBF\"}",
        "{\"set\":\"\xED\xA0\x80\"}",
        "{\"set\":\"\xE0\x9F\xBF\"}",
        "{\"set\":\"\xF0\x8F\xBF\xBF\"}",
        "{\"set\":\"\xF4\x90\x80\x80\"}",
        "{\"set\":\"\xF5\x80\x80\x80\"}",
        "{\"set\":\"\x80\"}",
        "{\"set\":\"\xC3\"}",
        "{\"set\":\"\xE2\x82\"}",
        "{\"set\":\"abc",
        // depth
        nested(64, '[', ']'),
        nested(65, '[', ']'),
        "{\"set\":\"S\",\"x\":" + nested(63, '[', ']') + "}",
        "{\"set\":\"S\",\"x\":" + nested(64, '[', ']') + "}",
        "{\"set\":\"S\",\"x\":" + nested(64, '[', ']') + ",}",
        nested(200, '[', ']'),
    };
    for (const std::string& text : cases) expect_same(text);
}

// Random damage to real records: every text, valid or not, reads as the parser reads it.
TEST(JsonFields, DamagedRecordsReadAsTheParserReadsThem) {
    const std::vector<std::string> seeds = {
        R"({"capture":"1790000000000000","d_us":2000000,"k":"seg","n":12,"series":"v","set":"kept-0001","size":1000})",
        R"({"k":"rec","of":"S\u00e9","set":"S\"3","t_us":-5,"x":[1.5e3,{"set":"no"},null,true]})",
        "{\"set\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"n\":-0,\"k\":\"seg\"}",
    };
    // The alphabet holds JSON punctuation, digits, and letters used by escapes and literals, plus
    // raw bytes. The raw part is given an explicit length of 12 because it starts with a NUL byte,
    // where a plain C-string constructor would stop.
    const std::string alphabet = std::string("{}[]:,\"\\/ \t\n0123456789-+.eEuUabcdfnrtsk") +
                                 std::string("\x00\x01\x7F\x80\xBF\xC0\xC3\xED\xEF\xF0\xF4\xFF", 12);
    // A fixed seed makes each run produce the same texts, so a failing case can be repeated.
    std::mt19937 random(20261215);
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < changes; ++i) {
            // A position equal to the size allows an insert at the end. Replace and erase skip
            // that position, since it holds no character.
            const size_t at = random() % (text.size() + 1);
            const char ch = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    if (at < text.size()) text[at] = ch;
                    break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
                default:
                    if (at < text.size()) text.erase(at, 1);
            }
        }
        expect_same(text);
        // Stops at the first mismatch, so one bug does not produce thousands of failure reports.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace qvn
