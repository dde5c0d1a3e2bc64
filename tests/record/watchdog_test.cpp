// The capture watchdog over a fake live part and a fake desktop: a fed ffmpeg that answers nothing
// is flagged once, pictures reaching ffmpeg too slowly for 30 s restart the part one quality
// lower, and a captured window that stops updating is reported, frozen when it fills its monitor
// in front, and reported again and as recovered.

#include "record/watchdog.hpp"

#include <gtest/gtest.h>

#include "record/capture_state.hpp"
#include "record/log_fixture.hpp"
#include "roomlog/signing.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Tests capture_watchdog by advancing a test-owned clock 500 ms per round. A fixture installs a
// fake live part and fake desktop callbacks, and each test checks the log text, the part's flags
// and the recorder's counters. The desktop lambdas read fixture fields, so a test can change what
// is in front after SetUp. count_of restarts each search one character past the last hit, so it
// counts overlapping matches, and the tests use it to check that a message is logged exactly once.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Watchdog : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        part_->encoder = "libx264";
        part_->capture_id = "c1";
        app_->recorder.live.set(part_);
        app_->recorder.quality.set("high");
        // Only window 77 can cover its monitor, and only while covers_ is set. This matches the
        // window id that share_window puts in the session.
        state_.desktop.covers_in_front = [this](uint64_t w) { return covers_ && w == 77; };
        state_.desktop.foreground = [this]() -> std::optional<std::pair<uint64_t, uint32_t>> { return front_; };
        // Pid 4242 names the process game.exe. Any other pid falls back to "process N".
        state_.desktop.process_name = [](uint32_t pid) { return pid == 4242 ? std::string("game.exe") : "process " + std::to_string(pid); };
    }
    // The clock moves forward before each call, so N rounds are N × 0.5 s of watchdog time.
    // test_mode defaults to true.
    void round(std::optional<uint64_t> window = std::nullopt, bool test_mode = true) {
        now_ += 500ms;
        capture_watchdog(*app_, state_, window, test_mode, now_);
    }
    void share_window() {
        CaptureLabels labels;
        labels.source_kind = "window";
        app_->recorder.capture_labels.set(labels);
        app_->recorder.screen_session.set(CaptureSession{CaptureMode::in_app, std::nullopt, nullptr, 77});
    }
    std::shared_ptr<App> app_ = std::make_shared<App>(SigningKey::generate());
    std::shared_ptr<CapturePart> part_ = std::make_shared<CapturePart>();
    WatchdogState state_;
    Instant now_ = MonoClock::now();
    bool covers_ = false;
    std::optional<std::pair<uint64_t, uint32_t>> front_;
};

TEST_F(Watchdog, AFedFfmpegThatAnswersNothingIsStoppedOnce) {
    for (int i = 0; i < 30; ++i) {
        // started and last_picture are reset every round, but output_awaited_since is set only
        // once. It therefore ages 0.5 s per round and passes 10 s around round 20. The remaining
        // rounds check that the stop is not logged a second time.
        part_->timing.value.started = now_ - 20s;  // it gave output once
        part_->timing.value.last_picture = now_;
        if (!part_->timing.value.output_awaited_since) part_->timing.value.output_awaited_since = now_;
        round();
    }
    EXPECT_EQ(count_of(log_text(), "libx264 produced nothing for 10 s, stopping it"), 1u);
    EXPECT_TRUE(part_->fell_behind);
    EXPECT_TRUE(part_->encoder_ended);
    EXPECT_EQ(app_->recorder.step_downs.load(), 1u);
}

TEST_F(Watchdog, AnIdleFfmpegWithoutPicturesIsNotStarved) {
    part_->timing.value.output_awaited_since = now_;
    // No newer picture ever arrives, so there is no pending picture without output, and 15 s of
    // rounds must not stop the encoder.
    part_->timing.value.last_picture = now_;  // the last picture was written long before the rounds end
    for (int i = 0; i < 30; ++i) round();
    EXPECT_FALSE(part_->encoder_ended);
    EXPECT_FALSE(logged("produced nothing"));
}

TEST_F(Watchdog, TheEncodeRateIsWatchedOutsideTestMode) {
    struct Case {
        uint64_t per_round;
        bool flagged;
    };
    // Each round is 0.5 s, so 13 frames is 26 fps and 11 is 22 fps. The limit is 80 % of 30, which
    // is 24 fps. Up to 70 rounds gives 35 s, enough to pass the 30 s window.
    for (const Case c : {Case{13, false}, Case{11, true}}) {  // 26 and 22 frames a second
        auto part = std::make_shared<CapturePart>();
        part->encoder = "libx264";
        // A new part for each case keeps the first case's flags from carrying into the second.
        app_->recorder.live.set(part);
        for (int i = 0; i < 70 && !part->encoder_ended; ++i) {
            capture_counters().frames_encoded += c.per_round;
            round(std::nullopt, false);
        }
        EXPECT_EQ(part->encoder_ended.load(), c.flagged) << c.per_round;
        EXPECT_EQ(part->fell_behind.load(), c.flagged) << c.per_round;
    }
    // Across both cases only the 22 fps case restarts the encoder, so the message appears exactly
    // once.
    EXPECT_EQ(count_of(log_text(), "libx264 encoded under 80 % of 30 fps for 30 s, starting it again"), 1u);
}

TEST_F(Watchdog, AWindowThatStopsUpdatingIsReportedAndFrozenInFront) {
    share_window();
    front_ = std::pair<uint64_t, uint32_t>{77, 4242};
    covers_ = true;
    app_->recorder.last_picture_at.set(now_);
    // The last picture is 0.5 s old after this round, so nothing is frozen yet. The foreground
    // change is still logged.
    round(77, false);
    EXPECT_FALSE(app_->recorder.frozen);
    EXPECT_TRUE(logged("the window in front is now game.exe"));
    // After these 10 rounds, 11 rounds in total, the last picture is 5.5 s old.
    for (int i = 0; i < 10; ++i) round(77, false);  // 5.5 s without a picture
    EXPECT_TRUE(app_->recorder.frozen);
    EXPECT_TRUE(logged("the captured window stopped updating: no frame used for 5 s, the frame handler is idle"));
    // 60 more rounds bring the age to 35.5 s. The "still" message must appear once, not once per
    // round.
    for (int i = 0; i < 60; ++i) round(77, false);
    EXPECT_TRUE(logged("the captured window is still not updating after 35 s"));
    EXPECT_EQ(count_of(log_text(), "still not updating"), 1u);
    // A fresh picture clears frozen and logs recovery. front_ never changed, so the foreground
    // line is still counted only once.
    app_->recorder.last_picture_at.set(now_);
    round(77, false);
    EXPECT_FALSE(app_->recorder.frozen);
    EXPECT_TRUE(logged("the captured window is updating again after"));
    EXPECT_EQ(count_of(log_text(), "the window in front is now"), 1u);
}

TEST_F(Watchdog, TestModeNeverFreezes) {
    share_window();
    covers_ = true;
    // The picture is already 10 s old, so a single test-mode round reports the stall without
    // freezing.
    app_->recorder.last_picture_at.set(now_ - 10s);
    round(77, true);
    EXPECT_FALSE(app_->recorder.frozen);
    EXPECT_TRUE(logged("the captured window stopped updating"));
}

}  // namespace
}  // namespace qvn
