// Sound capture over an in-memory sound source: the conversion to 16-bit with volume, mute, peaks
// and full-scale counts; the game-sound target text; one track's passes (start, loss, the 5 s
// retry, the microphone's name); and a replaced thread whose chunks never reach the recorder.

#include "record/audio.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/sound_source_fake.hpp"
#include "record/log_fixture.hpp"
#include "roomlog/signing.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Copies the samples' raw bytes; the empty case skips memcpy, whose pointers would then come from
// empty vectors.
std::vector<uint8_t> float_bytes(const std::vector<float>& samples) {
    std::vector<uint8_t> out(samples.size() * sizeof(float));
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// Reads the output as little-endian 16-bit samples, two bytes each; an odd last byte is dropped.
std::vector<int16_t> s16(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
    return out;
}

// The peak is kept as the bit pattern of a float in an atomic uint32_t; this turns it back into
// the float.
float stored_peak(const std::atomic<uint32_t>& bits) {
    const uint32_t b = bits.load();
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

TEST(SoundConversion, VolumeLimitsMuteAndFullScale) {
    struct Case {
        const char* what;
        std::vector<float> in;
        double volume;
        bool muted;
        std::vector<int16_t> out;
        float peak;
        uint32_t clips;
    };
    const Case cases[] = {
        {"full scale both ways", {1.0f, -1.0f}, 1.0, false, {32767, -32767}, 1.0f, 2},
        {"0.6 at volume 2 is limited", {0.6f, -0.6f}, 2.0, false, {32767, -32767}, 1.0f, 2},
        {"below full scale truncates", {0.5f, -0.25f}, 1.0, false, {16383, -8191}, 0.5f, 0},
        {"muted keeps the peak and the count", {0.5f, 1.0f}, 1.0, true, {0, 0}, 1.0f, 1},
        {"not a number is silence", {std::nanf(""), 0.25f}, 1.0, false, {0, 8191}, 0.25f, 0},
        {"volume 0", {0.9f, 0.9f}, 0.0, false, {0, 0}, 0.0f, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> queue = float_bytes(c.in), out;
        const PassLevels levels = convert_sound(queue, c.muted, c.volume, out);
        EXPECT_EQ(s16(out), c.out) << c.what;
        EXPECT_FLOAT_EQ(levels.peak, c.peak) << c.what;
        EXPECT_EQ(levels.clips, c.clips) << c.what;
        EXPECT_TRUE(queue.empty()) << c.what;
    }
}

// Frames here are two floats, 8 bytes. Of 12 bytes, one frame converts to 4 bytes of output and 4
// bytes wait in the queue. The appended remainder skips the first float of the next read, whose
// bytes are already queued, so the two samples come out as 8191 and -8191.
TEST(SoundConversion, APartialFrameWaitsForTheNextPass) {
    std::vector<uint8_t> queue = float_bytes({0.5f, 0.5f, 0.25f}), out;  // 12 bytes
    convert_sound(queue, false, 1.0, out);
    EXPECT_EQ(out.size(), 4u);
    ASSERT_EQ(queue.size(), 4u);
    const std::vector<uint8_t> rest = float_bytes({0.25f, -0.25f});
    queue.insert(queue.end(), rest.begin() + 4, rest.end());
    out.clear();
    convert_sound(queue, false, 1.0, out);
    EXPECT_EQ(s16(out), (std::vector<int16_t>{8191, -8191}));
}

// A lower value leaves the stored peak unchanged; only a higher one replaces it.
TEST(SoundConversion, ThePeakOnlyRises) {
    std::atomic<uint32_t> peak{0};
    raise_sound_peak(peak, 0.5f);
    raise_sound_peak(peak, 0.25f);
    EXPECT_FLOAT_EQ(stored_peak(peak), 0.5f);
    raise_sound_peak(peak, 0.75f);
    EXPECT_FLOAT_EQ(stored_peak(peak), 0.75f);
}

// "self" gives the target without a process id. Digits with an optional leading plus give a
// process id from 1 up to 4294967295. Zero, empty text, a lone sign, other characters, a minus, a
// leading space, a value past 32 bits and a differently cased "Self" are all refused. Writing a
// target back gives "self" or the bare number.
TEST(AppSoundTargetText, ReadsSelfAndProcessIds) {
    EXPECT_EQ(parse_app_sound_target("self"), AppSoundTarget{});
    EXPECT_EQ(parse_app_sound_target("1234"), AppSoundTarget{1234u});
    EXPECT_EQ(parse_app_sound_target("+1234"), AppSoundTarget{1234u});
    EXPECT_EQ(parse_app_sound_target("4294967295"), AppSoundTarget{4294967295u});
    for (const char* bad : {"", "0", "+", "12a4", "4294967296", "-5", " 12", "Self"})
        EXPECT_FALSE(parse_app_sound_target(bad)) << bad;
    EXPECT_EQ(app_sound_target(AppSoundTarget{}), "self");
    EXPECT_EQ(app_sound_target(AppSoundTarget{77u}), "77");
}

// Runs single passes of one track's capture by hand against the fake source. The clock is passed
// in, and the hand-over and sleep are replaced by recorders.
class TrackPasses : public test::LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        // Two microphones; the third field marks "builtin" as the default.
        source_->set_mics({{"usb", "USB Microphone", false}, {"builtin", "Built-in", true}});
    }
    // Builds the capture of one track, 0 for app sound and 1 for the microphone in these tests,
    // with a generation checked against the track's slot. Chunks handed over are copied into
    // chunks_, and sleeps only add to slept_.
    std::unique_ptr<TrackCapture> capture(int track, std::string target, uint64_t generation = 0) {
        return std::make_unique<TrackCapture>(
            *app_, track, std::move(target), generation, source_,
            [this](App&, int t, Bytes chunk) {
                chunks_.push_back({t, std::vector<uint8_t>(chunk.begin(), chunk.end())});
            },
            [this](std::chrono::milliseconds d) { slept_ += d; });
    }
    // Counts the 16-bit samples handed over, two bytes each.
    size_t samples_handed() const {
        size_t n = 0;
        for (const auto& [t, bytes] : chunks_) n += bytes.size() / 2;
        return n;
    }

    std::shared_ptr<App> app_ = std::make_shared<App>(SigningKey::generate());
    std::shared_ptr<FakeSoundSource> source_ = std::make_shared<FakeSoundSource>();
    std::vector<std::pair<int, std::vector<uint8_t>>> chunks_;
    std::chrono::milliseconds slept_{0};
    std::atomic<bool> stop_{false};
    Instant t0_ = MonoClock::now();
};

// An unknown microphone id opens the default one and names it in mic_in_use. Each pass hands over
// a chunk, empty when nothing was read. After a loss the next attempt waits more than 5 s after
// the previous one at t0. At t0 + 5 s there is still just one open, plus one more hand-over; t0 +
// 5 s + 1 ms opens again.
TEST_F(TrackPasses, TheMicrophoneStartsHandsOverAndIsRetriedEveryFiveSecondsAfterALoss) {
    auto mic = capture(1, "gone");
    mic->pass(t0_, stop_);
    ASSERT_TRUE(mic->running());
    EXPECT_EQ(source_->last_mic_opened(), "builtin") << "an unknown id falls back to the default";
    EXPECT_EQ(app_->recorder.mic_in_use.get(), "Built-in");
    EXPECT_TRUE(logged("mic sound capture started"));
    ASSERT_EQ(chunks_.size(), 1u) << "every pass hands over, also with nothing read";
    EXPECT_TRUE(chunks_[0].second.empty());

    source_->push(1, {0.5f, -0.5f, 0.5f, -0.5f});
    mic->pass(t0_ + 20ms, stop_);
    EXPECT_EQ(samples_handed(), 4u);
    EXPECT_FLOAT_EQ(stored_peak(app_->recorder.sound_peak[1]), 0.5f);

    source_->lose(1);
    mic->pass(t0_ + 40ms, stop_);
    EXPECT_FALSE(mic->running());
    EXPECT_TRUE(logged("mic sound capture stopped: Connection terminated"));
    EXPECT_EQ(app_->recorder.mic_in_use.get(), "") << "no microphone while none is captured";

    // Within 5 s of the last attempt nothing is tried, but passes go on handing over.
    const size_t passes = chunks_.size();
    mic->pass(t0_ + 5s, stop_);
    EXPECT_FALSE(mic->running());
    EXPECT_EQ(source_->opens(1), 1u);
    EXPECT_EQ(chunks_.size(), passes + 1);
    mic->pass(t0_ + 5s + 1ms, stop_);
    EXPECT_TRUE(mic->running());
    EXPECT_EQ(source_->opens(1), 2u);
}

// A failed open leaves the track stopped, logs the reason and sleeps at least one sound_pass. Past
// the 5 s wait the chosen "usb" microphone opens and its display name is published.
TEST_F(TrackPasses, TheChosenMicrophoneIsOpenedAndAFailedOpenIsLoggedAtDebug) {
    source_->set_open_error(1, "no such source");
    auto mic = capture(1, "usb");
    mic->pass(t0_, stop_);
    EXPECT_FALSE(mic->running());
    EXPECT_GE(slept_, sound_pass);
    EXPECT_TRUE(logged("mic sound source unavailable: no such source"));
    source_->set_open_error(1, std::nullopt);
    mic->pass(t0_ + 6s, stop_);
    ASSERT_TRUE(mic->running());
    EXPECT_EQ(source_->last_mic_opened(), "usb");
    EXPECT_EQ(app_->recorder.mic_in_use.get(), "USB Microphone");
}

// "notes.exe" is not a valid app sound target, so the track never opens and logs nothing about app
// sound. "self" opens with the target that has no process id.
TEST_F(TrackPasses, GameSoundWithoutATargetIdlesWithoutALogLine) {
    auto game = capture(0, "notes.exe");
    game->pass(t0_, stop_);
    EXPECT_FALSE(game->running());
    EXPECT_EQ(source_->opens(0), 0u);
    EXPECT_FALSE(logged("app sound"));
    auto self = capture(0, "self");
    self->pass(t0_, stop_);
    EXPECT_TRUE(self->running());
    EXPECT_EQ(source_->last_app_target(), AppSoundTarget{});
}

// The mic entry of the mix is muted: four samples are handed over, all zero, while the peak
// reaches 1.0 and the three full-scale samples are counted. The empty target falls back to the
// default microphone.
TEST_F(TrackPasses, MutedSoundKeepsTheMetersAndHandsOverZeros) {
    app_->recorder.mix.set(Json{{"mic", Json{{"muted", true}, {"volume", 1.0}}}});
    auto mic = capture(1, "");
    mic->pass(t0_, stop_);
    source_->push(1, {1.0f, 1.0f, 1.0f, 0.25f});
    mic->pass(t0_ + 20ms, stop_);
    EXPECT_EQ(samples_handed(), 4u);
    for (const auto& [t, bytes] : chunks_)
        for (int16_t s : s16(bytes)) EXPECT_EQ(s, 0);
    EXPECT_FLOAT_EQ(stored_peak(app_->recorder.sound_peak[1]), 1.0f);
    EXPECT_EQ(app_->recorder.sound_clips[1].load(), 3u);
}

// The slot holds generation 2, so a capture built with generation 1 reads but hands nothing over,
// leaves the peak at 0 and does not set mic_in_use. A capture with the slot's generation hands
// over and names the microphone.
TEST_F(TrackPasses, AReplacedThreadHandsNothingOver) {
    app_->recorder.sound_slots[1].with([](SoundSlot& slot) { slot.generation = 2; });
    auto old = capture(1, "", 1);
    old->pass(t0_, stop_);
    source_->push(1, {0.5f, 0.5f});
    old->pass(t0_ + 20ms, stop_);
    EXPECT_TRUE(chunks_.empty());
    EXPECT_EQ(stored_peak(app_->recorder.sound_peak[1]), 0.0f);
    EXPECT_EQ(app_->recorder.mic_in_use.get(), "") << "nor does it name its microphone";

    auto current = capture(1, "", 2);
    current->pass(t0_, stop_);
    EXPECT_EQ(chunks_.size(), 1u);
    EXPECT_EQ(app_->recorder.mic_in_use.get(), "Built-in");
}

// With stop already set when the pass runs, no chunk is handed over.
TEST_F(TrackPasses, AStopSetDuringThePassSkipsTheHandOver) {
    auto mic = capture(1, "");
    stop_ = true;
    mic->pass(t0_, stop_);
    EXPECT_TRUE(chunks_.empty());
}

// Runs real capture threads through spawn_sound_capture, with the fake source installed for them.
class SoundThreads : public TrackPasses {
protected:
    void SetUp() override {
        TrackPasses::SetUp();
        set_sound_source(source_);
    }
    // Asks each slot's running thread to stop and waits up to 200 × 10 ms = 2 s for it to end
    // before the fake source is removed.
    void TearDown() override {
        for (auto& slot : app_->recorder.sound_slots) {
            auto [stop, ended] = slot.with([](SoundSlot& s) { return std::pair(s.stop, s.ended); });
            if (!stop) continue;
            stop->store(true);
            for (int i = 0; i < 200 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
        }
        set_sound_source(nullptr);
        TrackPasses::TearDown();
    }
    // A copy of the slot's current contents.
    SoundSlot slot(int track) { return app_->recorder.sound_slots[track].get(); }
    // Polls for up to 300 × 10 ms = 3 s.
    static bool eventually_ended(const SoundSlot& s) {
        for (int i = 0; i < 300 && !s.ended->load(); ++i) std::this_thread::sleep_for(10ms);
        return s.ended->load();
    }
};

// Spawning again with the same target keeps the running thread at generation 1. A new target sets
// the old thread's stop flag and moves the slot to generation 2, and the new thread opens the
// "self" target. A thread that stopped by itself is replaced even for an unchanged target, giving
// generation 3.
TEST_F(SoundThreads, ATrackIsReplacedOnlyWhenItsTargetChangesOrItsThreadEnded) {
    spawn_sound_capture(app_, 0, "1234");
    const SoundSlot first = slot(0);
    EXPECT_EQ(first.generation, 1u);
    EXPECT_EQ(first.target, "1234");
    spawn_sound_capture(app_, 0, "1234");
    EXPECT_EQ(slot(0).generation, 1u);
    EXPECT_FALSE(first.stop->load());

    spawn_sound_capture(app_, 0, "self");
    EXPECT_TRUE(first.stop->load()) << "the old thread is asked to end";
    EXPECT_EQ(slot(0).generation, 2u);
    EXPECT_TRUE(eventually_ended(first));
    bool captured_self = false;
    // The new thread opens its source on its own schedule, so this polls for up to 3 s.
    for (int i = 0; i < 300 && !captured_self; ++i) {
        captured_self = source_->last_app_target() == AppSoundTarget{};
        if (!captured_self) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(captured_self) << "the new one captures the new target";

    // A thread that ended by itself is started again for the same target.
    const SoundSlot second = slot(0);
    second.stop->store(true);
    ASSERT_TRUE(eventually_ended(second));
    spawn_sound_capture(app_, 0, "self");
    EXPECT_EQ(slot(0).generation, 3u);
}

}  // namespace
}  // namespace qvn
