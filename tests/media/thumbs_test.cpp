// The thumbnail worker's passes over this PC's own recordings: which recordings get a picture,
// when a pass is skipped, and how failures are logged and blocked.

#include <gtest/gtest.h>

#include "media/support.hpp"
#include "media/thumbs.hpp"
#include "net/track_files.hpp"
#include "record/ffmpeg.hpp"

namespace qvn::testing {
namespace {

TEST(MiddlePiece, IsThePieceHoldingTheMiddle) {
    struct Case {
        std::vector<int64_t> durations;
        std::optional<size_t> index;
    };
    const std::vector<Case> cases = {
        {{2, 2, 2, 2}, 1}, {{10, 1, 1}, 0}, {{1, 1, 10}, 2}, {{5}, 0}, {{0, 4}, 1}, {{}, std::nullopt},
        {{0, 0}, std::nullopt}, {{-5, 3}, std::nullopt},
        {{INT64_MAX, INT64_MAX, INT64_MAX}, 1},  // no overflow
    };
    for (const Case& c : cases) EXPECT_EQ(middle_piece(c.durations), c.index) << ::testing::PrintToString(c.durations);
}

// The failure blocks and known thumbnails are process-wide: each test names its own recordings.
class Thumbnails : public MediaFixture {
protected:
    void SetUp() override {
        QVN_REQUIRE_MEDIA_TOOLS();
        MediaFixture::SetUp();
        if (HasFatalFailure()) return;
        ffmpeg_ = ffmpeg_exe_path();
        ASSERT_TRUE(fs::path(ffmpeg_).is_absolute());
        forget_known_thumbnails(dir_);
    }
    fs::path thumb(const std::string& set) const { return thumbnail_path(dir_ / "rooms" / std::string(room_id), set); }
    size_t count_of(const std::string& text) const {
        const std::string all = log_text();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    bool cycle(Instant now) { return thumbnail_cycle(*app_, pass_, ffmpeg_, now); }

    std::string ffmpeg_;
    ThumbnailPass pass_;
    Instant t0_ = MonoClock::now();
};

TEST_F(Thumbnails, AFinishedRecordingGetsOneAndAnOpenOneNone) {
    record("2026-10-19 21-30-00", "1780000000000", 16, 2, true);
    record("2026-10-19 22-00-00", "1780000100000", 4, 2, false);  // still recorded here
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_TRUE(cycle(t0_));
    const fs::path made = thumb("2026-10-19 21-30-00");
    ASSERT_TRUE(fs::exists(made)) << log_text();
    const std::string size = test::run_shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " +
                                             test::quoted(made));
    EXPECT_EQ(size, "480,270\n");
    EXPECT_FALSE(fs::exists(thumb("2026-10-19 22-00-00")));
    for (const char* tmp : {".tmp.mp4", ".tmp.jpg"})
        EXPECT_FALSE(fs::exists(made.parent_path() / (std::string("2026-10-19 21-30-00") + tmp)));

    // Nothing changed: the cycles end at the comparison, until 600 s have gone by.
    EXPECT_FALSE(cycle(t0_ + std::chrono::seconds(5)));
    EXPECT_TRUE(cycle(t0_ + std::chrono::seconds(601)));
    // Files changed: a full pass, and the open recording still gets none, however often.
    for (int i = 0; i < 3; ++i) {
        net::forget_listing(dir_ / "rooms");
        EXPECT_TRUE(cycle(t0_ + std::chrono::seconds(610 + i)));
    }
    EXPECT_FALSE(fs::exists(thumb("2026-10-19 22-00-00")));

    // A deleted thumbnail stays known until it is forgotten; then the next full pass makes it again.
    fs::remove(made);
    net::forget_listing(dir_ / "rooms");
    EXPECT_TRUE(cycle(t0_ + std::chrono::seconds(620)));
    EXPECT_FALSE(fs::exists(made));
    forget_known_thumbnails(made);
    net::forget_listing(dir_ / "rooms");
    EXPECT_TRUE(cycle(t0_ + std::chrono::seconds(621)));
    EXPECT_TRUE(fs::exists(made));
    EXPECT_EQ(count_of("no thumbnail for"), 0u) << log_text();
}

TEST_F(Thumbnails, AMissingMiddlePieceIsLoggedOnceAndTriedAgainAfter600s) {
    const std::string set = "2026-10-19 22-30-00", capture = "1780000000000";
    record(set, capture, 24, 2, false);
    ASSERT_FALSE(HasFatalFailure());
    // A last piece of the picture, signed but never arriving, that holds most of the time.
    const fs::path v = track(set, capture, "v");
    const uint32_t last = uint32_t(track_piece_list(v, false).size() - 1);
    ASSERT_TRUE(append_room_record(*app_, room_id,
                                   make_seg_record(capture, "v", last + 2, set, 1'780'000'030'000'000, 100'000'000, 0,
                                                   std::string(64, '0'))));
    ASSERT_TRUE(append_room_record(*app_, room_id, make_rec_end_record(room_id, set, false, 1'780'000'130'000'000)));

    const std::string line = "no thumbnail for " + set + ": the video is not all here";
    EXPECT_TRUE(cycle(t0_));
    EXPECT_EQ(count_of(line), 1u) << log_text();
    for (int i = 1; i <= 3; ++i) {
        net::forget_listing(v);
        EXPECT_TRUE(cycle(t0_ + std::chrono::seconds(5 * i)));
    }
    EXPECT_EQ(count_of(line), 1u);
    net::forget_listing(v);
    EXPECT_TRUE(cycle(t0_ + std::chrono::seconds(600)));
    EXPECT_EQ(count_of(line), 2u);
    EXPECT_FALSE(fs::exists(thumb(set)));
}

TEST_F(Thumbnails, AnIncompletePlayerWaitsWithoutALine) {
    const std::string set = "2026-10-19 23-00-00", capture = "1780000000000";
    record(set, capture, 8, 2, true);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path m = track(set, capture, "m");
    fs::rename(m / "000001.m4s", dir_ / "aside");
    net::forget_listing(m);
    EXPECT_TRUE(cycle(t0_));
    EXPECT_FALSE(fs::exists(thumb(set)));
    // Not blocked: once the files are all here, the next full pass makes it.
    fs::rename(dir_ / "aside", m / "000001.m4s");
    net::forget_listing(m);
    EXPECT_TRUE(cycle(t0_ + std::chrono::seconds(5)));
    EXPECT_TRUE(fs::exists(thumb(set))) << log_text();
    EXPECT_EQ(count_of("no thumbnail for"), 0u) << log_text();
}

TEST_F(Thumbnails, WithoutAnAbsoluteFfmpegOrAnOpenRoomNothingHappens) {
    record("2026-10-19 23-30-00", "1780000000000", 4, 2, true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(thumbnail_cycle(*app_, pass_, "ffmpeg", t0_));
    app_->rooms.with([](RoomList& rooms) { rooms.active.reset(); });
    EXPECT_FALSE(cycle(t0_));
    EXPECT_FALSE(fs::exists(thumb("2026-10-19 23-30-00")));
}

}  // namespace
}  // namespace qvn::testing
