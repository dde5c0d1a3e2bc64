// The capture thread's rounds over a fake screen source: the session follows the source and what
// the recording wants, a refused borderless start falls back with a warning, a failed start backs
// off, a capture that ended by itself is started again, and a stuck one is given up after 2 s.

#include "record/capture_thread.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/screen_source_fake.hpp"
#include "record/log_fixture.hpp"
#include "roomlog/signing.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Source descriptions in the form the recorder's source value holds, which is what fake_resolve
// reads.
const Json display_1{{"kind", "display"}, {"index", 1}};
const Json display_2{{"kind", "display"}, {"index", 2}};

// Display n is the screen target (display, n).
std::optional<CaptureTarget> fake_resolve(const Json& source, std::optional<uint64_t>) {
    // Indexes 1 and 2 resolve, but a missing index or one above 2 gives nullopt. The lost-source
    // test relies on this with index 3.
    auto index = uint_field(source, "index");
    if (!index || *index > 2) return std::nullopt;
    CaptureTarget t;
    t.kind = CaptureTarget::Kind::display;
    t.screen = ScreenTarget{GfxSourceKind::display, *index};
    t.label = "Display " + std::to_string(*index);
    t.sound_target = "self";
    // The identity equals the index, so switching from display 1 to display 2 changes the identity
    // as well as the target.
    t.identity = *index;
    return t;
}

class CaptureRounds : public test::LoggedTest {
protected:
    // A recording session is set so that a picture is wanted. The resolve and encoders_ready hooks
    // are replaced so each round depends only on the fake source.
    void SetUp() override {
        LoggedTest::SetUp();
        FakeScreenSource::Behaviour quiet;
        quiet.pictures_per_second = 0;  // no pictures: the frame handler and its supervisor stay out
        source_ = std::make_shared<FakeScreenSource>(quiet);
        for (uint64_t i : {1, 2}) source_->add_target({GfxSourceKind::display, i});
        set_screen_source(source_);

        app_->data_dir = dir_.path();
        app_->recording_session.set(Session{"2026-10-19 21-30-00", "0a1b2c3d", "bob", 0, false, {}});
        state_.resolve = fake_resolve;
        state_.encoders_ready = [] { return true; };
    }
    // Any running capture is stopped, within 2 s, before the fake source is detached, so no
    // capture outlives the fixture.
    void TearDown() override {
        app_->recorder.screen_session.with([](std::optional<CaptureSession>& s) {
            if (s && s->control) (void)s->control->stop(2000ms);
            s.reset();
        });
        set_screen_source(nullptr);
        LoggedTest::TearDown();
    }
    // Each round moves the test's clock forward 500 ms. In the backoff test, the round at +500 ms
    // still waits and the one at +1000 ms retries, which matches "Retrying in 1 s".
    void round() {
        now_ += 500ms;
        capture_round(app_, state_, now_);
    }
    bool has_session() const {
        return app_->recorder.screen_session.with([](const std::optional<CaptureSession>& s) { return s.has_value(); });
    }
    std::shared_ptr<App> app_ = std::make_shared<App>(SigningKey::generate());
    std::shared_ptr<FakeScreenSource> source_;
    CaptureRoundState state_;
    // Starts at the real monotonic time but afterwards moves only through round().
    Instant now_ = MonoClock::now();
};

TEST_F(CaptureRounds, TheSessionFollowsTheSourceAndTheRecording) {
    round();
    EXPECT_FALSE(has_session()) << "no source";
    EXPECT_FALSE(app_->recorder.source_lost.load());

    app_->recorder.source.set(display_1);
    round();
    ASSERT_TRUE(has_session());
    EXPECT_EQ(source_->starts(), 1u);
    EXPECT_EQ(app_->recorder.picture_size.get(), (PictureSize{1280, 720}));
    EXPECT_EQ(app_->recorder.capture_labels.get().source, "Display 1");
    EXPECT_TRUE(app_->recorder.picture_wanted_since.get());
    round();
    EXPECT_EQ(source_->starts(), 1u) << "kept while nothing changed";

    app_->recorder.source.set(display_2);
    round();
    // The old capture is stopped and the new one started in a single round, so exactly one is
    // running.
    EXPECT_EQ(source_->starts(), 2u) << "a new source restarts the capture in the same round";
    EXPECT_EQ(source_->running(), 1u);

    // Clearing the recording session removes the only thing that wants a picture, so the round
    // drops the capture and its picture fields.
    app_->recording_session.set(std::nullopt);
    round();
    EXPECT_FALSE(has_session()) << "nothing wants a picture";
    EXPECT_EQ(source_->running(), 0u);
    EXPECT_FALSE(app_->recorder.picture_size.get());
    EXPECT_FALSE(app_->recorder.picture_wanted_since.get());
}

TEST_F(CaptureRounds, ASourceThatCannotBeFoundIsLost) {
    app_->recorder.source.set(Json{{"kind", "display"}, {"index", 3}});
    round();
    EXPECT_TRUE(app_->recorder.source_lost.load());
    EXPECT_FALSE(has_session());
}

TEST_F(CaptureRounds, ARefusedBorderlessStartFallsBackWithAWarning) {
    auto b = source_->behaviour();
    b.refuse_borderless = true;
    source_->set_behaviour(b);
    app_->recorder.source.set(display_1);
    round();
    EXPECT_TRUE(has_session());
    EXPECT_NE(log_text().find("capture without border refused (the borderless capture was refused), using the "
                              "default border"),
              std::string::npos)
        << log_text();
}

TEST_F(CaptureRounds, AFailedStartBacksOff) {
    auto b = source_->behaviour();
    b.start_error = "no such output";
    source_->set_behaviour(b);
    app_->recorder.source.set(display_1);
    round();
    EXPECT_FALSE(has_session());
    EXPECT_EQ(app_->recorder.status.get(), "Capture problem: screen capture could not start: no such output. Retrying in 1 s.");
    const uint64_t tries = source_->starts();
    round();  // 500 ms later: still waiting
    EXPECT_EQ(source_->starts(), tries);
    round();
    // By now the 1 s backoff has passed, so the round tries to start again.
    EXPECT_GT(source_->starts(), tries);
}

TEST_F(CaptureRounds, ACaptureThatEndedByItselfStartsAgainNextRound) {
    auto b = source_->behaviour();
    // The fake ends the capture by itself straight after it starts.
    b.end_after = 0;
    source_->set_behaviour(b);
    app_->recorder.source.set(display_1);
    round();
    ASSERT_EQ(source_->starts(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (source_->running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    round();
    EXPECT_EQ(source_->starts(), 2u);
    EXPECT_NE(log_text().find("screen capture ended: the window was closed"), std::string::npos) << log_text();
    // A capture that ended by itself leaves the status empty, unlike the failed start, which sets
    // a problem message.
    EXPECT_EQ(app_->recorder.status.get(), "") << "not a counted failure";
}

TEST_F(CaptureRounds, AStuckCaptureIsGivenUpAfterTwoSeconds) {
    auto b = source_->behaviour();
    b.hang = true;
    source_->set_behaviour(b);
    app_->recorder.source.set(display_1);
    round();
    ASSERT_TRUE(has_session());
    // The hang is cleared so the replacement capture, started in the same round, runs normally.
    b.hang = false;
    source_->set_behaviour(b);
    app_->recorder.source.set(display_2);
    const auto start = std::chrono::steady_clock::now();
    round();
    const auto took = std::chrono::steady_clock::now() - start;
    // The round blocks on the 2000 ms stop limit of the stuck capture; the lower bound of 1900 ms
    // leaves slack for timing.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
    EXPECT_NE(log_text().find("screen capture ended: the capture did not stop within 2000 ms"), std::string::npos)
        << log_text();
    EXPECT_TRUE(has_session()) << "the next capture starts in the same round";
    EXPECT_EQ(source_->starts(), 2u);
}

}  // namespace
}  // namespace qvn
