// The levels thread's rounds on injected peaks, full-scale counts and a clock of their own: who
// speaks, what the members are told and when, clipping episodes, and the window's levels events.

#include "record/levels.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "roomlog/signing.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Stores the float's bit pattern, which is how the recorder's peak slots hold their values.
void put_peak(std::atomic<uint32_t>& slot, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    slot.store(bits);
}

TEST(MicLevel, TenthsOfSixtyDecibels) {
    // The cases fit round((60 + 20·log10 peak) / 6) clamped to 0..10. For example, 0.1 is −20 dB,
    // giving 40/6 ≈ 6.7 and so 7, while 2.0 clamps to 10.
    const std::pair<float, int> cases[] = {{1.0f, 10}, {0.5f, 9},    {0.1f, 7},  {0.01f, 3},
                                           {0.001f, 0}, {0.0001f, 0}, {0.0f, 0}, {2.0f, 10}};
    for (auto [peak, level] : cases) EXPECT_EQ(mic_level(peak), level) << peak;
}

class LevelRounds : public ::testing::Test {
protected:
    void SetUp() override {
        // A session is set so rounds count as inside a recording; the outside-a-recording test
        // clears it.
        app_->recording_session.set(Session{"2026-10-19 21-30-00", "0a1b2c3d", "bob", 0, false, {}});
        app_->recorder.mic_in_use.set("USB Microphone");
        // The first evaluation is timed from here: the quarter-second test finds it at the first
        // round past 250 ms.
        state_.last_check = t_;
        io_.send_to_members = [this](const Json& m) { sent_.push_back(m); };
        // "speaking" events and all other events (the levels) are kept apart so each test can
        // count them separately.
        io_.emit = [this](std::string_view event, const Json& payload) {
            (event == "speaking" ? speaking_events_ : levels_events_).push_back(payload);
        };
        io_.note = [this](Instant at, std::string_view text) { notes_.push_back({at, std::string(text)}); };
        io_.test_capture = [this] { return tones_; };
    }
    // One round 33 ms after the last, with these peaks and full-scale counts.
    void round(float mic, float game = 0, uint32_t mic_clips = 0, uint32_t game_clips = 0) {
        // About 30 rounds a second; the clock moves only when a round runs.
        t_ += 33ms;
        // Slot 0 holds the app sound and slot 1 the microphone, for both peaks and full-scale
        // counts.
        put_peak(app_->recorder.sound_peak[0], game);
        put_peak(app_->recorder.sound_peak[1], mic);
        app_->recorder.sound_clips[0] = game_clips;
        app_->recorder.sound_clips[1] = mic_clips;
        levels_round(*app_, state_, t_, io_);
    }
    // Runs rounds while the next one still fits in the span: 300 ms gives 9 rounds, ending at 297
    // ms.
    void rounds_for(std::chrono::milliseconds span, float mic) {
        const Instant until = t_ + span;
        while (t_ + 33ms <= until) round(mic);
    }
    Json mic_sent(size_t i) const { return sent_.at(i)["mic"]; }

    std::shared_ptr<App> app_ = std::make_shared<App>(SigningKey::generate());
    LevelsState state_;
    LevelsIo io_;
    Instant t_ = MonoClock::now();
    bool tones_ = false;
    std::vector<Json> sent_, speaking_events_, levels_events_;
    std::vector<std::pair<Instant, std::string>> notes_;
};

TEST_F(LevelRounds, ASingleLoudRoundSpeaksForThreeHundredMilliseconds) {
    // A peak of 0.5 is about −6 dB, which gives level 9, sent as 0.9.
    round(0.5f);
    const Instant heard = t_;
    ASSERT_EQ(sent_.size(), 1u) << "a change is sent at once";
    EXPECT_EQ(sent_[0], Json::parse(R"({"t":"speaking","on":true,"mic":{"level":0.9,"muted":false,"found":true}})"));
    ASSERT_EQ(speaking_events_.size(), 1u);
    EXPECT_EQ(speaking_events_[0], (Json{{"from", own_id_text(*app_)}, {"on", true}}));
    while (t_ + 33ms - heard <= 300ms) round(0.0f);
    EXPECT_EQ(sent_.back()["on"], true);
    round(0.0f);
    EXPECT_EQ(sent_.back()["on"], false) << "off at the first round past 300 ms";
    EXPECT_EQ(speaking_events_.back()["on"], false);
}

TEST_F(LevelRounds, APeakOfTwoHundredthsIsNotHeard) {
    rounds_for(1s, 0.02f);
    EXPECT_TRUE(speaking_events_.empty());
    for (const Json& m : sent_) EXPECT_EQ(m["on"], false);
    ASSERT_FALSE(sent_.empty());
    // 0.02 is about −34 dB, giving 26/6 ≈ 4.3 and so 0.4. That level is shown, but speaking never
    // turns on.
    EXPECT_EQ(mic_sent(0)["level"], 0.4);
}

TEST_F(LevelRounds, ChangesAreSentAfterAQuarterSecondAndTheStateIsRefreshedEveryFiveSeconds) {
    // Seven rounds end at 231 ms. The eighth, at 264 ms, is the first past 250 ms and sends.
    rounds_for(240ms, 0.01f);
    EXPECT_TRUE(sent_.empty()) << "the first evaluation comes 250 ms after the start";
    round(0.01f);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(mic_sent(0), Json::parse(R"({"level":0.3,"muted":false,"found":true})"));
    // 148 rounds add 4884 ms after the send, only 4 whole seconds. Six more add 198 ms, reaching
    // 5082 ms, and the state is sent again.
    rounds_for(4900ms, 0.01f);
    EXPECT_EQ(sent_.size(), 1u) << "nothing new within 4 whole seconds";
    rounds_for(200ms, 0.01f);
    EXPECT_EQ(sent_.size(), 2u) << "refreshed when more than 4 whole seconds have passed";

    // A new level goes out at the next evaluation, the peak of the rounds since the last one.
    round(1.0f);
    // The loud round's peak of 1.0 is carried to the next evaluation, even though the rounds after
    // it are silent.
    rounds_for(300ms, 0.0f);
    ASSERT_GE(sent_.size(), 3u);
    EXPECT_EQ(mic_sent(2)["level"], 1.0);
}

TEST_F(LevelRounds, MutedAndMissingMicrophones) {
    // A muted microphone reports level 0 whatever its peak.
    app_->recorder.mix.set(Json{{"mic", Json{{"muted", true}, {"volume", 1.0}}}});
    rounds_for(300ms, 0.5f);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], Json::parse(R"({"t":"speaking","on":false,"mic":{"level":0.0,"muted":true,"found":true}})"));
    EXPECT_TRUE(speaking_events_.empty()) << "a muted microphone never speaks";

    app_->recorder.mix.set(Json::object());
    // With no mix and no microphone name, found turns false.
    app_->recorder.mic_in_use.set("");
    rounds_for(300ms, 0.0f);
    EXPECT_EQ(mic_sent(sent_.size() - 1), Json::parse(R"({"level":0.0,"muted":false,"found":false})"));
    tones_ = true;
    rounds_for(300ms, 0.5f);
    EXPECT_EQ(mic_sent(sent_.size() - 1)["found"], true) << "test tones always count as a microphone";
}

TEST_F(LevelRounds, OutsideARecordingNobodySpeaksButTheLevelIsSent) {
    app_->recording_session.set(std::nullopt);
    // Set an hour back so the test can see it move to the round's time.
    app_->recorder.mic_sound_at.set(t_ - 1h);
    rounds_for(300ms, 0.5f);
    EXPECT_TRUE(speaking_events_.empty());
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0]["on"], false);
    EXPECT_EQ(mic_sent(0)["level"], 0.9);
    EXPECT_EQ(app_->recorder.mic_sound_at.get(), t_) << "outside a recording the microphone counts as heard";
}

TEST_F(LevelRounds, TheLastSoundOfTheMicrophoneIsKept) {
    // A peak of 0.1 is level 7, which counts as sound; the silent rounds after it leave the stored
    // time alone.
    round(0.1f);
    const Instant sound = t_;
    rounds_for(200ms, 0.0f);
    EXPECT_EQ(app_->recorder.mic_sound_at.get(), sound);
}

TEST_F(LevelRounds, ClippingEpisodesStartAtThreeAndEndThreeWholeSecondsAfterTheLast) {
    for (int i = 0; i < 10; ++i) round(0.0f, 0.0f, 2);
    EXPECT_TRUE(notes_.empty()) << "two full-scale samples a round are no episode";

    round(0.0f, 0.0f, 3);
    const Instant start = t_;
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], std::pair(start, std::string("microphone clipping started: 3 samples at full scale")));
    round(0.0f, 0.0f, 5);
    const Instant last = t_;
    while (t_ + 33ms - last < 3s) round(0.0f, 0.0f, 1);
    EXPECT_EQ(notes_.size(), 1u) << "the episode lasts while its last clip is at most 2 whole seconds old";
    // This round, at 3003 ms, ends the episode. The end note keeps the start instant and counts 3
    // + 5 + 91 ones = 99 samples.
    round(0.0f, 0.0f, 1);
    ASSERT_EQ(notes_.size(), 2u);
    EXPECT_EQ(notes_[1].first, start);
    const size_t ones = static_cast<size_t>((t_ - last) / 33ms);
    EXPECT_EQ(notes_[1].second, "microphone clipping ended: " + std::to_string(8 + ones) + " samples at full scale");

    // App sound clipping is an episode of its own, started by 4 samples.
    round(0.0f, 0.0f, 0, 4);
    EXPECT_EQ(notes_.back().second, "app sound clipping started: 4 samples at full scale");
}

TEST_F(LevelRounds, LevelsGoToTheShownWindowWhileThereIsSoundAndOnceWhenItStops) {
    round(0.25f, 0.5f);
    ASSERT_EQ(levels_events_.size(), 1u);
    EXPECT_EQ(levels_events_[0], Json::parse(R"({"app":0.5,"mic":0.25,"clip":{"app":false,"mic":false}})"));
    round(0.0f);
    round(0.0f);
    round(0.0f);
    // Three silent rounds add just one event, the one for the sound stopping.
    EXPECT_EQ(levels_events_.size(), 2u) << "one more when the sound falls silent";
    round(0.0f, 0.0f, 3);
    EXPECT_EQ(levels_events_.size(), 3u) << "a clipping note goes out with the levels";
    EXPECT_EQ(levels_events_.back()["clip"]["mic"], true);

    // Hiding the window stops levels events but leaves speaking events going.
    app_->recorder.main_window_shown = false;
    round(0.5f, 0.5f);
    EXPECT_EQ(levels_events_.size(), 3u);
    EXPECT_EQ(speaking_events_.size(), 1u) << "speaking goes on with the window hidden";
    app_->recorder.main_window_shown = true;
    round(0.0f);
    EXPECT_EQ(levels_events_.size(), 4u) << "a window shown again gets the levels";
}

}  // namespace
}  // namespace qvn
