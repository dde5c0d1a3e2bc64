// The recording operations through run_op: which `kind` asks for a debrief, the stop that never
// refuses, and the layout that a running recording gets when the window stores a new one.

#include <gtest/gtest.h>

#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"
#include "rooms/sessions.hpp"

namespace qvn {
namespace {

using testing::is_value;
using testing::refusal_of;

class RecordingOps : public testing::OpsFixture {
protected:
    void TearDown() override {
        room_hooks() = {};
        session_hooks() = {};
        OpsFixture::TearDown();
    }
    size_t layout_records(const std::string& room) const {
        size_t n = 0;
        for (const Json& r : read_log_frames(*room_log_path(*app_, room, own_id_text(*app_)), 0).records)
            n += string_field(r, "k") == std::optional<std::string>("layout");
        return n;
    }
};

TEST_F(RecordingOps, OnlyTheExactTextAsksForADebrief) {
    EXPECT_EQ(refusal_of(run("start_recording", Json::object())), join_room_first);
    const std::string room = make_room(*app_, "R");
    // Without a Watch Party a debrief is refused, so the refusal tells which was asked for.
    EXPECT_EQ(refusal_of(run("start_recording", Json{{"kind", "debrief"}})), watch_to_record_debrief);
    for (const Json& args : {Json::object(), Json{{"kind", "Debrief"}}, Json{{"kind", "debrief "}},
                             Json{{"kind", nullptr}}, Json{{"kind", "play"}}, Json{{"kind", 5}}, Json("debrief")}) {
        EXPECT_TRUE(is_value(run("start_recording", args), nullptr)) << args.dump();
        auto session = app_->recording_session.get();
        ASSERT_TRUE(session) << args.dump();
        EXPECT_FALSE(session->voice) << args.dump();
        EXPECT_TRUE(is_value(run("stop_recording", Json::object()), nullptr));
        EXPECT_FALSE(app_->recording_session.get());
    }
    EXPECT_TRUE(is_value(run("stop_recording", Json::object()), nullptr)) << "nothing to stop is no failure";
}

TEST_F(RecordingOps, SetLayoutDuringARecordingWritesOneRecord) {
    const std::string room = make_room(*app_, "R");
    EXPECT_TRUE(is_value(run("set_layout", Json{{"layout", {{"tiles", 1}}}}), nullptr));
    EXPECT_EQ(layout_records(room), 0u);
    ASSERT_TRUE(is_value(run("start_recording", Json::object()), nullptr));
    EXPECT_EQ(layout_records(room), 1u) << "the start writes the current layout";
    EXPECT_TRUE(is_value(run("set_layout", Json{{"layout", {{"tiles", 2}}}}), nullptr));
    EXPECT_EQ(layout_records(room), 2u);
}

}  // namespace
}  // namespace qvn
