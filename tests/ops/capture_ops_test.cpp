// The recording and capture operations through run_op: which `kind` asks for a debrief, the stop
// that never refuses, the layout that a running recording gets, marks, and the checks and stores
// of the source, microphone, mix, quality and upload limit (a failed save keeps the old value).

#include <gtest/gtest.h>

#include <fstream>

#include "ops/handlers.hpp"
#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"
#include "rooms/sessions.hpp"

namespace qvn {
namespace {

using testing::is_value;
using testing::refusal_of;

// Resets room_hooks and session_hooks to empty before the base teardown, so hooks one test
// installs are not seen by the next.
class RecordingOps : public testing::OpsFixture {
protected:
    void TearDown() override {
        room_hooks() = {};
        session_hooks() = {};
        OpsFixture::TearDown();
    }
    // Counts records whose "k" is "layout" in this PC's own log of the room, read from offset 0.
    // It dereferences room_log_path, so the room must already exist.
    size_t layout_records(const std::string& room) const {
        size_t n = 0;
        for (const Json& r : read_log_frames(*room_log_path(*app_, room, own_id_text(*app_)), 0).records)
            n += string_field(r, "k") == std::optional<std::string>("layout");
        return n;
    }
};

// Before any room exists, every start is refused with join_room_first. After make_room, only the
// exact text "debrief" under "kind" reaches the Watch Party check. Other casing, a trailing space,
// null, a number, other text and a bare string all start a plain recording with voice off.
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
        // Each case stops its recording so the next one starts fresh, and the stop clears
        // recording_session.
        EXPECT_TRUE(is_value(run("stop_recording", Json::object()), nullptr));
        EXPECT_FALSE(app_->recording_session.get());
    }
    EXPECT_TRUE(is_value(run("stop_recording", Json::object()), nullptr)) << "nothing to stop is no failure";
}

// A layout set before recording writes no record. Starting writes the current layout once, and
// each later set_layout during the recording appends one more.
TEST_F(RecordingOps, SetLayoutDuringARecordingWritesOneRecord) {
    const std::string room = make_room(*app_, "R");
    EXPECT_TRUE(is_value(run("set_layout", Json{{"layout", {{"tiles", 1}}}}), nullptr));
    EXPECT_EQ(layout_records(room), 0u);
    ASSERT_TRUE(is_value(run("start_recording", Json::object()), nullptr));
    EXPECT_EQ(layout_records(room), 1u) << "the start writes the current layout";
    EXPECT_TRUE(is_value(run("set_layout", Json{{"layout", {{"tiles", 2}}}}), nullptr));
    EXPECT_EQ(layout_records(room), 2u);
}

class CaptureSettingOps : public testing::OpsFixture {
protected:
    // Saving first makes settings.json exist, so its text can be compared and later replaced by a
    // directory.
    void SetUp() override {
        OpsFixture::SetUp();
        ASSERT_TRUE(save_settings(*app_).ok());
    }
    std::string settings_text() const {
        std::ifstream in(dir_ / "settings.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void break_the_settings_file() {
        // With a directory at the settings path, each later save fails.
        std::filesystem::remove(dir_ / "settings.json");
        std::filesystem::create_directory(dir_ / "settings.json");
    }
};

// Missing or null "source" means none and is accepted. A display needs an integer index: 2 passes,
// but 0 fails, and so do 1.5 and 1.0, because 1.0 is a float. A window needs both exe and title,
// and extra keys are allowed. An unknown kind or a bare string is refused.
TEST_F(CaptureSettingOps, OnlyTheFormOfASourceIsChecked) {
    const std::string saved = settings_text();
    struct Case {
        Json args;
        bool ok;
    };
    const Json window{{"kind", "window"}, {"exe", "game.exe"}, {"title", "Game"}, {"extra", 1}};
    for (const Case& c : {Case{Json::object(), true}, Case{{{"source", nullptr}}, true},
                          Case{{{"source", {{"kind", "display"}, {"index", 2}}}}, true}, Case{{{"source", window}}, true},
                          Case{{{"source", {{"kind", "display"}, {"index", 0}}}}, false},
                          Case{{{"source", {{"kind", "display"}, {"index", 1.5}}}}, false},
                          Case{{{"source", {{"kind", "display"}, {"index", 1.0}}}}, false},
                          Case{{{"source", {{"kind", "window"}, {"exe", "game.exe"}}}}, false},
                          Case{{{"source", {{"kind", "camera"}}}}, false}, Case{{{"source", "display"}}, false}}) {
        // Resetting to "before" on every case lets a refusal be checked against a known value, not
        // whatever the previous case stored.
        app_->recorder.source.set(Json("before"));
        OpResult r = run("set_source", c.args);
        if (c.ok) {
            EXPECT_TRUE(is_value(r, nullptr)) << c.args.dump();
            EXPECT_TRUE(same_value(app_->recorder.source.get(), field(c.args, "source"))) << c.args.dump();
        } else {
            EXPECT_EQ(refusal_of(r), "That capture source is not available.") << c.args.dump();
            EXPECT_EQ(app_->recorder.source.get(), Json("before")) << c.args.dump();
        }
    }
    // The source is kept in memory only, yet each choice writes an ops line naming its kind, with
    // "none" for null or missing.
    EXPECT_EQ(settings_text(), saved) << "the source is not saved";
    auto lines = ops_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "capture source chosen: none"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "capture source chosen: window"), lines.end());
}

// Checks run in order: the kind first ("game" is refused before volume is read), then volume must
// be a JSON number (not the text "0.5"), then muted must be present. Volume is clamped to the
// range 0 to 1, so 1.7 becomes 1.0 and -3 becomes 0.0. Only the named entry changes, and the whole
// mix is written to settings.json.
TEST_F(CaptureSettingOps, TheMixTakesAKnownKindThenAClampedVolume) {
    EXPECT_EQ(refusal_of(run("set_mix", Json{{"kind", "game"}})), "unknown kind game");
    EXPECT_EQ(refusal_of(run("set_mix", Json{{"kind", "mic"}, {"volume", "0.5"}, {"muted", false}})),
              missing_or_invalid("volume"));
    EXPECT_EQ(refusal_of(run("set_mix", Json{{"kind", "mic"}, {"volume", 0.5}})), missing_or_invalid("muted"));
    app_->recorder.mix.set(Json{{"app", {{"muted", false}, {"volume", 0.5}}}, {"mic", {{"muted", true}, {"volume", 0.25}}}});
    const Json before = app_->recorder.mix.get();
    ASSERT_TRUE(is_value(run("set_mix", Json{{"kind", "app"}, {"volume", 1.7}, {"muted", true}}), nullptr));
    EXPECT_TRUE(same_value(app_->recorder.mix.get()["app"], Json{{"muted", true}, {"volume", 1.0}}));
    EXPECT_TRUE(same_value(app_->recorder.mix.get()["mic"], field(before, "mic"))) << "the other entry stays";
    ASSERT_TRUE(is_value(run("set_mix", Json{{"kind", "mic"}, {"volume", -3}, {"muted", false}}), nullptr));
    EXPECT_TRUE(same_value(app_->recorder.mix.get()["mic"], Json{{"muted", false}, {"volume", 0.0}}));
    EXPECT_TRUE(same_value(field(parse_json(settings_text()).value_or(Json()), "mix"), app_->recorder.mix.get()))
        << settings_text();
}

// The name is read from "id", so a "quality" key is refused as a missing id. Matching is
// case-sensitive. A refusal leaves step_downs at 2, and a successful set resets it to 0.
TEST_F(CaptureSettingOps, QualityIsOneOfThreeExactNamesAndEndsTheStepDowns) {
    app_->recorder.step_downs = 2;
    EXPECT_EQ(refusal_of(run("set_quality", Json{{"quality", "high"}})), missing_or_invalid("id"));
    EXPECT_EQ(refusal_of(run("set_quality", Json{{"id", "High"}})), "unknown quality High");
    EXPECT_EQ(app_->recorder.step_downs.load(), 2u);
    ASSERT_TRUE(is_value(run("set_quality", Json{{"id", "light"}}), nullptr));
    EXPECT_EQ(app_->recorder.quality.get(), "light");
    EXPECT_EQ(app_->recorder.step_downs.load(), 0u);
}

TEST_F(CaptureSettingOps, TheUploadLimitIsAboveZeroAndAtMost100000) {
    app_->limit_mbps.set(8.0);
    const Instant old = MonoClock::now() - std::chrono::hours(1);
    // Both clock fields are set an hour back so that a reset on success shows up as a later
    // instant.
    app_->limit_clock.set(LimitClock{old, old});
    // Zero and negatives get the range message, while null fails the type check first. None of the
    // refusals touches the limit or the clock.
    for (const Json& args : {Json{{"mbps", 0}}, Json{{"mbps", -5}}}) {
        EXPECT_EQ(refusal_of(run("set_limit", args)), "The upload limit must be more than 0.") << args.dump();
    }
    EXPECT_EQ(refusal_of(run("set_limit", Json{{"mbps", nullptr}})), missing_or_invalid("mbps"));
    EXPECT_EQ(app_->limit_mbps.get(), 8.0);
    EXPECT_EQ(app_->limit_clock.get().a, old) << "a refusal keeps the pacing";
    ASSERT_TRUE(is_value(run("set_limit", Json{{"mbps", 0.5}}), nullptr));
    EXPECT_EQ(app_->limit_mbps.get(), 0.5);
    // A successful set restarts pacing, with both clock fields at the same new instant. 250000 is
    // clamped to 100000.
    EXPECT_GT(app_->limit_clock.get().a, old);
    EXPECT_EQ(app_->limit_clock.get().a, app_->limit_clock.get().b);
    ASSERT_TRUE(is_value(run("set_limit", Json{{"mbps", 250000}}), nullptr));
    EXPECT_EQ(app_->limit_mbps.get(), 100000.0);
}

// With the settings file replaced by a directory, each of set_mic, set_quality, set_limit and
// set_mix refuses with settings_not_saved_text. The value in memory keeps its earlier content, for
// example quality stays "high".
TEST_F(CaptureSettingOps, AFailedSaveRefusesAndKeepsTheOldValue) {
    app_->recorder.mic.set("usb-mic");
    app_->limit_mbps.set(8.0);
    const Json mix = app_->recorder.mix.get();
    break_the_settings_file();
    EXPECT_EQ(refusal_of(run("set_mic", Json{{"id", "other"}})), settings_not_saved_text);
    EXPECT_EQ(app_->recorder.mic.get(), "usb-mic");
    EXPECT_EQ(refusal_of(run("set_quality", Json{{"id", "light"}})), settings_not_saved_text);
    EXPECT_EQ(app_->recorder.quality.get(), "high");
    EXPECT_EQ(refusal_of(run("set_limit", Json{{"mbps", 3}})), settings_not_saved_text);
    EXPECT_EQ(app_->limit_mbps.get(), 8.0);
    EXPECT_EQ(refusal_of(run("set_mix", Json{{"kind", "app"}, {"volume", 0.1}, {"muted", true}})),
              settings_not_saved_text);
    EXPECT_TRUE(same_value(app_->recorder.mix.get(), mix));
}

// Reuses RecordingOps for its hook reset and its layout-free room log reading.
class MarkOp : public RecordingOps {};

// A mark returns an integer id and appends an "event" record of kind "mark" with empty text. Its
// target holds an integer t_us and no "set" key. Once the recording stops, marks are refused
// again.
TEST_F(MarkOp, AMarkNeedsARecordingAndLandsInItsRoomsLog) {
    EXPECT_EQ(refusal_of(run("mark", Json::object())), "Start recording first.");
    const std::string room = make_room(*app_, "R");
    ASSERT_TRUE(is_value(run("start_recording", Json::object()), nullptr));
    OpResult marked = run("mark", Json::object());
    const Json* id = std::get_if<Json>(&marked);
    ASSERT_TRUE(id && id->is_number_integer()) << refusal_of(marked);
    Json mark;
    for (const Json& r : read_log_frames(*room_log_path(*app_, room, own_id_text(*app_)), 0).records)
        if (string_field(r, "k") == std::optional<std::string>("event")) mark = r;
    ASSERT_TRUE(mark.is_object());
    EXPECT_EQ(mark["kind"], "mark");
    EXPECT_EQ(mark["text"], "");
    EXPECT_EQ(mark["id"], *id);
    EXPECT_TRUE(mark["target"]["t_us"].is_number_integer());
    EXPECT_FALSE(mark["target"].contains("set"));
    EXPECT_TRUE(is_value(run("stop_recording", Json::object()), nullptr));
    EXPECT_EQ(refusal_of(run("mark", Json::object())), "Start recording first.");
}

TEST_F(MarkOp, AMarkTheLogCannotTakeIsARefusal) {
    const std::string room = make_room(*app_, "R");
    ASSERT_TRUE(is_value(run("start_recording", Json::object()), nullptr));
    const auto log = *room_log_path(*app_, room, own_id_text(*app_));
    // Replacing the log file with a directory after the start makes the append fail, so the mark
    // is refused instead of being lost silently.
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
    EXPECT_EQ(refusal_of(run("mark", Json::object())), "Couldn't save that to the room log.");
}

}  // namespace
}  // namespace qvn
