#pragma once
// The frame handler of an in-app screen capture. It runs on the capture's worker thread for every
// new BGRA picture: it counts it, keeps at most 30 a second on an even cadence, reports the
// picture's size, asks the supervisor for the live part, scales the picture into the part's frame
// (centred, black bars) while converting it to limited-range BT.709 NV12, and hands the frame to
// the part's frame writer and to the recorder's last frame.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "platform/screen_source.hpp"
#include "record/nv12.hpp"

namespace qvn {

// Where a source of sw x sh sits inside a frame of fw x fh: the largest centred picture of the same
// shape, with even edges.
struct FitRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const FitRect&) const = default;
};
FitRect fit_rect(uint32_t sw, uint32_t sh, uint32_t fw, uint32_t fh);

// What one handler keeps from picture to picture so that a frame costs no allocation: the source
// column of each frame column, and the frames it made, each used again once nobody holds it.
struct Nv12Scratch {
    std::vector<uint32_t> cols;
    std::vector<std::shared_ptr<std::vector<uint8_t>>> frames;
};

// The picture in a frame of fw x fh (both even), nearest pixel, integer BT.709 limited range, read
// straight from the picture's rows (padded or not).
Nv12Frame bgra_to_nv12(const ScreenPicture& picture, uint32_t fw, uint32_t fh, Nv12Scratch& scratch);
Nv12Frame bgra_to_nv12(const ScreenPicture& picture, uint32_t fw, uint32_t fh);

// 30 frames a second counted from the handler's start; a handler more than one interval late starts
// the cadence again from the frame it takes instead of bursting.
class FramePacer {
public:
    // Whether the frame that arrives `elapsed` after the start is taken.
    bool take(std::chrono::nanoseconds elapsed);

private:
    std::optional<std::chrono::nanoseconds> next_due_;
};

// One capture's handler state.
struct FrameHandlerState {
    explicit FrameHandlerState(Instant started) : started_at(started) {}
    Instant started_at;
    std::mutex lock;  // the worker delivers one picture at a time; this only guards a misbehaving one
    FramePacer pacer;
    Nv12Scratch scratch;
};

// Set while a handler works on a picture, so the watchdog sees one that hangs.
std::optional<Instant> frame_handler_busy_since();

void frame_handler(const std::shared_ptr<App>& app, FrameHandlerState& state, const ScreenPicture& picture,
                   Instant now);

}  // namespace qvn
