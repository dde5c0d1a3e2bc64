/*
 * Checks the record builders. Each builds a JSON record whose canonical text, from to_json_text,
 * has sorted keys, no spaces and full 64-bit integers. Taken together, the builders reach as many
 * kinds as record_kinds lists.
 */
#include <set>

#include <gtest/gtest.h>

#include "roomlog/records.hpp"

namespace qvn {
namespace {

TEST(RoomRecords, TextsAreCanonical) {
    struct Case {
        Json record;
        const char* text;
    };
    // The extra object passed last is merged into the record but cannot replace its k: cap keeps
    // "cap" against "evil", and job keeps "job" against "no". A missing start_us becomes JSON
    // null, the event takes t_us 77 from its id, and the plugin record drops runner and settings
    // when these are absent or an empty object.
    std::vector<Case> cases = {
        {make_seg_record("1700000000", "v", 4294967295u, "2026-10-19 21-30-00", -3, -5, 18446744073709551615u, "ab"),
         R"({"capture":"1700000000","d_us":-5,"k":"seg","n":4294967295,"series":"v","set":"2026-10-19 21-30-00",)"
         R"("sha256":"ab","size":18446744073709551615,"t_us":-3})"},
        {make_cap_record("r1", "17", std::nullopt, Json{{"a", 1}}, nullptr,
                         Json{{"k", "evil"}, {"fps", 30}, {"version", "0.65.0"}}),
         R"({"capture":"17","fps":30,"init":{"m":null,"v":{"a":1}},"k":"cap","room":"r1","start_us":null,)"
         R"("version":"0.65.0"})"},
        {make_rec_record("r1", "s", 9, "me", true, "t", Json::object()),
         R"({"by":"me","k":"rec","of":"t","room":"r1","set":"s","start_us":9,"voice":true})"},
        {make_plugin_record("x", true, "1.0", std::nullopt, Json::object(), 3),
         R"({"k":"plugin","on":true,"plugin":"x","t_us":3,"version":"1.0"})"},
        {make_plugin_record("x", false, "1.0", "auto", Json{{"b", 2}}, 3),
         R"({"k":"plugin","on":false,"plugin":"x","runner":"auto","settings":{"b":2},"t_us":3,"version":"1.0"})"},
        {make_event_record(77, "note", "gg #win", Json{{"t_us", 1}}, nullptr, Json::array({"win"}), Json{{"set", "s"}}),
         R"({"id":77,"k":"event","kind":"note","set":"s","t_us":77,"tags":["win"],"target":{"t_us":1},"text":"gg #win",)"
         R"("values":null})"},
        {make_job_record("claim", "x@1/abc/f", 5, 6, Json{{"plugin", "x"}, {"k", "no"}}),
         R"({"job":"x@1/abc/f","k":"job","plugin":"x","run":5,"state":"claim","t_us":6})"},
        {make_profile_record(std::nullopt, "", 1), R"({"avatar":"","color":null,"k":"profile","t_us":1})"},
        {make_plugin_order_record({"b", "a"}, 2), R"({"k":"plugin_order","order":["b","a"],"t_us":2})"},
    };
    // Comparing exact text pins the key order and the number formatting, not just the values.
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.record), c.text);
}

TEST(RoomRecords, EveryBuilderWritesAKnownKind) {
    std::vector<Json> all = {
        make_cap_record("r", "1", 1, nullptr, nullptr, nullptr), make_rec_record("r", "s", 0, "b", false, {}, nullptr),
        make_seg_record("1", "m", 1, "s", 0, 0, 0, ""), make_rec_end_record("r", "s", true, 1),
        make_set_del_record("r", "s", 1), make_set_restore_record("r", "s", 1), make_want_record("r", "s", true, 1),
        make_layout_record("s", nullptr, 1), make_file_bad_record("r", "s", "f", 1, 1), make_job_record("done", "j", 1, 1),
        make_plugin_record("p", true, "v", {}, nullptr, 1), make_plugin_order_record({}, 1),
        make_event_record(1, "k", "t", nullptr, nullptr, Json::array()), make_event_edit_record(1, "t", {}, {}, 1),
        make_event_del_record(1, 1), make_event_restore_record(1, 1), make_ai_del_record("s", 1),
        make_party_record("s", Json::object(), 1), make_room_name_record("n", 1), make_room_icon_record("", 1),
        make_profile_record(3, "fox", 1), make_remove_record("m", 1), make_relay_record("https://r", 1),
        make_offset_record("p", 1, 2, 3),
    };
    // Collecting kinds in a set lets the size check below show that the builders give as many
    // distinct kinds as record_kinds lists.
    std::set<std::string> kinds;
    for (const auto& r : all) {
        // Each builder must set a k that record_kind_of can read.
        auto k = record_kind_of(r);
        ASSERT_TRUE(k);
        EXPECT_TRUE(is_record_kind(*k)) << *k;
        kinds.insert(*k);
    }
    EXPECT_EQ(kinds.size(), record_kinds.size());
    EXPECT_FALSE(is_folded_kind(record_kind::file_bad));
    EXPECT_TRUE(is_folded_kind(record_kind::event_restore));
    EXPECT_FALSE(is_record_kind("nope"));
    // A k that is not a string yields no kind.
    EXPECT_FALSE(record_kind_of(Json{{"k", 1}}));
}

}  // namespace
}  // namespace qvn
