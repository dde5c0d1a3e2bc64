/*
 * Runs the recorder's supervision. Every 100 ms, supervisor_tick reads the remembered picture
 * size, part_supervisor decides whether the live part keeps running, is replaced or a new one
 * starts, and repeat_picture keeps frames flowing to it. The SupervisorNeeds interface supplies
 * the clock, the wanted recording, the encoder choice and the capture start, so the decisions can
 * run against a test double; AppSupervisorNeeds wires it to the App. Stopped parts wind down on
 * stopper threads listed in recorder.stoppers, and a new part waits until all of them have
 * finished. A stopper of a screen-capture part may leave a Continuation that the next start in the
 * same room picks up.
 */
#include "record/supervisor.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/threads.hpp"
#include "base/exit_phase.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/screen_source.hpp"
#include "record/command_lines.hpp"
#include "record/feeds.hpp"
#include "record/recorder.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

using namespace std::chrono_literals;

// Half a second of disagreement between the corrected clock and the monotonic clock counts as the
// clock being set.
constexpr int64_t clock_set_limit_us = 500'000;
// A continuation whose track ends are 30 s old or more is not used.
constexpr int64_t continuation_limit_us = 30'000'000;

struct Reasons {
    bool capture_changed = false;
    bool clock_set = false;
    bool size_changed = false;
    bool encoder_changed = false;
    bool quality_changed = false;
    bool method_changed = false;
    bool any() const {
        return capture_changed || clock_set || size_changed || encoder_changed || quality_changed || method_changed;
    }
};

// The part's own failure flags win over requested changes. Among the changes the field order
// decides, and method_changed is the remaining case.
PartRestartReason first_reason(const CapturePart& part, const Reasons& r) {
    if (part.fell_behind) return PartRestartReason::fell_behind;
    if (part.picture_stopped) return PartRestartReason::picture_stopped;
    if (part.encoder_ended) return PartRestartReason::encoder_ended;
    if (r.capture_changed) return PartRestartReason::capture_changed;
    if (r.clock_set) return PartRestartReason::clock_set;
    if (r.size_changed) return PartRestartReason::size_changed;
    if (r.encoder_changed) return PartRestartReason::encoder_changed;
    if (r.quality_changed) return PartRestartReason::quality_changed;
    return PartRestartReason::method_changed;
}

// duration_cast truncates toward zero.
int64_t micros(Instant::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

Reasons restart_reasons(RecorderState& recorder, SupervisorNeeds& needs, const CapturePart& part,
                        const std::optional<WantedCapture>& wanted, bool voice, const std::optional<ScreenTarget>& gfx,
                        const std::vector<std::string>& codecs, bool session, const std::optional<PictureSize>& size) {
    Reasons r;
    r.capture_changed = !wanted || wanted->room != part.room_id || voice != part.voice_only;
    if (auto anchor = part.time_anchor()) {
        // Compares corrected time with the anchor advanced by monotonic elapsed time. Anchor
        // 1,000,000 us, 10 s elapsed and corrected now 11,600,000 us give a drift of 600,000,
        // which is above the limit.
        const int64_t drift = needs.corrected_now_us() - (anchor->us + micros(needs.now() - anchor->instant));
        r.clock_set = std::llabs(drift) > clock_set_limit_us;
    }
    // Voice-only parts are judged only on what is captured and on the clock.
    if (part.voice_only) return r;
    // Size and quality are only compared outside a recording session, so a session keeps its
    // part's picture size and quality.
    if (!session && size) {
        const PictureSize next = part_picture_size(size->width, size->height, preset_width(part.quality));
        r.size_changed = next.width != part.width || next.height != part.height;
    }
    const EncoderChoice encoder = needs.pick_encoder(codecs);
    if (encoder.name != part.encoder) {
        const bool still_playable = std::find(codecs.begin(), codecs.end(), part.codec) != codecs.end();
        // During a session a new encoder choice is ignored while the part's codec is still one
        // that all can play.
        r.encoder_changed = !(session && still_playable);
    }
    if (!session) r.quality_changed = quality_in_effect(recorder) != part.quality;
    // Changed when the part uses screen capture and the target is now missing or different, or
    // when it does not and a target is now offered.
    r.method_changed = part.gfx ? (!gfx || *gfx != *part.gfx) : gfx.has_value();
    return r;
}

// The judgement of a part whose encoder ended on its own.
void judge_failure(RecorderState& recorder, SupervisorNeeds& needs, CapturePart& part) {
    CaptureTiming timing;
    {
        std::lock_guard g(part.timing.lock);
        timing = part.timing.value;
    }
    const Instant now = needs.now();
    if (part.gfx) {
        // When the target is no longer valid, the failure is not charged to the capture method.
        if (!needs.gfx_valid(*part.gfx)) return;
        // Logged only when mark_encoder_broken returns true.
        if (needs.mark_encoder_broken("gfxcapture"))
            log_warn("record", "capture {} by ffmpeg {}, capturing in the app instead", part.capture_id,
                     part_picture_count(part) > 0 ? "stopped" : "gave no picture");
        return;
    }
    // A part that started over 60 s ago and was not stuck starts a new run of failures, so the
    // counts below reset.
    const bool overdue = recorder_overdue(timing, now);
    if (part.voice_only) {
        note_capture_problem(recorder, overdue, "the voice recorder stopped", now);
        return;
    }
    const FailedEncoder failed = recorder.failed_encoder.with([&](std::optional<FailedEncoder>& last) {
        uint32_t count = 1;
        // Consecutive failures of the same encoder add up: three in a row, none of them overdue,
        // reach 3.
        if (!overdue && last && last->name == part.encoder) count = last->count + 1;
        last = FailedEncoder{part.encoder, count};
        return *last;
    });
    if (failed.count >= 3 && needs.mark_encoder_broken(failed.name)) {
        log_warn("record", "{} failed {} times, switching to the next encoder", failed.name, failed.count);
        // Zeroing the count makes the note below start the next encoder's back-off at count 1, a 1
        // s wait.
        recorder.problem_count = 0;
    }
    note_capture_problem(recorder, overdue, "the video encoder stopped", now);
}

// Start step 2: finished stoppers are let go; true while one still runs.
bool stopper_running(RecorderState& recorder) {
    return recorder.stoppers.with([](std::vector<StopperThread>& list) {
        std::erase_if(list, [](StopperThread& s) {
            // Only threads whose done flag is set are joined and removed, so running stoppers stay
            // listed.
            if (!s.done->load()) return false;
            if (s.thread.joinable()) s.thread.join();
            return true;
        });
        return !list.empty();
    });
}

class AppSupervisorNeeds final : public SupervisorNeeds {
public:
    explicit AppSupervisorNeeds(std::shared_ptr<App> app) : app_(std::move(app)) {}

    Instant now() override { return MonoClock::now(); }
    int64_t corrected_now_us() override { return qvn::corrected_now_us(); }
    std::optional<WantedCapture> wants_recording() override { return qvn::wants_recording(*app_); }
    std::optional<ScreenTarget> gfx_source() override {
        auto target = app_->recorder.gfx_target.get();
        // A target is offered only when it is set, use_gfxcapture allows it for the codecs all can
        // play, and it is still valid.
        if (!target || !use_gfxcapture(qvn::codecs_all_can_play(*app_)) || !gfx_valid(*target)) return std::nullopt;
        return target;
    }
    bool gfx_valid(const ScreenTarget& target) override { return screen_source_ptr()->target_valid(target); }
    std::vector<std::string> codecs_all_can_play() override { return qvn::codecs_all_can_play(*app_); }
    bool in_recording_session() override { return qvn::in_recording_session(*app_); }
    EncoderChoice pick_encoder(const std::vector<std::string>& codecs) override { return qvn::pick_encoder(codecs); }
    bool mark_encoder_broken(const std::string& name) override { return qvn::mark_encoder_broken(name); }
    Result<std::shared_ptr<CapturePart>> start_capture(CaptureRequest request) override {
        return qvn::start_capture(app_, std::move(request));
    }
    void start_stopper(std::shared_ptr<CapturePart> part, bool kill_now, bool may_continue) override {
        StopperThread stopper;
        auto done = stopper.done;
        // The thread holds only a weak reference to the App, and if the App is gone it just stops
        // ffmpeg.
        std::weak_ptr<App> weak = app_;
        stopper.thread = spawn_joinable([weak, part, kill_now, may_continue, done] {
            if (auto app = weak.lock()) part_stopper(*part, app->recorder, kill_now, may_continue);
            else stop_ffmpeg(*part);
            // Set last, so stopper_running joins only threads that have finished their work.
            done->store(true);
        });
        app_->recorder.stoppers.with([&](std::vector<StopperThread>& list) { list.push_back(std::move(stopper)); });
    }

private:
    std::shared_ptr<App> app_;
};

}  // namespace

std::string_view restart_reason_text(PartRestartReason reason) {
    switch (reason) {
        case PartRestartReason::fell_behind: return "the encoder fell behind";
        case PartRestartReason::picture_stopped: return "the picture stopped";
        case PartRestartReason::encoder_ended: return "the encoder ended";
        case PartRestartReason::capture_changed: return "what is captured changed";
        case PartRestartReason::clock_set: return "the clock was set";
        case PartRestartReason::size_changed: return "the picture size changed";
        case PartRestartReason::encoder_changed: return "the encoder changed";
        case PartRestartReason::quality_changed: return "the quality changed";
        case PartRestartReason::method_changed: return "how the picture is captured changed";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

bool recorder_overdue(const CaptureTiming& t, Instant now) {
    if (!t.started) return false;
    const bool flowing = t.write_in_progress || (t.last_picture && now <= *t.last_picture + 2s);
    // Input was flowing but no output came for over 10 s: the part was stuck, so it is not
    // overdue.
    if (flowing && t.output_awaited_since && now > *t.output_awaited_since + 10s) return false;
    // Otherwise, overdue means the part started more than 60 s before now.
    return now > *t.started + 60s;
}

std::shared_ptr<CapturePart> part_supervisor(RecorderState& recorder, SupervisorNeeds& needs,
                                             std::optional<PictureSize> size) {
    // These needs are queried before the live lock is taken.
    const std::optional<WantedCapture> wanted = needs.wants_recording();
    const std::optional<ScreenTarget> gfx = needs.gfx_source();
    const std::vector<std::string> codecs = needs.codecs_all_can_play();
    const bool session = needs.in_recording_session();

    return recorder.live.with([&](std::shared_ptr<CapturePart>& live) -> std::shared_ptr<CapturePart> {
        // The kind of a new part: pictures once a picture size is known, voice only when no
        // picture came 3 s after one was wanted during a session.
        bool voice = false;
        if (wanted && wanted->voice_only) {
            voice = true;
        } else if (!session || size) {
            voice = false;
        } else if (live) {
            voice = live->voice_only;
        } else {
            auto since = recorder.picture_wanted_since.get();
            // Example: in a session with no picture size yet and no live part, a picture wanted
            // for 3 s or more makes the new part voice only.
            voice = since && needs.now() - *since >= 3s;
        }

        if (live) {
            const Reasons reasons = restart_reasons(recorder, needs, *live, wanted, voice, gfx, codecs, session, size);
            // A part whose encoder still runs and where nothing changed is kept as is.
            if (!live->encoder_ended && !reasons.any()) return live;

            std::shared_ptr<CapturePart> ended = std::move(live);
            live.reset();
            log_info("record", "capture {} stopped: {}", ended->capture_id,
                     restart_reason_text(first_reason(*ended, reasons)));
            const bool encoder_ended = ended->encoder_ended.load();
            // The failure is judged only when the encoder ended with no requested change and not
            // from falling behind.
            if (encoder_ended && !reasons.any() && !ended->fell_behind) judge_failure(recorder, needs, *ended);
            // Only a screen-capture part stopped without a change of room, kind or clock may hand
            // its track end times to the next part.
            const bool may_continue = ended->gfx && !reasons.capture_changed && !reasons.clock_set;
            // Stopping runs on its own thread, and an ended encoder's process is terminated at
            // once.
            needs.start_stopper(ended, encoder_ended, may_continue);
        }

        if (!wanted) {
            // With nothing wanted, any stored continuation is dropped and no part runs.
            recorder.continuation.set(std::nullopt);
            return live;
        }

        // Starting.
        if (!voice && !size) return nullptr;
        // Waits for every earlier stopper, so a continuation it sets is in place before the next
        // start.
        if (stopper_running(recorder)) return nullptr;
        if (needs.now() < recorder.retry_at.get()) return nullptr;
        // The continuation is taken and cleared even when it is not used below, so it can apply
        // only to this start.
        std::optional<Continuation> taken = recorder.continuation.with([](std::optional<Continuation>& c) {
            auto out = std::move(c);
            c.reset();
            return out;
        });
        CaptureRequest request;
        request.room_id = wanted->room;
        request.voice_only = voice;
        if (!voice) {
            request.source_width = size->width;
            request.source_height = size->height;
            request.gfx = gfx;
        }
        const int64_t now_us = needs.corrected_now_us();
        // Example: both track ends 25 s old in the same room are within the 30 s limit, so the new
        // part continues them.
        if (taken && taken->room == wanted->room && now_us - taken->end_v_us < continuation_limit_us &&
            now_us - taken->end_m_us < continuation_limit_us)
            request.continuation = std::make_pair(taken->end_v_us, taken->end_m_us);
        // start_capture runs while the live lock is held.
        auto started = needs.start_capture(std::move(request));
        if (!started) {
            // A failed start adds to the problem count and delays the next try by the back-off.
            note_capture_problem(recorder, false, started.error(), needs.now());
            return nullptr;
        }
        live = *started;
        return live;
    });
}

std::unique_ptr<SupervisorNeeds> app_supervisor_needs(const std::shared_ptr<App>& app) {
    return std::make_unique<AppSupervisorNeeds>(app);
}

void part_stopper(CapturePart& part, RecorderState& recorder, bool kill_now, bool may_continue) {
    if (kill_now) {
        std::lock_guard g(part.process.lock);
        // When a process is present it is terminated under its lock before stop_ffmpeg winds the
        // part down.
        if (part.process.value) terminate_job(*part.process.value);
    }
    stop_ffmpeg(part);
    if (!may_continue) return;
    auto v = track_end_us(part, 0);
    auto m = track_end_us(part, 1);
    // Only a part with end times on both tracks leaves a continuation; otherwise any old one is
    // cleared.
    if (v && m) recorder.continuation.set(Continuation{part.room_id, *v, *m});
    else recorder.continuation.set(std::nullopt);
}

void repeat_picture(RecorderState& recorder, const std::shared_ptr<CapturePart>& part, Nv12Frame& black, Instant now) {
    recorder.last_frame.with([&](LastFrame& last) {
        // A repeat is sent only once 250 ms have passed since last.at.
        if (now - last.at < 250ms) return;
        if (!part || !pictures_fed(*part)) return;
        Nv12Frame frame;
        if (last.frame && last.width == part->width && last.height == part->height) {
            frame = last.frame;
        } else {
            // The black frame is rebuilt only when the size changes and is reused across ticks
            // through the caller's buffer.
            if (!black || black->size() != nv12_size(part->width, part->height))
                black = black_nv12_frame(part->width, part->height);
            frame = black;
        }
        post_frame(*part, frame);
        // Setting last.at 150 ms back makes the next repeat come 100 ms later, one tick, while no
        // newer picture updates it.
        last.at = now - 150ms;
    });
}

void supervisor_tick(std::shared_ptr<App> app) {
    auto needs = app_supervisor_needs(app);
    Nv12Frame black;
    while (!is_exiting()) {
        std::this_thread::sleep_for(100ms);
        // The size is read before part_supervisor takes the live lock.
        const auto size = app->recorder.picture_size.get();
        std::shared_ptr<CapturePart> part = part_supervisor(app->recorder, *needs, size);
        repeat_picture(app->recorder, part, black, MonoClock::now());
    }
}

void stop_unwanted_recording(App& app) {
    const auto wanted = wants_recording(app);
    std::shared_ptr<CapturePart> part = app.recorder.live.with([&](std::shared_ptr<CapturePart>& live) {
        if (!live) return std::shared_ptr<CapturePart>();
        // A part of the wanted room and kind stays. Any other is taken out of live under the lock
        // and stopped on this thread after the lock is released.
        if (wanted && wanted->room == live->room_id && wanted->voice_only == live->voice_only) return std::shared_ptr<CapturePart>();
        return std::exchange(live, nullptr);
    });
    if (!part) return;
    log_info("record", "capture {} stopped: it is no longer wanted", part->capture_id);
    stop_ffmpeg(*part);
}

void stop_live_part(App& app) {
    std::shared_ptr<CapturePart> part =
        app.recorder.live.with([](std::shared_ptr<CapturePart>& live) { return std::exchange(live, nullptr); });
    if (!part) return;
    log_info("record", "capture {} stopped: the app is ending", part->capture_id);
    stop_ffmpeg(*part);
}

bool wait_for_set_files(App& app, const std::string& room, const std::string& set) {
    std::shared_ptr<CapturePart> part = app.recorder.live.get();
    if (!part || part->room_id != room) return true;
    (void)retry_until_deadline(3s, 20ms, [&] {
        // Polls every 20 ms for up to 3 s until the part is stopping or neither track has the set
        // open. The wait's result is ignored.
        if (part->stopping) return true;
        for (auto& track : part->tracks) {
            std::lock_guard g(track.lock);
            if (track.value.open && track.value.open->set == set) return false;
        }
        return true;
    });
    // The app keeps no shared handles of recording files that a second wait would wait for.
    return true;
}

}  // namespace qvn
