#pragma once
// Thumbnails: one 480 x 270 JPEG per recording of the open room, the first picture of the piece in
// the middle of a member's picture capture, in <room>/thumbs/<recording>.16x9.jpg.
//
// One thread makes them. It wakes every 5 s and, unless the room, its member logs or the recording
// files changed (or 600 s passed), ends the cycle at once. A full pass walks the recordings and
// makes each missing thumbnail with one ffmpeg run at lower priority. A failure blocks that
// recording for 600 s; a recording still being recorded, or whose files are still arriving, is
// left for a later pass.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "base/result.hpp"
#include "rooms/views.hpp"

namespace qvn {

inline constexpr auto thumbnail_cycle_pause = std::chrono::seconds(5);
inline constexpr auto thumbnail_retry_after = std::chrono::seconds(600);
inline constexpr auto thumbnail_ffmpeg_limit = std::chrono::seconds(30);

// What the last full pass looked at.
struct ThumbnailPass {
    std::optional<std::string> room;
    std::vector<std::tuple<std::string, uint64_t, uint64_t, int64_t>> members;  // id, records, bytes, offset
    uint64_t files_changed = 0;
    std::optional<Instant> started;
};

// The thread body: a cycle every 5 s until the exit begins.
void thumbnail_worker(std::shared_ptr<App> app);

// One cycle (without its sleep) at monotonic time `now` with the ffmpeg of `ffmpeg`; true when it
// was a full pass.
bool thumbnail_cycle(App& app, ThumbnailPass& last, const std::string& ffmpeg, Instant now);

// Forgets every known thumbnail at or below `path`, so the next full pass checks them again.
void forget_known_thumbnails(const std::filesystem::path& path);

// Blocks "<room>/<recording>" for 600 s from now.
void mark_thumbnail_failed(const std::string& recording_key);

// The index of the piece holding the middle of pieces of these durations: the first at which twice
// the running sum reaches the total. None when the total is not above 0.
std::optional<size_t> middle_piece(const std::vector<int64_t>& durations);

// ffmpeg's arguments: the first picture of `input`, scaled to cover 480 x 270 and cropped to it in
// the middle, as a JPEG of quality 5 in `output`.
std::vector<std::string> thumbnail_ffmpeg_args(const std::filesystem::path& input,
                                               const std::filesystem::path& output);

// Makes the thumbnail of `recording` from piece `index` (0-based, among the leading run) of the
// player's picture track of `capture`.
Status make_thumbnail(App& app, std::string_view room_id, std::string_view recording, const RecordingPlayer& player,
                      std::string_view capture, size_t index, const std::string& ffmpeg);

}  // namespace qvn
