/*
 * Checks the room list: reading and writing rooms.json, the open and current room rules, session
 * state, random ids and the saturating time helpers. Writing is checked byte for byte in canonical
 * key order, while reading accepts both object and array entries and drops only the entries that
 * fail. A failed save sets rooms_unsaved, and later code clears it by saving again: the retry
 * call, a watcher round and shutdown. The last tests cover the notice raised for unreadable log
 * files and the rule for whether a member counts as online.
 */
#include "rooms/room.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "diag/log.hpp"
#include "main/exit.hpp"
#include "main/watcher.hpp"
#include "quic/endpoint.hpp"
#include "rooms/times.hpp"
#include "support/rooms.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using test::peer;
using test::room_named;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A, B and C are 64-character member ids.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

// Returns the file's bytes unchanged; a missing file reads as an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct RoomListTest : ::testing::Test {
    test::TempDir dir{"qvn-rooms"};
    App app{SigningKey::generate()};
    RoomListTest() { app.data_dir = dir.path; }

    // What start-up does with the file.
    RoomList read_file(std::string_view text) {
        write_all(dir.path / "rooms.json", text);
        return read_rooms_file(read_text_file(dir.path / "rooms.json"));
    }
};

// Every optional field used, keys in byte order: the bytes we write.
std::string canonical_file() {
    return R"({"active":"0a1b2c3d","list":[{"icon":"data:image/png;base64,AAAA","id":"0a1b2c3d","members":[")" + A +
           R"(",")" + B + R"("],"name":"Team","names":{")" + A + R"(":"Ann",")" + B + R"(":"Bo"},"removed":[")" + C +
           R"("]},{"id":"pending-0123456789abcdef","invite":[")" + A +
           R"(","0123456789abcdef"],"members":[],"name":"Joining","names":{},"removed":[],"via":"https://relay.example/"}]})";
}

TEST_F(RoomListTest, FileRoundTripsByteForByte) {
    RoomList rooms = read_file(canonical_file());
    ASSERT_EQ(rooms.list.size(), 2u);
    EXPECT_EQ(rooms.list[0].names.at(B), "Bo");
    EXPECT_EQ(rooms.list[1].invite->second, "0123456789abcdef");
    // Reading and then serialising gives back the same bytes, so no field is lost or reordered.
    EXPECT_EQ(rooms_file_text(rooms), canonical_file());

    app.rooms.set(rooms);
    ASSERT_TRUE(save_rooms(app));
    EXPECT_EQ(read_all(dir.path / "rooms.json"), canonical_file());
    // The save writes a part file and renames it into place, so no part file is left behind
    // afterwards.
    EXPECT_FALSE(fs::exists(dir.path / "rooms.json.part"));
}

TEST_F(RoomListTest, FirstSaveWithoutAFileWritesAnEmptyList) {
    // A missing file reads as an empty list with no active room, and saving it writes active as
    // null.
    RoomList rooms = read_rooms_file(read_text_file(dir.path / "rooms.json"));
    EXPECT_TRUE(rooms.list.empty());
    EXPECT_FALSE(rooms.active);
    app.rooms.set(rooms);
    EXPECT_EQ(current_room(app).error(), "Join a room first.");
    ASSERT_TRUE(save_rooms(app));
    EXPECT_EQ(read_all(dir.path / "rooms.json"), R"({"active":null,"list":[]})");
}

TEST_F(RoomListTest, WritesOnlyTheFieldsARoomHas) {
    Room room;
    room.id = "r1";
    room.name = "Solo";
    room.waiting = true;  // memory only
    // icon, invite and via are left out when unset, while members, names and removed are always
    // written, even when empty.
    EXPECT_EQ(to_json_text(room_to_value(room)), R"({"id":"r1","members":[],"name":"Solo","names":{},"removed":[]})");
}

TEST_F(RoomListTest, ReadsTheLenientForms) {
    struct Case {
        const char* what;
        std::string list_json;          // the "list" array
        std::vector<std::string> ids;   // the rooms that read, in order
    };
    const std::string m = R"([")" + A + R"("])";
    // Each entry is read on its own, and one that fails is dropped while the others stay. An array
    // entry needs three to eight elements. A null icon drops the room, but a null invite or via is
    // treated as absent. Forty characters is the longest id accepted. Duplicate ids are both kept.
    std::vector<Case> cases = {
        {"array form with three elements", R"([["r1","N",[]]])", {"r1"}},
        {"array form with all eight", R"([["r1","N",)" + m + R"(,{},"",null,null,[]]])", {"r1"}},
        {"array of two is dropped", R"([["r1","N"],["r2","M",[]]])", {"r2"}},
        {"array of nine is dropped", R"([["r1","N",[],{},"",null,null,[],1]])", {}},
        {"object and array mixed", R"([{"id":"r1","name":"N","members":[]},["r2","M",[]]])", {"r1", "r2"}},
        {"null icon drops the room", R"([{"id":"r1","name":"N","members":[],"icon":null},["r2","M",[]]])", {"r2"}},
        {"null invite and via are absent", R"([{"id":"r1","name":"N","members":[],"invite":null,"via":null}])", {"r1"}},
        {"invite of three is wrong", R"([{"id":"r1","name":"N","members":[],"invite":["a","b","c"]}])", {}},
        {"id of 41 characters", R"([{"id":")" + std::string(41, 'x') + R"(","name":"N","members":[]},["ok","M",[]]])",
         {"ok"}},
        {"id of 40 characters", R"([{"id":")" + std::string(40, 'x') + R"(","name":"N","members":[]}])",
         {std::string(40, 'x')}},
        {"space at the end of the id", R"([["r1 ","N",[]],["r2","M",[]]])", {"r2"}},
        {"id with a dot", R"([["a.b","N",[]],["../x","N",[]]])", {}},
        {"members must be texts", R"([{"id":"r1","name":"N","members":[1]}])", {}},
        {"names values must be texts", R"([{"id":"r1","name":"N","members":[],"names":{"x":1}}])", {}},
        {"missing name", R"([{"id":"r1","members":[]}])", {}},
        {"unknown keys are ignored", R"([{"id":"r1","name":"N","members":[],"colour":"red"}])", {"r1"}},
        {"duplicate ids both stay", R"([["d1","first",[]],["d1","second",[]]])", {"d1", "d1"}},
    };
    for (const auto& c : cases) {
        // Each case wraps its list in an object with no "active" key.
        RoomList rooms = read_file(R"({"list":)" + c.list_json + "}");
        std::vector<std::string> ids;
        for (const auto& r : rooms.list) ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids) << c.what;
    }
}

TEST_F(RoomListTest, ReadsThroughAByteOrderMarkAndRepeatedKeys) {
    RoomList rooms = read_file("\xEF\xBB\xBF" R"({"list":[{"id":"r1","name":"old","name":"new","members":[]}],"active":"r1"})");
    ASSERT_EQ(rooms.list.size(), 1u);
    EXPECT_EQ(rooms.list[0].name, "new");  // the last of a repeated key
    EXPECT_EQ(rooms.active, "r1");

    // When "list" is not an array, the list is empty; when "active" is not a string, there is no
    // active room. Text that is not JSON at all also reads as an empty list.
    EXPECT_TRUE(read_file(R"({"list":{"id":"r1"},"active":5})").list.empty());
    EXPECT_FALSE(read_file(R"({"list":[],"active":5})").active);
    EXPECT_TRUE(read_file("not json").list.empty());
}

TEST_F(RoomListTest, DuplicateIdsWriteBackAndTheFirstWins) {
    app.rooms.set(read_file(R"({"active":"d1","list":[["d1","first",[]],["d1","second",[]]]})"));
    // With duplicate ids, lookups and the open room both find the first entry, while saving still
    // writes both.
    EXPECT_EQ(room_by_id(app, "d1")->name, "first");
    EXPECT_EQ(open_room(app)->name, "first");
    ASSERT_TRUE(save_rooms(app));
    EXPECT_EQ(read_rooms_file(read_text_file(dir.path / "rooms.json")).list.size(), 2u);
}

TEST_F(RoomListTest, OpenRoomRules) {
    RoomList rooms;
    rooms.list.push_back(room_named("r1", "One"));
    Room pending = room_named("pending-0123456789abcdef", "Joining");
    pending.invite = std::make_pair(A, std::string("0123456789abcdef"));
    rooms.list.push_back(pending);

    // "active" names no listed room: nobody sees an open room, and the id is kept as it was.
    rooms.active = "gone";
    app.rooms.set(rooms);
    EXPECT_FALSE(active_room_id(app));
    EXPECT_FALSE(open_room(app));
    EXPECT_EQ(current_room(app).error(), "Join a room first.");
    ASSERT_TRUE(save_rooms(app));
    EXPECT_EQ(read_rooms_file(read_text_file(dir.path / "rooms.json")).active, "gone");

    // A pending room that is open is open, but not current.
    app.rooms.with([](RoomList& r) { r.active = "pending-0123456789abcdef"; });
    EXPECT_EQ(open_room(app)->name, "Joining");
    EXPECT_TRUE(is_open_room(app, "pending-0123456789abcdef"));
    EXPECT_EQ(current_room(app).error(), "Join a room first.");
    // require_open_room refuses a pending room, just as current_room does.
    EXPECT_EQ(require_open_room(app, "pending-0123456789abcdef").error(), "Join a room first.");

    app.rooms.with([](RoomList& r) { r.active = "r1"; });
    EXPECT_EQ(*current_room(app), "r1");
    EXPECT_TRUE(require_open_room(app, "r1"));
    EXPECT_EQ(require_open_room(app, "r2").error(), "Join a room first.");
}

TEST_F(RoomListTest, SessionState) {
    EXPECT_TRUE(session_state(app).is_null());
    EXPECT_FALSE(in_recording_session(app));
    // The Session has "of" set, so it counts as a debrief and not a game. Its JSON lists every
    // field, with keys in byte order.
    app.recording_session.set(Session{"2026-10-19 21-40-00", "r1", A, 5, true, std::string("2026-10-19 21-30-00")});
    EXPECT_TRUE(in_debrief_session(app));
    EXPECT_FALSE(in_game_session(app));
    EXPECT_TRUE(is_session_set(app, "r1", "2026-10-19 21-40-00"));
    EXPECT_FALSE(is_session_set(app, "r2", "2026-10-19 21-40-00"));
    EXPECT_EQ(to_json_text(session_state(app)),
              R"({"by":")" + A + R"(","id":"2026-10-19 21-40-00","of":"2026-10-19 21-30-00","room":"r1","start_us":5,"voice":true})");
}

TEST(RandomHex, LowercaseDigitsOfTheAskedLength) {
    // random_hex(n) returns 2n lowercase hex digits, so 8 gives 16 and 32 gives 64. Two draws of 8
    // bytes are expected to differ.
    std::string a = random_hex(8), b = random_hex(8);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(random_hex(0), "");
    EXPECT_EQ(random_hex(32).size(), 64u);
}

TEST(SaturatingTimes, StopAtTheLimits) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    // on_this_clock(t, offset) is t minus the offset, saturated: 100 - 30 = 70, and 0 minus
    // INT64_MIN stops at the maximum.
    EXPECT_EQ(on_this_clock(100, 30), 70);
    EXPECT_EQ(on_this_clock(min + 5, 10), min);
    EXPECT_EQ(on_this_clock(max - 5, -10), max);
    EXPECT_EQ(on_this_clock(0, min), max);
    EXPECT_EQ(add_saturating(max, 1), max);
    EXPECT_EQ(add_saturating(min, -1), min);
    // newest_wins_time(own, newest) returns own unless newest + 1 is later. So 10 against 20 gives
    // 21, 10 against 5 stays 10, and with no newest it stays 10.
    EXPECT_EQ(newest_wins_time(10, std::nullopt), 10);
    EXPECT_EQ(newest_wins_time(10, 20), 21);
    EXPECT_EQ(newest_wins_time(10, 5), 10);
    EXPECT_EQ(newest_wins_time(10, max), max);  // a peer's far-future name does not wrap to the past
}

// --- A failed save is owed until it succeeds

struct RoomSaveTest : RoomListTest {
    // The log is pointed at the test folder so that log.txt can be searched, and exit state is
    // reset so that shutdown can run again in each test.
    void SetUp() override {
        ASSERT_TRUE(log_testing::point_log_at(dir.path));
        exit_testing::reset();
        Room room = room_named("r1", "One");
        app.rooms.with([&](RoomList& r) { r.list.push_back(room); });
        // A folder where the part file must go makes every atomic write of rooms.json fail.
        fs::create_directories(dir.path / "rooms.json.part" / "x");
    }
    void TearDown() override {
        exit_testing::reset();
        log_testing::stop_log();
    }
    // Removing the blocking folder lets the next atomic write succeed.
    void unblock() { fs::remove_all(dir.path / "rooms.json.part"); }
};

TEST_F(RoomSaveTest, FailureIsLoggedRetriedAndNoticedWhenItKeepsFailing) {
    EXPECT_FALSE(save_rooms(app));
    EXPECT_TRUE(app.rooms_unsaved.load());
    // A single failure is logged and sets the unsaved flag, but it does not yet raise a notice.
    EXPECT_EQ(app.notice.get(), "");
    EXPECT_NE(read_all(dir.path / "log.txt").find("could not save the room list"), std::string::npos);

    retry_rooms_save(app);
    retry_rooms_save(app);
    // After two more failed retries, the notice appears.
    EXPECT_EQ(app.notice.get(), rooms_unsaved_notice);

    unblock();
    retry_rooms_save(app);
    // A retry that succeeds clears the flag and writes the one-room list.
    EXPECT_FALSE(app.rooms_unsaved.load());
    EXPECT_EQ(read_rooms_file(read_text_file(dir.path / "rooms.json")).list.at(0).id, "r1");
}

TEST_F(RoomSaveTest, TheWatcherRoundRetriesAnOwedSave) {
    // rooms.json exists but holds an empty list. Only the owed save can replace it with the
    // one-room list checked at the end.
    write_all(dir.path / "rooms.json", R"({"active":null,"list":[]})");  // present, but stale
    write_all(dir.path / "settings.json", "{}");
    write_all(dir.path / "key.bin", "k");
    EXPECT_FALSE(save_rooms(app));
    unblock();
    WatcherState state;
    // Even with a save just recorded in state.last_save, the round still retries the owed save.
    state.last_save = MonoClock::now();
    watcher_round(app, state, watcher_services(), MonoClock::now(), fs::file_time_type::clock::now());
    EXPECT_FALSE(app.rooms_unsaved.load());
    EXPECT_EQ(read_rooms_file(read_text_file(dir.path / "rooms.json")).list.size(), 1u);
}

TEST_F(RoomSaveTest, TheExitStepsRetryAnOwedSave) {
    EXPECT_FALSE(save_rooms(app));
    unblock();
    // Shutdown retries the owed save and writes the file.
    shutdown_app(app);
    EXPECT_FALSE(app.rooms_unsaved.load());
    EXPECT_EQ(read_rooms_file(read_text_file(dir.path / "rooms.json")).list.size(), 1u);
    // Once the folder is closed nothing writes it any more.
    fs::remove(dir.path / "rooms.json");
    EXPECT_FALSE(save_rooms(app));
    EXPECT_FALSE(fs::exists(dir.path / "rooms.json"));
}

// --- Presence

// A connection that is open until `close` is called; nothing else of it is used here.
class StubConn : public quic::PeerConn {
public:
    // Only close and close_reason hold any state: the reason stays empty until close sets it.
    // After that, PresenceRule shows the peer counts as offline.
    uint64_t id() const override { return 1; }
    quic::NodeId remote_node_id() const override { return {}; }
    quic::Side side() const override { return quic::Side::dialed; }
    std::string alpn() const override { return ""; }
    std::optional<quic::CloseReason> close_reason() const override { return closed_; }
    asio::awaitable<quic::CloseReason> closed() override { co_return quic::CloseReason{}; }
    void close(uint64_t, std::string) override { closed_ = quic::CloseReason{}; }
    asio::awaitable<Result<std::shared_ptr<quic::BiStream>>> open_bi(quic::Deadline) override {
        co_return error("stub");
    }
    asio::awaitable<Result<std::shared_ptr<quic::BiStream>>> accept_bi(quic::Deadline) override {
        co_return error("stub");
    }
    quic::PathInfo path() const override { return {}; }
    uint64_t path_generation() const override { return 0; }
    asio::awaitable<Result<quic::PathInfo>> wait_path_change(uint64_t, quic::Deadline) override {
        co_return error("stub");
    }
    void admit() override {}
    bool admitted() const override { return true; }
    void extend_unadmitted() override {}

private:
    std::optional<quic::CloseReason> closed_;
};

// The notice from check_room_logs names the room in quotes and is also stored in app.notice.
TEST_F(RoomListTest, ARoomWhoseLogsCannotBeReadGetsANoticeNamingIt) {
    app.rooms.set(RoomList{{room_named("r1", "Lab")}, "r1"});
    const fs::path logs = dir.path / "rooms" / "r1" / "logs";
    // No folder yet, then readable logs: nothing to say.
    EXPECT_FALSE(check_room_logs(app, "r1"));
    fs::create_directories(logs);
    // This PC's own empty log and a file that is not a log do not trigger a notice.
    write_all(logs / (own_id_text(app) + ".log"), "");
    write_all(logs / "notes.txt", "");
    EXPECT_FALSE(check_room_logs(app, "r1"));
    EXPECT_EQ(app.notice.get(), "");

    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // The path is named by a fresh node id, as a member's log would be.
    const std::string member = logs / (SigningKey::generate().node_id() + ".log");
    const std::vector<Case> cases = {
        {"a folder in place of a log", [&] { fs::create_directory(member); }},
        {"a log that links to itself", [&] { fs::create_symlink(fs::path(member).filename(), member); }},
        {"a pipe in place of a log", [&] { ASSERT_EQ(::mkfifo(member.c_str(), 0600), 0); }},
        {"a file in place of the logs folder", [&] {
             fs::remove_all(logs);
             write_all(logs, "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs);
        fs::create_directories(logs);
        c.make();
        // The notice is cleared before each case, so a match afterwards shows that this check set
        // it.
        app.notice.set("");
        auto notice = check_room_logs(app, "r1");
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("\"Lab\""), std::string::npos) << *notice;
        EXPECT_EQ(app.notice.get(), *notice);
    }
}

TEST_F(RoomListTest, PresenceRule) {
    const auto start = MonoClock::now();
    app.started = start;
    // now_us is the wall-clock time of the check, in microseconds, while the second argument of
    // `online` is the monotonic time since start.
    const int64_t now_us = 1'000'000'000'000;
    auto online = [&](const std::string& id, std::chrono::seconds after_start) {
        return is_member_online_at(app, id, start + after_start, now_us);
    };
    auto member_b = SigningKey::generate(), member_c = SigningKey::generate();
    const std::string b = member_b.node_id(), c = member_c.node_id(), d = SigningKey::generate().node_id();

    // Never connected: online only during the first minute.
    EXPECT_TRUE(online(d, 59s));
    EXPECT_FALSE(online(d, 60s));
    // This PC's own id is online at any time.
    EXPECT_TRUE(online(own_id_text(app), 3600s));

    auto conn = std::make_shared<StubConn>();
    app.peers.with([&](std::vector<PeerEntry>& peers) {
        peers.push_back(peer(member_b.public_key()));
        peers.back().connection = conn;
        // c has no connection, and the time passed for it is 59 s before now_us, which is what the
        // 59 s grace below is measured from.
        peers.push_back(peer(member_c.public_key(), "", std::nullopt, now_us - 59'000'000));
    });
    EXPECT_TRUE(online(b, 3600s));
    // online_members lists only b, the peer with an open connection, even though c is still inside
    // its grace.
    EXPECT_EQ(online_members(app), std::set<std::string>{b});
    EXPECT_TRUE(online(c, 3600s));  // its session ended 59 s ago
    EXPECT_FALSE(is_member_online_at(app, c, start + 10s, now_us + 1'000'000));  // 60 s: the grace does not apply

    conn->close(0, "");
    // Once the connection is closed and no grace time applies, b counts as offline.
    EXPECT_FALSE(online(b, 3600s));
    EXPECT_TRUE(online_members(app).empty());
}

}  // namespace
}  // namespace qvn
