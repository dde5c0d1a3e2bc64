// The feeds into ffmpeg on a test's clock: the frame writer's pacing, repeats and drops, what it
// writes in test mode, and the sound alignment that pads silence or drops samples.

#include "record/feeds.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "record/log_fixture.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Time moves only when the writer waits (to its deadline) or a write takes time.
class TestClock final : public FeedClock {
public:
    // The monotonic time that only the test advances; us is the corrected wall time in
    // microseconds, returned unchanged.
    Instant t = MonoClock::now();
    int64_t us = 1'700'000'000'000'000;
    std::function<void()> on_wait;
    Instant now() override { return t; }
    int64_t corrected_now_us() override { return us; }
    // Instead of sleeping, it jumps the clock to the deadline (never backwards) and then calls
    // on_wait, so a test can stop the writer at a chosen time.
    void wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, Instant deadline) override {
        if (deadline > t) t = deadline;
        if (on_wait) on_wait();
    }
};

// Six bytes make one 2x2 NV12 picture: four luma bytes plus one interleaved chroma pair.
Nv12Frame frame_of(uint8_t value) { return std::make_shared<std::vector<uint8_t>>(6, value); }

TEST(FramePace, LateFramesGoAtOnceAndAreDroppedOnlyAWholeIntervalLate) {
    const Instant base = MonoClock::now();
    const Instant deadline = base + std::chrono::nanoseconds(33'333'333);
    EXPECT_EQ(frame_pace(base, 1, base).deadline, deadline);
    EXPECT_EQ(frame_pace(base, 30, base).deadline, base + 1s);
    EXPECT_FALSE(frame_pace(base, 1, deadline - 1ns).late);
    const FramePace twenty = frame_pace(base, 1, deadline + 20ms);
    EXPECT_TRUE(twenty.late);
    EXPECT_FALSE(twenty.dropped);
    const FramePace forty = frame_pace(base, 1, deadline + 40ms);
    EXPECT_TRUE(forty.late);
    EXPECT_TRUE(forty.dropped);
}

class FrameWriter : public ::testing::Test {
protected:
    // A 2x2 part matches the six-byte pictures from frame_of.
    FrameWriter() {
        part_.width = 2;
        part_.height = 2;
    }
    // Runs the writer until the clock reaches `until` after its first write.
    void run(std::chrono::milliseconds until, bool test_mode = false) {
        // first holds the clock at the first write, and on_wait sets stopping once the clock is
        // `until` past it, so run length is measured from the first write.
        std::optional<Instant> first;
        clock_.on_wait = [&] {
            if (first && clock_.t >= *first + until) part_.stopping = true;
        };
        run_frame_writer(
            part_,
            [&](Bytes bytes) {
                if (!first) first = clock_.t;
                writes_.emplace_back(bytes.begin(), bytes.end());
                // Lets a test charge time for a write; the argument is the number of writes so
                // far.
                if (write_takes_) clock_.t += write_takes_(writes_.size());
                return true;
            },
            clock_, counters_, test_mode);
    }

    CapturePart part_;
    TestClock clock_;
    CaptureCounters counters_;
    std::vector<std::vector<uint8_t>> writes_;
    std::function<std::chrono::nanoseconds(size_t)> write_takes_;
};

// One picture and 2000 ms at 30 writes per second give 60 writes, all repeating that picture, with
// none dropped.
TEST_F(FrameWriter, RepeatsTheLastPicture30TimesASecond) {
    post_frame(part_, frame_of(7));
    run(2000ms);
    EXPECT_EQ(writes_.size(), 60u);
    EXPECT_EQ(counters_.frames_encoded.load(), 60u);
    EXPECT_EQ(counters_.frames_dropped.load(), 0u);
    EXPECT_EQ(writes_.back(), std::vector<uint8_t>(6, 7));
    EXPECT_TRUE(part_.time_anchor()) << "the first picture sets the time anchor";
}

// The slot keeps only the newest picture; a 1 ms run stops right after the first write.
TEST_F(FrameWriter, OfTwoPicturesPostedBeforeItWakesOnlyTheSecondIsWritten) {
    post_frame(part_, frame_of(1));
    post_frame(part_, frame_of(2));
    run(1ms);
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(writes_[0], std::vector<uint8_t>(6, 2));
}

// The first write takes one interval plus `late`. A 40 ms overrun passes the next frame's deadline
// by more than one interval and counts one drop; 20 ms counts none. Either way the longest write
// is at least 33333 µs.
TEST_F(FrameWriter, AWriteAWholeIntervalLateCountsADrop) {
    for (auto late : {40ms, 20ms}) {
        CapturePart part;
        part.width = part.height = 2;
        CaptureCounters counters;
        TestClock clock;
        size_t n = 0;
        post_frame(part, frame_of(3));
        clock.on_wait = [&] { part.stopping = n >= 3; };
        run_frame_writer(
            part,
            [&](Bytes) {
                // The first write ends `late` after the second frame's deadline.
                if (++n == 1) clock.t += std::chrono::nanoseconds(33'333'333) + late;
                if (n >= 3) part.stopping = true;
                return true;
            },
            clock, counters, false);
        EXPECT_EQ(counters.frames_dropped.load(), late == 40ms ? 1u : 0u) << late.count();
        EXPECT_GE(counters.stdin_write_max_us.load(), 33'333u);
    }
}

// In test mode ffmpeg makes its own pictures, so the posted one is never written; once stopping,
// only the quit byte is sent.
TEST_F(FrameWriter, InTestModeItWritesOnlyTheQuitCommandOnceStopped) {
    post_frame(part_, frame_of(1));
    part_.stopping = true;
    run(1000ms, true);
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(writes_[0], std::vector<uint8_t>{'q'});
}

// A failing write makes the writer return and marks the part's encoder as ended.
TEST_F(FrameWriter, AFailedWriteEndsThePartsEncoder) {
    post_frame(part_, frame_of(1));
    run_frame_writer(part_, [](Bytes) { return false; }, clock_, counters_, false);
    EXPECT_TRUE(part_.encoder_ended);
}

// A part that ffmpeg captures itself (gfx set) or a voice-only part ignores posted pictures, so
// its slot stays empty.
TEST(PostFrame, OnlyAPartFedByTheAppTakesPictures) {
    CapturePart gfx;
    gfx.gfx = ScreenTarget{GfxSourceKind::display, 1};
    post_frame(gfx, frame_of(1));
    EXPECT_FALSE(gfx.frame_slot);
    CapturePart voice;
    voice.voice_only = true;
    post_frame(voice, frame_of(1));
    EXPECT_FALSE(voice.frame_slot);
}

class SoundWrite : public ::testing::Test {
protected:
    // Ignoring SIGPIPE lets a write to the closed socket in the failure test return an error
    // instead of ending the process. The non-blocking reader lets received() drain without
    // waiting, and the anchor puts t0_ at wall time 0.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        writer_.connection = UniqueFd(fds[0]);
        reader_ = UniqueFd(fds[1]);
        ::fcntl(reader_.get(), F_SETFL, O_NONBLOCK);
        part_.set_time_anchor({t0_, 0});
    }
    // Sample frames that reached the other end.
    uint64_t received() {
        uint64_t bytes = 0;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(reader_.get(), buf, sizeof buf)) > 0) bytes += static_cast<uint64_t>(n);
        return bytes / 4;
    }
    void write_chunk(uint64_t frames, Instant at) {
        std::vector<uint8_t> chunk(frames * 4, 1);
        audio_track_write(part_, writer_, 1, chunk, at, counters_);
    }
    // Converts sample frames at 48 kHz to whole microseconds: 1920 gives 40000 µs and 1440 gives
    // 30000 µs.
    static Instant::duration frames_in(uint64_t frames) { return std::chrono::microseconds(frames * 1'000'000 / 48'000); }

    Instant t0_ = MonoClock::now();
    CapturePart part_;
    SoundWriterState writer_;
    UniqueFd reader_;
    CaptureCounters counters_;
};

// At 40 ms with nothing written, 1920 frames are expected, a lag over the 1440 frames of 30 ms. So
// 1920 frames of silence go ahead of the 960-frame chunk, and written becomes 2880.
TEST_F(SoundWrite, ATrackMoreThan30msBehindGetsSilenceFirst) {
    write_chunk(960, t0_ + frames_in(1920));
    EXPECT_EQ(received(), 1920u + 960u);
    EXPECT_EQ(counters_.audio_silence_samples[1].load(), 1920u);
    EXPECT_EQ(counters_.audio_lag_samples[1].load(), 1920);
    EXPECT_EQ(writer_.written, 2880u);
}

// A lag of exactly 1440 frames (30 ms) is not more than the limit, so only the chunk is sent.
TEST_F(SoundWrite, ATrackExactly30msBehindGetsNoSilence) {
    write_chunk(960, t0_ + frames_in(1440));
    EXPECT_EQ(received(), 960u);
    EXPECT_EQ(counters_.audio_silence_samples[1].load(), 0u);
}

// With 2000 frames already written at the anchor, the track is 2000 frames ahead, so the whole
// 960-frame chunk is dropped and written stays unchanged.
TEST_F(SoundWrite, ATrackAheadOfTheClockDropsTheChunksHead) {
    writer_.written = 2000;
    write_chunk(960, t0_);
    EXPECT_EQ(received(), 0u);
    EXPECT_EQ(counters_.audio_dropped_samples[1].load(), 960u);
    EXPECT_EQ(counters_.audio_lag_samples[1].load(), -2000);
    EXPECT_EQ(writer_.written, 2000u);
    // 10 ms in (480 sample frames expected), nothing written yet, a chunk of 1968: it would end
    // more than 30 ms ahead, so only its last 480 stay.
    writer_.written = 0;
    write_chunk(1968, t0_ + 10ms);
    EXPECT_EQ(received(), 480u);
    // The drop counter adds up across writes: 960 from the first chunk plus 1488 from the second.
    EXPECT_EQ(counters_.audio_dropped_samples[1].load(), 960u + 1488u);
}

// A chunk stamped before the anchor is placed at the anchor, so no silence is padded and nothing
// is dropped.
TEST_F(SoundWrite, AChunkFromBeforeTheAnchorCountsAsAtTheAnchor) {
    write_chunk(960, t0_ - 1s);
    EXPECT_EQ(received(), 960u);
    EXPECT_EQ(counters_.audio_silence_samples[1].load(), 0u);
}

// With the reading end closed the write fails: the connection is closed, the encoder is marked
// ended and written stays 0.
TEST_F(SoundWrite, AFailedWriteLosesTheConnectionAndEndsTheEncoderUnlessStopping) {
    reader_.reset();
    write_chunk(960, t0_);
    EXPECT_FALSE(writer_.connection.valid());
    EXPECT_TRUE(part_.encoder_ended);
    EXPECT_EQ(writer_.written, 0u);
    write_chunk(960, t0_);  // measured, not written: nothing happens without a connection
}

// While ffmpeg captures the picture, the backlog keeps chunks up to 30 s older than the newest
// one. At exactly 30 s both chunks stay; 1 ns later the oldest one goes. Once no part is live, the
// chunk at 61 s leaves the backlog empty.
TEST(SoundChunkIn, TheBacklogKeeps30SecondsWhileFfmpegCapturesThePicture) {
    RecorderState recorder;
    auto part = std::make_shared<CapturePart>();
    part->gfx = ScreenTarget{GfxSourceKind::display, 1};
    recorder.live.set(part);
    const std::vector<uint8_t> chunk(16, 0);
    const Instant t0 = MonoClock::now();
    sound_chunk_in_at(recorder, 0, chunk, t0);
    sound_chunk_in_at(recorder, 0, chunk, t0 + 30s);
    EXPECT_EQ(recorder.recent_sound[0].with([](const SoundBacklog& b) { return b.chunks.size(); }), 2u);
    sound_chunk_in_at(recorder, 0, chunk, t0 + 30s + 1ns);
    EXPECT_EQ(recorder.recent_sound[0].with([](const SoundBacklog& b) { return b.chunks.front().at; }), t0 + 30s);

    recorder.live.set(nullptr);
    sound_chunk_in_at(recorder, 0, chunk, t0 + 61s);  // 30 s after the part: nothing is kept any more
    EXPECT_EQ(recorder.recent_sound[0].with([](const SoundBacklog& b) { return b.chunks.size(); }), 0u);
}

class CarryOver : public test::LoggedTest {};

// A continued part logs how far after the anchor its kept microphone sound starts: 500 ms when the
// backlog's first chunk is 500 ms in, and 30000 ms when the backlog is empty. The capture id is
// the gap, so each pass looks for its own log line.
TEST_F(CarryOver, AContinuedPartNamesTheGapInTheSoundItKept) {
    for (auto [first_chunk, gap] : {std::pair{std::optional(500ms), 500}, std::pair{std::optional<std::chrono::milliseconds>(), 30000}}) {
        RecorderState recorder;
        CapturePart part;
        part.capture_id = std::to_string(gap);
        part.continued = true;
        part.gfx = ScreenTarget{GfxSourceKind::display, 1};
        const Instant anchor = MonoClock::now();
        part.set_time_anchor({anchor, 0});
        if (first_chunk)
            recorder.recent_sound[1].with([&](SoundBacklog& b) { b.chunks.push_back({anchor + *first_chunk, {}}); });
        part.stopping = true;  // the feeder ends after the carry-over
        audio_feeder(part, recorder, 1);
        EXPECT_NE(log_text().find("capture " + part.capture_id + " mic sound kept only from " + std::to_string(gap) +
                                  " ms after where it continues"),
                  std::string::npos)
            << log_text();
    }
}

}  // namespace
}  // namespace qvn
