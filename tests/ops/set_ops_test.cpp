// Taking, declining and deleting a room's recording on this PC: the refusals, the choice records,
// the rule that decides whether the room loses the recording too, and debriefs that loop.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/paths.hpp"
#include "rooms/set_removal.hpp"
#include "rooms/views.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Two valid recording ids used both as the "set" argument of the operations and as folder names
// under the room; set_y is the one a member without a connection may hold.
const std::string set_x = "2026-10-19 21-30-00";
const std::string set_y = "2026-10-19 22-00-00";

// Each test gets a fresh room named "R" from make_room and its own XDG_DATA_HOME inside the test
// folder, so deleted recordings are moved into a trash the test can inspect.
class SetOps : public testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        // XDG_DATA_HOME must be set before any deletion runs: the room-loss test expects the moved
        // folder at trash_/Trash/files/<set>.
        trash_ = dir_ / "xdg";
        ::setenv("XDG_DATA_HOME", trash_.c_str(), 1);
        room_ = make_room(*app_, "R");
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        // Clears any hook a test installed, such as running_export, so it cannot reach later
        // tests.
        set_removal_hooks() = {};
        OpsFixture::TearDown();
    }
    Json args(const std::string& set) const { return Json{{"room", room_}, {"set", set}}; }
    // Dereferences recording_dir's result unchecked, so tests call it only with ids that
    // recording_dir accepts.
    fs::path folder(const std::string& set) const { return *recording_dir(*app_, room_, set); }
    // One piece file under "m" makes the folder non-empty, so its removal or survival can be
    // checked.
    void put_recording(const std::string& set) {
        fs::create_directories(folder(set) / "m");
        std::ofstream(folder(set) / "m" / "000001.m4s") << "x";
    }
    // Returns this PC's own log records of one kind in log order, read from offset 0; tests count
    // "want" records, which carry the download choice, and "set_del" records, which mark a
    // recording the room loses too.
    std::vector<Json> own(std::string_view kind) const {
        std::vector<Json> out;
        for (const Json& r : read_log_frames(*room_log_path(*app_, room_, own_id_text(*app_)), 0).records)
            if (string_field(r, "k") == std::string(kind)) out.push_back(r);
        return out;
    }
    // A peer with a fresh key and no connection counts as a member that cannot be asked, so a
    // deletion stays on this PC.
    void add_member_without_connection() {
        PeerEntry entry;
        entry.node_id = SigningKey::generate().public_key();
        app_->peers.with([&](std::vector<PeerEntry>& peers) { peers.push_back(std::move(entry)); });
    }
    fs::path trash_;
    std::string room_;
};

TEST_F(SetOps, IdsThatNameNoRecordingHereAreRefusedAndNothingIsWritten) {
    for (const char* op : {"delete_set", "delete_set_everywhere", "download_set", "cancel_download"}) {
        // The empty id, the 41-character id, the id holding a slash and the unknown room are all
        // refused with the same text by each of the four operations.
        for (const Json& a : {args(""), args(std::string(41, 'a')), args("a/b"), Json{{"room", "nope"}, {"set", set_x}}})
            EXPECT_EQ(testing::refusal_of(run(op, a)), recording_not_here_text) << op << " " << a.dump();
        // A missing "set" key gets the generic missing-field refusal instead of the not-here text.
        EXPECT_EQ(testing::refusal_of(run(op, Json{{"room", room_}})), "set is missing or not valid.") << op;
    }
    // No refused call may leave a download choice behind.
    EXPECT_TRUE(own("want").empty());
}

TEST_F(SetOps, TheFocusedRecordingIsReplacedOrCleared) {
    // A string stores the focus; null, or an absent "set" key, clears it.
    EXPECT_TRUE(testing::is_value(run("focus_set", Json{{"set", set_x}}), nullptr));
    EXPECT_EQ(app_->focused_set.get(), std::optional<std::string>(set_x));
    EXPECT_TRUE(testing::is_value(run("focus_set", Json{{"set", nullptr}}), nullptr));
    EXPECT_EQ(app_->focused_set.get(), std::nullopt);
    (void)run("focus_set", Json{{"set", set_y}});
    EXPECT_FALSE(testing::refusal_of(run("focus_set", Json{{"set", 5}})).empty());
    EXPECT_EQ(app_->focused_set.get(), std::optional<std::string>(set_y));
    EXPECT_TRUE(testing::is_value(run("focus_set", Json::object()), nullptr));
    EXPECT_EQ(app_->focused_set.get(), std::nullopt);
}

// Two different checks: a running session on set_x blocks delete_set, and an export the hook
// reports blocks delete_set_everywhere. Each has its own refusal text, the folder stays, and no
// choice is written.
TEST_F(SetOps, ARecordingInProgressOrBeingExportedIsNotDeleted) {
    put_recording(set_x);
    app_->recording_session.set(Session{set_x, room_, own_id_text(*app_)});
    EXPECT_EQ(testing::refusal_of(run("delete_set", args(set_x))), recording_in_progress_text);
    app_->recording_session.set(std::nullopt);
    set_removal_hooks().running_export = [&](App&) { return std::optional(std::pair(room_, set_x)); };
    EXPECT_EQ(testing::refusal_of(run("delete_set_everywhere", args(set_x))), recording_exporting_text);
    EXPECT_TRUE(fs::exists(folder(set_x)));
    EXPECT_TRUE(own("want").empty());
}

// Every call appends a "want" record, even one that repeats the current choice, and
// download_choice reflects the latest; cancel, download, download gives three records.
TEST_F(SetOps, ChoicesAreRecordedEveryTimeAndCached) {
    EXPECT_TRUE(testing::is_value(run("cancel_download", args(set_x)), nullptr));
    EXPECT_EQ(download_choice(*app_, room_, set_x), download_off);
    EXPECT_TRUE(testing::is_value(run("download_set", args(set_x)), nullptr));
    EXPECT_TRUE(testing::is_value(run("download_set", args(set_x)), nullptr));
    EXPECT_EQ(download_choice(*app_, room_, set_x), download_on);
    auto wants = own("want");
    ASSERT_EQ(wants.size(), 3u);
    EXPECT_EQ(wants[0]["on"], false);
    EXPECT_EQ(wants[2]["on"], true);
    EXPECT_EQ(wants[2]["set"], set_x);
}

TEST_F(SetOps, TheRoomKeepsTheRecordingWhileAMemberCannotBeAsked) {
    // The open room, nobody else connected: the room loses it too.
    put_recording(set_x);
    // true means the room loses the recording too: the folder goes to the trash and exactly one
    // set_del record is written.
    EXPECT_TRUE(testing::is_value(run("delete_set", args(set_x)), true));
    EXPECT_FALSE(fs::exists(folder(set_x)));
    EXPECT_TRUE(fs::exists(trash_ / "Trash" / "files" / set_x));
    EXPECT_EQ(own("set_del").size(), 1u);

    // A member without a live connection may hold a copy: this PC's copy alone goes.
    add_member_without_connection();
    put_recording(set_y);
    // false: only the local folder goes, and the set_del count stays at one.
    EXPECT_TRUE(testing::is_value(run("delete_set", args(set_y)), false));
    EXPECT_FALSE(fs::exists(folder(set_y)));
    EXPECT_EQ(own("set_del").size(), 1u);
    // Everywhere is everywhere, also with nothing left here.
    EXPECT_TRUE(testing::is_value(run("delete_set_everywhere", args(set_y)), true));
    // The everywhere deletion writes its set_del even though set_y's folder is already gone.
    EXPECT_EQ(own("set_del").size(), 2u);
    // Declined once each: a deletion of a declined recording adds no second want record.
    EXPECT_EQ(own("want").size(), 2u);

    // Outside the open room only this PC's copy goes.
    leave_room(*app_);
    // With no room open and no peers, an id that never had a folder here still returns false and
    // writes no set_del.
    app_->peers.set({});
    EXPECT_TRUE(testing::is_value(run("delete_set", args("2026-10-19 23-00-00")), false));
    EXPECT_EQ(own("set_del").size(), 2u);
}

TEST_F(SetOps, AFailedMoveKeepsTheFolderAndDeclinesOnce) {
    put_recording(set_x);
    // XDG_DATA_HOME is pointed at a plain file, so the trash folder cannot be created beneath it
    // and every move fails.
    std::ofstream(dir_ / "xdg-file") << "";
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg-file").c_str(), 1);  // no trash can be made there
    // Three refused attempts in a row still produce a single declining "want" record, and no
    // set_del.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::refusal_of(run("delete_set", args(set_x))), recording_not_trashed_text);
    EXPECT_TRUE(fs::exists(folder(set_x) / "m" / "000001.m4s"));
    EXPECT_EQ(own("want").size(), 1u);
    EXPECT_TRUE(own("set_del").empty());
    // Taking it again turns the choice back on.
    EXPECT_TRUE(testing::is_value(run("download_set", args(set_x)), nullptr));
    EXPECT_EQ(download_choice(*app_, room_, set_x), download_on);
}

// Deleting X follows its debrief link to Y, and Y's link back to X, without looping. Both folders
// go, one "want" record is written per recording, and the unconnected member keeps the result
// false.
TEST_F(SetOps, DebriefsGoWithTheirRecordingAndALoopIsFollowedOnce) {
    const std::string me = own_id_text(*app_);
    // X and Y each name the other as the recording they review.
    ASSERT_TRUE(append_room_record(*app_, room_, make_rec_record(room_, set_x, 1, me, true, set_y, nullptr)));
    ASSERT_TRUE(append_room_record(*app_, room_, make_rec_record(room_, set_y, 2, me, true, set_x, nullptr)));
    put_recording(set_x);
    put_recording(set_y);
    add_member_without_connection();  // no set_del, so neither drops out of the other's list
    // delete_recording is called directly rather than through run; the result holds an error text
    // on failure and otherwise whether the room lost the recording.
    auto deleted = delete_recording(*app_, room_, set_x, false);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(*deleted);
    EXPECT_FALSE(fs::exists(folder(set_x)));
    EXPECT_FALSE(fs::exists(folder(set_y)));
    EXPECT_EQ(own("want").size(), 2u);
}

}  // namespace
}  // namespace qvn
