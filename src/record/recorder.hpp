#pragma once
// The recorder's rules over its state in the App: the quality presets with their automatic
// step-downs and the bit-rate and size rules, the mix, the remembered picture size, the failure
// note with its back-off, the stalled test, whether recording works, and the snapshot of the live
// recording that the peers and the media server read.
//
// Every function takes the recorder's locks one at a time, except where it says otherwise; the
// instants come from the caller, so the rules run the same on a test's clock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "record/capture_state.hpp"

namespace qvn {

// --- Quality presets: 0 "light" (960 px), 1 "standard" (1280 px), 2 "high" (1920 px), 30 fps.

inline constexpr uint32_t capture_fps = 30;

// "high" 2, "light" 0, anything else 1.
int preset_level(std::string_view name);
std::string_view preset_name(int level);
// The widest picture of the named preset; a name that is none of the three counts as "standard".
uint32_t preset_width(std::string_view name);

// round(W x W x 9 x 0.0625 x 30 x 0.2 x factor / 1000), half away from zero, within 0..2^32-1.
uint32_t bitrate_kbps(uint32_t preset_width, double factor);

// The part's picture for a source picture: width = min(source width, preset width) rounded down
// to even; height = (source height x width + source width / 2) / source width (a width of 0
// counts as 1), rounded down to even, at least 2.
PictureSize part_picture_size(uint32_t source_width, uint32_t source_height, uint32_t preset_width);

// --- The mix: entry 0 "app", 1 "mic".

struct MixEntry {
    bool muted = false;
    double volume = 1.0;
};
MixEntry mix_entry(RecorderState& recorder, int index);
Json mix_entry_json(RecorderState& recorder, int index);

// --- Quality in effect

// The chosen preset lowered by the automatic step-downs.
std::string quality_in_effect(RecorderState& recorder);
// Lowers the preset in effect by one (logged) unless it is "light" already.
void step_down_quality(RecorderState& recorder, const CapturePart& part);

// --- Picture size

// keep and a size stored: the stored size; otherwise `width` x `height` is stored and answered.
PictureSize remember_picture_size(RecorderState& recorder, bool keep, uint32_t width, uint32_t height);

// The shared source is a window, a screen session runs and the newest picture is 5 whole seconds
// old or older.
bool picture_stalled(RecorderState& recorder, Instant now);

// --- Failures

// The wait after `count` failures in a row: 1, 2, 4, 8, 16, then 30 s.
uint32_t capture_retry_wait_s(uint32_t count);
// Records a failure: the count (back to 1 when `reset`), retry_at = now + wait, the status
// "Capture problem: {message}. Retrying in {wait} s." and the warning "capture problem: {}".
void note_capture_problem(RecorderState& recorder, bool reset, std::string_view message, Instant now);

// --- Whether recording works

// Steps 1-3 of the health test on a part's timing entry: false before its first output, and
// false while pictures go in and nothing came out for more than 10 s.
bool part_output_flowing(const CaptureTiming& timing, Instant now);
// A live part whose encoder has not ended and whose output flows.
bool is_recording(RecorderState& recorder, Instant now);

// --- The live recording for the peers and the media server

struct LiveRecordingInfo {
    std::string room_id;
    std::string capture_id;
    std::optional<int64_t> start_us;                 // the time anchor, when set
    std::array<std::vector<RecentPiece>, 2> pieces;  // "v" and "m", oldest first
};
std::optional<LiveRecordingInfo> live_recording_info(RecorderState& recorder);

// A copy of the track's recent pieces (0 "v", 1 "m"), taken under the track's lock.
std::vector<RecentPiece> track_pieces(CapturePart& part, int track);

}  // namespace qvn
