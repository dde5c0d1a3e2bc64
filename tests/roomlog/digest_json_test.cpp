// The digest's JSON form: exact writing, and every strict reading rule as a table.

#include <string>

#include <gtest/gtest.h>

#include "roomlog/digest.hpp"

namespace qvn {
namespace {

// Checks the digest's JSON form: the writer's exact text and the strict reader read_digest_json,
// whose error text the tables search for a telling word. empty_text is new_digest written out,
// every field in the writer's order, and with_field edits one field of it, so each row differs
// from a valid digest in only one place. Structs read either as objects or as fixed-length arrays
// in field order, and text that is read and written again keeps its bytes. digest_from_json_text
// also reads, and in addition rebuilds the event index that read_digest_json leaves empty.
constexpr std::string_view empty_text =
    R"({"count":0,"bytes":0,"first_view":null,"last_rec":null,"parts":{},"caps":{},"recs":[],"open":{},)"
    R"("dropped":{},"restored":{},"stopped":[],"of":{},"debriefs":{},"events":[],"ai_del":{},"profile":null,)"
    R"("name":null,"icon":null,"relay":null,"removals":{},"offsets":{},"layouts":{},"plugins":{},"order":null,)"
    R"("jobs":[],"job_rows":{},"chosen":{},"wants":{},"party":{}})";

// The empty digest's text with one field's value replaced (or the field dropped with "-").
std::string with_field(std::string_view name, std::string_view value) {
    std::string text(empty_text);
    // The key is matched with its quotes and colon, so a name cannot hit a longer field name that
    // contains it.
    std::string key = "\"" + std::string(name) + "\":";
    size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << name;
    size_t start = at + key.size();
    // The empty digest's values are 0, null, {} or [].
    size_t end = text[start] == '{' || text[start] == '[' ? start + 2 : text.find_first_of(",}", start);
    if (value == "-") {
        // Dropping takes the comma before the field; count, first after the opening brace, has
        // none, so the comma after it goes instead and the text stays valid JSON.
        size_t from = text[at - 1] == ',' ? at - 1 : at;
        size_t to = text[end] == ',' && from == at ? end + 1 : end;
        text.erase(from, to - from);
    } else {
        // The value is spliced in as raw text, so it may carry extra fields after it, as the count
        // row with extra does.
        text.replace(start, end - start, value);
    }
    return text;
}

// Writing must match byte for byte, and reading then writing again must give the same text.
TEST(DigestJson, EmptyDigestWritesExactlyAndReadsBack) {
    EXPECT_EQ(digest_json_text(new_digest()), empty_text);
    auto read = digest_from_json_text(empty_text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(digest_json_text(*read), empty_text);
}

// One reader row: ok is whether reading must succeed; an empty error_part asks for no particular
// wording.
struct Case {
    std::string text;
    bool ok;
    std::string error_part;  // a word the error must hold when it fails
};

TEST(DigestJson, ReaderRules) {
    // Drops the six fields whose empty value is null, each with the comma before it; none is
    // first, so at - 1 is always that comma. Reading the result succeeds, so these six may be left
    // out, while first_view, also null, must be present.
    std::string required_only = std::string(empty_text);
    for (auto name : {"last_rec", "profile", "name", "icon", "relay", "order"}) {
        required_only = [&] {
            std::string t = required_only;
            std::string key = "\"" + std::string(name) + "\":null";
            size_t at = t.find(key);
            t.erase(at - 1, key.size() + 1);
            return t;
        }();
    }
    // Duplicate top-level fields fail while unknown ones, even repeated, are ignored. count takes
    // only whole unsigned numbers up to 18446744073709551615, the largest 64-bit unsigned value,
    // not -1, 1.0 or 1e0. A timed text is [time, text], the time a whole number fitting signed 64
    // bits. first_view is null, [null] or a one-element list holding a viewer with name and by, as
    // object or array. profile needs avatar, takes color as an unsigned whole number and ignores
    // other fields. Trailing whitespace is allowed; other trailing text or a cut-off text fails.
    std::vector<Case> cases = {
        {"{}", false, "`count`"},
        {"5", false, "struct Digest"},
        {"\"x\"", false, "struct Digest"},
        {with_field("parts", "-").replace(0, 0, ""), false, "`parts`"},
        {required_only, true, ""},
        {with_field("first_view", "-"), false, "`first_view`"},
        {with_field("first_view", "[null]"), true, ""},
        {with_field("first_view", R"([{"name":"a","by":"b"}])"), true, ""},
        {with_field("first_view", "[]"), false, "length"},
        {with_field("first_view", "[null,null]"), false, "trailing"},
        {R"({"count":1,"count":1})", false, "duplicate field `count`"},
        {with_field("count", R"(0,"extra":[1,{"a":2}],"extra":null)"), true, ""},
        {with_field("count", "-1"), false, "unsigned"},
        {with_field("count", "1.0"), false, "unsigned"},
        {with_field("count", "1e0"), false, "unsigned"},
        {with_field("count", "\"1\""), false, "number"},
        {with_field("count", "null"), false, "number"},
        {with_field("count", "18446744073709551615"), true, ""},
        {with_field("count", "18446744073709551616"), false, "unsigned"},
        {with_field("name", R"([5,"a"])"), true, ""},
        {with_field("name", "[5]"), false, "length"},
        {with_field("name", R"([5,"a",1])"), false, "trailing"},
        {with_field("name", R"([5.5,"a"])"), false, "signed"},
        {with_field("name", R"([9223372036854775808,"a"])"), false, "signed"},
        {with_field("name", R"([-9223372036854775808,"a"])"), true, ""},
        {with_field("open", R"({"x":true,"x":false})"), true, ""},
        {with_field("open", R"({"x":1})"), false, "boolean"},
        {with_field("wants", R"({"s":[1]})"), false, "length"},
        {with_field("wants", R"({"s":[1,true,3]})"), false, "trailing"},
        {with_field("wants", R"({"s":[1,true]})"), true, ""},
        {with_field("layouts", R"({"s":[null,{"a":1}]})"), true, ""},
        {with_field("chosen", R"({"s":-1})"), false, "unsigned"},
        {with_field("offsets", R"({"p":-5})"), true, ""},
        {with_field("events", R"([1,"t",{}])"), true, ""},
        {with_field("last_rec", R"("2026-10-19 21-30-00")"), true, ""},
        {with_field("recs", R"(["b","a","a"])"), true, ""},
        {with_field("recs", R"([1])"), false, "string"},
        {with_field("profile", R"({"avatar":""})"), true, ""},
        {with_field("profile", R"({"color":3})"), false, "`avatar`"},
        {with_field("profile", R"({"color":-1,"avatar":""})"), false, "unsigned"},
        {with_field("profile", R"({"color":2.0,"avatar":""})"), false, "unsigned"},
        {with_field("profile", R"({"color":"3","avatar":""})"), false, "number"},
        {with_field("profile", R"({"color":12,"avatar":"","size":[1]})"), true, ""},
        {with_field("profile", R"({"color":1,"color":2,"avatar":""})"), false, "duplicate field `color`"},
        {with_field("profile", R"([null,"x"])"), true, ""},
        {with_field("first_view", R"([{"name":"a"}])"), false, "`by`"},
        {with_field("first_view", R"([["a","b",null]])"), true, ""},
        {std::string(empty_text) + " \n", true, ""},
        {std::string(empty_text) + "x", false, "trailing"},
        {std::string(empty_text).substr(0, 40), false, ""},
    };
    for (const auto& c : cases) {
        auto read = read_digest_json(c.text);
        // The error text is appended to the failure message so a wrong rejection shows its reason.
        EXPECT_EQ(read.ok(), c.ok) << c.text << (read.ok() ? "" : " -> " + read.error());
        // Rows with an empty error_part are only checked for failing.
        if (!read.ok() && !c.error_part.empty()) {
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }
}

TEST(DigestJson, ReadValuesComeBackAsWritten) {
    // recs is a set: the repeated a collapses and the writer lists the ids sorted.
    auto d = read_digest_json(with_field("recs", R"(["b","a","a"])"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->recs, (std::set<std::string>{"a", "b"}));
    EXPECT_NE(digest_json_text(*d).find(R"("recs":["a","b"])"), std::string::npos);

    // Within a map a repeated key is not an error; the later value wins.
    auto open = read_digest_json(with_field("open", R"({"x":true,"x":false})"));
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->open.at("x"));

    auto name = read_digest_json(with_field("name", R"([5,"a"])"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->name, (TimedText{5, "a"}));

    // Each first_view form is written back as read; only the third, the only text longer than six
    // characters, holds a viewer and gives digest_first_view a value, since "null" is 4 characters
    // and "[null]" 6.
    for (std::string_view fv : {"null", "[null]", R"([{"name":"a","by":"b","title":null}])"}) {
        auto v = read_digest_json(with_field("first_view", fv));
        ASSERT_TRUE(v) << fv;
        EXPECT_NE(digest_json_text(*v).find("\"first_view\":" + std::string(fv) + ","), std::string::npos) << fv;
        EXPECT_EQ(digest_first_view(*v).has_value(), fv.size() > 6);
    }

    auto profile = read_digest_json(with_field("profile", R"({"avatar":""})"));
    ASSERT_TRUE(profile);
    // color comes back as null and is written before avatar, in the struct's field order rather
    // than the order read.
    EXPECT_NE(digest_json_text(*profile).find(R"("profile":{"color":null,"avatar":""})"), std::string::npos);

    auto last = read_digest_json(with_field("last_rec", R"("2026-10-19 21-30-00")"));
    ASSERT_TRUE(last);
    EXPECT_NE(digest_json_text(*last).find(R"("last_rec":"2026-10-19 21-30-00")"), std::string::npos);

    // Events are kept as read, non-objects included.
    auto events = read_digest_json(with_field("events", R"([1,"t",{},{"id":3},{"id":3,"x":1}])"));
    ASSERT_TRUE(events);
    EXPECT_EQ(events->events.size(), 5u);
    EXPECT_TRUE(events->event_index.empty());  // rebuilt by the loader, not the reader
    auto index = rebuild_event_index(events->events);
    // The index maps an event id to its position: id 3 appears at positions 3 and 4 and the later
    // one is kept, and entries without an id are skipped.
    EXPECT_EQ(index, (std::unordered_map<int64_t, size_t>{{3, 4}}));
}

// A Digest also reads as a list of its 29 values in field order; 28 values fail with the length
// message and 30 fail too.
TEST(DigestJson, ArrayFormHas29Elements) {
    // Every value of the empty digest in order.
    std::string values = R"(0,0,null,null,{},{},[],{},{},{},[],{},{},[],{},null,null,null,null,{},{},{},{},null,[],{},{},{},{})";
    auto read = read_digest_json("[" + values + "]");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(digest_json_text(*read), empty_text);

    auto short_form = read_digest_json("[" + values.substr(0, values.rfind(',')) + "]");
    ASSERT_FALSE(short_form);
    EXPECT_NE(short_form.error().find("invalid length 28, expected struct Digest with 29 elements"), std::string::npos)
        << short_form.error();
    EXPECT_FALSE(read_digest_json("[" + values + ",0]"));
}

// A part with one piece and its tally, in the writer's field order, so the writer's output must
// contain it verbatim.
constexpr std::string_view part_text =
    R"({"start_us":5,"end_us":null,"ended":false,"segs":[{"capture":"1","series":"v","n":1,"t_us":10,"d_us":2,)"
    R"("size":7,"sha256":"ab"}],"tally":{"captures":["1"],"kinds":[["1","v"]],"count":[1,0],"bytes":7,)"
    R"("ends":[12,null],"lu":[[],[]]}})";

TEST(DigestJson, PartsSegsAndTallies) {
    auto good = read_digest_json(with_field("parts", "{\"s\":" + std::string(part_text) + "}"));
    ASSERT_TRUE(good) << good.error();
    EXPECT_NE(digest_json_text(*good).find(part_text), std::string::npos);

    // Replaces one piece of part_text and puts the result in as the only part, for set s, of an
    // otherwise empty digest.
    auto replace = [](std::string_view from, std::string_view to) {
        std::string t(part_text);
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        t.replace(at, from.size(), to);
        return with_field("parts", "{\"s\":" + t + "}");
    };
    // end_us may be left out but ended must be a boolean; series are checked in both seg and
    // kinds, where a and vm are unknown; count holds exactly two numbers; n must fit in 32 bits,
    // so 4294967296, which is 2 to the 32nd, fails; unknown fields are ignored and duplicates
    // fail. A Seg reads as a 7-element array, a Part as 5 elements, and segs cannot be left out.
    std::vector<Case> cases = {
        {replace(R"("end_us":null,)", ""), true, ""},
        {replace(R"("end_us":null)", R"("end_us":9)"), true, ""},
        {replace(R"("ended":false)", R"("ended":1)"), false, "boolean"},
        {replace(R"("series":"v")", R"("series":"a")"), false, "unknown series"},
        {replace(R"("series":"v")", R"("series":"vm")"), false, "unknown series"},
        {replace(R"(["1","v"])", R"(["1","x"])"), false, "unknown series"},
        {replace(R"("count":[1,0])", R"("count":[1])"), false, "length"},
        {replace(R"("count":[1,0])", R"("count":[1,0,0])"), false, "trailing"},
        {replace(R"("n":1)", R"("n":4294967296)"), false, "32-bit"},
        {replace(R"("segs":[)", R"("x":1,"segs":[)"), true, ""},
        {replace(R"("segs":[)", R"("segs":[],"segs":[)"), false, "duplicate field `segs`"},
        {replace(R"({"capture":"1","series":"v","n":1,"t_us":10,"d_us":2,"size":7,"sha256":"ab"})",
                 R"(["1","v",1,10,2,7,"ab"])"),
         true, ""},
        {replace(R"({"capture":"1","series":"v","n":1,"t_us":10,"d_us":2,"size":7,"sha256":"ab"})",
                 R"(["1","v",1,10,2,7])"),
         false, "struct Seg with 7 elements"},
        {replace(R"({"capture":"1","series":"v","n":1,"t_us":10,"d_us":2,"size":7,"sha256":"ab"})", "5"), false,
         "struct Seg"},
        {replace(R"("tally":{)", R"("tally":5,"y":{)"), false, "struct Tally"},
        {with_field("parts", R"({"s":[5,null,false,[]]})"), false, "struct Part with 5 elements"},
        {with_field("parts", R"({"s":7})"), false, "struct Part"},
        {with_field("parts", R"({"s":{"start_us":1,"ended":false,"tally":{"captures":[],"kinds":[],"count":[0,0],"bytes":0,"ends":[null,null],"lu":[[],[]]}}})"),
         false, "`segs`"},
    };
    for (const auto& c : cases) {
        auto read = read_digest_json(c.text);
        EXPECT_EQ(read.ok(), c.ok) << c.text << (read.ok() ? "" : " -> " + read.error());
        // Every failing row here checks its wording; an empty error_part is found in any text, so
        // it adds no check.
        if (!read.ok()) {
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }
}

TEST(DigestJson, TracksChoicesAndOutcomes) {
    // Puts a track in as the only entry of jobs, keyed by the pair [ext, file].
    auto jobs = [](std::string_view track) {
        return with_field("jobs", R"([[["ext","file"],)" + std::string(track) + "]]");
    };
    auto plugins = [](std::string_view choice) { return with_field("plugins", "{\"ext\":" + std::string(choice) + "}"); };
    // done is required and each done entry has three elements; latest is [time, job, outcome], an
    // outcome being the bare text Done or a one-key object such as {"Claimed":7} or {"Failed":"e"}
    // whose value has the right type, while bare Claimed or Failed, an unknown name or two keys
    // fail. unfinished must be a number, a track reads as a 4-element array, and its key needs two
    // elements. A Choice needs settings with text values and a boolean on, may leave out runner,
    // and reads as a 4-element array.
    std::vector<Case> cases = {
        {jobs(R"({"done":[],"unfinished":0})"), true, ""},
        {jobs(R"({"latest":null,"unfinished":0})"), false, "`done`"},
        {jobs(R"({"done":[[1,2,null]],"latest":[3,"k","Done"],"unfinished":1,"progress":[4,5,0.5]})"), true, ""},
        {jobs(R"({"done":[[1,2]],"unfinished":0})"), false, "length"},
        {jobs(R"({"done":[],"latest":[3,"k",{"Done":null}],"unfinished":0})"), true, ""},
        {jobs(R"({"done":[],"latest":[3,"k",{"Retry":null}],"unfinished":0})"), true, ""},
        {jobs(R"({"done":[],"latest":[3,"k",{"Claimed":7}],"unfinished":0})"), true, ""},
        {jobs(R"({"done":[],"latest":[3,"k",{"Failed":"e"}],"unfinished":0})"), true, ""},
        {jobs(R"({"done":[],"latest":[3,"k","Claimed"],"unfinished":0})"), false, ""},
        {jobs(R"({"done":[],"latest":[3,"k","Failed"],"unfinished":0})"), false, ""},
        {jobs(R"({"done":[],"latest":[3,"k","Gone"],"unfinished":0})"), false, ""},
        {jobs(R"({"done":[],"latest":[3,"k",{"Claimed":7,"Done":null}],"unfinished":0})"), false, ""},
        {jobs(R"({"done":[],"latest":[3,"k",{"Claimed":"7"}],"unfinished":0})"), false, ""},
        {jobs(R"({"done":[],"unfinished":"1"})"), false, ""},
        {jobs(R"([[],null,0,null])"), true, ""},
        {jobs(R"([[],null,0])"), false, "struct Track with 4 elements"},
        {jobs("1"), false, "struct Track"},
        {with_field("jobs", R"([[["ext"],{"done":[],"unfinished":0}]])"), false, "length"},
        {plugins(R"({"t":1,"on":true,"settings":{}})"), true, ""},
        {plugins(R"({"t":1,"on":true,"runner":null})"), false, "`settings`"},
        {plugins(R"({"t":1,"on":1,"settings":{}})"), false, "boolean"},
        {plugins(R"({"t":1,"on":true,"settings":{"a":1}})"), false, "string"},
        {plugins(R"([1,true,"r",{"a":"b"}])"), true, ""},
        {plugins(R"([1,true,"r"])"), false, "struct Choice with 4 elements"},
        {plugins("true"), false, "struct Choice"},
    };
    for (const auto& c : cases) {
        auto read = read_digest_json(c.text);
        EXPECT_EQ(read.ok(), c.ok) << c.text << (read.ok() ? "" : " -> " + read.error());
        if (!read.ok()) {
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }

    // A track key given twice keeps the later track; outcome forms read as their variants.
    auto twice = read_digest_json(with_field(
        "jobs", R"([[["e","f"],{"done":[],"unfinished":1}],[["e","f"],{"done":[],"latest":[3,"k",{"Done":null}],"unfinished":2}]])"));
    ASSERT_TRUE(twice) << twice.error();
    const Track& track = twice->jobs.at({"e", "f"});
    EXPECT_EQ(track.unfinished, 2u);
    ASSERT_TRUE(track.latest);
    EXPECT_EQ(track.latest->outcome.kind, JobOutcome::Kind::Done);
    // The Done outcome read from its object form is written back in the bare form.
    EXPECT_NE(digest_json_text(*twice).find(R"([3,"k","Done"])"), std::string::npos);
}

// Track keys are compared as texts, so (a, 10) comes before (a, 2); after reading, the written
// text is the same again.
TEST(DigestJson, JobsAreWrittenInKeyOrder) {
    Digest d;
    d.jobs[{"b", "1"}] = Track{};
    d.jobs[{"a", "2"}] = Track{};
    d.jobs[{"a", "10"}] = Track{};
    Track t;
    // A Claimed outcome carries its run, written as {"Claimed":9}.
    t.latest = TrackLatest{1, "a@1/s/2", JobOutcome{JobOutcome::Kind::Claimed, 9, {}}};
    t.progress = TrackProgress{2, 9, 0.25};
    d.jobs[{"c", "x"}] = t;
    std::string text = digest_json_text(d);
    size_t a10 = text.find(R"([["a","10"])"), a2 = text.find(R"([["a","2"])"), b1 = text.find(R"([["b","1"])");
    ASSERT_NE(a10, std::string::npos);
    EXPECT_LT(a10, a2);
    EXPECT_LT(a2, b1);
    EXPECT_NE(text.find(R"("latest":[1,"a@1/s/2",{"Claimed":9}],"unfinished":0,"progress":[2,9,0.25])"),
              std::string::npos);
    auto back = read_digest_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(digest_json_text(*back), text);
}

TEST(DigestJson, StringsAndAnyValuesRoundTrip) {
    Digest d;
    d.last_rec = Json("q\"\\\n\t\x01é");
    // The extremes of unsigned and signed 64-bit integers, a fraction, a float with a zero
    // fraction and an escaped text must all survive writing and reading.
    d.caps["1"] = *parse_json(R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":0.1,"w":20.0,"s":"\u00e9"})");
    std::string text = digest_json_text(d);
    auto back = read_digest_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(same_value(back->caps.at("1"), d.caps.at("1")));
    EXPECT_EQ(*back->last_rec, *d.last_rec);
    // Written again, the text is byte for byte the same.
    EXPECT_EQ(digest_json_text(*back), text);
    // Bad strings fail: raw control characters, lone surrogates, broken UTF-8.
    for (std::string bad : {std::string("\"a\x01\""), std::string("\"\\ud800\""), std::string("\"\xff\"")}) {
        // Only last_rec changes, so the bad string alone makes the read fail.
        EXPECT_FALSE(read_digest_json(with_field("last_rec", bad))) << bad;
    }
}

}  // namespace
}  // namespace qvn
