// Creating, entering, leaving and removing rooms, and the peer table that follows the open room.

#include <stdlib.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "ops/support.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"
#include "rooms/sessions.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class Lifecycle : public testing::OpsFixture {
protected:
    // Points XDG_DATA_HOME into the fixture's folder so recordings trashed here land in
    // dir_/xdg/Trash, and keeps the old value for TearDown.
    void SetUp() override {
        OpsFixture::SetUp();
        const char* old = getenv("XDG_DATA_HOME");
        old_xdg_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
    }
    void TearDown() override {
        // Both hook sets are cleared because tests below install lambdas that capture their locals
        // by reference.
        room_hooks() = {};
        session_hooks() = {};
        if (old_xdg_) setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        OpsFixture::TearDown();
    }

    std::vector<std::string> room_lines() const { return log_lines("room"); }
    std::string rooms_file() const {
        // Gives <missing> instead of failing when rooms.json cannot be read, so a failed
        // comparison shows what was there.
        auto bytes = read_file_bytes(dir_ / "rooms.json");
        return bytes ? *bytes : std::string("<missing>");
    }
    std::string own() const { return own_id_text(*app_); }

    std::optional<std::string> old_xdg_;
};

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Worked names: a blank request gives the user's name plus 's room, even for an empty user name.
// 50 characters are cut to 40, and a line break becomes a space. Every new room gets an
// 8-character id and becomes the active one.
TEST_F(Lifecycle, NewRoomNamesAndTheStoredRecord) {
    struct Case {
        std::string requested, user, expected;
    };
    const std::vector<Case> cases = {
        {"  \t ", "Ann", "Ann's room"},
        {"", "", "'s room"},
        {std::string(50, 'x'), "Ann", std::string(40, 'x')},
        {"Team\nA", "Ann", "Team A"},
    };
    for (const Case& c : cases) {
        app_->name.set(c.user);
        std::string id = make_room(*app_, c.requested);
        auto room = room_by_id(*app_, id);
        ASSERT_TRUE(room);
        EXPECT_EQ(room->name, c.expected) << c.requested;
        EXPECT_EQ(id.size(), 8u);
        EXPECT_EQ(active_room_id(*app_), id);
    }
    // The last one alone, written compactly with keys in byte order.
    app_->rooms.set(RoomList{});
    std::string id = make_room(*app_, "Q");
    EXPECT_EQ(rooms_file(), "{\"active\":\"" + id + "\",\"list\":[{\"id\":\"" + id + "\",\"members\":[\"" + own() +
                                "\"],\"name\":\"Q\",\"names\":{},\"removed\":[]}]}");
    EXPECT_EQ(room_lines().back(), "created room " + id);
}

TEST_F(Lifecycle, EnteringLeavingAndClosing) {
    std::vector<std::string> calls;
    // Records each hook call so their order can be checked; the text shows whether stop was set.
    session_hooks().stop_capture = [&](App&, const Session& s, bool stop) {
        calls.push_back("end part of " + s.id + (stop ? " as a stop" : ""));
    };
    room_hooks().watch_party_off = [&](App&) { calls.push_back("party off"); };
    room_hooks().stop_unwanted_recording = [&](App&) { calls.push_back("stop unwanted"); };

    std::string a = make_room(*app_, "A");
    // A recording session in room A, so leaving A has a session to end.
    app_->recording_session.set(Session{"2026-10-19 21-30-00", a, "Ann", 1, false, std::nullopt});
    std::string b = make_room(*app_, "B");  // leaves A first
    // Each room logs entered before created. Making B first leaves A, which also ends the session
    // and logs its segment counts.
    EXPECT_THAT(room_lines(), ElementsAre("entered room " + a, "created room " + a, "left room " + a,
                                          "session 2026-10-19 21-30-00 ended: 0 picture and 0 voice segments",
                                          "entered room " + b, "created room " + b));
    // Leaving ends the capture part without stop, then turns the watch party off, then stops any
    // unwanted recording, in that order.
    EXPECT_THAT(calls, ElementsAre("end part of 2026-10-19 21-30-00", "party off", "stop unwanted"));
    // The session is cleared on leaving.
    EXPECT_FALSE(app_->recording_session.get());

    size_t lines = room_lines().size();
    // Entering the room that is already open succeeds and logs nothing.
    EXPECT_TRUE(enter_listed_room(*app_, b));  // already open: nothing at all
    EXPECT_EQ(room_lines().size(), lines);
    auto unknown = enter_listed_room(*app_, "0badc0de");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), room_not_listed);

    // Closing a listed room that is not the open one leaves the open room alone.
    close_listed_room(*app_, a);  // not the open one
    EXPECT_EQ(active_room_id(*app_), b);
    // Closing the open one leaves it, clears the active id and stores active as null.
    close_listed_room(*app_, b);
    EXPECT_FALSE(active_room_id(*app_));
    EXPECT_EQ(room_lines().back(), "left room " + b);
    EXPECT_NE(rooms_file().find("\"active\":null"), std::string::npos);
}

TEST_F(Lifecycle, DroppingRoomsAndTheirFolders) {
    std::string a = make_room(*app_, "A");
    fs::path folder = dir_ / "rooms" / a;
    // One recordings and one logs subfolder, so the test can see which part is trashed and which
    // is deleted.
    write_file(folder / "recordings" / "2026-10-19 21-30-00" / "piece", "video");
    write_file(folder / "logs" / "x.log", "log");

    // Dropping leaves the room, logs removed last and takes it off the list, but leaves its folder
    // on disk.
    drop_room(*app_, a);
    EXPECT_THAT(room_lines(), ::testing::IsSupersetOf({"left room " + a, "removed room " + a}));
    EXPECT_EQ(room_lines().back(), "removed room " + a);
    EXPECT_FALSE(room_by_id(*app_, a));
    EXPECT_TRUE(fs::exists(folder / "logs" / "x.log"));  // a real room's folder waits for the queue

    // Queued: the recordings go to the trash, the rest of the folder goes.
    app_->dropped_rooms.with([&](auto& ids) { ids.insert(a); });
    remove_dropped_room_folders(*app_);
    EXPECT_FALSE(fs::exists(folder));
    fs::path trash = dir_ / "xdg" / "Trash";
    EXPECT_TRUE(fs::exists(trash / "files" / "recordings" / "2026-10-19 21-30-00" / "piece"));
    EXPECT_TRUE(fs::exists(trash / "info" / "recordings.trashinfo"));

    // A pending join's folder goes at once, and its name is not logged.
    Room pending;
    pending.id = "pending-0123456789abcdef";
    pending.name = "Joining...";
    pending.invite = std::make_pair(own(), std::string("0123456789abcdef"));
    // A room with an invite is still being joined. Dropping it deletes its folder at once and logs
    // it without its id, so the token inside the id never reaches the log.
    add_room(*app_, pending);
    write_file(dir_ / "rooms" / pending.id / "logs" / "y.log", "log");
    drop_room(*app_, pending.id);
    EXPECT_FALSE(fs::exists(dir_ / "rooms" / pending.id));
    EXPECT_EQ(room_lines().back(), "removed room being joined");
    EXPECT_EQ(log_text().find("0123456789abcdef"), std::string::npos);
}

TEST_F(Lifecycle, RecordingsStayWhenTheTrashFailsAndAListedRoomKeepsItsFolder) {
    std::string a = make_room(*app_, "A");
    fs::path folder = dir_ / "rooms" / a;
    write_file(folder / "recordings" / "r" / "piece", "video");
    // A plain file where the Trash folder belongs makes the trash move fail, and the recordings
    // must then stay rather than be deleted.
    write_file(dir_ / "xdg" / "Trash", "a file where the trash folder should be");
    drop_room(*app_, a);
    app_->dropped_rooms.with([&](auto& ids) { ids.insert(a); });
    remove_dropped_room_folders(*app_);
    EXPECT_TRUE(fs::exists(folder / "recordings" / "r" / "piece"));

    // Joined again before the next round: the folder stays.
    fs::remove(dir_ / "xdg" / "Trash");
    Room again;
    again.id = a;
    again.name = "A";
    // The same id listed again makes remove_dropped_room_folders keep the folder.
    add_room(*app_, again);
    remove_dropped_room_folders(*app_);
    EXPECT_TRUE(fs::exists(folder / "recordings" / "r" / "piece"));
}

TEST_F(Lifecycle, ThePeerTableFollowsTheOpenRoomsMembers) {
    // A fake network connects this machine to b so the test can watch b's side see the close.
    quic::testing::Runtime rt;
    auto net = quic::FakeNetwork::make();
    auto mine = net->add(SigningKey::generate().seed());
    auto b_key = SigningKey::from_seed(quic::testing::seed_of(2));
    auto c_key = SigningKey::from_seed(quic::testing::seed_of(3));
    auto b_end = net->add(quic::testing::seed_of(2));
    auto conn = rt.run(mine->connect(quic::DialTarget{b_key.public_key(), {}, {}}, quic::deadline_in(std::chrono::seconds(1))));
    ASSERT_TRUE(conn) << conn.error();
    auto far = rt.run(b_end->accept(quic::deadline_in(std::chrono::seconds(1))));
    ASSERT_TRUE(far) << far.error();

    std::vector<std::string> dialled;
    // Records each dial instead of making it.
    room_hooks().start_dial = [&](App&, PeerEntry& entry) { dialled.push_back(node_id_of(entry.node_id)); };
    Room room;
    room.id = "0123abcd";
    room.name = "R";
    // Members include our own id, a string that is not a node id and b twice. The peer table gets
    // one entry each for b and c in member order, with b's name taken from room.names and c's left
    // empty.
    room.members = {own(), "not a node id", b_key.node_id(), c_key.node_id(), b_key.node_id()};
    room.names = {{b_key.node_id(), "Bea"}};
    add_room(*app_, room);
    auto peers = app_->peers.get();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].node_id, b_key.public_key());
    EXPECT_EQ(peers[0].name, "Bea");
    EXPECT_EQ(peers[1].node_id, c_key.public_key());
    EXPECT_EQ(peers[1].name, "");
    EXPECT_THAT(dialled, ElementsAre(b_key.node_id(), c_key.node_id()));

    // Entries that stay keep their connection; a member who goes loses it with code 2 "left".
    app_->peers.with([&](auto& table) { table[0].connection = *conn; });
    app_->rooms.with([&](RoomList& rooms) { rooms.list.back().members = {own(), c_key.node_id()}; });
    // Refreshing after b leaves the member list drops b's entry and closes its connection, while
    // c's entry stays and no new dial happens.
    refresh_open_room(*app_);
    peers = app_->peers.get();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].node_id, c_key.public_key());
    auto why = rt.run((*far)->closed());
    EXPECT_EQ(why.kind, quic::CloseKind::application);
    EXPECT_EQ(why.code, 2u);
    EXPECT_EQ(why.reason, "left");

    // Leaving the room empties the peer table and dials nobody.
    leave_room(*app_);
    EXPECT_TRUE(app_->peers.get().empty());
    EXPECT_THAT(dialled, ElementsAre(b_key.node_id(), c_key.node_id()));
}

}  // namespace
}  // namespace qvn
