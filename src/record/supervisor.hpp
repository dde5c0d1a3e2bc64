#pragma once
// The part supervisor: on every tick (and every picture) it compares what should be captured now
// with what the live part was started with, ends the part when something it depends on changed or
// its ffmpeg ended, judges failures (back-off, broken encoders), and starts the next part once no
// old ffmpeg runs any more and the back-off has passed, continuing the last capture's time line
// when it ended less than 30 s ago.
//
// The live slot's lock is held for a whole decision, including a start; ending a part never waits
// for ffmpeg on the supervisor's thread (a stopper thread does).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "base/result.hpp"
#include "record/capture.hpp"
#include "record/capture_state.hpp"
#include "record/capture_view.hpp"
#include "record/encoders.hpp"

namespace qvn {

// Why a part ends, in priority order.
enum class PartRestartReason {
    fell_behind,
    picture_stopped,
    encoder_ended,
    capture_changed,
    clock_set,
    size_changed,
    encoder_changed,
    quality_changed,
    method_changed,
};
std::string_view restart_reason_text(PartRestartReason reason);

// What the supervisor reads and starts, so that it runs the same against the App and a test.
class SupervisorNeeds {
public:
    virtual ~SupervisorNeeds() = default;
    virtual Instant now() = 0;
    virtual int64_t corrected_now_us() = 0;
    virtual std::optional<WantedCapture> wants_recording() = 0;
    // The recorder's gfx target when ffmpeg should capture it itself and it still exists.
    virtual std::optional<ScreenTarget> gfx_source() = 0;
    virtual bool gfx_valid(const ScreenTarget& target) = 0;
    virtual std::vector<std::string> codecs_all_can_play() = 0;
    virtual bool in_recording_session() = 0;
    virtual EncoderChoice pick_encoder(const std::vector<std::string>& codecs) = 0;
    virtual bool mark_encoder_broken(const std::string& name) = 0;
    virtual Result<std::shared_ptr<CapturePart>> start_capture(CaptureRequest request) = 0;
    // Starts a thread that ends the part and adds it to the recorder's stoppers.
    virtual void start_stopper(std::shared_ptr<CapturePart> part, bool kill_now, bool may_continue) = 0;
};

// The decision; answers the live part afterwards, or none.
std::shared_ptr<CapturePart> part_supervisor(RecorderState& recorder, SupervisorNeeds& needs,
                                             std::optional<PictureSize> picture_size);

// Whether the part had been running well for more than a minute: output came, and the encoder
// has not taken pictures for more than 10 s without giving anything back.
bool recorder_overdue(const CaptureTiming& timing, Instant now);

// The supervisor's needs met by the App.
std::unique_ptr<SupervisorNeeds> app_supervisor_needs(const std::shared_ptr<App>& app);

// A stopper's body: kills the job at once when asked, ends the part in order and, when it may be
// continued, stores where its two tracks end (nothing when either has no end).
void part_stopper(CapturePart& part, RecorderState& recorder, bool kill_now, bool may_continue);

// The tick's repeat: once no picture has come for 250 ms, the last picture (or, of another size,
// a black one of the part's size, kept in `black`) goes to a part that the app feeds, and the
// last picture's time is set 150 ms back, so one follows every pass until pictures come again.
void repeat_picture(RecorderState& recorder, const std::shared_ptr<CapturePart>& part, Nv12Frame& black, Instant now);

// Thread body: the supervisor every 100 ms, and, while an app-fed part gets no pictures for
// 250 ms, the last picture again (or a black one of the part's size) every pass. Ends at exit.
void supervisor_tick(std::shared_ptr<App> app);

// Ends the live part on this thread when nothing, another room or another kind is wanted now.
void stop_unwanted_recording(App& app);
// Ends the live part on this thread, whatever is wanted (the last steps of the exit).
void stop_live_part(App& app);

// Waits (3 s at most) until the live part of `room` no longer writes a piece of `set` or stops.
// True: no other holder of a recording's files is waited for.
bool wait_for_set_files(App& app, const std::string& room, const std::string& set);

}  // namespace qvn
