#include "rooms/views.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "support/rooms.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using test::peer;
using test::room_named;

const std::string room_id = "0a1b2c3d";
const std::string early = "2026-10-19 21-30-00", late = "2026-10-20 21-30-00";

std::vector<std::string> members_of(const std::vector<MemberDigest>& list) {
    std::vector<std::string> out;
    for (const auto& md : list) out.push_back(md.member);
    return out;
}
std::vector<int64_t> offsets_of(const std::vector<MemberDigest>& list) {
    std::vector<int64_t> out;
    for (const auto& md : list) out.push_back(md.offset_us);
    return out;
}
std::vector<std::string> owners_of(const RoomRecording& recording) {
    std::vector<std::string> out;
    for (const auto& p : recording.players) out.push_back(p.owner);
    return out;
}

// This PC and three members, each with its own log of the room written by the room log writer.
struct ViewsTest : ::testing::Test {
    test::TempDir dir{"qvn-views"};
    App app{SigningKey::generate()};
    SigningKey m1 = SigningKey::generate(), m2 = SigningKey::generate(), m3 = SigningKey::generate();
    std::string own, id1, id2, id3;

    ViewsTest() {
        app.data_dir = dir.path;
        own = app.identity.node_id();
        id1 = m1.node_id();
        id2 = m2.node_id();
        id3 = m3.node_id();
    }

    void list_room(std::vector<std::string> members, std::vector<std::string> removed = {}) {
        Room room = room_named(room_id, "Team");
        room.members = std::move(members);
        room.removed = std::move(removed);
        app.rooms.with([&](RoomList& rooms) {
            rooms.list = {room};
            rooms.active = room_id;
        });
    }

    void append(const SigningKey& key, const Json& record) {
        auto path = room_log_path(app, room_id, key.node_id());
        ASSERT_TRUE(path);
        ASSERT_TRUE(append_room_log_record(*path, key, room_id, record, LogSync::none));
    }
    // A recording part with one piece of one capture and that capture's cap record.
    void record_part(const SigningKey& key, const std::string& set, int64_t start_us, const std::string& capture,
                     const Json& view = Json::object()) {
        append(key, make_rec_record(room_id, set, start_us, key.node_id(), false, std::nullopt, view));
        append(key, make_cap_record(room_id, capture, start_us, Json(nullptr), Json(nullptr), {{"width", 1280}}));
        append(key, make_seg_record(capture, "v", 1, set, start_us, 1000, 10, "ab"));
    }
};

TEST_F(ViewsTest, DigestsComeInRoomOrderWithTheirClockOffsets) {
    // m3 is removed; its log was imported by m1, so it runs on m1's clock. A fourth log was
    // imported by this PC, so it runs on ours whatever offset its member has.
    SigningKey m4 = SigningKey::generate();
    list_room({own, id1, "not a node id", id2, m4.node_id()}, {id3, id1});
    append(app.identity, make_offset_record(id1.substr(0, 10), 5000, 1, 1));
    append(app.identity, make_offset_record(id2.substr(0, 10), 7000, 1, 2));
    append(app.identity, make_offset_record(m4.node_id().substr(0, 10), 1234, 1, 3));
    record_part(m3, early, 10, "1", {{"imported", id1}, {"view", "Cam"}});
    record_part(m4, early, 10, "1", {{"imported", own}, {"view", "Mine"}});
    // A live measurement beats the recorded one.
    app.peers.with([&](std::vector<PeerEntry>& peers) {
        peers.push_back(peer(m2.public_key(), "", 9000));
    });

    auto list = member_log_digests(app, room_id);
    EXPECT_EQ(members_of(list), (std::vector<std::string>{own, id1, id2, m4.node_id(), id3, id1}));
    EXPECT_EQ(offsets_of(list), (std::vector<int64_t>{0, 5000, 9000, 0, 5000, 5000}));
    EXPECT_EQ(list[0].digest->count, 3u);
    EXPECT_EQ(list[1].digest->count, 0u);  // no log yet: an empty digest

    // A member listed twice still gives one player per recording.
    record_part(m1, early, 20, "2");
    auto recordings = recordings_of_room(member_log_digests(app, room_id));
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(owners_of(recordings[0]), (std::vector<std::string>{id1, m4.node_id(), id3}));
    EXPECT_EQ(recordings[0].players[2].view->name, "Cam");
    EXPECT_EQ(recordings[0].players[2].view->by, id1);

    // A room that is not listed has only this PC's own log.
    auto alone = member_log_digests(app, "ffffffff");
    EXPECT_EQ(members_of(alone), std::vector<std::string>{own});
}

TEST_F(ViewsTest, HeadsLimitEveryLog) {
    list_room({id1, id2});
    append(app.identity, make_room_name_record("a", 1));
    append(app.identity, make_room_name_record("b", 2));
    append(m1, make_room_name_record("c", 3));

    auto limited = member_log_digests(app, room_id, Heads{{own, 1}, {id1, 50}});
    ASSERT_EQ(limited.size(), 3u);
    EXPECT_EQ(limited[0].digest->count, 1u);
    EXPECT_EQ(limited[0].digest->name->second, "a");
    EXPECT_EQ(limited[1].digest->count, 1u);  // asking for more than there is gives the whole log
    EXPECT_EQ(limited[2].digest->count, 0u);  // missing from the map: nothing

    for (const auto& md : member_log_digests(app, room_id, Heads{})) EXPECT_EQ(md.digest->count, 0u) << md.member;
    EXPECT_EQ(member_log_digests(app, room_id)[0].digest->count, 2u);  // the full digest is unchanged
}

TEST_F(ViewsTest, RecordingsNewestFirstWithPlayersInListOrder) {
    list_room({id1, id2});
    record_part(m2, early, 100, "7");
    record_part(m1, late, 200, "8");
    record_part(app.identity, late, 300, "9");
    record_part(m2, late, 400, "10");
    append(m1, make_rec_end_record(room_id, late, true, 250));

    auto recordings = recordings_of_room(member_log_digests(app, room_id));
    ASSERT_EQ(recordings.size(), 2u);
    EXPECT_EQ(recordings[0].id, late);
    EXPECT_TRUE(recordings[0].stopped);
    EXPECT_EQ(owners_of(recordings[0]), (std::vector<std::string>{own, id1, id2}));
    EXPECT_EQ(recordings[1].id, early);
    EXPECT_FALSE(recordings[1].stopped);

    const RecordingPlayer& p = recordings[0].players[1];
    EXPECT_EQ(p.start_us, 200);
    EXPECT_EQ(p.end_us, 250);
    EXPECT_EQ(p.set, late);
    ASSERT_EQ(p.segs->size(), 1u);
    EXPECT_EQ(p.caps.size(), 1u);
    EXPECT_EQ(p.caps.at("8").at("width"), 1280);
    EXPECT_EQ(p.tally.captures, std::vector<std::string>{"8"});

    // This PC is always online; a member with no connection is not, once the start grace is over.
    app.started = MonoClock::now() - std::chrono::seconds(120);
    auto shown = room_recordings(app, member_log_digests(app, room_id));
    EXPECT_TRUE(shown[0].players[0].online);
    EXPECT_FALSE(shown[0].players[1].online);
}

TEST_F(ViewsTest, DeleteWinsATieAndALaterRestoreBringsItBack) {
    list_room({id1, id2});
    // m1 runs 1000 us ahead of us, m2 500 us behind.
    append(app.identity, make_offset_record(id1.substr(0, 10), 1000, 1, 1));
    append(app.identity, make_offset_record(id2.substr(0, 10), -500, 1, 2));
    record_part(m1, early, 10, "1");
    record_part(m2, late, 10, "2");
    const int64_t T = 1'000'000;
    append(m1, make_set_del_record(room_id, early, T + 1000));   // T on our clock
    append(m2, make_set_restore_record(room_id, early, T - 500));  // also T
    append(m2, make_set_del_record(room_id, late, T - 500));

    auto digests = member_log_digests(app, room_id);
    EXPECT_EQ(deleted_recordings(digests), (std::set<std::string>{early, late}));
    // A deleted recording is gone from the list although a member still holds its part.
    EXPECT_TRUE(recordings_of_room(digests).empty());

    append(m2, make_set_restore_record(room_id, early, T - 500 + 1));  // T + 1
    digests = member_log_digests(app, room_id);
    EXPECT_EQ(deleted_recordings(digests), std::set<std::string>{late});
    auto recordings = recordings_of_room(digests);
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0].id, early);
}

TEST_F(ViewsTest, NewestRoomTextOnOurClock) {
    list_room({id1, id2});
    append(app.identity, make_offset_record(id1.substr(0, 10), 100, 1, 1));
    append(m1, make_room_name_record("from one", 1100));  // 1000 here
    append(m2, make_room_name_record("from two", 1000));
    append(app.identity, make_room_name_record("mine", 999));
    auto digests = member_log_digests(app, room_id);
    auto name = newest_room_text(digests, &Digest::name);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->first, 1000);
    EXPECT_EQ(name->second, id1 > id2 ? "from one" : "from two");  // a tie goes to the greater member id
    EXPECT_FALSE(newest_room_text(digests, &Digest::icon));

    // A time at the far end of the range stays there instead of wrapping around.
    std::vector<MemberDigest> extreme = {digests[2]};
    extreme[0].offset_us = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(newest_room_text(extreme, &Digest::name)->first, std::numeric_limits<int64_t>::max());
}

TEST_F(ViewsTest, DownloadChoiceIsCachedUntilANewChoiceIsStored) {
    list_room({id1});
    EXPECT_EQ(download_choice(app, room_id, early), download_unset);
    append(app.identity, make_want_record(room_id, late, false, 5));
    EXPECT_EQ(download_choice(app, room_id, late), download_off);
    append(app.identity, make_want_record(room_id, late, true, 6));
    EXPECT_EQ(download_choice(app, room_id, late), download_off);  // the cached answer
    remember_download_choice(app, room_id, late, download_on);
    EXPECT_EQ(download_choice(app, room_id, late), download_on);
    EXPECT_EQ(download_choice(app, room_id, early), download_unset);
}

TEST_F(ViewsTest, MemberNames) {
    SigningKey stranger = SigningKey::generate();
    list_room({own, id1, id2}, {id3});
    app.rooms.with([&](RoomList& rooms) { rooms.list[0].names = {{id1, "Stored one"}, {id2, "Stored two"}}; });
    app.name.set("Me");
    app.peers.with([&](std::vector<PeerEntry>& peers) {
        peers.push_back(peer(m2.public_key(), "Hello two"));
        peers.push_back(peer(m3.public_key(), "Hello three"));
        peers.push_back(peer(stranger.public_key(), "Stranger"));
    });
    record_part(m1, early, 10, "1", {{"imported", id2}, {"view", "Cam view"}});

    auto room = room_by_id(app, room_id);
    auto names = room_member_ids(app, room, false);
    EXPECT_EQ(names.at(own), "Me");
    EXPECT_EQ(names.at(id1), "Cam view");  // an imported log's view name wins
    EXPECT_EQ(names.at(id2), "Hello two");
    EXPECT_EQ(names.at(stranger.node_id()), "Stranger");
    EXPECT_EQ(room_member_ids(app, room, true).count(stranger.node_id()), 0u);
    EXPECT_EQ(room_member_ids(app, room, true).at(id3), "Hello three");  // removed members count
    EXPECT_EQ(room_member_ids(app, std::nullopt, true), (std::map<std::string, std::string>{{own, "Me"}}));

    EXPECT_EQ(member_display_name(app, own), "Me");
    EXPECT_EQ(member_display_name(app, id2), "Hello two");
    EXPECT_EQ(member_display_name(app, id1), "Stored one");
    const std::string unknown = SigningKey::generate().node_id();
    EXPECT_EQ(member_display_name(app, unknown), unknown.substr(0, 10));
    app.rooms.with([](RoomList& rooms) { rooms.active.reset(); });
    EXPECT_EQ(member_display_name(app, id1), id1.substr(0, 10));
}

TEST(ViewHelpers, DigitsAndStringEntries) {
    EXPECT_TRUE(is_digits("0"));
    EXPECT_TRUE(is_digits(std::string(20, '9')));
    EXPECT_FALSE(is_digits(std::string(21, '9')));
    EXPECT_FALSE(is_digits(""));
    EXPECT_FALSE(is_digits("12a"));
    EXPECT_FALSE(is_digits("\xd9\xa1"));  // an Arabic-Indic digit
    EXPECT_EQ(clone_string_entry("k", Json("v")), std::make_pair(std::string("k"), std::string("v")));
    EXPECT_FALSE(clone_string_entry("k", Json("")));
    EXPECT_FALSE(clone_string_entry("k", Json(1)));
}

}  // namespace
}  // namespace qvn
