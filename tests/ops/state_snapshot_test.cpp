/*
 * Tests state_snapshot, which gathers the state handed to the windows and the API, and the caches
 * that let repeated snapshots reuse earlier results. The Snapshot fixture opens a two-member room
 * and replaces the event and tag-name sources with versions that count their calls, so a test can
 * tell a rebuild from a reused shared list. This PC's records go in through append_room_record;
 * the other member's are signed with its key and appended to its log file. Recording views are
 * kept out of snapshot.state and merged in by state_with_sets. Further tests cover the window
 * event flag cache, the full key set with no room open, and the disk and uplink arithmetic.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "base/values.hpp"
#include "notes/events.hpp"
#include "notes/room_events.hpp"
#include "ops/state_members.hpp"
#include "ops/state_sets.hpp"
#include "ops/state_snapshot.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"
#include "support.hpp"

namespace qvn::testing {
namespace {

constexpr std::string_view room_id = "ab12cd34";

// A room open on this PC with one other member, and sources that count their calls.
class Snapshot : public OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        me_ = own_id_text(*app_);
        other_id_ = other_.node_id();
        Room room;
        room.id = std::string(room_id);
        room.name = "Scrims";
        room.members = {me_, other_id_};
        app_->rooms.set(RoomList{{room}, std::string(room_id)});
        StateSources sources;
        // Counts each build and then delegates to the real room_events, so the lists stay real
        // while the count shows reuse.
        sources.room_events = [this](const std::vector<MemberDigest>& room, const std::vector<MemberDigest>* shown) {
            ++event_builds_;
            return room_events(room, shown);
        };
        sources.tag_names = [this](const std::vector<MemberDigest>&) {
            ++tag_builds_;
            return Json{{"match", "Match"}};
        };
        // The installed sources stay in effect after the fixture, so TearDown restores the
        // defaults.
        set_state_sources(std::move(sources));
    }
    void TearDown() override {
        set_state_sources(default_state_sources());
        OpsFixture::TearDown();
    }
    // Both note helpers advance event_id_, so every note in either log gets a distinct id.
    void add_note(std::string_view text) {
        ASSERT_TRUE(append_room_record(*app_, room_id, make_event_record(++event_id_, "note", text, nullptr,
                                                                         Json::object())));
    }
    void add_other_note(std::string_view text) {
        auto path = *room_log_path(*app_, room_id, other_id_);
        ASSERT_TRUE(append_room_log_record(path, other_, room_id,
                                           make_event_record(++event_id_, "note", text, nullptr, Json::object()),
                                           LogSync::none));
    }

    SigningKey other_ = SigningKey::generate();
    std::string me_, other_id_;
    int64_t event_id_ = 1'700'000'000'000'000;
    // Atomic because the sources may run on the caller threads of the many-threads test.
    std::atomic<int> event_builds_{0}, tag_builds_{0};
};

TEST_F(Snapshot, EventsAreRebuiltExactlyWhenTheDigestsChange) {
    add_note("first");
    StateSnapshot one = state_snapshot(*app_);
    StateSnapshot two = state_snapshot(*app_);
    // Two snapshots with no new record build events and tag names only once.
    EXPECT_EQ(event_builds_, 1);
    EXPECT_EQ(tag_builds_, 1);
    EXPECT_EQ(one.events, two.events);  // the very same list object
    ASSERT_EQ(two.events->size(), 1u);
    EXPECT_EQ(two.state["tag_names"], (Json{{"match", "Match"}}));

    // A record in the other member's log alone changes the digests, forcing one rebuild of each.
    add_other_note("second");  // another member's log grows
    StateSnapshot three = state_snapshot(*app_);
    EXPECT_EQ(event_builds_, 2);
    EXPECT_EQ(tag_builds_, 2);
    EXPECT_NE(three.events, two.events);
    ASSERT_EQ(three.events->size(), 2u);

    // Nothing new since: reused again.
    EXPECT_EQ(state_snapshot(*app_).events, three.events);
    EXPECT_EQ(event_builds_, 2);
}

// Two finished recordings, one in each member's log: an unchanged pull reuses every view, and a
// new record in the other member's log rebuilds only the view it touches.
TEST_F(Snapshot, RecordingViewsAreRebuiltOnlyForWhatChanged) {
    const int64_t t = 1'780'000'000'000'000;
    // Four records per recording: start, capture, one picture segment and end. The capture id is
    // the start time as text.
    auto recording = [&](std::string_view set, int64_t start, const std::string& owner) {
        const std::string capture = std::to_string(start);
        return std::vector<Json>{
            make_rec_record(room_id, set, start, owner, false, std::nullopt, Json::object()),
            make_cap_record(room_id, capture, start, Json{{"size", 10}}, Json{{"size", 5}}, Json{{"kbps", 6000}}),
            make_seg_record(capture, "v", 1, set, start, 2'000'000, 100, std::string(64, '0')),
            make_rec_end_record(room_id, set, false, start + 2'000'000)};
    };
    for (const Json& record : recording("2026-10-19 21-30-00", t, me_))
        ASSERT_TRUE(append_room_record(*app_, room_id, record));
    auto other_log = *room_log_path(*app_, room_id, other_id_);
    auto add_other = [&](const Json& record) {
        ASSERT_TRUE(append_room_log_record(other_log, other_, room_id, record, LogSync::none));
    };
    // Starts 86,400,000,000 µs, one day, after the first recording, in the other member's log.
    for (const Json& record : recording("2026-10-20 21-30-00", t + 86'400'000'000, other_id_)) add_other(record);
    add_note("first");

    const Json first = state_with_sets(state_snapshot(*app_));
    ASSERT_EQ(first["sets"].size(), 2u);
    // Counters are read after the first pull, so later checks count only rebuilds caused by new
    // records.
    const uint64_t views_built = recording_view_builds();
    const uint64_t boards_built = board_cache().builds();

    const StateSnapshot again = state_snapshot(*app_);
    EXPECT_EQ(state_snapshot(*app_).sets, again.sets);  // the very same list object
    const Json second = state_with_sets(again);
    EXPECT_EQ(recording_view_builds(), views_built);
    EXPECT_EQ(board_cache().builds(), boards_built);
    EXPECT_EQ(event_builds_, 1);
    EXPECT_TRUE(same_value(first["sets"], second["sets"]));

    // A layout record for the second recording rebuilds exactly one view. Index 0 holds that
    // recording with its new layout; index 1 is unchanged.
    add_other(make_layout_record("2026-10-20 21-30-00", Json{{"grid", 2}}, t));
    const Json third = state_with_sets(state_snapshot(*app_));
    EXPECT_EQ(recording_view_builds(), views_built + 1);
    EXPECT_EQ(third["sets"][0]["layout"], (Json{{"grid", 2}}));
    EXPECT_TRUE(same_value(third["sets"][1], first["sets"][1]));

    // A note outside both recordings: a new event list, so a new board, but the same views.
    add_note("second");
    (void)state_snapshot(*app_);
    // Two more board builds in all across the two pulls that followed changes, while the recording
    // views are not built again.
    EXPECT_EQ(board_cache().builds(), boards_built + 2);
    EXPECT_EQ(recording_view_builds(), views_built + 1);
}

TEST_F(Snapshot, EventFlagsMarkThisPcsOwnEventsOnly) {
    add_note("mine");
    add_other_note("theirs");
    StateSnapshot snap = state_snapshot(*app_);
    ASSERT_EQ(snap.events->size(), 2u);
    for (const Json& event : *snap.events) {
        // mine is true exactly for notes whose author is this PC's id.
        EXPECT_EQ(event["mine"], event["author"] == me_) << event.dump();
        EXPECT_EQ(event["seekable"], false);  // no recording is held here
    }
    // Events are handed out through snap.events, not inside the state JSON.
    EXPECT_FALSE(snap.state.contains("events"));
}

// The main window, the board window and the API take snapshots at once while both members' logs
// grow and the room is renamed: each caller sees event lists that never shrink, and the last
// snapshot holds every note.
TEST_F(Snapshot, SnapshotsFromManyThreadsWhileTheLogsGrow) {
    // Four reader threads, one writer for each log, and a room renamed along the way; readers fail
    // if an event list shrinks or a merged state dumps empty.
    constexpr int notes = 40;
    add_note("first");
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            size_t last = 0;
            while (!done.load()) {
                StateSnapshot snap = state_snapshot(*app_);
                if (snap.events->size() < last) failures.fetch_add(1);
                last = snap.events->size();
                if (state_with_sets(snap).dump().empty()) failures.fetch_add(1);
            }
        });
    }
    std::thread other([&] {
        // Ids of its own: the fixture's counter belongs to this PC's writer.
        const auto path = *room_log_path(*app_, room_id, other_id_);
        for (int i = 0; i < notes; ++i) {
            (void)append_room_log_record(path, other_, room_id,
                                         make_event_record(1'800'000'000'000'000 + i, "note", "theirs", nullptr,
                                                           Json::object()),
                                         LogSync::none);
            // Renames happen at i = 0, 10, 20 and 30 with times 100 to 130, so "Room 30" is the
            // newest name at the end.
            if (i % 10 == 0)
                (void)append_room_log_record(path, other_, room_id, make_room_name_record("Room " + std::to_string(i), 100 + i),
                                             LogSync::none);
        }
    });
    for (int i = 0; i < notes; ++i) add_note("mine");
    other.join();
    done.store(true);
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
    StateSnapshot last = state_snapshot(*app_);
    // One first note plus 40 from each writer gives 81 events.
    EXPECT_EQ(last.events->size(), size_t(1 + 2 * notes));
    EXPECT_EQ(last.state["room"]["name"], "Room 30");
}

// The cache returns the same list for the same arguments and runs the flag pass again when the
// held keys or the first argument change.
TEST(WindowEventsCacheTest, FlagPassRunsAgainWhenTheHeldKeysChange) {
    WindowEventsCache cache;
    auto events = std::make_shared<const std::vector<Json>>(std::vector<Json>{
        Json{{"key", "a/1"}, {"author", "a"}, {"local_us", 5}},
        Json{{"key", "a/2"}, {"author", "a"}, {"local_us", 5.0}},
        Json{{"key", "a/3"}, {"author", "a"}, {"local_us", 5}, {"plugin", "x"}},
    });
    EventList first = cache.get(1, {}, "a", events);
    EXPECT_EQ(cache.get(1, {}, "a", events), first);
    EventList held = cache.get(1, {"a/1", "a/2", "a/3"}, "a", events);
    EXPECT_NE(held, first);
    EXPECT_EQ((*held)[0]["seekable"], true);
    // Only a held key with an integral local_us is seekable: a/1 holds 5 and a/2 holds 5.0.
    EXPECT_EQ((*held)[1]["seekable"], false);  // a fractional time cannot be sought
    EXPECT_EQ((*held)[0]["mine"], true);
    EXPECT_EQ((*held)[2]["mine"], false);  // an analysis result is nobody's own note
    EXPECT_NE(cache.get(2, {"a/1", "a/2", "a/3"}, "a", events), held);
}

TEST_F(Snapshot, RoomNamesColoursAndRoomList) {
    app_->name.set("Kai");
    StateSnapshot snap = state_snapshot(*app_);
    const Json& state = snap.state;
    EXPECT_EQ(state["name"], "Kai");
    // This PC's own id is named "You" whatever name is set.
    EXPECT_EQ(state["names"][me_], "You");
    EXPECT_TRUE(same_value(state["room"], Json{{"id", room_id}, {"name", "Scrims"}, {"icon", ""},
                                               {"pending", false}, {"waiting", false}}));
    EXPECT_EQ(state["colors"].size(), 2u);
    EXPECT_EQ(state["rooms"][0]["active"], true);
    // used_us stays null until the room's log has a record, and then becomes an unsigned number.
    EXPECT_TRUE(state["rooms"][0]["used_us"].is_null());  // nothing written yet
    add_note("x");
    EXPECT_TRUE(state_snapshot(*app_).state["rooms"][0]["used_us"].is_number_unsigned());
}

TEST_F(Snapshot, TheNewestNameOfAnyLogReachesTheRoomList) {
    auto other_log = *room_log_path(*app_, room_id, other_id_);
    ASSERT_TRUE(append_room_record(*app_, room_id, make_room_name_record("Old", 100)));
    // The newest name by time wins across logs, here 200 over 100. Its runs of blanks collapse to
    // single spaces and its ends are trimmed, giving "New name".
    ASSERT_TRUE(append_room_log_record(other_log, other_, room_id, make_room_name_record("  New\tname ", 200),
                                       LogSync::none));
    // The name is also written back into the app's room list.
    EXPECT_EQ(state_snapshot(*app_).state["room"]["name"], "New name");
    EXPECT_EQ(app_->rooms.get().list[0].name, "New name");

    // A newest name made only of blanks leaves the entry as it is.
    ASSERT_TRUE(append_room_log_record(other_log, other_, room_id, make_room_name_record(" \n ", 300), LogSync::none));
    EXPECT_EQ(state_snapshot(*app_).state["rooms"][0]["name"], "New name");
}

TEST_F(OpsFixture, NoRoomOpen) {
    StateSnapshot snap = state_snapshot(*app_);
    EXPECT_FALSE(snap.state.contains("sets"));  // handed out shared instead
    const Json state = state_with_sets(snap);
    const std::string me = own_id_text(*app_);
    EXPECT_TRUE(state["room"].is_null());
    EXPECT_EQ(state["sets"], Json::array());
    EXPECT_EQ(state["qualities"], Json::object());
    EXPECT_EQ(state["colors"].size(), 1u);
    EXPECT_TRUE(state["colors"].contains(me));
    EXPECT_EQ(state["names"], (Json{{me, "You"}}));
    // The API address must begin with the loopback address followed by a port.
    EXPECT_EQ(state["api"]["address"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(state["hotkeys"][0]["default"], "Ctrl+Alt+F8");
    EXPECT_FALSE(state.contains("events"));
    const std::vector<std::string> keys = {
        "active_set", "api",     "app",       "asks",     "avatars",        "board",    "capture",    "clock",
        "colors",     "crashed", "disk",      "ffmpeg",   "ffmpeg_progress", "hotkeys", "id",         "invites",
        "lang",       "language", "layout",   "limit_mbps", "name",         "names",    "notice",     "notify_joins",
        "now_us",     "party",   "peers",     "previous_version", "protocol", "qualities", "recording", "recovery",
        "relay_defaults", "relays", "room",   "rooms",    "sets",           "tag_names", "uplink_short", "version"};
    std::vector<std::string> present;
    for (const auto& [key, value] : state.items()) present.push_back(key);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // present is compared against the sorted list, so this relies on items() yielding keys in
    // sorted order.
    EXPECT_EQ(present, sorted);
}

TEST(DiskState, WorkedNumbers) {
    // A first argument of 999,999,999 is marked full, and at 1,000,000,000 it is not; with no
    // ended recording, per_hour and hours_left stay null.
    Json disk = disk_state(999'999'999, 100'000'000'000, Json::array(), false);
    EXPECT_EQ(disk["full"], true);
    EXPECT_EQ(disk["low"], true);
    EXPECT_TRUE(disk["per_hour"].is_null());
    EXPECT_TRUE(disk["hours_left"].is_null());
    EXPECT_EQ(disk_state(1'000'000'000, 100'000'000'000, Json::array(), false)["full"], false);
    // A second argument of 0 never gives full unless the last flag is true.
    EXPECT_EQ(disk_state(5, 0, Json::array(), false)["full"], false);  // not measured yet
    EXPECT_EQ(disk_state(5, 0, Json::array(), true)["full"], true);

    // One hour of recording that took 1 GB; a live one (end null) and an empty one do not count.
    Json views = Json::array({
        Json{{"start_us", 0}, {"end_us", 3'600'000'000}, {"progress", {{"total", 1'000'000'000}}}},
        Json{{"start_us", 0}, {"end_us", nullptr}, {"progress", {{"total", 5}}}},
        Json{{"start_us", 0}, {"end_us", 10}, {"progress", {{"total", 0}}}},
    });
    // Only the first view counts: 1,000,000,000 bytes over 3,600,000,000 µs, one hour, gives 1e9
    // per hour. 500,000,000,000 divided by that gives 500 hours left.
    Json rated = disk_state(500'000'000'000, 1'000'000'000'000, views, false);
    EXPECT_DOUBLE_EQ(rated["per_hour"].get<double>(), 1e9);
    EXPECT_DOUBLE_EQ(rated["hours_left"].get<double>(), 500.0);
    EXPECT_EQ(rated["low"], false);
}

TEST(UplinkShort, WorkedNumbers) {
    // Not recording, limit 20 Mbit/s: 20 x 125,000 x 600 bytes is the threshold.
    EXPECT_FALSE(uplink_short(false, false, 0, 0, 1'500'000'000, 20));
    EXPECT_TRUE(uplink_short(false, false, 0, 0, 1'500'000'001, 20));
    // Recording at 6000 kbps: four receivers need 24 Mbit/s, three need 18.
    EXPECT_TRUE(uplink_short(true, false, 6000, 4, 0, 20));
    // Three receivers at 6000 kbps need 18 Mbit/s and fit under 20; the second flag makes the same
    // case short anyway.
    EXPECT_FALSE(uplink_short(true, false, 6000, 3, 0, 20));
    EXPECT_TRUE(uplink_short(true, true, 6000, 3, 0, 20));
}

}  // namespace
}  // namespace qvn::testing
