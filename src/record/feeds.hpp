#pragma once
// What goes into a part's ffmpeg: NV12 pictures through its standard input at 30 frames a second
// (the frame writer, fed by a one-picture mailbox), and the game sound and the microphone over two
// loopback connections, each kept on the clock by padding silence or dropping samples.
//
// A failed write towards ffmpeg sets the part's encoder-ended flag; the supervisor replaces the
// part. The frame writer paces against a fixed base and a frame count, so sleeping never drifts.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "record/capture_state.hpp"
#include "record/media.hpp"
#include "record/nv12.hpp"

namespace qvn {

inline constexpr uint64_t sound_rate = 48'000;      // sample frames a second
inline constexpr uint64_t sound_tolerance = 1'440;  // 30 ms
inline constexpr std::chrono::nanoseconds frame_interval{33'333'333};

// The clock of the feeds: the monotonic instant, the corrected wall clock, and the frame writer's
// timed wait on its mailbox (a test's clock jumps to the deadline).
class FeedClock {
public:
    virtual ~FeedClock() = default;
    virtual Instant now() = 0;
    virtual int64_t corrected_now_us() = 0;
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Instant deadline) = 0;
};
FeedClock& real_feed_clock();


// Whether the part's pictures come from the app (not captured by ffmpeg, not voice only).
inline bool pictures_fed(const CapturePart& part) { return !part.gfx && !part.voice_only; }

// --- Pictures

// Puts the frame into the mailbox (replacing one not taken yet) and wakes the writer, when the
// part's pictures are fed by the app and it is not stopping; otherwise the frame is let go.
void post_frame(CapturePart& part, Nv12Frame frame);

// Writes one whole frame towards ffmpeg; false when the write failed.
using FrameOutput = std::function<bool(Bytes)>;

// The frame writer's loop until the part stops or a write fails (which sets encoder-ended). In
// test mode, or when ffmpeg captures the picture itself, it only writes "q" once stopped.
void run_frame_writer(CapturePart& part, const FrameOutput& out, FeedClock& clock, CaptureCounters& counters,
                      bool test_mode);
// Thread body over ffmpeg's standard input, closed at the end.
void frame_writer(std::shared_ptr<CapturePart> part, UniqueFd stdin_fd, bool test_capture);

// The pacing of frame c + 1 after c frames from `base`: its deadline, and whether a write ending
// at `now` is late (go on at once) and dropped (a whole interval late).
struct FramePace {
    Instant deadline;
    bool late = false;
    bool dropped = false;
};
FramePace frame_pace(Instant base, uint64_t frames_written, Instant now);

// --- Sound

// The anchor a sound source counts from: the time anchor for 0; the voice anchor (else the time
// anchor) for 1.
std::optional<TimeAnchor> sound_anchor(const CapturePart& part, int source);

// Aligns, measures and writes one chunk of the source; the caller holds the writer's lock.
void audio_track_write(CapturePart& part, SoundWriterState& writer, int source, Bytes chunk, Instant captured,
                       CaptureCounters& counters);

// Hands one chunk to the part: written at once when the app feeds the pictures (or voice only) and
// the part continues nothing; queued for the audio feeder otherwise (at most 30 s kept).
void push_sound_chunk(CapturePart& part, int source, Bytes chunk, Instant captured);

// Copies, oldest first, the chunks captured at or after `since`.
std::vector<SoundChunk> chunks_since(const std::deque<SoundChunk>& chunks, Instant since);

// The feeder of one source: first, for a continued part, the recent sound from where it
// continues; then the queued chunks until the part stops or its connection is gone.
void audio_feeder(CapturePart& part, RecorderState& recorder, int source);

// The intake of a sound capture thread's chunk (source 0 game sound, 1 microphone): kept in the
// recorder's recent sound while ffmpeg captures the picture itself (and 30 s after), and handed to
// the live part.
void sound_chunk_in(App& app, int source, Bytes chunk);
void sound_chunk_in_at(RecorderState& recorder, int source, Bytes chunk, Instant now);

}  // namespace qvn
