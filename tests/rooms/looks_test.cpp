// Room name, icon and member looks: the records, the newest-wins times and the checks.

#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/values.hpp"
#include "ops/support.hpp"
#include "quic/quic_helpers.hpp"
#include "roomlog/log.hpp"
#include "roomlog/record_readers.hpp"
#include "roomlog/records.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/looks.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

// A data URL with the image/png type and a short non-empty base64 body. It passes both the icon
// check and check_avatar, so the icon, profile and avatar tests all reuse it as the one accepted
// picture.
const std::string png = "data:image/png;base64,iVBORw0KGgo=";

// Every test starts with one room "R", built on the app, data folder and helpers that OpsFixture
// provides; room_ keeps that room's id for path and lookup calls.
class Looks : public testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        room_ = make_room(*app_, "R");
    }
    // Clearing room_hooks before the base teardown keeps a hook that one test installs, such as a
    // captured send, from reaching the next test.
    void TearDown() override {
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    // Reads every frame of this PC's own log for the room, starting at offset 0. Records come back
    // in the order they were appended, so back() is the newest one.
    std::vector<Json> own_records() const {
        return read_log_frames(*room_log_path(*app_, room_, own_id_text(*app_)), 0).records;
    }
    // Makes `key` a member whose clock runs `offset_us` ahead and writes `record` to its log.
    void member_wrote(const SigningKey& key, int64_t offset_us, const Json& record) {
        // The key joins the first room's member list, and the open room is refreshed, before the
        // peer loop runs. The offset then lands on any peer entry whose public key matches the
        // key, and the later newest-wins arithmetic reads it from there.
        app_->rooms.with([&](RoomList& rooms) { rooms.list[0].members.push_back(key.node_id()); });
        refresh_open_room(*app_);
        app_->peers.with([&](std::vector<PeerEntry>& peers) {
            for (PeerEntry& entry : peers)
                if (entry.node_id == key.public_key()) entry.offset_us = offset_us;
        });
        // The record is signed by the member's key and goes under the member's own node id, so it
        // is read as that member's log and not this PC's.
        ASSERT_TRUE(append_room_log_record(*room_log_path(*app_, room_, key.node_id()), key, room_, record,
                                           LogSync::none));
    }
    // Equal inodes before and after a call show that rooms.json was not replaced. A save that
    // wrote a new file and renamed it over the old one would change the inode.
    ino_t rooms_file_inode() const {
        struct stat st {};
        ::stat((dir_ / "rooms.json").c_str(), &st);
        return st.st_ino;
    }
    std::string room_;
};

TEST_F(Looks, RenameRefusalsWriteNothing) {
    // A name made only of whitespace counts as blank and is refused before any other check.
    auto blank = rename_open_room(*app_, " \n\t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Enter a room name.");
    // A room with an invite set is a join that has not finished. Once it is added, renaming and
    // setting an icon are both refused, so a pending room does not count as joined. After
    // leave_room there is no open room at all.
    Room pending;
    pending.id = "pending-0123456789abcdef";
    pending.name = "Joining...";
    pending.invite = std::make_pair(std::string("a"), std::string("0123456789abcdef"));
    add_room(*app_, pending);
    EXPECT_EQ(rename_open_room(*app_, "X").error(), "Join a room first.");
    EXPECT_EQ(set_open_room_icon(*app_, "").error(), "Join a room first.");
    leave_room(*app_);
    EXPECT_EQ(rename_open_room(*app_, "X").error(), "Join a room first.");
    // None of the refused calls wrote anything to this PC's log.
    EXPECT_TRUE(own_records().empty());
}

TEST_F(Looks, RenamingCutsToFortyAndWinsOverNewerNames) {
    // A 45-character name is cut to 40, and the cut name is used both in the record and in the
    // room's entry.
    ASSERT_TRUE(rename_open_room(*app_, std::string(45, 'n')));
    auto records = own_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["k"], "room_name");
    EXPECT_EQ(records[0]["name"], std::string(40, 'n'));
    EXPECT_EQ(room_by_id(*app_, room_)->name, std::string(40, 'n'));

    // Another member named the room far in our future, on a clock 1000 us ahead of ours.
    const int64_t later = corrected_now_us() + 3'600'000'000;
    auto b = SigningKey::from_seed(quic::testing::seed_of(2));
    member_wrote(b, 1000, make_room_name_record("Theirs", later));
    ASSERT_TRUE(rename_open_room(*app_, "Ours"));
    // Worked number: b's name time on our clock is later minus its 1000 us offset, so later -
    // 1000. Newest-wins then puts our rename one microsecond past that time, so the record carries
    // later - 999.
    EXPECT_EQ(own_records().back()["t_us"], later - 1000 + 1);

    // The same name again is still a record; the entry and rooms.json stay as they are.
    ino_t before = rooms_file_inode();
    ASSERT_TRUE(rename_open_room(*app_, "Ours"));
    // The log now holds three records: the cut name, "Ours", and "Ours" written again.
    EXPECT_EQ(own_records().size(), 3u);
    EXPECT_EQ(rooms_file_inode(), before);
}

TEST_F(Looks, ANewestTimeAtTheLimitDoesNotWrap) {
    auto b = SigningKey::from_seed(quic::testing::seed_of(2));
    // b's clock runs 5 us behind ours, so its time of INT64_MAX would be INT64_MAX + 5 here. The
    // shift saturates at the maximum, and the "one past the newest" step saturates as well, so the
    // time stays at the maximum and does not wrap to a negative number.
    member_wrote(b, -5, make_room_icon_record(png, std::numeric_limits<int64_t>::max()));
    ASSERT_TRUE(set_open_room_icon(*app_, ""));
    EXPECT_EQ(own_records().back()["t_us"], std::numeric_limits<int64_t>::max());
}

TEST_F(Looks, IconsAndTheirChecks) {
    ASSERT_TRUE(set_open_room_icon(*app_, png));
    EXPECT_EQ(room_by_id(*app_, room_)->icon, png);
    // Clearing with an empty icon is still written as a record, with "icon" set to "", and it
    // empties the room's icon.
    ASSERT_TRUE(set_open_room_icon(*app_, ""));
    EXPECT_EQ(own_records().back()["icon"], "");
    EXPECT_EQ(room_by_id(*app_, room_)->icon, "");

    struct Case {
        std::string icon, refusal;
    };
    // The gif type, an empty base64 body and a space inside the body are all refused as not valid.
    // Both prefixes here are 23 characters long, so the first size case is 16384 characters in
    // total and is accepted, and the next is 16385 and is refused. The string of 16385 spaces gets
    // the size refusal and not the format one, so length is checked first.
    const std::vector<Case> cases = {
        {"data:image/gif;base64,R0lGOD==", "That image is not valid."},
        {"data:image/png;base64,", "That image is not valid."},
        {"data:image/png;base64,ab cd", "That image is not valid."},
        {"data:image/jpeg;base64," + std::string(16384 - 23, 'A'), ""},
        {"data:image/webp;base64," + std::string(16385 - 23, 'A'), "That image is too large."},
        {std::string(16385, ' '), "That image is too large."},
    };
    for (const Case& c : cases) {
        auto set = set_open_room_icon(*app_, c.icon);
        // Only the first 30 characters label a failure, which keeps the large cases from flooding
        // the output.
        EXPECT_EQ(set ? std::string() : set.error(), c.refusal) << c.icon.substr(0, 30);
    }
}

TEST_F(Looks, ProfileIsPublishedOnlyWhenItChanges) {
    publish_profile(*app_);  // no look anywhere
    EXPECT_TRUE(own_records().empty());
    // With color 3 set, publishing twice writes one record, because the second profile matches the
    // first.
    app_->color.set(3);
    publish_profile(*app_);
    publish_profile(*app_);
    auto records = own_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["k"], "profile");
    EXPECT_EQ(records[0]["color"], 3);
    // An empty avatar leaves out the "avatar" key rather than writing it as an empty string.
    EXPECT_FALSE(records[0].contains("avatar"));

    app_->avatar.set("red-fox");
    publish_profile(*app_);
    EXPECT_EQ(own_records().back()["avatar"], "red-fox");

    // Cleared: a record with neither key clears the look in the room.
    app_->color.set(std::nullopt);
    app_->avatar.set("");
    publish_profile(*app_);
    records = own_records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_FALSE(records.back().contains("color"));
    EXPECT_FALSE(records.back().contains("avatar"));
    // Once the cleared profile has been published, publishing it again adds no record.
    publish_profile(*app_);
    EXPECT_EQ(own_records().size(), 3u);
}

// Accepted names are lowercase letters in one or more words joined by single hyphens, up to 24
// characters long. An empty avatar and a png data URL are accepted too. Uppercase letters, digits,
// a hyphen at either end, a double hyphen and a 25-character name are each refused, with the same
// message the picture check uses.
TEST(Avatars, NamesAndPictures) {
    struct Case {
        std::string avatar, refusal;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"tiger", ""},
        {"red-fox", ""},
        {"a-b-c", ""},
        {std::string(24, 'z'), ""},
        {png, ""},
        {"Tiger", "That image is not valid."},
        {"-tiger", "That image is not valid."},
        {"tiger-", "That image is not valid."},
        {"red--fox", "That image is not valid."},
        {"tiger2", "That image is not valid."},
        {std::string(25, 'z'), "That image is not valid."},
    };
    for (const Case& c : cases) {
        auto checked = check_avatar(c.avatar);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.avatar;
    }
}

TEST(Avatars, ReadingALook) {
    // From an object, color and avatar are read and any other key is ignored.
    auto look = read_look(Json{{"color", 7}, {"avatar", "tiger"}, {"other", 1}});
    ASSERT_TRUE(look);
    EXPECT_EQ(look->color, 7u);
    EXPECT_EQ(look->avatar, "tiger");
    // An array also reads: its first element is the color and its second is the avatar, and a null
    // color means none.
    look = read_look(Json::array({nullptr, ""}));
    ASSERT_TRUE(look);
    EXPECT_FALSE(look->color);
    EXPECT_EQ(look->avatar, "");
    // An empty object is a valid look with neither part set.
    look = read_look(Json::object());
    ASSERT_TRUE(look);
    EXPECT_FALSE(look->color || look->avatar);
    // The refused inputs are a null, a bare string, a color that is negative, fractional or a
    // string, an avatar that is not a string, and an array with only one element.
    for (const Json& bad : {Json(nullptr), Json("tiger"), Json{{"color", -1}}, Json{{"color", 2.5}},
                            Json{{"color", "3"}}, Json{{"avatar", 5}}, Json::array({1})}) {
        EXPECT_FALSE(read_look(bad)) << bad.dump();
    }
}

}  // namespace
}  // namespace qvn
