// Folding records: which record wins per field (both orders for ties), the recording life cycle,
// pieces and loudness, jobs, events and choices.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roomlog/digest.hpp"

namespace qvn {
namespace {

// Checks how fold_record builds a Digest from log records. rec parses one record text, marking the
// test failed but still returning a null Json when the text does not parse, and fold_all folds a
// list in order into a fresh new_digest. Results are read either from Digest members directly or
// through field_text, which writes the whole digest with digest_json_text and parses it back to
// pick one field, so expected values are the writer's exact text. Table tests fold each pair in
// both orders, so a field settled by fold order has two different expected texts. Later tests fold
// step by step on one digest, on a copy, and after a write and read.
Json rec(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

// An empty list gives the new digest back untouched; a record that fails to parse is still folded,
// as a null value.
Digest fold_all(const std::vector<std::string>& records) {
    Digest d = new_digest();
    for (const auto& r : records) fold_record(d, rec(r));
    return d;
}

// The value of one field as written, for comparisons.
std::string field_text(const Digest& d, std::string_view name) {
    // Going through the written text makes the expected strings match the writer, e.g. a timed
    // name prints as [5,"b"]; the dereference relies on the writer's own output always parsing.
    Json all = *parse_json(digest_json_text(d));
    return to_json_text(all[std::string(name)]);
}

// One row of the win table; after_ab and after_ba differ only where ties or missing times are
// settled by the order of folding.
struct WinCase {
    std::string a, b;    // two records
    std::string field;   // the digest field they fold into
    std::string after_ab, after_ba;  // that field after folding a then b, and b then a
};

TEST(DigestFold, WhichRecordWins) {
    // Worked rows: plugin_order ["b",1] is written back as ["b"], so non-text entries are dropped.
    // A plugin record with an equal time does not replace the first, and a plugin choice is
    // written with runner null, empty settings and its time as t. Two layout records without times
    // give [null,null] or [null,1], so an untimed record folded last replaces an untimed one,
    // while a timed 5 beats an untimed one in either order. A set_del without time loses to one at
    // 5. A profile record replaces the whole profile, leaving avatar "" or color null.
    std::vector<WinCase> cases = {
        // Greatest time; equal times: the greater text.
        {R"({"k":"room_name","name":"a","t_us":5})", R"({"k":"room_name","name":"b","t_us":5})", "name", R"([5,"b"])",
         R"([5,"b"])"},
        {R"({"k":"room_name","name":"z","t_us":4})", R"({"k":"room_name","name":"b","t_us":5})", "name", R"([5,"b"])",
         R"([5,"b"])"},
        {R"({"k":"room_name","name":"ab","t_us":5})", R"({"k":"room_name","name":"a","t_us":5})", "name",
         R"([5,"ab"])", R"([5,"ab"])"},
        {R"({"k":"room_icon","icon":"","t_us":5})", R"({"k":"room_icon","icon":"data:image/png;base64,AA==","t_us":5})",
         "icon", R"([5,"data:image/png;base64,AA=="])", R"([5,"data:image/png;base64,AA=="])"},
        {R"({"k":"relay","url":"https://a.example/","t_us":5})", R"({"k":"relay","url":"https://b.example/","t_us":5})",
         "relay", R"([5,"https://b.example/"])", R"([5,"https://b.example/"])"},
        // Strictly greater time; equal times: the first one folded stays.
        {R"({"k":"plugin_order","order":["a"],"t_us":5})", R"({"k":"plugin_order","order":["b",1],"t_us":5})", "order",
         R"([5,["a"]])", R"([5,["b"]])"},
        {R"({"k":"plugin_order","order":["a"],"t_us":5})", R"({"k":"plugin_order","order":[],"t_us":6})", "order",
         R"([6,[]])", R"([6,[]])"},
        {R"({"k":"plugin","plugin":"x","on":true,"t_us":5})", R"({"k":"plugin","plugin":"x","on":false,"t_us":5})",
         "plugins", R"({"x":{"on":true,"runner":null,"settings":{},"t":5}})",
         R"({"x":{"on":false,"runner":null,"settings":{},"t":5}})"},
        // Greatest time; equal times: the last one folded wins.
        {R"({"k":"want","set":"s","on":true,"t_us":5})", R"({"k":"want","set":"s","on":false,"t_us":5})", "wants",
         R"({"s":[5,false]})", R"({"s":[5,true]})"},
        {R"({"k":"want","set":"s","on":true,"t_us":6})", R"({"k":"want","set":"s","on":false,"t_us":5})", "wants",
         R"({"s":[6,true]})", R"({"s":[6,true]})"},
        {R"({"k":"layout","set":"s","layout":1,"t_us":5})", R"({"k":"layout","set":"s","layout":2,"t_us":5})",
         "layouts", R"({"s":[5,2]})", R"({"s":[5,1]})"},
        {R"({"k":"layout","set":"s","layout":1,"t_us":5})", R"({"k":"layout","set":"s","layout":2})", "layouts",
         R"({"s":[5,1]})", R"({"s":[5,1]})"},
        {R"({"k":"layout","set":"s","layout":1})", R"({"k":"layout","set":"s"})", "layouts", R"({"s":[null,null]})",
         R"({"s":[null,1]})"},
        // Latest time kept, value or not.
        {R"({"k":"set_del","set":"s","t_us":5})", R"({"k":"set_del","set":"s"})", "dropped",
         R"({"s":5})", R"({"s":5})"},
        {R"({"k":"set_restore","set":"s","t_us":5})", R"({"k":"set_restore","set":"s","t_us":9})", "restored",
         R"({"s":9})", R"({"s":9})"},
        {R"({"k":"ai_del","set":"s","t_us":5})", R"({"k":"ai_del","set":"s","t_us":2})", "ai_del", R"({"s":5})",
         R"({"s":5})"},
        // Earliest removal.
        {R"({"k":"remove","member":"m","t_us":5})", R"({"k":"remove","member":"m","t_us":3})", "removals",
         R"({"m":3})", R"({"m":3})"},
        // The last one folded.
        {R"({"k":"offset","peer":"p","offset_us":5})", R"({"k":"offset","peer":"p","offset_us":-3,"t_us":1})", "offsets",
         R"({"p":-3})", R"({"p":5})"},
        {R"({"k":"profile","color":1})", R"({"k":"profile","avatar":"ab-cd"})", "profile",
         R"({"avatar":"ab-cd","color":null})", R"({"avatar":"","color":1})"},
        {R"({"k":"cap","capture":"7","a":1,"b":1})", R"({"k":"cap","capture":"7","b":2,"c":2})", "caps",
         R"({"7":{"a":1,"b":2,"c":2,"capture":"7","k":"cap"}})", R"({"7":{"a":1,"b":1,"c":2,"capture":"7","k":"cap"}})"},
        // First rec: first_view; last safe rec: last_rec; first valid "of".
        {R"({"k":"rec","set":"a","of":"x"})", R"({"k":"rec","set":"a","of":"y"})", "of", R"({"a":"x"})",
         R"({"a":"y"})"},
        {R"({"k":"rec","set":"a"})", R"({"k":"rec","set":"b"})", "last_rec", R"("b")", R"("a")"},
    };
    // Each case folds its pair twice, into separate fresh digests, so the two orders never see
    // each other's state.
    for (const auto& c : cases) {
        // caps merge the fields of both records, the later one winning on a shared key: b is 2
        // after a then b and 1 after b then a. offset keeps the last folded value even when the
        // other record carries a t_us.
        EXPECT_EQ(field_text(fold_all({c.a, c.b}), c.field), c.after_ab) << c.a << " then " << c.b;
        // rec shows two order rules side by side: the first folded of link for a set stays (x
        // after a then b), while last_rec follows the last folded rec (a after b then a).
        EXPECT_EQ(field_text(fold_all({c.b, c.a}), c.field), c.after_ba) << c.b << " then " << c.a;
    }
}

// Every record here is one the folder passes over, for its kind, shape or value: a non-text or
// unknown k, no k, a non-object, an http relay, a relay or name without a usable time, a
// fractional or out-of-range time, wrong value types, and kinds missing the key they need.
TEST(DigestFold, RecordsThatChangeNothingButCount) {
    std::vector<std::string> records = {
        R"({"k":5})", R"({"k":"nope","set":"s"})", R"({"set":"s"})", R"(7)", R"({"k":"file_bad","set":"s","t_us":1})",
        R"({"k":"relay","url":"http://a.example/","t_us":1})", R"({"k":"relay","url":"https://a.example/"})",
        R"({"k":"profile","color":9})", R"({"k":"profile","color":8,"avatar":"ab"})", R"({"k":"profile","avatar":"A"})",
        R"({"k":"profile","color":1.0})", R"({"k":"room_icon","icon":"data:image/gif;base64,AA","t_us":1})",
        R"({"k":"room_name","name":1,"t_us":1})", R"({"k":"room_name","name":"a","t_us":1.5})",
        R"({"k":"room_name","name":"a","t_us":9223372036854775808})", R"({"k":"want","set":"s","on":1,"t_us":1})",
        R"({"k":"party","set":"s","shared":[],"t_us":1})", R"({"k":"offset","peer":"p"})",
        R"({"k":"plugin","plugin":"x"})", R"({"k":"plugin_order","order":"a","t_us":1})", R"({"k":"cap"})",
        R"({"k":"job","job":5})", R"({"k":"event","id":"1"})", R"({"k":"event_edit","id":1,"text":"x"})",
        R"({"k":"rec_end"})", R"({"k":"seg","set":"s","series":"m"})",
    };
    Digest d = fold_all(records);
    // count goes up for every record, ignored or not, so it equals the list size.
    EXPECT_EQ(d.count, records.size());
    Digest empty = new_digest();
    // Setting the same count on a fresh digest and comparing written texts checks that no other
    // field moved, without naming each field.
    empty.count = records.size();
    EXPECT_EQ(digest_json_text(d), digest_json_text(empty));
}

// Each bad id is put into every record kind that takes a set or capture id, next to one good rec
// for set a whose of names the bad id. The good set a is admitted in recs, open, parts and
// last_rec, but its of link is refused and the id-keyed maps checked below stay empty. The capture
// "12a" is refused whatever the bad id is.
TEST(DigestFold, KeysThatCannotNameAFolderAreNotAdmitted) {
    // Recording and capture ids from other members' logs end up in folder paths.
    for (const std::string& bad : std::vector<std::string>{"../../x", "a/b", " a", "", std::string(41, 'a')}) {
        // Writing the id through the JSON writer escapes it, so it can be spliced into the record
        // texts as a quoted string.
        Json set = bad;
        std::string s = to_json_text(set);
        Digest d = fold_all({
            R"({"k":"rec","set":)" + s + R"(,"of":"a"})",
            R"({"k":"rec","set":"a","of":)" + s + "}",
            R"({"k":"seg","set":)" + s + R"(,"series":"v"})",
            R"({"k":"rec_end","set":)" + s + R"(,"stop":true,"t_us":1})",
            R"({"k":"set_del","set":)" + s + R"(,"t_us":1})",
            R"({"k":"set_restore","set":)" + s + R"(,"t_us":1})",
            R"({"k":"ai_del","set":)" + s + R"(,"t_us":1})",
            R"({"k":"want","set":)" + s + R"(,"on":true,"t_us":1})",
            R"({"k":"layout","set":)" + s + R"(,"t_us":1})",
            R"({"k":"party","set":)" + s + R"(,"shared":{},"t_us":1})",
            R"({"k":"cap","capture":)" + s + "}",
            R"({"k":"cap","capture":"12a"})",
        });
        EXPECT_EQ(d.recs, (std::set<std::string>{"a"})) << bad;
        EXPECT_EQ(d.open.size(), 1u) << bad;
        EXPECT_TRUE(d.debriefs.empty() && d.of.empty()) << bad;
        EXPECT_TRUE(d.chosen.empty() && d.stopped.empty() && d.dropped.empty() && d.restored.empty()) << bad;
        EXPECT_TRUE(d.ai_del.empty() && d.wants.empty() && d.layouts.empty() && d.party.empty()) << bad;
        EXPECT_TRUE(d.caps.empty()) << bad;
        EXPECT_EQ(d.parts.size(), 1u) << bad;
        // last_rec is a, since the rec records with a bad set are refused before they can become
        // the latest.
        EXPECT_EQ(*d.last_rec, Json("a")) << bad;
    }
}

// A set_del without t_us is stored as INT64_MIN, the smallest time, so any timed set_del replaces
// it, even the negative -4 here.
TEST(DigestFold, SetDelWithoutTimeCountsAsEarliest) {
    Digest d = fold_all({R"({"k":"set_del","set":"s"})"});
    EXPECT_EQ(d.dropped.at("s"), INT64_MIN);
    fold_record(d, rec(R"({"k":"set_del","set":"s","t_us":-4})"));
    EXPECT_EQ(d.dropped.at("s"), -4);
}

TEST(DigestFold, RecordingLifeCycle) {
    // The first seg arrives before any rec for s; the two rec records for d both name s in of, the
    // first one also with voice.
    Digest d = fold_all({
        R"({"k":"seg","set":"s","series":"v","capture":"1","n":1,"t_us":10,"size":5,"sha256":"x"})",
        R"({"k":"rec","set":"s","start_us":100})",
        R"({"k":"rec","set":"d","of":"s","voice":true})",
        R"({"k":"rec","set":"d","of":"s"})",
    });
    // chosen counts seg records for the set, including the one folded before the recording
    // existed.
    EXPECT_EQ(d.chosen.at("s"), 1u);
    EXPECT_TRUE(d.parts.at("s")->segs->empty());  // the piece came before the recording
    // d is listed once although two rec records for d were folded.
    EXPECT_EQ(d.debriefs.at("s"), (std::vector<std::string>{"d"}));
    EXPECT_EQ(d.of.at("d"), "s");
    EXPECT_TRUE(d.open.at("s"));

    std::string seg = R"({"k":"seg","set":"s","series":"v","capture":"1","n":1,"t_us":10,"d_us":5,"size":5,"sha256":"x"})";
    fold_record(d, rec(seg));
    // The same piece folded twice: chosen rises from 1 to 3, one per record, while segs keeps a
    // single copy.
    fold_record(d, rec(seg));
    EXPECT_EQ(d.chosen.at("s"), 3u);
    EXPECT_EQ(d.parts.at("s")->segs->size(), 1u);

    // The first rec_end with a time sets end_us to 500 and, with stop, marks the set stopped; the
    // rec_end at 600 leaves end_us at 500, so the first end time is kept.
    fold_record(d, rec(R"({"k":"rec_end","set":"s","stop":true,"t_us":500})"));
    fold_record(d, rec(R"({"k":"rec_end","set":"s","t_us":600})"));
    EXPECT_FALSE(d.open.at("s"));
    EXPECT_TRUE(d.stopped.contains("s"));
    EXPECT_EQ(d.parts.at("s")->end_us, 500);
    // Pieces after the end are still taken; a later rec reopens with the first start time.
    fold_record(d, rec(R"({"k":"seg","set":"s","series":"m","capture":"1","n":1,"t_us":20,"size":1,"sha256":"y"})"));
    fold_record(d, rec(R"({"k":"rec","set":"s","start_us":999})"));
    const Part& part = *d.parts.at("s");
    // Reopening clears both ended and end_us, and the piece folded after the end stays, making two
    // segs.
    EXPECT_FALSE(part.ended);
    EXPECT_FALSE(part.end_us);
    EXPECT_EQ(part.start_us, 100);
    EXPECT_EQ(part.segs->size(), 2u);
    EXPECT_TRUE(d.open.at("s"));
    // A recording that is still open cannot be joined.
    EXPECT_FALSE(may_join_recording(d, "s"));
    // A rec_end without t_us still closes the part, leaving end_us unset.
    fold_record(d, rec(R"({"k":"rec_end","set":"s"})"));
    EXPECT_TRUE(d.parts.at("s")->ended);
    EXPECT_FALSE(d.parts.at("s")->end_us);  // no usable time
    EXPECT_TRUE(may_join_recording(d, "s"));   // ended, and the latest rec record
    EXPECT_FALSE(may_join_recording(d, "d"));  // still recording
    // An id with no recording at all may be joined.
    EXPECT_TRUE(may_join_recording(d, "never"));
}

TEST(DigestFold, TallyAndLoudness) {
    Digest d = fold_all({R"({"k":"rec","set":"s"})"});
    // Builds a seg for set s from capture 1 with size 10 and the given series, number n, start and
    // duration; extra is raw JSON text spliced before the closing brace, so it must begin with a
    // comma.
    auto seg = [&](std::string_view series, int n, int64_t t, int64_t dur, std::string extra = "") {
        fold_record(d, rec(R"({"k":"seg","set":"s","capture":"1","sha256":"h","size":10,"series":")" + std::string(series) +
                           R"(","n":)" + std::to_string(n) + R"(,"t_us":)" + std::to_string(t) + R"(,"d_us":)" +
                           std::to_string(dur) + extra + "}"));
    };
    // Series m fills track 1 and leaves track 0 unset; a track's end is t_us plus d_us, here 100 +
    // 10 = 110.
    seg("m", 1, 100, 10, R"(,"lus":[-71,-70,-69.5,0,3,"a",null])");
    // The pointer is taken again after each fold below, because folding may put a new Part in
    // place instead of changing the old one, as the copy test shows.
    const Tally* t = &d.parts.at("s")->tally;
    EXPECT_FALSE(t->ends[0]);
    EXPECT_EQ(t->ends[1], 110);
    ASSERT_EQ(t->lu[1].size(), 71u);
    EXPECT_EQ(t->lu[1][0], 1u);
    EXPECT_EQ(t->lu[1][1], 1u);
    EXPECT_EQ(t->lu[1][70], 2u);
    // Series v fills track 0, ending at 50 + 10 = 60; with lus present, even empty, the single lu
    // value is not counted either.
    seg("v", 1, 50, 10, R"(,"lus":[],"lu":-20)");  // an empty lus array counts nothing
    t = &d.parts.at("s")->tally;
    EXPECT_TRUE(t->lu[0].empty());
    EXPECT_EQ(t->ends[0], 60);
    seg("v", 2, 10, 10, R"(,"lu":-23)");  // an earlier end leaves the track's end
    t = &d.parts.at("s")->tally;
    EXPECT_EQ(t->ends[0], 60);
    // Without lus, the single lu value is counted: -23 lands in bucket 47.
    EXPECT_EQ(t->lu[0][47], 1u);
    // Pieces are keyed by series and n: (v, 2) is already held, so this record with another time
    // adds nothing and leaves the end at 60.
    seg("v", 2, 999, 10);  // same key: nothing changes
    t = &d.parts.at("s")->tally;
    // Two v pieces and one m piece; bytes are 3 × 10 = 30; one capture id, and two kinds, one per
    // capture and series pair.
    EXPECT_EQ(t->count, (std::array<uint64_t, 2>{2, 1}));
    EXPECT_EQ(t->bytes, 30u);
    EXPECT_EQ(t->captures, (std::vector<std::string>{"1"}));
    EXPECT_EQ(t->kinds.size(), 2u);
    EXPECT_EQ(t->ends[0], 60);
}

// Folds into d after copying it and checks that the copy keeps its old pieces, event text and
// party while d gets all three changes, so folding leaves these in an earlier copy as they were.
TEST(DigestFold, CopiesOfADigestKeepTheirContents) {
    Digest d = fold_all({R"({"k":"rec","set":"s"})", R"({"k":"event","id":1,"text":"a"})",
                         R"({"k":"party","set":"s","shared":{"a":1},"t_us":1})"});
    Digest before = d;
    fold_record(d, rec(R"({"k":"seg","set":"s","capture":"1","series":"v","n":1,"t_us":1,"size":1,"sha256":"h"})"));
    fold_record(d, rec(R"({"k":"event_edit","id":1,"text":"b"})"));
    // A second party record for s gives the set two entries instead of replacing the first.
    fold_record(d, rec(R"({"k":"party","set":"s","shared":{"a":2},"t_us":2})"));
    EXPECT_TRUE(before.parts.at("s")->segs->empty());
    EXPECT_EQ((*before.events[0])["text"], "a");
    EXPECT_EQ(before.party.at("s")->size(), 1u);
    EXPECT_EQ(d.parts.at("s")->segs->size(), 1u);
    EXPECT_EQ((*d.events[0])["text"], "b");
    EXPECT_EQ(d.party.at("s")->size(), 2u);
}

// ext@1/abc/f/k and ext@2/abc/f/k both go to the track (ext, f/k), and p@1/s/x to (p, x): the text
// before @ and the text after the second slash. Keys without that shape make no track but still
// get a row.
TEST(DigestFold, Jobs) {
    Digest d = fold_all({
        R"({"k":"job","job":"ext@1/abc/f/k","state":"claim","run":7,"t_us":10,"plugin":"ext","file":"f/k"})",
        R"({"k":"job","job":"ext@1/abc/f/k","state":"claim","run":8,"t_us":20})",
        R"({"k":"job","job":"ext@1/abc/f/k","state":"progress","progress":1.7,"run":8,"t_us":21})",
        R"({"k":"job","job":"ext@1/abc/f/k","state":"progress","progress":"x","t_us":22})",
        R"({"k":"job","job":"ext@2/abc/f/k","state":"done","run":8,"t_us":5,"tags":["a"]})",
        R"({"k":"job","job":"nokey","state":"claim","t_us":1})",
        R"({"k":"job","job":"only/progress","state":"progress","progress":0.5})",
        R"({"k":"job","job":"p@1/s/x","state":"progress","progress":-0.3,"t_us":3})",
    });
    const Track& t = d.jobs.at({"ext", "f/k"});
    EXPECT_EQ(t.unfinished, 0u);       // the done record reset it
    ASSERT_EQ(t.done.size(), 1u);      // older than latest, still kept
    EXPECT_EQ(t.done[0].tags, rec(R"(["a"])"));
    ASSERT_TRUE(t.latest);
    EXPECT_EQ(t.latest->t_us, 20);     // the older done did not become latest
    // The claim with run 8 at time 20 replaced the claim with run 7 at 10; the progress records
    // and the older done did not touch latest.
    EXPECT_EQ(t.latest->outcome, (JobOutcome{JobOutcome::Kind::Claimed, 8, {}}));
    ASSERT_TRUE(t.progress);
    // A progress of 1.7 is clamped to 1.0 and -0.3 to 0.0; the text progress "x" leaves the
    // track's progress alone.
    EXPECT_EQ(t.progress->fraction, 1.0);
    EXPECT_EQ(d.jobs.at({"p", "x"}).progress->fraction, 0.0);
    EXPECT_EQ(d.jobs.size(), 2u);      // "nokey" and "only/progress" make no track
    EXPECT_EQ(d.job_rows.size(), 5u);  // one row per job key, versions apart
    // The row keeps plugin and file from the first record and state and t_us from the claim at 20,
    // while progress records only set its progress field, here the later text "x".
    EXPECT_EQ(to_json_text(d.job_rows.at("ext@1/abc/f/k")),
              R"({"file":"f/k","plugin":"ext","progress":"x","state":"claim","t_us":20})");
    // A progress record with no earlier row makes one with no state and the smallest time,
    // INT64_MIN.
    EXPECT_EQ(to_json_text(d.job_rows.at("only/progress")), R"({"progress":0.5,"t_us":-9223372036854775808})");

    Digest stops = fold_all({R"({"k":"job","job":"e@1/s/f","state":"claim","t_us":1})",
                             R"({"k":"job","job":"e@1/s/f","state":"claim","t_us":2})"});
    // Each claim without a later outcome adds one to unfinished.
    EXPECT_EQ(stops.jobs.at({"e", "f"}).unfinished, 2u);
    // A stop at the same time as the last claim resets unfinished and, being folded later, becomes
    // latest as a Retry.
    fold_record(stops, rec(R"({"k":"job","job":"e@1/s/f","state":"stop","t_us":2})"));
    EXPECT_EQ(stops.jobs.at({"e", "f"}).unfinished, 0u);
    EXPECT_EQ(stops.jobs.at({"e", "f"}).latest->outcome.kind, JobOutcome::Kind::Retry);  // equal time: the later
    // A job record with no state at a later time replaces the row's state and time, writing state
    // as null.
    fold_record(stops, rec(R"({"k":"job","job":"e@1/s/f","t_us":3})"));
    EXPECT_EQ(to_json_text(stops.job_rows.at("e@1/s/f")), R"({"state":null,"t_us":3})");
    // The fail at time 1 is older than the row, so state and t_us stay and its error is not added,
    // yet the row gains the plugin it lacked.
    fold_record(stops, rec(R"({"k":"job","job":"e@1/s/f","state":"fail","error":"E","t_us":1,"plugin":"e"})"));
    EXPECT_EQ(to_json_text(stops.job_rows.at("e@1/s/f")), R"({"plugin":"e","state":null,"t_us":3})");
}

TEST(DigestFold, Choices) {
    // runner "" counts as no runner, and only settings whose value is a non-empty text are kept:
    // b, a number, and c, an empty text, are dropped.
    Digest d = fold_all({R"({"k":"plugin","plugin":"x","on":true,"runner":"","settings":{"a":"1","b":2,"c":""},"t_us":5})"});
    const Choice& c = d.plugins.at("x");
    EXPECT_FALSE(c.runner);
    EXPECT_EQ(c.settings, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_TRUE(c.on);
}

TEST(DigestFold, PluginChoicesAreKeptWhateverTheDescribedList) {
    // The provider lists the described extension ids; an empty list means none is described yet.
    set_extension_id_provider([] { return std::vector<std::string>{}; });
    Digest d = fold_all({R"({"k":"plugin","plugin":"later","on":true,"t_us":5})"});
    ASSERT_TRUE(d.plugins.contains("later"));  // kept though nothing is described yet
    // described_plugin_choices filters the kept choices by the provider's ids at call time, so the
    // same digest gives no choice now and one after the provider changes.
    EXPECT_TRUE(described_plugin_choices(d).empty());
    set_extension_id_provider([] { return std::vector<std::string>{"later", "other"}; });
    auto choices = described_plugin_choices(d);
    ASSERT_EQ(choices.size(), 1u);
    // other is described but has no choice, so only later comes back.
    EXPECT_EQ(choices[0].first, "later");
    // Resetting the global provider keeps it from reaching other tests.
    set_extension_id_provider(nullptr);
}

TEST(DigestFold, Events) {
    // The second event with id 1 is not added, since events is 3 long for ids 1, 2 and 3; the
    // delete of id 99 finds no event and changes nothing.
    Digest d = fold_all({
        R"({"k":"event","id":1,"t_us":1,"kind":"note","text":"first","tags":["a"]})",
        R"({"k":"event","id":1,"t_us":1,"kind":"note","text":"again"})",
        R"({"k":"event","id":2,"t_us":2,"kind":"kills","text":"ai","plugin":{"id":"ext"},"run":7})",
        R"({"k":"event_edit","id":2,"text":"changed"})",
        R"({"k":"event_del","id":2})",
        R"({"k":"event","id":3,"t_us":3,"kind":"note","text":"x","plugin":"ext"})",
        R"({"k":"event_del","id":3})",
        R"({"k":"event_edit","id":1,"text":"new #Tag and #tag\u200b\r\n","mentions":[{"id":"m","name":"n"}]})",
        R"({"k":"event_del","id":1})",
        R"({"k":"event_restore","id":1})",
        R"({"k":"event_del","id":99})",
    });
    ASSERT_EQ(d.events.size(), 3u);
    const Json& one = *d.events[0];
    // In the edit of event 1 the zero-width space is dropped and \r\n becomes \n; the hashtags
    // #Tag and #tag, differing only in case, give the single tag Tag, replacing the earlier a.
    EXPECT_EQ(one["text"], "new #Tag and #tag\n");
    EXPECT_EQ(one["tags"], rec(R"(["Tag"])"));
    EXPECT_EQ(one["mentions"], rec(R"([{"id":"m","name":"n"}])"));
    // The delete was undone by event_restore.
    EXPECT_EQ(one["deleted"], false);
    EXPECT_TRUE(one["plugin"].is_null());
    // An analysis result (its plugin an object) cannot be edited or deleted.
    const Json& two = *d.events[1];
    EXPECT_EQ(two["text"], "ai");
    EXPECT_EQ(two["deleted"], false);
    EXPECT_EQ(two["plugin"], rec(R"({"id":"ext"})"));
    EXPECT_EQ(two["run"], 7);
    // A plugin that is a text names no extension: a user event, which its author may delete.
    const Json& three = *d.events[2];
    // A plugin given as text is written as null.
    EXPECT_TRUE(three["plugin"].is_null());
    EXPECT_EQ(three["deleted"], true);
    // An edit with tags and no text leaves text empty and mentions null, so this edit sets text,
    // tags and mentions afresh rather than merging.
    fold_record(d, rec(R"({"k":"event_edit","id":1,"tags":["x"]})"));
    EXPECT_EQ((*d.events[0])["text"], "");
    EXPECT_EQ((*d.events[0])["tags"], rec(R"(["x"])"));
    EXPECT_TRUE((*d.events[0])["mentions"].is_null());

    // After a write and read, the index is rebuilt and edits find their event.
    auto back = digest_from_json_text(digest_json_text(d));
    ASSERT_TRUE(back);
    fold_record(*back, rec(R"({"k":"event_del","id":1})"));
    EXPECT_EQ((*back->events[0])["deleted"], true);
}

}  // namespace
}  // namespace qvn
