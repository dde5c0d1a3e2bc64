#pragma once
// The shared record of one running capture (one ffmpeg process) and of its two tracks, as far as
// the output readers and piece writers use it. Every group of fields has its own lock; holders
// take one, copy or change the value and let go (the piece writer's order is: track, session,
// sound writer, record_lock, cap, init info, init bytes).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "record/media.hpp"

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

// What the piece writer takes of a sound source's writer: the loudness measured since the last
// finished piece of its track.
struct SoundWriterState {
    std::vector<double> loudness;
};

// Process-wide picture counters that the progress reader adds to.
struct CaptureCounters {
    std::atomic<uint64_t> frames_encoded{0};
    std::atomic<uint64_t> frames_captured{0};
    std::atomic<uint64_t> pictures_arrived{0};
};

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

struct CapturePart {
    std::string room_id;
    std::string capture_id;
    Json descriptor = Json::object();
    bool voice_only = false;
    bool continued = false;

    std::atomic<bool> stopping{false};
    std::atomic<bool> encoder_ended{false};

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
