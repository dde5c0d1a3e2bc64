// Recording sessions: the recording id, the refusals of a start and their order, this PC's part
// with its end record and log lines, the layout record, the notices to the members and the
// window events, and the capture left by an update.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/values.hpp"
#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "rooms/sessions.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
// Drives the recording-session functions against a fixture app and checks what each one leaves in
// four places: the app's recording_session slot, the room log records read back from this PC's log
// file, the messages caught from the send_to_members room hook, and the "session" events caught by
// Events on the app handle. Every Sessions test starts with a room made in SetUp, and TearDown
// clears the room and session hooks so a hook set in one test cannot reach the next. Several tests
// replace session hooks (start_capture, stop_capture, ffmpeg_ready, append_party_record) to watch
// or steer what the start and end paths call. All times are microseconds, and s_us turns seconds
// into them.
constexpr int64_t s_us = 1'000'000;

// True only when the start succeeded and also reported that it made the session; a start that
// succeeds with false, as for a room that is not open or a part still ending, counts as not
// created.
bool created(const Result<bool>& started) { return started && *started; }

// Keeps the payloads of the "session" event only and drops every other event name; the mutex lets
// emit and sessions run on different threads.
class Events : public AppHandle {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        if (event == "session") list_.push_back(payload);
    }
    // Returns a copy taken under the lock, so the caller can inspect it while emits go on.
    std::vector<Json> sessions() {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::vector<Json> list_;
};

// Each case gives a start in whole seconds plus a sub-second part, a count k of seconds to move
// on, and a UTC offset; the id is the local wall time of start plus k seconds, with dashes in the
// time. For example, the +9 h offset turns 21:30 UTC into 06-30-00 on the next day, and k=75 adds
// 1 min 15 s to give 21-31-15.
TEST(RecordingIds, LocalTimeOfTheStartMovedOnBySeconds) {
    struct Case {
        int64_t start_s;
        int64_t sub_us;
        int64_t k;
        int64_t utc_offset_s;
        const char* id;
    };
    // The k=1 cases cross day ends: 2024 and 2000 are leap years, so 28 February rolls to the
    // 29th, while 2100 is not, so its 28 February rolls to 1 March.
    const std::vector<Case> cases = {
        {1792445400, 0, 0, 0, "2026-10-19 21-30-00"},
        {1792445400, 999'999, 0, 0, "2026-10-19 21-30-00"},  // the fraction never rounds up
        {1792445400, 0, 0, 9 * 3600, "2026-10-20 06-30-00"},
        {1767236400, 0, 0, -5 * 3600, "2025-12-31 22-00-00"},
        {1798761599, 0, 1, 0, "2027-01-01 00-00-00"},
        {1709164799, 0, 1, 0, "2024-02-29 00-00-00"},
        {1709251199, 0, 1, 0, "2024-03-01 00-00-00"},
        {951782399, 0, 1, 0, "2000-02-29 00-00-00"},
        {4107542399, 0, 1, 0, "2100-03-01 00-00-00"},
        {1792445400, 0, 75, 0, "2026-10-19 21-31-15"},
    };
    // The start is built in microseconds as seconds times s_us plus the sub-second part; a failure
    // prints the start and k.
    for (const Case& c : cases)
        EXPECT_EQ(recording_id_at(c.start_s * s_us + c.sub_us, c.k, c.utc_offset_s), c.id) << c.start_s << " k=" << c.k;
}

// free_recording_id starts at the start's second and moves on one second at a time past any id in
// the known list or any id for which the folder check is true.
TEST(RecordingIds, KnownSecondsAndFoldersAreSkipped) {
    const int64_t start = 1792445400 * s_us + 250'000;
    auto none = [](const std::string&) { return false; };
    EXPECT_EQ(free_recording_id(start, 0, {}, none), "2026-10-19 21-30-00");
    EXPECT_EQ(free_recording_id(start, 0, {"2026-10-19 21-30-00"}, none), "2026-10-19 21-30-01");
    EXPECT_EQ(free_recording_id(start, 0, {"2026-10-19 21-30-00", "2026-10-19 21-30-01", "2026-10-19 21-30-02"}, none),
              "2026-10-19 21-30-03");
    auto folder = [](const std::string& id) { return id == "2026-10-19 21-30-00" || id == "2026-10-19 21-30-02"; };
    // The known list takes 21-30-01 and the folder check takes 00 and 02, so both sources are
    // consulted and the first free second is 03.
    EXPECT_EQ(free_recording_id(start, 0, {"2026-10-19 21-30-01"}, folder), "2026-10-19 21-30-03");
    // Two PCs that start in the same second, knowing nothing of each other, agree.
    EXPECT_EQ(free_recording_id(1792445400 * s_us + 1, 0, {}, none),
              free_recording_id(1792445400 * s_us + 999'999, 0, {}, none));
}

class Sessions : public testing::OpsFixture {
protected:
    // send_to_members is replaced so member notices land in sent_ instead of going out; the room
    // is made last, and the tests treat it as the open room.
    void SetUp() override {
        OpsFixture::SetUp();
        app_->handle = events_;
        app_->name.set("Ann");
        room_hooks().send_to_members = [this](App&, const Json& message) {
            std::lock_guard lock(sent_mutex_);
            sent_.push_back(message);
        };
        room_ = make_room(*app_, "Team");
    }
    // room_hooks and session_hooks are returned by reference, so hooks set in a test would outlive
    // it without this reset.
    void TearDown() override {
        room_hooks() = {};
        session_hooks() = {};
        OpsFixture::TearDown();
    }

    std::vector<Json> sent() {
        std::lock_guard lock(sent_mutex_);
        return sent_;
    }
    // Rereads this PC's whole log file for the room (room_ by default) from offset 0 and keeps the
    // records whose "k" field equals kind, so counts cover everything written so far.
    std::vector<Json> records(std::string_view kind, const std::string& room = "") const {
        std::vector<Json> out;
        auto frames = read_log_frames(*room_log_path(*app_, room.empty() ? room_ : room, own_id_text(*app_)), 0);
        for (const Json& r : frames.records)
            if (string_field(r, "k") == std::string(kind)) out.push_back(r);
        return out;
    }
    // Needs an exact match of a whole line in the "room" log.
    bool logged(const std::string& line) const {
        for (const auto& l : log_lines("room"))
            if (l == line) return true;
        return false;
    }
    // Builds a Session started by "Bo" at start_us 5 with no `of`, to put the app in a recording
    // state without begin_recording, so nothing is written, sent or emitted.
    Session running(std::string id, bool voice, std::string room = "") {
        return Session{std::move(id), room.empty() ? room_ : std::move(room), "Bo", 5, voice, std::nullopt};
    }

    std::string room_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    std::mutex sent_mutex_;
    std::vector<Json> sent_;
};

// Some cases arrange two conditions, and the expected refusal is the earlier one, which shows the
// check order: no joined room, a running session, for a debrief a Watch Party that shows a
// recording, the video tools, then the disk.
TEST_F(Sessions, RefusalsComeInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool debrief;
        std::string_view refusal;
    };
    const std::string downloading = "The video tools are still downloading. Wait a minute and try again.";
    const std::string failed = "Couldn't download the video tools. Check your connection.";
    // 999 free bytes of 100,000 is under 1 % free.
    auto disk_full = [&] {
        app_->disk_total_bytes = 100'000;
        app_->disk_free_bytes = 999;
    };
    // ffmpeg_ready fails with the given text, and that text comes back as the refusal word for
    // word.
    auto tools = [&](std::string text) {
        session_hooks().ffmpeg_ready = [text]() -> Status { return error(text); };
    };
    const std::vector<Case> cases = {
        {"no room", [&] { leave_room(*app_); disk_full(); }, false, join_room_first},
        {"a room being joined",
         [&] {
             // A room added with an invite still refuses the start with join_room_first.
             Room pending;
             pending.id = "pending-0123456789abcdef";
             pending.name = "Joining";
             pending.invite = std::make_pair(std::string(64, 'a'), std::string("0123456789abcdef"));
             add_room(*app_, pending);
         },
         false, join_room_first},
        {"a debrief runs", [&] { app_->recording_session.set(running("s", true)); disk_full(); }, false,
         debrief_being_recorded},
        {"a game runs", [&] { app_->recording_session.set(running("s", false)); tools(failed); }, true,
         game_being_recorded},
        {"no Watch Party", [&] { tools(downloading); }, true, watch_to_record_debrief},
        {"a Watch Party that shows nothing",
         [&] {
             // A Watch Party that is on but whose shared set is null is refused like no Watch
             // Party at all.
             app_->party.with([](PartyState& p) {
                 p.on = true;
                 p.shared = Json{{"set", nullptr}};
             });
         },
         true, watch_to_record_debrief},
        {"tools downloading", [&] { tools(downloading); disk_full(); }, false, downloading},
        {"tools failed", [&] { tools(failed); }, false, failed},
        {"disk almost full", disk_full, false, disk_almost_full_text},
        {"disk almost full, debrief",
         [&] {
             // With a shown recording the party check passes, so the disk check that follows gives
             // the refusal.
             app_->party.with([](PartyState& p) {
                 p.on = true;
                 p.shared = Json{{"set", "2026-01-01 10-00-00"}};
             });
             disk_full();
         },
         true, disk_almost_full_text},
    };
    // Each case first resets the state the cases change; re-entering room_ is needed because the
    // first case leaves it, and zero disk figures count as not measured, so they never refuse.
    for (const Case& c : cases) {
        app_->recording_session.set(std::nullopt);
        enter_room_now(*app_, room_);
        app_->party.set(PartyState{});
        session_hooks() = {};
        app_->disk_total_bytes = 0;
        app_->disk_free_bytes = 0;
        c.arrange();
        // Kept so the last check can show a refusal neither clears a running session nor creates
        // one.
        const auto arranged = app_->recording_session.get();
        Status started = begin_recording(*app_, c.debrief);
        ASSERT_FALSE(started) << c.what;
        EXPECT_EQ(started.error(), c.refusal) << c.what;
        EXPECT_EQ(app_->recording_session.get().has_value(), arranged.has_value()) << c.what;
    }
    // Across all the refusals nothing was sent, emitted or ended.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events_->sessions().empty());
    EXPECT_TRUE(records("rec_end").empty());
}

// A start is refused only when free space is below 1 % of the total; 1,000 of 100,000 is exactly 1
// % and passes, and a total of 0 is treated as not measured.
TEST_F(Sessions, DiskFiguresOfTheStart) {
    struct Case {
        uint64_t total, free;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{{100'000, 1'000, false},  // exactly 1 % free is not full
                                           {100'000, 999, true},
                                           {0, 0, false},            // not measured yet
                                           {100'000, 100'000, false}}) {
        app_->disk_total_bytes = c.total;
        app_->disk_free_bytes = c.free;
        auto started = start_part(*app_, room_, "2026-01-01 10-00-00", "Ann", 1, false, std::nullopt);
        EXPECT_EQ(!started, c.refused) << c.total << " " << c.free;
        // Ends the part so the next case's start is not blocked by a running one.
        end_part(*app_, false);
    }
}

TEST_F(Sessions, AStartRecordsThisPartAndTellsTheMembersAndTheWindow) {
    app_->layout.set(Json{{"tiles", 4}});
    std::vector<std::string> captured;
    session_hooks().start_capture = [&](App&, const Session& s) { captured.push_back("start " + s.id); };
    // The two clock reads bracket the start, so start_us must fall between them.
    const int64_t before = corrected_now_us();
    ASSERT_TRUE(begin_recording(*app_, false));
    const int64_t after = corrected_now_us();

    auto session = app_->recording_session.get();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->room, room_);
    EXPECT_EQ(session->by, "Ann");
    EXPECT_FALSE(session->voice);
    EXPECT_FALSE(session->of);
    EXPECT_GE(session->start_us, before);
    EXPECT_LE(session->start_us, after);
    // With nothing known in the room, the id is the start's own second (k=0) in the app's time
    // zone.
    EXPECT_EQ(session->id, recording_id_at(session->start_us, 0, app_->tz_offset_s));
    EXPECT_EQ(captured, std::vector<std::string>{"start " + session->id});

    const auto layouts = records("layout");
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_EQ(layouts[0]["set"], session->id);
    EXPECT_EQ(layouts[0]["layout"], (Json{{"tiles", 4}}));
    ASSERT_EQ(sent().size(), 1u);
    // The notice to members carries the full session, with `of` null for a recording that is not a
    // debrief.
    EXPECT_TRUE(same_value(sent()[0], Json{{"t", "rec"},
                                            {"action", "start"},
                                            {"set", session->id},
                                            {"room", room_},
                                            {"by", "Ann"},
                                            {"start_us", session->start_us},
                                            {"voice", false},
                                            {"of", nullptr}}))
        << sent()[0].dump();
    ASSERT_EQ(events_->sessions().size(), 1u);
    // The window event carries only action, by, set and voice.
    EXPECT_TRUE(same_value(events_->sessions()[0],
                           Json{{"action", "start"}, {"by", "Ann"}, {"set", session->id}, {"voice", false}}));
    EXPECT_TRUE(logged("session " + session->id + " started"));

    // The same kind again changes nothing and succeeds.
    ASSERT_TRUE(begin_recording(*app_, false));
    // A second start of the same kind succeeds but keeps the id and adds no notice, layout record
    // or capture.
    EXPECT_EQ(app_->recording_session.get()->id, session->id);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(records("layout").size(), 1u);
    EXPECT_EQ(captured.size(), 1u);
}

// A debrief takes the Watch Party's shared set as `of`, records voice, appends one party record
// through the hook and logs with a "review session" prefix.
TEST_F(Sessions, ADebriefReviewsWhatTheWatchPartyShows) {
    app_->party.with([](PartyState& p) {
        p.on = true;
        p.shared = Json{{"set", "2026-01-01 10-00-00"}};
    });
    std::vector<int64_t> party_records;
    session_hooks().append_party_record = [&](App&, int64_t t_us) { party_records.push_back(t_us); };
    ASSERT_TRUE(begin_recording(*app_, true));
    auto session = app_->recording_session.get();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->voice);
    EXPECT_EQ(session->of, "2026-01-01 10-00-00");
    EXPECT_EQ(party_records.size(), 1u);
    EXPECT_EQ(sent().at(0)["of"], "2026-01-01 10-00-00");
    EXPECT_EQ(sent().at(0)["voice"], true);
    EXPECT_TRUE(logged("review session " + session->id + " started"));
}

TEST_F(Sessions, TheIdSkipsWhatTheRoomKnows) {
    // Every second from now on for half a minute is taken: by recordings, ended recordings,
    // deleted recordings and folders on this PC, so whenever the start falls in that window the next free second
    // is the one after it.
    const int64_t t0 = corrected_now_us();
    // k 0 to 5 get rec records, 6 to 10 end records only, 11 to 20 delete records and 21 to 30
    // folders, so each kind of knowledge is checked and 31 is the first free second.
    for (int64_t k = 0; k <= 30; ++k) {
        const std::string id = recording_id_at(t0, k, app_->tz_offset_s);
        if (k <= 5) {
            ASSERT_TRUE(append_room_record(*app_, room_, make_rec_record(room_, id, t0, "Bo", false, std::nullopt, Json())));
        } else if (k <= 10) {
            // Stopped before its first piece: an end record and no rec record.
            ASSERT_TRUE(append_room_record(*app_, room_, make_rec_end_record(room_, id, true, t0)));
        } else if (k <= 20) {
            ASSERT_TRUE(append_room_record(*app_, room_, make_set_del_record(room_, id, t0)));
        } else {
            // recording_dir returns an optional path, dereferenced here, and the folder is created
            // under it.
            fs::create_directories(*recording_dir(*app_, room_, id));
        }
    }
    ASSERT_TRUE(begin_recording(*app_, false));
    EXPECT_EQ(app_->recording_session.get()->id, recording_id_at(t0, 31, app_->tz_offset_s));
}

// An end given an id that does not match the running part returns false and changes nothing; a
// matching end writes one end record, stops the capture with the stop flag and logs segment
// counts, but sends no notice and emits no event.
TEST_F(Sessions, EndPartWritesTheEndOfThatRecordingOnly) {
    const std::string id = "2026-01-01 10-00-00";
    std::vector<std::string> stopped;
    session_hooks().stop_capture = [&](App&, const Session& s, bool stop) {
        stopped.push_back(s.id + (stop ? " stop" : " end"));
    };
    ASSERT_TRUE(created(start_part(*app_, room_, id, "Ann", 7, false, std::nullopt)));
    // Two picture pieces and one voice piece of this PC's part.
    ASSERT_TRUE(append_room_record(*app_, room_, make_rec_record(room_, id, 7, "Ann", false, std::nullopt, Json())));
    // Three segment records for this recording: series "v" numbers 1 and 2 and series "m" number
    // 1, which the end log counts as 2 picture and 1 voice segments.
    for (auto [series, n] : std::initializer_list<std::pair<const char*, int>>{{"v", 1}, {"v", 2}, {"m", 1}})
        ASSERT_TRUE(append_room_record(*app_, room_, make_seg_record("12", series, n, id, 7 + n, 1, 10, "00")));

    EXPECT_FALSE(end_part(*app_, true, "2026-01-01 10-00-01"));
    EXPECT_TRUE(app_->recording_session.get());
    EXPECT_TRUE(records("rec_end").empty());
    EXPECT_TRUE(stopped.empty());

    const int64_t before = corrected_now_us();
    EXPECT_TRUE(end_part(*app_, true, id));
    EXPECT_FALSE(app_->recording_session.get());
    auto ends = records("rec_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["set"], id);
    EXPECT_EQ(ends[0]["room"], room_);
    EXPECT_EQ(ends[0]["stop"], true);
    EXPECT_GE(ends[0]["t_us"].get<int64_t>(), before);
    EXPECT_TRUE(logged("session " + id + " ended by a stop: 2 picture and 1 voice segments"));
    EXPECT_EQ(stopped, std::vector<std::string>{id + " stop"});
    EXPECT_TRUE(events_->sessions().empty());
    EXPECT_TRUE(sent().empty());

    // Without an id any part ends; a plain end says nothing of a stop.
    ASSERT_TRUE(created(start_part(*app_, room_, "2026-01-01 11-00-00", "Ann", 7, false, std::nullopt)));
    // Without an id, whatever part runs is ended; a second call with nothing running returns false
    // and adds no end record.
    EXPECT_TRUE(end_part(*app_, false));
    EXPECT_EQ(records("rec_end").back()["stop"], false);
    EXPECT_TRUE(logged("session 2026-01-01 11-00-00 ended: 0 picture and 0 voice segments"));
    EXPECT_FALSE(end_part(*app_, false));
    EXPECT_EQ(records("rec_end").size(), 2u);
}

// Leaving the room ends the part with stop false and sends no stop notice.
TEST_F(Sessions, LeavingTheRoomEndsThePartWithoutAStop) {
    ASSERT_TRUE(begin_recording(*app_, false));
    const std::string id = app_->recording_session.get()->id;
    leave_room(*app_);
    EXPECT_FALSE(app_->recording_session.get());
    auto ends = records("rec_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["set"], id);
    EXPECT_EQ(ends[0]["stop"], false);
    EXPECT_EQ(sent().size(), 1u) << "only the start notice";
}

// end_recording with nothing running does nothing; with a running session it writes an end with
// stop true, sends an action "stop" notice and emits an "end" event.
TEST_F(Sessions, StopEndsThePartAndTellsTheMembers) {
    end_recording(*app_);  // nothing runs: nothing written, sent or shown
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events_->sessions().empty());
    EXPECT_TRUE(records("rec_end").empty());

    app_->recording_session.set(Session{"2026-01-01 10-00-00", room_, "Bo", 5, true, "2025-12-31 09-00-00"});
    app_->name.set("Cy");
    end_recording(*app_);
    EXPECT_FALSE(app_->recording_session.get());
    ASSERT_EQ(records("rec_end").size(), 1u);
    EXPECT_EQ(records("rec_end")[0]["stop"], true);
    ASSERT_EQ(sent().size(), 1u);
    // `by` is the app's current name, Cy, not the session's starter Bo, and the stop notice has no
    // start_us or `of`.
    EXPECT_TRUE(same_value(sent()[0], Json{{"t", "rec"},
                                            {"action", "stop"},
                                            {"set", "2026-01-01 10-00-00"},
                                            {"room", room_},
                                            {"by", "Cy"},
                                            {"voice", true}}))
        << sent()[0].dump();
    ASSERT_EQ(events_->sessions().size(), 1u);
    EXPECT_TRUE(same_value(events_->sessions()[0],
                           Json{{"action", "end"}, {"by", "Cy"}, {"set", "2026-01-01 10-00-00"}, {"voice", true}}));
}

// write_layout writes only for a running recording whose room is the open room; with no session
// nothing is written.
TEST_F(Sessions, LayoutGoesOnlyToARecordingOfTheOpenRoom) {
    app_->layout.set(Json{{"tiles", 2}});
    write_layout(*app_);
    EXPECT_TRUE(records("layout").empty());

    const std::string other = make_room(*app_, "Other");  // now the open room
    app_->recording_session.set(running("2026-01-01 10-00-00", false, room_));
    // The session's room is no longer the open one, so neither room's log gets a layout.
    write_layout(*app_);
    EXPECT_TRUE(records("layout", room_).empty());
    EXPECT_TRUE(records("layout", other).empty());

    enter_room_now(*app_, room_);  // leaving ends that part
    // The session is set again because re-entering the room ended the one before.
    app_->recording_session.set(running("2026-01-01 10-00-00", false));
    write_layout(*app_);
    ASSERT_EQ(records("layout").size(), 1u);
    EXPECT_EQ(records("layout")[0]["set"], "2026-01-01 10-00-00");
    EXPECT_EQ(records("layout")[0]["layout"], (Json{{"tiles", 2}}));
}

// stop_capture is called while the part ends and tries to start the same id; that start succeeds
// with false, so a part that is still ending is not taken up again.
TEST_F(Sessions, APartStoppingIsNotStartedAgainBeforeItsEndRecord) {
    // A member's hello can still announce the recording while this PC's capture stops.
    const std::string id = "2026-01-01 10-00-00";
    ASSERT_TRUE(start_part(*app_, room_, id, "Bo", 1, false, std::nullopt));
    Result<bool> restarted = false;
    // The result is stored for checking after end_part returns.
    session_hooks().stop_capture = [&](App& app, const Session&, bool) {
        restarted = start_part(app, room_, id, "Bo", 1, false, std::nullopt);
    };
    EXPECT_TRUE(end_part(*app_, true));
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(*restarted);
    EXPECT_FALSE(app_->recording_session.get());
    EXPECT_EQ(records("rec_end").size(), 1u);
    // Once the end is written, ending it is over: another id may start.
    EXPECT_TRUE(*start_part(*app_, room_, "2026-01-01 10-00-05", "Bo", 2, false, std::nullopt));
}

// Ids with a slash, empty ids, a leading space or "..", and an `of` of "../x" or empty, are all
// refused with recording_id_not_valid; a start for a room that is not open succeeds with false and
// creates no session.
TEST_F(Sessions, StartPartChecksItsIdsAndTheOpenRoom) {
    for (auto [set, of] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"a/b", std::nullopt}, {"", std::nullopt}, {" x", std::nullopt}, {"..", std::nullopt},
             {"2026-01-01 10-00-00", "../x"}, {"2026-01-01 10-00-00", ""}}) {
        auto started = start_part(*app_, room_, set, "Bo", 1, true, of);
        ASSERT_FALSE(started) << set;
        EXPECT_EQ(started.error(), recording_id_not_valid);
    }
    auto elsewhere = start_part(*app_, "ffffffff", "2026-01-01 10-00-00", "Bo", 1, false, std::nullopt);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere);
    EXPECT_FALSE(app_->recording_session.get());
}

// 64 threads start parts at once with ids spread over the 50 seconds 10 to 59; exactly one may
// report that it created the session.
TEST_F(Sessions, OfManyConcurrentStartsExactlyOneCreatesTheSession) {
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&, i] {
            auto started = start_part(*app_, room_, "2026-01-01 10-00-" + std::to_string(10 + i % 50), "Bo", i, false,
                                      std::nullopt);
            if (created(started)) ++made;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_TRUE(app_->recording_session.get());
}

// A resume slot with capture settings and a deadline 60 s ahead is applied by the next start: the
// source is set, the microphone is unmuted but keeps volume 0.5, the slot is cleared and a line is
// logged.
TEST_F(Sessions, TheCaptureLeftByAnUpdateIsTakenUpOnce) {
    const Json display = Json{{"index", 2}, {"kind", "display"}};
    app_->recorder.mix.set(Json{{"app", {{"muted", false}, {"volume", 1}}}, {"mic", {{"muted", true}, {"volume", 0.5}}}});
    app_->resume.set(ResumeSlot{Json{{"mic_muted", false}, {"source", display}}, corrected_now_us() + 60 * s_us});
    ASSERT_TRUE(begin_recording(*app_, false));
    EXPECT_TRUE(same_value(app_->recorder.source.get(), display));
    EXPECT_EQ(app_->recorder.mix.get()["mic"], (Json{{"muted", false}, {"volume", 0.5}}));
    EXPECT_FALSE(app_->resume.get());
    EXPECT_TRUE(logged("the recording goes on after the update with the display source and the microphone on"));

    end_recording(*app_);
    // The source is cleared so the next start can show whether the slot would be applied a second
    // time.
    app_->recorder.source.set(nullptr);
    ASSERT_TRUE(begin_recording(*app_, false));
    EXPECT_TRUE(app_->recorder.source.get().is_null()) << "applied once only";

    // A part that started after the update's time drops it unused.
    end_recording(*app_);
    // A deadline 60 s in the past makes the start drop the slot without applying its source.
    app_->resume.set(ResumeSlot{Json{{"source", display}}, corrected_now_us() - 60 * s_us});
    ASSERT_TRUE(begin_recording(*app_, false));
    EXPECT_TRUE(app_->recorder.source.get().is_null());
    EXPECT_FALSE(app_->resume.get());
}

}  // namespace
}  // namespace qvn
