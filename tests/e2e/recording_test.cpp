// Recording together between real qvn in one room, driven through the local API: a start on one
// PC makes every member's PC record its part under the same recording, a stop on any of them ends
// it everywhere, a PC that comes online later joins from the hello, a new layout during a
// recording is written once, and leaving the room ends only that PC's part. No source is shared,
// so each part records the voice; what is checked is each PC's own state and its room log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "e2e/qvn_process.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "support/tools.hpp"

namespace qvn::e2e {
namespace {

// The recording this PC's own window state shows as running, or null.
Json active_set(const QvnProcess& pc) { return field(pc.state(), "active_set"); }

// The end of `set` in `pc`'s own log, or null.
Json rec_end_of(const QvnProcess& pc, const std::string& room, const std::string& set) {
    for (const Json& r : own_records(pc, room, "rec_end"))
        if (string_field(r, "set") == set) return r;
    return nullptr;
}

class Recording : public JoinedRoomTest {
protected:
    Recording() : JoinedRoomTest("qvn-e2e-rec") {}
    void SetUp() override {
        // A part starts only where the video tools are ready.
        QVN_NEED_TOOL(static_cast<bool>(require_ffmpeg()), "ffmpeg");
        JoinedRoomTest::SetUp();
    }
    // A starts recording; the running recording as A's own state shows it.
    Json start_on_a() {
        OpAnswer started = a_->op("start_recording", Json::object(), 30s);
        EXPECT_EQ(started.status, 200) << started.raw;
        Json set = active_set(*a_);
        EXPECT_TRUE(set.is_object()) << a_->state().dump();
        return set;
    }
    // `pc`'s state shows the same recording, with the starter's name and start time, within `limit`.
    bool shows(const QvnProcess& pc, const Json& set, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                Json seen = active_set(pc);
                return seen.is_object() && seen["id"] == set["id"] && seen["by"] == set["by"] &&
                       seen["start_us"] == set["start_us"] && seen["room"] == room_;
            },
            limit);
    }
    static void set_switch(const QvnProcess& pc, const char* name, bool on) {
        if (on) std::ofstream(pc.data_dir() / name) << "";
        else fs::remove(pc.data_dir() / name);
    }
};

TEST_F(Recording, AStartReachesEveryMemberAndAStopOnAnotherEndsItEverywhere) {
    // C joins A's room too and connects with both.
    QvnProcess& c = start_pc("c");
    OpAnswer code = a_->op("create_invite", Json{{"reuse", false}});
    ASSERT_EQ(code.status, 200) << code.raw;
    join_with_code(*a_, c, code.body.get<std::string>());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return connected_to(c, a_->id()) && connected_to(c, b_->id()) && connected_to(*b_, c.id()); }, 40s))
        << "C:\n" << c.log_text() << "\nB:\n" << b_->log_text();

    const Json set = start_on_a();
    ASSERT_TRUE(set.is_object());
    EXPECT_EQ(set["by"], "a");
    EXPECT_TRUE(shows(*b_, set, 5s)) << b_->state().dump();
    EXPECT_TRUE(shows(c, set, 5s)) << c.state().dump();

    // B stops the room's recording from its own window.
    const std::string id = set["id"].get<std::string>();
    ASSERT_EQ(field(active_set(*b_), "id"), id);
    ASSERT_EQ(b_->op("stop_recording", Json::object(), 30s).status, 200);
    for (QvnProcess* pc : {a_, b_, &c}) {
        EXPECT_TRUE(eventually([&] { return active_set(*pc).is_null(); }, 5s)) << pc->state().dump();
        // The record follows the end of this PC's capture, which may still be starting.
        Json end;
        EXPECT_TRUE(eventually([&] { return (end = rec_end_of(*pc, room_, id)).is_object(); }, 15s));
        ASSERT_TRUE(end.is_object()) << pc->log_text();
        EXPECT_EQ(end["stop"], true);
        EXPECT_EQ(end["room"], room_);
        // The line follows the record.
        EXPECT_TRUE(eventually([&] { return pc->log_text().find("session " + id + " ended by a stop") != std::string::npos; },
                               5s))
            << pc->log_text();
    }
}

TEST_F(Recording, APcThatComesOnlineLaterJoinsFromTheHello) {
    set_switch(*b_, "offline", true);
    ASSERT_TRUE(eventually([&] { return !connected_to(*a_, b_->id()); }, 20s)) << a_->state().dump();
    const Json set = start_on_a();
    ASSERT_TRUE(set.is_object());
    EXPECT_TRUE(active_set(*b_).is_null()) << "no notice reaches a PC that is offline";

    set_switch(*b_, "offline", false);
    EXPECT_TRUE(shows(*b_, set, 40s)) << b_->log_text();
    EXPECT_TRUE(eventually(
        [&] { return b_->log_text().find("session " + set["id"].get<std::string>() + " started") != std::string::npos; }, 5s))
        << b_->log_text();
}

TEST_F(Recording, ANewLayoutDuringARecordingIsWrittenOnce) {
    const Json set = start_on_a();
    ASSERT_TRUE(set.is_object());
    ASSERT_TRUE(shows(*b_, set, 5s)) << b_->state().dump();
    const size_t a_before = own_records(*a_, room_, "layout").size();
    const size_t b_before = own_records(*b_, room_, "layout").size();
    EXPECT_EQ(a_before, 1u) << "the start writes the layout it began with";

    const Json tiles = Json{{"tiles", Json::array({b_->id(), a_->id()})}};
    ASSERT_EQ(b_->op("set_layout", Json{{"layout", tiles}}).status, 200);
    auto written = own_records(*b_, room_, "layout");
    ASSERT_EQ(written.size(), b_before + 1);
    EXPECT_EQ(written.back()["set"], set["id"]);
    EXPECT_EQ(written.back()["layout"], tiles);
    EXPECT_EQ(own_records(*a_, room_, "layout").size(), a_before) << "another PC's layout is its own";
}

TEST_F(Recording, LeavingTheRoomEndsThatPartWithoutAStop) {
    const Json set = start_on_a();
    ASSERT_TRUE(set.is_object());
    ASSERT_TRUE(shows(*b_, set, 5s)) << b_->state().dump();
    const std::string room = string_field(field(b_->state(), "room"), "id").value_or("");
    ASSERT_EQ(b_->op("close_room", Json{{"id", room}}).status, 200);
    EXPECT_TRUE(active_set(*b_).is_null());
    Json end = rec_end_of(*b_, room_, set["id"].get<std::string>());
    ASSERT_TRUE(end.is_object()) << b_->log_text();
    EXPECT_EQ(end["stop"], false);
    EXPECT_TRUE(same_value(active_set(*a_), set)) << "A goes on recording";
    EXPECT_TRUE(rec_end_of(*a_, room_, set["id"].get<std::string>()).is_null());
}

}  // namespace
}  // namespace qvn::e2e
