// The recorder's rules: presets, the bit-rate and size rules, step-downs, the back-off of capture
// problems, the remembered picture size, whether a part works, and what this PC should capture.

#include "record/recorder.hpp"

#include <gtest/gtest.h>

#include "record/capture.hpp"
#include "record/capture_view.hpp"
#include "record/temp_dir.hpp"
#include "roomlog/signing.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// The rows grow with the square of the width: light to standard is 5530 / 3110 ≈ 1.78, which is
// (1280 / 960)², with 1280 the standard width checked below and 960 the light width the supervisor
// tests see. Each codec column is about the h264 column times its factor, for example 5530 × 0.7 ≈
// 3871.
TEST(BitrateRule, FollowsThePresetWidthAndTheEncodersFactor) {
    struct Row {
        const char* preset;
        uint32_t av1, hevc, h264;
    };
    for (const Row& r : {Row{"light", 1711, 2177, 3110}, Row{"standard", 3041, 3871, 5530}, Row{"high", 6843, 8709, 12442}}) {
        const uint32_t w = preset_width(r.preset);
        EXPECT_EQ(bitrate_kbps(w, 0.55), r.av1) << r.preset;
        EXPECT_EQ(bitrate_kbps(w, 0.7), r.hevc) << r.preset;
        EXPECT_EQ(bitrate_kbps(w, 1.0), r.h264) << r.preset;
    }
    EXPECT_EQ(preset_width("ultra"), 1280u) << "an unknown name counts as standard";
    // A width far beyond any preset gives a result that stops at the largest uint32_t value,
    // 4,294,967,295, instead of wrapping around.
    EXPECT_EQ(bitrate_kbps(4'000'000, 1.0), 4'294'967'295u);
}

// Only the width is held to the limit, so 1000 × 1000 passes unchanged. Scaling keeps the aspect
// and ends on even numbers: 1921 × 1081 at 1920 gives 1081 × 1920 / 1921 ≈ 1080.4, so 1080. An odd
// width or height drops by one, as 1279 → 1278 and 803 → 802. A height of 0 or 1 becomes 2, while
// a width of 0 stays 0.
TEST(SizeRule, KeepsTheAspectWithinThePresetWidthInEvenNumbers) {
    struct Row {
        uint32_t w, h, limit, want_w, want_h;
    };
    for (const Row& r : {Row{2560, 1440, 1920, 1920, 1080}, Row{1280, 720, 1920, 1280, 720},
                         Row{1000, 1000, 1920, 1000, 1000}, Row{1921, 1081, 1920, 1920, 1080},
                         Row{2560, 1440, 1280, 1280, 720}, Row{1279, 1, 1280, 1278, 2}, Row{1920, 803, 1920, 1920, 802},
                         Row{0, 0, 1920, 0, 2}}) {
        const PictureSize s = part_picture_size(r.w, r.h, r.limit);
        EXPECT_EQ(s, (PictureSize{r.want_w, r.want_h})) << r.w << "x" << r.h << " at " << r.limit;
    }
}

// Two step-downs take high through standard to light. The third finds nothing lower and leaves the
// count at 2. An unknown quality name counts as standard once no step-down is in effect.
TEST(QualityInEffect, StepsDownToLightAndStopsThere) {
    RecorderState r;
    CapturePart part;
    part.encoder = "libx264";
    r.quality.set("high");
    EXPECT_EQ(quality_in_effect(r), "high");
    step_down_quality(r, part);
    step_down_quality(r, part);
    EXPECT_EQ(quality_in_effect(r), "light");
    step_down_quality(r, part);
    EXPECT_EQ(r.step_downs.load(), 2u);
    r.quality.set("what");
    r.step_downs = 0;
    EXPECT_EQ(quality_in_effect(r), "standard");
}

// Each problem without a reset doubles the wait from 1 s: 1, 2, 4, 8, 16, then 32 is held at 30,
// and 30 stays. The status text names the reason and the wait in whole seconds.
TEST(CaptureProblem, WaitsDoubleUpTo30SecondsAndAResetStartsOver) {
    RecorderState r;
    const Instant now = MonoClock::now();
    for (uint32_t wait : {1u, 2u, 4u, 8u, 16u, 30u, 30u}) {
        note_capture_problem(r, false, "the video encoder stopped", now);
        EXPECT_EQ(r.retry_at.get(), now + std::chrono::seconds(wait));
        EXPECT_EQ(r.status.get(), "Capture problem: the video encoder stopped. Retrying in " + std::to_string(wait) + " s.");
    }
    // Passing true as the second argument starts the back-off over at 1 s.
    note_capture_problem(r, true, "x", now);
    EXPECT_EQ(r.retry_at.get(), now + 1s);
}

// While recording (true) the first size reported is kept whatever follows. When not recording the
// newest size is taken.
TEST(PictureSize, ARecordingKeepsTheFirstSize) {
    RecorderState r;
    EXPECT_EQ(remember_picture_size(r, true, 1280, 720), (PictureSize{1280, 720}));
    EXPECT_EQ(remember_picture_size(r, true, 1920, 1080), (PictureSize{1280, 720}));
    EXPECT_EQ(remember_picture_size(r, false, 1920, 1080), (PictureSize{1920, 1080}));
}

// A live part counts only once its timing has a start. It stops counting when pictures still
// arrive but output has been awaited for more than 10 s, here from t0 + 10 s to just past t0 + 20
// s. Once the last picture is more than 2 s old the missing output is not held against it. An
// ended encoder never counts.
TEST(IsRecording, OnlyAPartWhoseOutputFlowsWorks) {
    RecorderState r;
    const Instant t0 = MonoClock::now();
    EXPECT_FALSE(is_recording(r, t0));
    auto part = std::make_shared<CapturePart>();
    r.live.set(part);
    EXPECT_FALSE(is_recording(r, t0)) << "no output yet";
    auto timing = [&](auto change) {
        std::lock_guard g(part->timing.lock);
        change(part->timing.value);
    };
    timing([&](CaptureTiming& t) { t.started = t0; });
    EXPECT_TRUE(is_recording(r, t0));
    timing([&](CaptureTiming& t) {
        t.last_picture = t0 + 20s;
        t.output_awaited_since = t0 + 10s;
    });
    EXPECT_TRUE(is_recording(r, t0 + 20s));
    EXPECT_FALSE(is_recording(r, t0 + 20s + 1us)) << "pictures go in, nothing has come out for over 10 s";
    EXPECT_TRUE(is_recording(r, t0 + 22s + 1us)) << "no picture for 2 s: not a stalled encoder";
    timing([&](CaptureTiming& t) { t.output_awaited_since.reset(); });
    part->encoder_ended = true;
    EXPECT_FALSE(is_recording(r, t0 + 21s)) << "an ended encoder never works";
}

// Entry 0 reads the "app" object and entry 1 the "mic" object. A whole-number volume comes back as
// 1.0, a volume that is not a number reads as 1.0, and a missing muted reads as false. The JSON
// form gives both fields with the volume as a double.
TEST(Mix, ReadsWhatIsStoredWithoutClamping) {
    RecorderState r;
    r.mix.set(Json{{"app", {{"volume", 1}, {"muted", true}}}, {"mic", {{"volume", "loud"}}}});
    EXPECT_TRUE(mix_entry(r, 0).muted);
    EXPECT_EQ(mix_entry(r, 0).volume, 1.0);
    EXPECT_FALSE(mix_entry(r, 1).muted);
    EXPECT_EQ(mix_entry(r, 1).volume, 1.0);
    EXPECT_TRUE(same_value(mix_entry_json(r, 0), Json{{"muted", true}, {"volume", 1.0}}));
}

// With no anchor and no fragment there is no end. The picture anchor serves both tracks until a
// voice anchor is set for track 1. Once track 0 has a fragment, its time plus its gap gives the
// end; the gap of -7 is taken as 0, so the end is 5,000,000.
TEST(TrackEnd, TheNewestFragmentPlusItsGapElseTheAnchors) {
    CapturePart part;
    EXPECT_FALSE(track_end_us(part, 0));
    part.set_time_anchor({MonoClock::now(), 1000});
    EXPECT_EQ(track_end_us(part, 0), 1000);
    EXPECT_EQ(track_end_us(part, 1), 1000);
    part.set_voice_time_anchor({MonoClock::now(), 2000});
    EXPECT_EQ(track_end_us(part, 1), 2000);
    {
        std::lock_guard g(part.tracks[0].lock);
        part.tracks[0].value.last_fragment_time = 5'000'000;
        part.tracks[0].value.last_fragment_gap = -7;
    }
    EXPECT_EQ(track_end_us(part, 0), 5'000'000) << "a negative gap counts as 0";
}

// The first two arguments are the two track ends and the last is the current time, all in
// microseconds. 9,000,000 lies 1 s before 10,000,000, so its base instant is start − 1 s.
// 11,000,000 lies in the future and is pulled back to the current time at start.
TEST(ContinuationBases, AnEndInTheFutureIsNow) {
    const Instant start = MonoClock::now();
    auto [v, m] = continuation_bases(9'000'000, 11'000'000, start, 10'000'000);
    EXPECT_EQ(v.instant, start - 1s);
    EXPECT_EQ(v.us, 9'000'000);
    EXPECT_EQ(m.instant, start);
    EXPECT_EQ(m.us, 10'000'000);
}

class Wanted : public ::testing::Test {
protected:
    void SetUp() override { app_.data_dir = dir_.path(); }
    // Sets a session for room "0a1b2c3d"; the bool marks a voice session.
    void session(bool voice) { app_.recording_session.set(Session{"2026-10-19 21-30-00", "0a1b2c3d", "bob", 0, voice, {}}); }

    test::TempDir dir_;
    App app_{SigningKey::generate()};
};

// The second field of WantedCapture is true for a voice-only capture, as the supervisor's
// start_capture shows. Without a chosen picture source, or once the source is lost, the session
// records voice only. With a display source it records a picture.
TEST_F(Wanted, ASessionRecordsItsRoomWithAPictureWhenOneIsShared) {
    EXPECT_FALSE(wanted_capture(app_, true));
    session(false);
    EXPECT_EQ(wanted_capture(app_, false), (WantedCapture{"0a1b2c3d", true}));
    app_.recorder.source.set(Json{{"kind", "display"}, {"index", 1}});
    EXPECT_EQ(wanted_capture(app_, false), (WantedCapture{"0a1b2c3d", false}));
    app_.recorder.source_lost = true;
    EXPECT_EQ(wanted_capture(app_, true), (WantedCapture{"0a1b2c3d", true}));
}

// In a voice session the picture is wanted only when the second argument of wanted_capture,
// somebody watching, is true.
TEST_F(Wanted, AVoiceRecordingHasAPictureOnlyWhileSomebodyWatches) {
    session(true);
    app_.recorder.source.set(Json{{"kind", "display"}, {"index", 1}});
    EXPECT_EQ(wanted_capture(app_, false), (WantedCapture{"0a1b2c3d", true}));
    EXPECT_EQ(wanted_capture(app_, true), (WantedCapture{"0a1b2c3d", false}));
}

// With 1000 bytes in total, 9 free is too little and 10 free is enough, so the line lies at 1%
// free. A total of 0 means the disk is not measured yet and does not block capture.
TEST_F(Wanted, NothingWhileTheDiskIsAlmostFull) {
    session(false);
    app_.disk_total_bytes = 1000;
    app_.disk_free_bytes = 9;
    EXPECT_FALSE(wanted_capture(app_, true));
    app_.disk_free_bytes = 10;
    EXPECT_TRUE(wanted_capture(app_, true));
    app_.disk_total_bytes = 0;
    app_.disk_free_bytes = 0;
    EXPECT_TRUE(wanted_capture(app_, true)) << "not measured yet";
}

// Watching one's own id counts while the watch is under 10 s old: 9999 ms still counts, 10 s no
// longer does. A watch of another id never counts.
TEST_F(Wanted, OwnWindowWatchingCountsForUnderTenWholeSeconds) {
    const Instant now = MonoClock::now();
    app_.watching.set(Watching{{own_id_text(app_)}, now - 9999ms});
    EXPECT_TRUE(somebody_watches(app_, now));
    app_.watching.set(Watching{{own_id_text(app_)}, now - 10s});
    EXPECT_FALSE(somebody_watches(app_, now));
    app_.watching.set(Watching{{std::string(64, 'a')}, now});
    EXPECT_FALSE(somebody_watches(app_, now)) << "watching someone else";
}

}  // namespace
}  // namespace qvn
