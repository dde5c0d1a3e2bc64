/*
 * Checks how loose event records become entries of a fixed shape. read_event_record renames and
 * flattens members: the target object feeds local_us, end_us, set and file. It also drops members
 * it does not know and gives defaults for missing or mistyped ones. read_tags and read_mentions
 * are also tested on their own. In both whole-record cases the printed entry has the same key set
 * in sorted order, so one text comparison checks both the shape and every value.
 */
#include <gtest/gtest.h>

#include "roomlog/event_read.hpp"

namespace qvn {
namespace {

// The parse result is dereferenced without a check, so every literal passed here must be valid
// JSON.
Json rec(std::string_view text) { return *parse_json(text); }

TEST(EventRead, AFullRecord) {
    // The input "deleted":true still comes out false. The "\r" is stripped from the text, and
    // to_us lands in end_us. The mention member "x" and the top-level "job" and "extra" members do
    // not appear in the output.
    Json entry = read_event_record(
        rec(R"({"k":"event","id":5,"t_us":5,"kind":"kills","text":"a #Win\r","values":{"n":2},"tags":["w"],
                "target":{"t_us":70,"set":"s","file":"f/k","to_us":90},"mentions":[{"name":"n","id":"m","x":1}],
                "source":"ai","plugin":{"id":"x","name":"X","version":"1"},"job":"j","run":7,"deleted":true,"extra":1})"),
        5);
    EXPECT_EQ(to_json_text(entry),
              R"({"at_us":5,"deleted":false,"end_us":90,"file":"f/k","id":5,"kind":"kills","local_us":70,)"
              R"("mentions":[{"id":"m","name":"n"}],"plugin":{"id":"x","name":"X","version":"1"},"run":7,)"
              R"("set":"s","source":"ai","tags":["w"],"text":"a #Win","values":{"n":2}})");
}

TEST(EventRead, MissingAndMistypedMembersTakeTheirDefaults) {
    // With no id or t_us in the record, the second argument shows up as both id and at_us. A
    // string plugin, a numeric text and a numeric kind fall back to null, "" and "event". "AI"
    // gives a null source where "ai" was kept above. tags defaults to an empty array but mentions
    // to null.
    Json bare = read_event_record(rec(R"({"k":"event","plugin":"ext","source":"AI","text":5,"kind":1})"), -1);
    EXPECT_EQ(to_json_text(bare),
              R"({"at_us":-1,"deleted":false,"end_us":null,"file":null,"id":-1,"kind":"event","local_us":null,)"
              R"("mentions":null,"plugin":null,"run":null,"set":null,"source":null,"tags":[],"text":"","values":null})");

    // Each case is wrapped as the only member, "target", of an otherwise empty record.
    struct Case {
        std::string target, local_us, end_us;
    };
    // t_us wins when it is an integer; otherwise from_us is used if present. 1.5, 2.0 and "7" are
    // all refused, so the JSON type counts and not the value. 2^63 overflows int64 and is refused,
    // while to_us -3 is still taken. A target that is not an object is ignored.
    std::vector<Case> cases = {
        {R"({"from_us":5})", "5", "null"},
        {R"({"from_us":5,"t_us":7})", "7", "null"},
        {R"({"from_us":5,"t_us":1.5})", "5", "null"},
        {R"({"t_us":1.5})", "null", "null"},
        {R"({"t_us":9223372036854775808,"to_us":-3})", "null", "-3"},
        {R"({"t_us":"7","to_us":2.0,"set":1,"file":[]})", "null", "null"},
        {R"([1])", "null", "null"},
    };
    for (const auto& c : cases) {
        Json e = read_event_record(rec(R"({"target":)" + c.target + "}"), 1);
        EXPECT_EQ(to_json_text(e["local_us"]), c.local_us) << c.target;
        EXPECT_EQ(to_json_text(e["end_us"]), c.end_us) << c.target;
        // No case gives a string set or file, so both must stay null every time.
        EXPECT_TRUE(e["set"].is_null() && e["file"].is_null()) << c.target;
    }
}

TEST(EventRead, TextIsCleanedBeforeTagsAreFound) {
    // A zero-width space sits inside the tag and a CRLF before z. The 5000 filler bytes push the
    // text past the length cap.
    std::string text = "#a\u200Bb x\ty\r\nz" + std::string(5000, 'q');
    Json e = read_event_record(Json{{"text", text}}, 1);
    const std::string kept = e["text"].get<std::string>();
    // The hidden space is removed, the tab is kept and "\r\n" becomes "\n".
    EXPECT_EQ(kept.substr(0, 9), "#ab x\ty\nz");
    // size() counts bytes, so the cleaned text is cut to 4000 bytes.
    EXPECT_EQ(kept.size(), 4000u);
    EXPECT_EQ(e["tags"], rec(R"(["ab"])"));  // found in the cleaned text, without the hidden space
}

TEST(EventRead, TagsAndMentions) {
    struct Case {
        std::string record, text, tags;
    };
    // Tags are deduplicated ignoring case, and the first spelling is kept ("Left", then "Ωmega"
    // over "ωMEGA"). A bare "#" adds nothing and "#a#b" splits in two. An invalid UTF-8 byte ends
    // a tag or prevents one. An explicit tags array replaces the text scan: non-strings are
    // dropped but duplicates stay. A tags member that is not an array is ignored.
    std::vector<Case> cases = {
        {R"({})", "go #Left then #left and #right, #", R"(["Left","right"])"},
        {R"({})", "#a#b #日本", R"(["a","b","日本"])"},
        {R"({})", "#Ωmega #ωMEGA #Ⅻ²", R"(["Ωmega","Ⅻ²"])"},
        {R"({})", "#x\xff #\xffy", R"(["x"])"},
        {R"({"tags":["x",1,"y","x"]})", "#z", R"(["x","y","x"])"},
        {R"({"tags":"x"})", "#z", R"(["z"])"},
        {R"({})", "none", R"([])"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(read_tags(rec(c.record), c.text)), c.tags) << c.text;

    // Only object entries with both id and name as strings survive. A mentions member that is not
    // an array gives null, while an empty array stays an empty array.
    EXPECT_EQ(read_mentions(rec(R"({"mentions":[{"id":"a","name":"b"},5,{"id":"c"},{"id":"d","name":1},{"name":"e","id":"f"}]})")),
              rec(R"([{"id":"a","name":"b"},{"id":"f","name":"e"}])"));
    EXPECT_EQ(read_mentions(rec(R"({"mentions":[]})")), Json::array());
    EXPECT_TRUE(read_mentions(rec(R"({"mentions":{}})")).is_null());
    EXPECT_TRUE(read_mentions(rec(R"({})")).is_null());
}

}  // namespace
}  // namespace qvn
