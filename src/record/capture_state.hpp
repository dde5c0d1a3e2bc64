#pragma once
// The shared record of one running capture (one ffmpeg process) and of its two tracks, as far as
// the output readers and piece writers use it. Every group of fields has its own lock; holders
// take one, copy or change the value and let go (the piece writer's order is: track, session,
// sound writer, record_lock, cap, init info, init bytes).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "app/app.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "platform/screen_source.hpp"
#include "record/loudness.hpp"
#include "record/media.hpp"
#include "record/nv12.hpp"

namespace qvn {

using SteadyTime = std::chrono::steady_clock::time_point;

template <class T>
struct Guarded {
    mutable std::mutex lock;
    T value{};
};

// Incremental SHA-256 with a lowercase hexadecimal result.
class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&state_); }
    void update(Bytes bytes) { crypto_hash_sha256_update(&state_, bytes.data(), bytes.size()); }
    std::string finish_hex();

private:
    crypto_hash_sha256_state state_{};
};

std::string hex_string(Bytes bytes);
std::string sha256_hex(Bytes bytes);

// A monotonic instant and the corrected wall-clock microseconds of the same moment: decode time 0
// of a track's stream.
struct TimeAnchor {
    SteadyTime instant;
    int64_t us = 0;
};

// An entry of a track's recent pieces: the piece number and the recording it was filed under.
struct RecentPiece {
    uint32_t n = 0;
    std::optional<std::string> set;
    bool operator==(const RecentPiece&) const = default;
};

// The piece being written, under its ".part" name.
struct OpenPiece {
    std::filesystem::path folder;
    std::optional<std::string> set;
    UniqueFd file;
    Sha256 sha;
    uint64_t size = 0;
    int64_t start_us = 0;
    uint32_t n = 0;
    uint32_t fragments = 0;
    bool failed = false;
};

inline constexpr size_t recent_pieces_kept = 8;

struct TrackState {
    std::deque<RecentPiece> recent;  // newest last
    std::optional<OpenPiece> open;
    TimescaleMap timescales;
    int64_t last_fragment_time = 0;
    int64_t last_fragment_gap = 0;
    uint32_t last_piece_number = 0;
};

// One sound source's writer towards ffmpeg: the loudness measured since the last finished piece
// of its track (the piece writer takes it), the sample frames written so far and ffmpeg's sound
// input connection.
struct SoundWriterState {
    LoudnessMeter loudness;
    uint64_t written = 0;
    UniqueFd connection;
};

// Process-wide counters of pictures and sound that the health readings use: the progress reader,
// the frame handler, the frame writer and the sound writers add to them.
struct CaptureCounters {
    std::atomic<uint64_t> frames_encoded{0};
    std::atomic<uint64_t> frames_captured{0};
    std::atomic<uint64_t> pictures_arrived{0};
    std::atomic<uint64_t> frames_dropped{0};
    std::atomic<uint64_t> stdin_write_total_us{0};
    std::atomic<uint64_t> stdin_write_max_us{0};
    std::array<std::atomic<int64_t>, 2> audio_lag_samples{};
    std::array<std::atomic<uint64_t>, 2> audio_silence_samples{};
    std::array<std::atomic<uint64_t>, 2> audio_dropped_samples{};
};
CaptureCounters& capture_counters();

struct CaptureTiming {
    std::optional<SteadyTime> started;
    std::optional<SteadyTime> last_picture;
    std::optional<SteadyTime> output_awaited_since;
    bool write_in_progress = false;
};

struct PictureStats {
    uint64_t frames = 0;
    uint64_t pictures = 0;
    SteadyTime newest_picture_at{};
};

// A queue of sound chunks waiting for a part's audio feeder.
struct SoundMailbox {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<SoundChunk> chunks;
};

struct CapturePart {
    std::string room_id;
    std::string capture_id;
    Json descriptor = Json::object();
    bool voice_only = false;
    bool continued = false;

    // What ffmpeg captures itself; none when the app feeds the pictures or the part is voice only.
    std::optional<ScreenTarget> gfx;
    std::string quality;   // the preset in effect at the start
    std::string encoder;
    std::string codec;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t kbps = 0;
    // ffmpeg's process id: the listeners keep only its connections (0 accepts any).
    pid_t pid = 0;
    // The start instant of a part that continues the last one; the frame writer paces from it.
    std::optional<SteadyTime> continuation_start;

    std::atomic<bool> stopping{false};
    std::atomic<bool> encoder_ended{false};
    std::atomic<bool> fell_behind{false};
    std::atomic<bool> picture_stopped{false};

    // The process slot: ffmpeg and its job.
    Guarded<std::optional<JobChild>> process;
    // Second handles of the sound connections ffmpeg made, shut down when the part stops.
    Guarded<std::vector<UniqueFd>> input_connections;
    Guarded<std::vector<std::thread>> output_readers;

    // The frame writer's one-picture mailbox.
    std::mutex frame_lock;
    std::condition_variable frame_wake;
    Nv12Frame frame_slot;
    std::array<SoundMailbox, 2> sound_mailboxes;

    CapturePart() = default;
    CapturePart(const CapturePart&) = delete;
    CapturePart& operator=(const CapturePart&) = delete;
    // A part dropped without stop_ffmpeg lets its readers go instead of ending the process.
    ~CapturePart();

    Guarded<CaptureTiming> timing;
    std::array<Guarded<TrackState>, 2> tracks;
    std::array<Guarded<SoundWriterState>, 2> sound_writers;
    Guarded<PictureStats> picture_stats;

    // Both tracks' InitInfo ({"size", "sha256"} or null), their init bytes, and the pair last
    // written in a cap record.
    Guarded<std::array<Json, 2>> init_info;
    Guarded<std::array<std::optional<std::vector<uint8_t>>, 2>> init_bytes;
    Guarded<std::optional<std::array<Json, 2>>> cap_written;

    // Each anchor is set at most once; the setters answer whether this call set it.
    bool set_time_anchor(TimeAnchor a);
    bool set_voice_time_anchor(TimeAnchor a);
    std::optional<TimeAnchor> time_anchor() const;
    std::optional<TimeAnchor> voice_time_anchor() const;
    // Track 0 ("v") counts from the time anchor; track 1 ("m") from the voice anchor when set.
    std::optional<TimeAnchor> anchor_for_track(int track) const;

private:
    mutable std::mutex anchor_lock_;
    std::optional<TimeAnchor> time_anchor_;
    std::optional<TimeAnchor> voice_time_anchor_;
};

inline const char* track_name(int track) { return track == 0 ? "v" : "m"; }

}  // namespace qvn
