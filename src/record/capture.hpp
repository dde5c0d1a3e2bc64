#pragma once
// The start and the stop of one part: one ffmpeg process in a job of its own with four loopback
// listeners (game sound and microphone in, tracks "v" and "m" out), the threads that feed it and
// read it, and the ordered stop (inputs closed, ffmpeg given 10 s, its job ended, the output
// readers joined, so the last pieces are on disk when the stop returns).
//
// start_capture runs on the supervisor's thread under the live slot's lock and takes the
// recorder's other locks one at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "base/result.hpp"
#include "record/capture_state.hpp"
#include "record/pieces.hpp"

namespace qvn {

inline constexpr std::string_view ffmpeg_missing_text = "ffmpeg is not installed yet";

// What the supervisor asks for.
struct CaptureRequest {
    std::string room_id;
    uint32_t source_width = 0;  // the newest picture size; 0 x 0 for voice only
    uint32_t source_height = 0;
    bool voice_only = false;
    std::optional<ScreenTarget> gfx;  // ffmpeg captures this itself; none: the app feeds pictures
    // The end times (game track, voice track) of the part this one continues.
    std::optional<std::pair<int64_t, int64_t>> continuation;
};

// Starts a part; the error text is shown in the status ("ffmpeg is not installed yet" or the
// system's reason). Listeners already bound are closed on a failure; folders made stay.
Result<std::shared_ptr<CapturePart>> start_capture(const std::shared_ptr<App>& app, CaptureRequest request);

// Ends the part in order; blocks up to 10 s for ffmpeg, then kills its job.
void stop_ffmpeg(CapturePart& part);

// The processor time of the part's job in ms; none while its process slot is busy (a stop waits).
std::optional<uint64_t> ffmpeg_cpu_ms(CapturePart& part);
// The new pictures that ffmpeg's progress report counted.
uint64_t part_picture_count(CapturePart& part);
// Where the track (0 "v", 1 "m") is recorded up to, in corrected wall-clock microseconds.
std::optional<int64_t> track_end_us(CapturePart& part, int track);

// A continued part's time bases: for each end time T before `now_us` the pair (start moved back by
// now - T, T) when that instant exists, else (start, now).
std::pair<TimeAnchor, TimeAnchor> continuation_bases(int64_t end_v_us, int64_t end_m_us, Instant start,
                                                     int64_t now_us);

// The descriptor merged into the part's rec and cap records.
Json capture_descriptor(const CaptureLabels& labels, bool voice_only, uint32_t width, uint32_t height,
                        uint32_t kbps, const std::string& encoder, const std::string& codec);

// What the piece writer needs of the App, for one part's readers.
std::shared_ptr<const PieceEnv> piece_env_for(const std::shared_ptr<App>& app);


// The recorder's services that live above it, plugged in at start.
struct RecorderHooks {
    std::function<void(const std::filesystem::path& folder)> forget_listing;
};
RecorderHooks& recorder_hooks();

}  // namespace qvn
