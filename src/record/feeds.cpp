/*
 * Feeds a capture part's pictures and sound to ffmpeg. post_frame keeps only the newest NV12 frame
 * in a single slot. The frame writer repeats or replaces that frame at capture_fps, measured from
 * the part's time anchor, and counts late and dropped frames. Sound chunks of 4-byte sample frames
 * are placed against their track's anchor: gaps are padded with silence and audio running ahead
 * beyond the tolerance is trimmed. A part fed by the app that continues nothing writes sound
 * directly on the caller's thread. Other parts go through a per-source mailbox drained by
 * audio_feeder, which for a continued part first replays the recorder's recent backlog.
 */
#include "record/feeds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "platform/pipe_size.hpp"
#include "record/loudness.hpp"
#include "record/recorder.hpp"

namespace qvn {

namespace {

using namespace std::chrono_literals;

// Both the mailbox and the recorder's backlog drop chunks older than this, so a continued part can
// recover at most 30 s of sound.
constexpr auto sound_kept = 30s;

// The feed code takes a FeedClock so that time and waiting can be supplied from outside. This one
// uses MonoClock and a plain condition-variable wait.
class RealFeedClock final : public FeedClock {
public:
    Instant now() override { return MonoClock::now(); }
    int64_t corrected_now_us() override { return qvn::corrected_now_us(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Instant deadline) override {
        wake.wait_until(lock, deadline);
    }
};

// On failure, compare_exchange_weak reloads seen. The loop therefore ends as soon as the stored
// maximum is at least value.
void raise_max(std::atomic<uint64_t>& max, uint64_t value) {
    uint64_t seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

// Saturates instead of wrapping, so the comparisons in audio_track_write stay ordered even near
// the top of the range.
uint64_t add_capped(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Sample frames expected at `captured`: floor(seconds since the anchor x 48,000), 0 before it.
uint64_t expected_position(Instant anchor, Instant captured) {
    double seconds = std::chrono::duration<double>(captured - anchor).count();
    // Negative and NaN durations both fail this test and give 0.
    if (!(seconds > 0)) return 0;
    double frames = std::floor(seconds * double(sound_rate));
    // The clamp comes before the cast because converting a double of 2^64 or more to uint64_t is
    // undefined.
    if (frames >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(frames);
}

// Silence goes out in blocks of at most a second, so a long gap never needs one huge buffer.
bool write_silence(int fd, uint64_t frames) {
    // Zero bytes, 4 per sample frame. Example: 2.5 × sound_rate frames go out as writes of
    // sound_rate, sound_rate and 0.5 × sound_rate frames; the first failed write stops the loop.
    static const std::vector<uint8_t> second(sound_rate * 4, 0);
    while (frames > 0) {
        const uint64_t n = std::min<uint64_t>(frames, sound_rate);
        if (!write_all(fd, std::span<const uint8_t>(second.data(), static_cast<size_t>(n * 4)))) return false;
        frames -= n;
    }
    return true;
}

const char* source_name(int source) { return source == 0 ? "app" : "mic"; }

}  // namespace

FeedClock& real_feed_clock() {
    static RealFeedClock clock;
    return clock;
}

// --- Pictures

void post_frame(CapturePart& part, Nv12Frame frame) {
    // Parts whose pictures are not fed by the app ignore frames. A frame that was never written is
    // replaced, so only the newest one ever reaches ffmpeg.
    if (!pictures_fed(part) || part.stopping) return;
    {
        std::lock_guard g(part.frame_lock);
        part.frame_slot = std::move(frame);
    }
    part.frame_wake.notify_one();
}

FramePace frame_pace(Instant base, uint64_t frames_written, Instant now) {
    // 128-bit arithmetic keeps frames_written × 10^9 from overflowing. Example: with capture_fps
    // 30, three frames written put the deadline 100 ms after base; dropped is set only once now is
    // a whole frame_interval past that deadline.
    const auto offset = std::chrono::nanoseconds(static_cast<int64_t>(
        static_cast<unsigned __int128>(frames_written) * 1'000'000'000u / capture_fps));
    FramePace pace;
    pace.deadline = base + std::chrono::duration_cast<MonoClock::duration>(offset);
    pace.late = now >= pace.deadline;
    pace.dropped = now >= pace.deadline + std::chrono::duration_cast<MonoClock::duration>(frame_interval);
    return pace;
}

void run_frame_writer(CapturePart& part, const FrameOutput& out, FeedClock& clock, CaptureCounters& counters,
                      bool test_mode) {
    // Here ffmpeg makes its own pictures. The writer only waits for stopping and then sends 'q',
    // which ffmpeg reads on standard input as its quit key.
    if (test_mode || part.gfx) {
        {
            std::unique_lock g(part.frame_lock);
            part.frame_wake.wait(g, [&] { return part.stopping.load(); });
        }
        static const uint8_t quit = 'q';
        (void)out(Bytes(&quit, 1));
        return;
    }

    Nv12Frame frame;
    {
        std::unique_lock g(part.frame_lock);
        // A new part waits for its first picture. A continued part starts at once, using whatever
        // is in the slot or a black frame.
        if (!part.continuation_start) {
            part.frame_wake.wait(g, [&] { return part.frame_slot || part.stopping.load(); });
            // Stopping before any picture arrived returns without setting a time anchor.
            if (!part.frame_slot) return;
        }
        frame = std::move(part.frame_slot);
        part.frame_slot.reset();
    }
    if (!frame) frame = black_nv12_frame(part.width, part.height);

    // The anchor is taken just before the first picture is written, so picture time and sound
    // placement start together.
    part.set_time_anchor(TimeAnchor{clock.now(), clock.corrected_now_us()});
    const TimeAnchor anchor = *part.time_anchor();
    // A continued part paces from continuation_start, so the frame count also covers the time
    // before this part's anchor.
    const Instant base = part.continuation_start.value_or(anchor.instant);

    if (part.continuation_start) {
        // One frame stands for the gap since the earlier part ended; the command shifts the
        // timestamps to match.
        if (!out(*frame)) {
            part.encoder_ended = true;
            return;
        }
        // Example: with capture_fps 30, a 0.2 s difference adds llround(6) = 6 frames to the
        // count. A negative or zero difference still counts one frame for the frame written above.
        double gap = std::chrono::duration<double>(*part.continuation_start - anchor.instant).count();
        if (!(gap > 0)) gap = 0;
        counters.frames_encoded += std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(gap * capture_fps)));
    }

    uint64_t written = 0;
    while (!part.stopping) {
        {
            std::lock_guard g(part.frame_lock);
            // Without a new picture the previous frame is written again, so ffmpeg gets a steady
            // frame rate.
            if (part.frame_slot) frame = std::move(part.frame_slot);
            part.frame_slot.reset();
        }
        const Instant started = clock.now();
        {
            std::lock_guard g(part.timing.lock);
            CaptureTiming& t = part.timing.value;
            // output_awaited_since restarts at the first write, or after more than 2 s without
            // one. During back-to-back writes it keeps marking the start of the stretch.
            // write_in_progress is set only for the duration of out().
            if (!t.output_awaited_since || !t.last_picture || *t.last_picture + 2s < started)
                t.output_awaited_since = started;
            t.last_picture = started;
            t.write_in_progress = true;
        }
        const bool ok = out(*frame);
        // Negative durations are clamped to 0 before they are added to the counters.
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - started).count();
        counters.stdin_write_total_us += static_cast<uint64_t>(std::max<int64_t>(0, took));
        raise_max(counters.stdin_write_max_us, static_cast<uint64_t>(std::max<int64_t>(0, took)));
        {
            std::lock_guard g(part.timing.lock);
            part.timing.value.write_in_progress = false;
        }
        if (!ok) {
            part.encoder_ended = true;
            return;
        }
        counters.frames_encoded += 1;
        written += 1;
        const FramePace pace = frame_pace(base, written, clock.now());
        // A late frame skips the wait, so the next write follows at once to catch up. dropped only
        // counts how far behind the writer is; no frame is left out.
        if (pace.late) {
            if (pace.dropped) counters.frames_dropped += 1;
            continue;
        }
        std::unique_lock g(part.frame_lock);
        // A new picture only wakes the writer early; it waits out the rest of the interval.
        while (!part.stopping && clock.now() < pace.deadline) clock.wait_until(g, part.frame_wake, pace.deadline);
    }
}

// The UniqueFd is owned here and is closed when this function returns.
void frame_writer(std::shared_ptr<CapturePart> part, UniqueFd stdin_fd, bool test_capture) {
    const int fd = stdin_fd.get();
    // Room for a whole frame: ffmpeg then takes one in a single wake instead of one per 64 KiB.
    widen_pipe(fd, nv12_size(part->width, part->height));
    run_frame_writer(
        *part, [fd](Bytes bytes) { return write_all(fd, bytes).ok(); }, real_feed_clock(), capture_counters(),
        test_capture);
    // Closing the handle is the end of ffmpeg's picture input.
}

// --- Sound

std::optional<TimeAnchor> sound_anchor(const CapturePart& part, int source) {
    // Source 0 is the app's track 0; any other source uses track 1.
    return part.anchor_for_track(source == 0 ? 0 : 1);
}

// Example with a tolerance of 100: written 1000 and expected 1500 pad 500 frames of silence before
// the chunk. Written 1000, expected 1050 and a 480-frame chunk drop the first 430 frames, so the
// track ends at 1050. When written is already at or past expected, the whole chunk is dropped.
void audio_track_write(CapturePart& part, SoundWriterState& writer, int source, Bytes chunk, Instant captured,
                       CaptureCounters& counters) {
    auto anchor = sound_anchor(part, source);
    if (!anchor) return;
    const uint64_t frames = chunk.size() / 4;
    const uint64_t e = expected_position(anchor->instant, captured);
    const uint64_t w = writer.written;

    uint64_t pad = 0, drop = 0;
    if (add_capped(w, sound_tolerance) < e) {
        pad = e - w;
    } else if (add_capped(w, frames) > add_capped(e, sound_tolerance)) {
        drop = std::min(frames, add_capped(w, frames) - e);
    }
    const Bytes kept = chunk.subspan(static_cast<size_t>(drop * 4), static_cast<size_t>((frames - drop) * 4));

    // Without a connection, nothing is counted or written, and written does not advance.
    if (!writer.connection.valid()) return;
    const size_t s = source == 0 ? 0 : 1;
    counters.audio_silence_samples[s] += pad;
    counters.audio_dropped_samples[s] += drop;
    counters.audio_lag_samples[s].store(static_cast<int64_t>(e - w));

    const int fd = writer.connection.get();
    bool ok = write_silence(fd, pad);
    if (ok && !kept.empty()) ok = write_all(fd, kept).ok();
    if (ok) {
        writer.written = w + pad + kept.size() / 4;
        // The padding is not the track's sound: only what it delivered is measured.
        k_weighted_power(writer.loudness, kept);
        return;
    }
    // Resetting the connection makes later calls return above. A failure while stopping is not
    // reported as the encoder ending.
    writer.connection.reset();
    if (!part.stopping) part.encoder_ended = true;
}

// The direct path writes under the source's writer lock. Otherwise a copy goes to the mailbox,
// pruned to 30 s before this chunk's time.
void push_sound_chunk(CapturePart& part, int source, Bytes chunk, Instant captured) {
    if (!sound_anchor(part, source) || part.stopping) return;
    const size_t s = source == 0 ? 0 : 1;
    if (!part.gfx && !part.continued) {
        std::lock_guard g(part.sound_writers[s].lock);
        audio_track_write(part, part.sound_writers[s].value, source, chunk, captured, capture_counters());
        return;
    }
    SoundMailbox& box = part.sound_mailboxes[s];
    {
        std::lock_guard g(box.lock);
        while (!box.chunks.empty() && captured - box.chunks.front().at > sound_kept) box.chunks.pop_front();
        box.chunks.push_back(SoundChunk{captured, std::vector<uint8_t>(chunk.begin(), chunk.end())});
    }
    box.wake.notify_all();
}

std::vector<SoundChunk> chunks_since(const std::deque<SoundChunk>& chunks, Instant since) {
    std::vector<SoundChunk> out;
    for (const SoundChunk& c : chunks)
        if (c.at >= since) out.push_back(c);
    return out;
}

// For a continued part, backlog chunks from the anchor onward are replayed first. Mailbox chunks
// at or before the last replayed chunk are erased so none is written twice. The locks are taken
// backlog first, then mailbox, the same order sound_chunk_in_at uses.
void audio_feeder(CapturePart& part, RecorderState& recorder, int source) {
    const size_t s = source == 0 ? 0 : 1;
    SoundMailbox& box = part.sound_mailboxes[s];
    if (part.continued) {
        std::vector<SoundChunk> carried;
        const auto anchor = sound_anchor(part, source);
        recorder.recent_sound[s].with([&](SoundBacklog& backlog) {
            if (anchor) carried = chunks_since(backlog.chunks, anchor->instant);
            std::lock_guard g(box.lock);
            if (!carried.empty()) {
                const Instant last = carried.back().at;
                std::erase_if(box.chunks, [&](const SoundChunk& c) { return c.at <= last; });
            }
        });
        // The warning fires when the backlog has nothing from the anchor on, or when it starts
        // more than 200 ms late. The reported gap is capped at 30,000 ms, and an empty backlog
        // reports that cap.
        if (anchor && (carried.empty() || carried.front().at > anchor->instant + 200ms)) {
            int64_t gap_ms = 30'000;
            if (!carried.empty()) {
                gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(carried.front().at - anchor->instant).count();
                if (gap_ms > 30'000) gap_ms = 30'000;
            }
            log_warn("record", "capture {} {} sound kept only from {} ms after where it continues", part.capture_id,
                     source_name(source), gap_ms);
        }
        std::lock_guard g(part.sound_writers[s].lock);
        SoundWriterState& writer = part.sound_writers[s].value;
        // Loudness and position restart so the replayed chunks are placed from the anchor.
        writer.loudness = LoudnessMeter{};
        writer.written = 0;
        for (const SoundChunk& c : carried)
            audio_track_write(part, writer, source, c.bytes, c.at, capture_counters());
    }
    while (true) {
        SoundChunk chunk;
        {
            std::unique_lock g(box.lock);
            box.wake.wait(g, [&] { return !box.chunks.empty() || part.stopping.load(); });
            // Stopping ends the feeder even when chunks are still queued.
            if (part.stopping) return;
            chunk = std::move(box.chunks.front());
            box.chunks.pop_front();
        }
        std::lock_guard g(part.sound_writers[s].lock);
        SoundWriterState& writer = part.sound_writers[s].value;
        audio_track_write(part, writer, source, chunk.bytes, chunk.at, capture_counters());
        // Once a write has failed and dropped the connection, the feeder exits.
        if (!writer.connection.valid()) return;
    }
}

// The backlog is kept only until sound_kept after the last chunk that arrived while a gfx part was
// live; each such chunk pushes that limit forward. After it the backlog is cleared. Mailbox pushes
// happen inside the backlog lock, so audio_feeder's removal of duplicates sees the backlog and the
// mailbox in step.
void sound_chunk_in_at(RecorderState& recorder, int source, Bytes chunk, Instant now) {
    const size_t s = source == 0 ? 0 : 1;
    std::shared_ptr<CapturePart> part = recorder.live.get();
    // A part that the app feeds and that continues nothing writes the chunk itself, which may
    // block on ffmpeg: that happens after the backlog's lock is let go.
    const bool direct = part && !part->gfx && !part->continued;
    recorder.recent_sound[s].with([&](SoundBacklog& backlog) {
        if (part && part->gfx) backlog.keep_until = now + sound_kept;
        while (!backlog.chunks.empty() && now - backlog.chunks.front().at > sound_kept) backlog.chunks.pop_front();
        if (backlog.keep_until && now < *backlog.keep_until)
            backlog.chunks.push_back(SoundChunk{now, std::vector<uint8_t>(chunk.begin(), chunk.end())});
        else
            backlog.chunks.clear();
        if (part && !direct) push_sound_chunk(*part, source, chunk, now);
    });
    if (direct) push_sound_chunk(*part, source, chunk, now);
}

void sound_chunk_in(App& app, int source, Bytes chunk) { sound_chunk_in_at(app.recorder, source, chunk, MonoClock::now()); }

}  // namespace qvn
