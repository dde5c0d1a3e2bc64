// Thumbnails as the recording PC makes them: a finished recording seeded while the PC was stopped
// gets its 480 x 270 picture in the room's thumbs folder once the PC runs again, a recording still
// in progress gets none until it ends, and a recording whose middle piece is missing is reported
// once in the log. Everything checked is what that PC shows: its folders and its log.

#include <gtest/gtest.h>

#include "e2e/recorded_room.hpp"
#include "net/track_files.hpp"
#include "roomlog/records.hpp"
#include "support/media_tools.hpp"

namespace qvn::e2e {
namespace {

const Json display_1 = Json{{"kind", "display"}, {"index", 1}};

class Thumbnails : public RecordedRoomTest {
protected:
    Thumbnails() : RecordedRoomTest("qvn-e2e-thumb") {}
    void SetUp() override {
        QVN_REQUIRE_MEDIA_TOOLS();
        RecordedRoomTest::SetUp();
    }
    fs::path thumb(const std::string& set) const {
        return thumbnail_path(room_path(a_->data_dir(), room_).value_or(fs::path()), set);
    }
    size_t count_in_log(const std::string& text) const {
        const std::string all = a_->log_text();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_F(Thumbnails, AFinishedRecordingGetsOneAndARecordingInProgressNoneUntilItEnds) {
    MadeRecording made = record_while_stopped(*a_, "a", 6);
    ASSERT_FALSE(HasFatalFailure());

    // A recording of its own starts at once, before the worker's first cycle.
    ASSERT_EQ(a_->op("set_source", Json{{"source", display_1}}).status, 200);
    ASSERT_EQ(a_->op("start_recording", Json::object(), 30s).status, 200);
    std::string live;
    ASSERT_TRUE(eventually(
        [&] {
            live = string_field(field(a_->state(), "active_set"), "id").value_or("");
            return !live.empty();
        },
        20s));

    ASSERT_TRUE(eventually([&] { return fs::exists(thumb(made.set)); }, 60s)) << a_->log_text();
    const std::string size = test::run_shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " +
                                             test::quoted(thumb(made.set)));
    EXPECT_EQ(size, "480,270\n");

    // Pieces keep arriving, so every cycle is a full pass; the live recording is left alone.
    EXPECT_FALSE(eventually([&] { return fs::exists(thumb(live)); }, 15s));
    ASSERT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
    EXPECT_TRUE(eventually([&] { return fs::exists(thumb(live)); }, 60s)) << a_->log_text();
    EXPECT_EQ(count_in_log("no thumbnail for"), 0u) << a_->log_text();
}

TEST_F(Thumbnails, AMissingMiddlePieceIsLoggedOnce) {
    // A picture piece after a gap, signed but never arriving, holding most of the recording's time:
    // the bytes the log expects are all here, the piece in the middle is not.
    MadeRecording made = record_while_stopped(*a_, "a", 6, [&](MadeRecording& rec, const Append& append) {
        uint32_t last = 0;
        int64_t end_us = 0;
        for (const Json& r : rec.records)
            if (r["k"] == "seg" && r["series"] == "v") {
                last = std::max(last, r["n"].get<uint32_t>());
                end_us = std::max(end_us, r["t_us"].get<int64_t>() + r["d_us"].get<int64_t>());
            }
        append(room_, make_seg_record(rec.capture, "v", last + 2, rec.set, end_us + 1'000'000, 600'000'000, 0,
                                      std::string(64, '0')));
    });
    ASSERT_FALSE(HasFatalFailure());
    const std::string line = "no thumbnail for " + made.set + ": the video is not all here";
    ASSERT_TRUE(eventually([&] { return count_in_log(line) > 0; }, 60s)) << a_->log_text();
    // The cycles go on every 5 s; the failure keeps the recording alone for 600 s.
    EXPECT_FALSE(eventually([&] { return count_in_log(line) > 1; }, 12s));
    EXPECT_EQ(count_in_log(line), 1u);
    EXPECT_FALSE(fs::exists(thumb(made.set)));
}

}  // namespace
}  // namespace qvn::e2e
