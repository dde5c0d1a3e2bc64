/*
 * Checks the Unicode letter and lower-case helpers, then extracts mentions and tags from tables of
 * input texts and expected JSON. mentions_of wraps the text as the "text" key of a record and runs
 * mentions_in_text with a member-name table. It returns only the serialized "mentions" list.
 * tags_of collects tags_in_text into a JSON array so both tables compare plain strings.
 */
#include <gtest/gtest.h>

#include "base/words.hpp"
#include "notes/mentions.hpp"
#include "roomlog/event_read.hpp"

namespace qvn {
namespace {

TEST(Words, UnicodeClassesAndLowerCase) {
    // The accepted set includes digits and number forms beyond ASCII letters: an Arabic-Indic
    // digit, a Roman numeral, a vulgar fraction and a superscript two. Underscore, hyphen, the
    // euro sign, a curly apostrophe, an em dash and a zero-width space all count as non-letters.
    for (char32_t c : {U'a', U'Z', U'7', U'Ä', U'日', U'ß', U'٣', U'Ⅻ', U'½', U'²'}) EXPECT_TRUE(is_alphanumeric(c)) << int(c);
    for (char32_t c : {U'_', U'-', U' ', U'.', U'#', U'@', U'€', U'’', U'—', U'\u200B'}) EXPECT_FALSE(is_alphanumeric(c)) << int(c);
    EXPECT_EQ(lower_case_text("ÄBC Ω"), "äbc ω");
    // Lower-casing U+0130 gives two code points, which is why lower_case returns a string rather
    // than a single character.
    EXPECT_EQ(lower_case(U'\u0130'), std::u32string(U"i\u0307"));
}

std::string mentions_of(std::string_view text, const MemberNames& names) {
    return to_json_text(mentions_in_text(Json{{"text", text}}, names)["mentions"]);
}

// Reading the table: the name is reported as spelled in the text, and "@bobby" matches only
// "Bobby". "@Bobbie" matches nothing. An "@" directly after "_" or a digit starts no mention,
// while "(" or a second "@" does. Both members sharing the display name "Sam" are listed, and each
// member appears once however often it is mentioned.
TEST(Mentions, Table) {
    const MemberNames bobs{{"b1", "Bob"}, {"b2", "Bobby"}};
    const MemberNames sams{{"s1", "Sam"}, {"s2", "Sam"}};
    struct Case {
        std::string text;
        const MemberNames* names;
        std::string want;
    };
    // The trailing space in "Tom " must appear in the text, and a whitespace-only name never
    // matches. "日本" matches inside "日本語" even though a letter follows, and "Dr." matches before
    // "x" because its own last character is not a letter.
    const MemberNames odd{{"t", "Tom "}, {"w", "   "}, {"j", "日本"}, {"d", "Dr."}};
    std::vector<Case> cases = {
        {"@bobby hi", &bobs, R"([{"id":"b2","name":"bobby"}])"},
        {"@Bob's map", &bobs, R"([{"id":"b1","name":"Bob"}])"},
        {"@Bobbie", &bobs, "[]"},
        {"mail bob@bob.com", &bobs, "[]"},
        {"x_@bob 1@bob", &bobs, "[]"},
        {"(@bob)", &bobs, R"([{"id":"b1","name":"bob"}])"},
        {"@sam", &sams, R"([{"id":"s1","name":"sam"},{"id":"s2","name":"sam"}])"},
        {"@Sam @SAM", &sams, R"([{"id":"s1","name":"Sam"},{"id":"s2","name":"Sam"}])"},
        {"@Bob @Bobby", &bobs, R"([{"id":"b1","name":"Bob"},{"id":"b2","name":"Bobby"}])"},
        {"@Tom here", &odd, R"([{"id":"t","name":"Tom "}])"},
        {"@Tom", &odd, "[]"},
        {"@   x", &odd, "[]"},
        {"@日本語", &odd, R"([{"id":"j","name":"日本"}])"},
        {"@dr.x", &odd, R"([{"id":"d","name":"dr."}])"},
        {"no at sign", &bobs, "[]"},
        {"@", &bobs, "[]"},
        {"@@bob", &bobs, R"([{"id":"b1","name":"bob"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(mentions_of(c.text, *c.names), c.want) << c.text;

    // A record without a text gets an empty list; the other keys stay.
    Json record = mentions_in_text(Json{{"k", "event"}, {"mentions", 5}}, bobs);
    // The non-list value 5 under "mentions" is replaced by an empty list.
    EXPECT_EQ(to_json_text(record), R"({"k":"event","mentions":[]})");
}

std::string tags_of(std::string_view text) {
    Json out = Json::array();
    for (auto& t : tags_in_text(text)) out.push_back(t);
    return to_json_text(out);
}

struct TagCase {
    std::string text, want;
};

// Duplicates that differ only in case keep the first spelling ("push"). A trailing "." ends a tag,
// while "_" and "-" stay in it. A "#" after a letter still starts a tag ("a#b" gives "b"). A "#"
// followed by a space or "!" yields nothing.
TEST(Tags, Table) {
    std::vector<TagCase> cases = {
        {"#push and #Push then #rotate-left.", R"(["push","rotate-left"])"},
        {"a#b", R"(["b"])"},
        {"##x", R"(["x"])"},
        {"# x #!", "[]"},
        {"#x_y-z.", R"(["x_y-z"])"},
        {"#日本語です", R"(["日本語です"])"},
        {"no tags", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(tags_of(c.text), c.want) << c.text;
}

// Case folding beyond ASCII, and words ended by any character that is not a letter, digit, "_" or "-".
TEST(Tags, UnicodeWordsAndCase) {
    // "#Ä" and "#ä" fold to one tag and keep the first spelling. Each case shows where the word
    // stops.
    std::vector<TagCase> cases = {
        {"#Ä #ä", R"(["Ä"])"},
        {"#win€ #it’s #a—b", R"(["win","it","a"])"},
        {"#x\u200By", R"(["x"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(tags_of(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qvn
