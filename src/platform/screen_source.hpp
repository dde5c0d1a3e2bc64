#pragma once
// Screen capture as the recorder sees it: a display or a window is captured on a worker thread of
// its own, which hands each new BGRA picture to a callback; a control tells whether that worker
// has ended and stops it. The installed source is process-wide: the X11 desktop unless a test
// installs another (test mode records ffmpeg's test picture instead).
//
// A stop never waits without bound: a worker that does not end within the limit is abandoned
// (its thread keeps only its own shared state) and the stop reports it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace qvn {

// What ffmpeg or the app captures: a display or a window.
enum class GfxSourceKind { display, window };

struct ScreenTarget {
    GfxSourceKind kind = GfxSourceKind::display;
    uint64_t handle = 0;  // a window id, or a display's index from 1
    bool operator==(const ScreenTarget&) const = default;
};

// One picture, valid only during the callback: rows of `stride` bytes, 4 bytes a pixel (B, G, R, A).
struct ScreenPicture {
    const uint8_t* bgra = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;
};
using PictureCallback = std::function<void(const ScreenPicture&)>;

struct ScreenCaptureSettings {
    bool border = false;                         // false: capture without the highlight border
    std::chrono::nanoseconds min_interval{0};    // 0: the system's default interval
};

// The control of one running capture.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The worker thread has ended (by a stop, a closed window, a lost display or an error).
    virtual bool ended() const = 0;
    // The pictures taken so far, the unchanged ones that were not handed over included.
    virtual uint64_t pictures_taken() const { return 0; }
    // Sets the halt flag, wakes the worker and waits for it at most `limit`. Ok when it ended
    // cleanly; the error that ended the capture otherwise, or, for a worker still running at the
    // limit, "the capture did not stop within {} ms" (the worker is then abandoned).
    virtual Status stop(std::chrono::milliseconds limit) = 0;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Whether a minimum update interval can be set: true, false, or an error.
    virtual Result<bool> interval_supported() = 0;
    // Starts capturing the target; the callback runs on the capture's worker thread.
    virtual Result<std::unique_ptr<ScreenCapture>> start(const ScreenTarget& target,
                                                        const ScreenCaptureSettings& settings,
                                                        PictureCallback on_picture) = 0;
    // The size that a capture of the target would have now, both rounded down to even; none for
    // a minimised or vanished window, a display that is gone, or a failed query.
    virtual std::optional<std::pair<uint32_t, uint32_t>> target_size(const ScreenTarget& target) = 0;
    // Whether the handle still names a window or display.
    virtual bool target_valid(const ScreenTarget& target) = 0;
    // The current mode of the display at the point (0, 0); (0, 0) when it cannot be read.
    virtual std::pair<uint32_t, uint32_t> primary_display_mode() = 0;
};

// The installed source; the X11 desktop until another is installed.
ScreenSource& screen_source();
std::shared_ptr<ScreenSource> screen_source_ptr();
// Installs a source (tests install a fake); null puts the desktop's back.
void set_screen_source(std::shared_ptr<ScreenSource> source);

// The text of a stop that gave up waiting.
std::string capture_not_stopped_text(std::chrono::milliseconds limit);

}  // namespace qvn
