/*
 * Runs the capture loop that turns the chosen source into a screen-capture session. Each round
 * re-resolves the target when needed and steers the sound captures. It notes since when a picture
 * is wanted, chooses between ffmpeg's own capture and the in-app screen source, and then stops,
 * restarts or starts the session in RecorderState to match. Ending a session clears gfx_target,
 * the last frame and the picture size together, so no stale picture outlives it. The round ends
 * with the watchdog, the live part's watch and the health readings.
 */
#include "record/capture_thread.hpp"

#include <algorithm>
#include <cmath>

#include "app/threads.hpp"
#include "base/exit_phase.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "record/audio.hpp"
#include "record/capture_sources.hpp"
#include "record/capture_state.hpp"
#include "record/capture_view.hpp"
#include "record/command_lines.hpp"
#include "record/encoders.hpp"
#include "record/feeds.hpp"
#include "record/frame_handler.hpp"
#include "record/health.hpp"
#include "record/levels.hpp"
#include "record/recorder.hpp"
#include "record/supervisor.hpp"
#include "record/watchdog.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

using namespace std::chrono_literals;

// Rounds start one pause after the previous round finished, so the period is this pause plus the
// round's own time.
constexpr auto round_pause = 500ms;
// Even with an unchanged source, a target older than this is resolved again, so a moved or closed
// window is noticed.
constexpr auto resolve_every = 5s;
constexpr auto stop_limit = std::chrono::milliseconds(2000);
// This is the size reported for the test picture, which has no screen target to measure.
constexpr PictureSize test_picture{1280, 720};

// A session survives only while a target is wanted, its control has not ended and the identity
// matches. Two in-app sessions then match whatever their handles are. Any other pair needs both
// the same mode and the same handle, so switching the same window from in_app to ffmpeg_window
// ends the session.
bool session_kept(const CaptureSession& session, const std::optional<CaptureTarget>& wanted, CaptureMode mode,
                  std::optional<uint64_t> handle) {
    if (!wanted) return false;
    if (session.control && session.control->ended()) return false;
    if (session.identity != wanted->identity) return false;
    if (session.mode == CaptureMode::in_app && mode == CaptureMode::in_app) return true;
    return session.mode == mode && session.handle == handle;
}

// The caller must pass an engaged session. A failed stop is only logged, and the state is cleared
// regardless.
void end_session(RecorderState& recorder, std::optional<CaptureSession>& session) {
    if (session->control) {
        Status stopped = session->control->stop(stop_limit);
        if (!stopped) log_warn("record", "screen capture ended: {}", stopped.error());
    }
    session.reset();
    recorder.gfx_target.set(std::nullopt);
    recorder.last_frame.with([](LastFrame& last) { last.frame.reset(); });
    recorder.picture_size.set(std::nullopt);
}

// Fills the session for a started capture; the picture size follows the target.
void make_session(RecorderState& recorder, std::optional<CaptureSession>& session, const CaptureTarget& target,
                  bool restart_only, CaptureMode mode, std::optional<uint64_t> handle,
                  std::unique_ptr<ScreenCapture> control, Instant now) {
    // The session remembers the target's identity, so the next round can tell a restart of the
    // same target from a new one.
    session = CaptureSession{mode, handle, std::move(control), target.identity};
    std::optional<PictureSize> size;
    // The size is known only for a screen target the source can measure. Otherwise it stays empty,
    // and quality_json then reports null width and height.
    if (target.screen) {
        if (auto s = screen_source_ptr()->target_size(*target.screen)) size = PictureSize{s->first, s->second};
    }
    recorder.picture_size.set(size);
    // A restart of the same target keeps the earlier last-picture time instead of moving it to
    // now.
    if (!restart_only) recorder.last_picture_at.set(now);
}

}  // namespace

std::string CaptureTarget::kind_text() const {
    switch (kind) {
        case Kind::display: return "display";
        case Kind::window: return "window";
        case Kind::test: return "test";
    }
    // This is reached only for a value outside the three enumerators.
    return "";
}

ScreenStart start_screen_capture(const ScreenTarget& target, const std::shared_ptr<App>& app) {
    auto source = screen_source_ptr();
    ScreenCaptureSettings settings;
    auto supported = source->interval_supported();
    // An empty or false answer leaves the interval unset. Otherwise pictures are limited to one
    // per 16,666,666 ns, about 16.7 ms.
    if (supported && *supported) settings.min_interval = std::chrono::nanoseconds(16'666'666);
    // The callback holds only a weak pointer, so a running capture does not keep App alive.
    // Pictures that arrive after App is gone are dropped.
    std::weak_ptr<App> weak = app;
    // One handler state is shared by both start attempts below.
    auto handler = std::make_shared<FrameHandlerState>(MonoClock::now());
    auto on_picture = [weak, handler](const ScreenPicture& picture) {
        if (auto a = weak.lock()) frame_handler(a, *handler, picture, MonoClock::now());
    };
    ScreenStart out;
    settings.border = false;
    out.capture = source->start(target, settings, on_picture);
    if (out.capture) return out;
    // The first refusal is kept as the warning even if the second start also fails. The second
    // result is returned either way.
    out.warning = out.capture.error();
    settings.border = true;
    out.capture = source->start(target, settings, on_picture);
    return out;
}

void watch_live_part(App& app, Instant now) {
    std::shared_ptr<CapturePart> part = app.recorder.live.get();
    // An ended encoder or a missing part leaves the status and counts untouched.
    if (!part || part->encoder_ended) return;
    CaptureTiming timing;
    {
        // The timing is copied under its lock, and both checks run on the copy.
        std::lock_guard g(part->timing.lock);
        timing = part->timing.value;
    }
    if (!part_output_flowing(timing, now)) return;
    app.recorder.status.set("");
    if (recorder_overdue(timing, now)) {
        app.recorder.problem_count = 0;
        app.recorder.failed_encoder.set(std::nullopt);
    }
}

void capture_round(const std::shared_ptr<App>& app, CaptureRoundState& state, Instant now) {
    RecorderState& recorder = app->recorder;

    // 1. The source and its target.
    const Json source = recorder.source.get();
    // A missing session or one whose control has ended forces a new resolve this round.
    const bool fresh_look = recorder.screen_session.with([](const std::optional<CaptureSession>& session) {
        return !session || (session->control && session->control->ended());
    });
    // For example, with the same source and a live session, a resolve 4 s ago is kept, while one 6
    // s ago is redone.
    const bool keep_target =
        state.resolved && !fresh_look && same_value(source, state.previous_source) && now - state.last_resolve <= resolve_every;
    if (!keep_target) {
        std::optional<uint64_t> previous;
        // The last identity is passed on, so the resolver can find the same window again.
        if (state.target) previous = state.target->identity;
        state.target = state.resolve(source, previous);
        state.previous_source = source;
        state.last_resolve = now;
        state.resolved = true;
        // Only a chosen source that resolves to nothing counts as lost. A null source is never
        // lost.
        recorder.source_lost = !state.target && !source.is_null();
        CaptureLabels labels;
        if (state.target) {
            labels.source_kind = state.target->kind_text();
            labels.source = state.target->label;
            labels.audio = state.target->exe;
        }
        labels.mic = uses_test_capture(*app) ? "Test tone" : recorder.mic.get();
        recorder.capture_labels.set(labels);
    }

    // 2. Unless test tones stand in for them, the sound captures follow the target.
    if (!uses_test_capture(*app) && state.follow_sound)
        state.follow_sound(app, state.target ? state.target->sound_target : std::string());

    // 3. Whether a picture is wanted.
    const auto wanted = wants_recording(*app);
    // No wanted capture, or a voice-only one, means no picture.
    const bool picture_wanted = wanted && !wanted->voice_only;
    // The time is set on the first round a picture is wanted and kept until a round wants none.
    recorder.picture_wanted_since.with([&](std::optional<Instant>& since) {
        if (!picture_wanted) since.reset();
        else if (!since) since = now;
    });

    // 4. How the picture is taken.
    std::optional<CaptureTarget> wanted_target;
    // Without usable encoders no target is wanted, so any existing session is ended below.
    if (state.target && picture_wanted && state.encoders_ready()) wanted_target = state.target;
    CaptureMode mode = CaptureMode::in_app;
    std::optional<uint64_t> handle;
    // ffmpeg captures only screen targets, and only when use_gfxcapture agrees for the codecs
    // every member can play. The test picture always stays in_app.
    if (wanted_target && wanted_target->screen && use_gfxcapture(codecs_all_can_play(*app))) {
        mode = wanted_target->screen->kind == GfxSourceKind::window ? CaptureMode::ffmpeg_window
                                                                    : CaptureMode::ffmpeg_display;
        handle = wanted_target->screen->handle;
    }

    // 5. The session, under its lock for the whole step.
    recorder.screen_session.with([&](std::optional<CaptureSession>& session) {
        bool restart_only = false;
        // restart_only is true when the same target is kept but the session must change, for
        // example on a mode switch.
        if (session && !session_kept(*session, wanted_target, mode, handle)) {
            restart_only = wanted_target && session->identity == wanted_target->identity;
            end_session(recorder, session);
        }
        // Nothing more happens when a session was kept, nothing is wanted, or retry_at has not yet
        // passed.
        if (session || !wanted_target || now < recorder.retry_at.get()) return;
        if (mode != CaptureMode::in_app) {
            // An ffmpeg-mode session has no control of its own. gfx_target carries the screen
            // target instead.
            make_session(recorder, session, *wanted_target, restart_only, mode, handle, nullptr, now);
            recorder.gfx_target.set(wanted_target->screen);
            return;
        }
        if (!wanted_target->screen) {
            recorder.picture_size.set(test_picture);
            // The test picture's session has no handle, no control and identity 0.
            session = CaptureSession{CaptureMode::in_app, std::nullopt, nullptr, 0};
            return;
        }
        ScreenStart started = start_screen_capture(*wanted_target->screen, app);
        if (started.warning)
            log_warn("record", "capture without border refused ({}), using the default border", *started.warning);
        if (!started.capture) {
            // No session is stored, so a later round tries again once retry_at allows it.
            note_capture_problem(recorder, false, "screen capture could not start: " + started.capture.error(), now);
            return;
        }
        make_session(recorder, session, *wanted_target, restart_only, CaptureMode::in_app, std::nullopt,
                     std::move(*started.capture), now);
    });

    // 6. The picture size while ffmpeg captures itself.
    if (wanted_target && wanted_target->screen && recorder.gfx_target.get()) {
        // A set gfx_target means ffmpeg captures, so nothing else measures the picture. The
        // target's size is read again every round.
        if (auto s = screen_source_ptr()->target_size(*wanted_target->screen))
            (void)remember_picture_size(recorder, in_recording_session(*app), s->first, s->second);
    }

    // 7. The watch over the live part and the captured window.
    std::optional<uint64_t> window;
    // The watchdog gets an identity only for window targets.
    if (state.target && state.target->kind == CaptureTarget::Kind::window) window = state.target->identity;
    capture_watchdog(*app, state.watchdog, window, uses_test_capture(*app), now);
    watch_live_part(*app, now);

    // 8. The capture statistics.
    capture_health(*app);
}

void capture_thread(std::shared_ptr<App> app) {
    // The supervisor and levels threads start before the first round.
    spawn_app_thread(app, [](std::shared_ptr<App> a) { supervisor_tick(std::move(a)); });
    spawn_app_thread(app, [](std::shared_ptr<App> a) { levels_thread(std::move(a)); });
    CaptureRoundState state;
    state.follow_sound = follow_sound_targets;
    state.watchdog.desktop = system_watchdog_desktop();
    // Test mode with real capture records this desktop instead of the test picture.
    if (!uses_test_capture(*app)) state.resolve = resolve_desktop_source;
    // An exit is seen at the next loop check, at most one round plus one pause later.
    while (!is_exiting()) {
        capture_round(app, state, MonoClock::now());
        std::this_thread::sleep_for(round_pause);
    }
}

}  // namespace qvn
