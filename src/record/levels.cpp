/*
 * Drives the rounds of the levels thread. levels_thread loops every 33 ms until exit and calls
 * levels_round with a LevelsState it owns and the LevelsIo built by app_levels_io. Each round
 * takes the peak and full-scale counters from the recorder with an exchange against 0, so each
 * value is read once. It then updates the speaking and clipping state and reaches the members, the
 * window and the notes only through the io callbacks, which hold the App weakly.
 */
#include "record/levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/debug_note.hpp"
#include "base/exit_phase.hpp"
#include "record/audio.hpp"
#include "record/recorder.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

using namespace std::chrono_literals;

constexpr auto round_pause = 33ms;
constexpr auto speaking_hold = 300ms;
constexpr auto check_every = 250ms;
constexpr float heard_above = 0.02f;

// The peak is stored as the bit pattern of a float in an atomic word, and the exchange reads and
// clears it in one step.
float take_peak(std::atomic<uint32_t>& stored) {
    const uint32_t bits = stored.exchange(0);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Whole seconds from `from` to `now`, or 0 when now is not later.
int64_t whole_seconds(Instant from, Instant now) {
    return now > from ? std::chrono::duration_cast<std::chrono::seconds>(now - from).count() : 0;
}

// Track 0 is the app sound; any other index is the microphone.
const char* clip_track_name(size_t track) { return track == 0 ? "app sound" : "microphone"; }

}  // namespace

// Each callback locks the weak pointer on every call, so the io never keeps the App alive.
// send_to_members also does nothing while the room hook is unset.
LevelsIo app_levels_io(const std::shared_ptr<App>& app) {
    std::weak_ptr<App> weak = app;
    LevelsIo io;
    io.send_to_members = [weak](const Json& message) {
        auto a = weak.lock();
        if (a && room_hooks().send_to_members) room_hooks().send_to_members(*a, message);
    };
    io.emit = [weak](std::string_view event, const Json& payload) {
        if (auto a = weak.lock()) emit_event(*a, event, payload);
    };
    io.note = [weak](Instant at, std::string_view text) {
        if (auto a = weak.lock()) debug_note(*a, at, text);
    };
    io.test_capture = [weak] {
        auto a = weak.lock();
        return a && uses_test_capture(*a);
    };
    return io;
}

// Converts the peak to dB, shifts it by 60 so that -60 dB is 0, scales to 0..1 and rounds to
// tenths. A peak of 0.1 is -20 dB, 40 / 60 = 0.667, level 7. A peak of 1.0 gives 10. A peak of 0,
// a negative peak or NaN gives 0.
int mic_level(float peak) {
    const double d = peak > 0 ? 20.0 * std::log10(double(peak)) + 60.0 : 0.0;
    return static_cast<int>(std::lround(std::clamp(d / 60.0, 0.0, 1.0) * 10.0));
}

void levels_round(App& app, LevelsState& state, Instant now, const LevelsIo& io) {
    RecorderState& r = app.recorder;

    // 2-4. The peaks, whether the microphone is live, and its last sound.
    const float app_peak = take_peak(r.sound_peak[0]);
    const float mic_peak = take_peak(r.sound_peak[1]);
    const bool in_session = in_recording_session(app);
    const bool muted = mix_entry(r, 1).muted;
    const bool live = in_session && !muted;
    // Outside a session the last-sound instant keeps moving, so the microphone's silence counts
    // only from the session's start.
    if (mic_peak > 0 || !in_session) r.mic_sound_at.set(now);

    // 5, 6. Speaking, and the level's peak.
    if (live && mic_peak > heard_above) state.last_heard = now;
    // Speaking lasts 300 ms after the last peak above 0.02. Muting or leaving the session ends it
    // in the same round.
    const bool speaking = live && state.last_heard && now - *state.last_heard <= speaking_hold;
    // NaN peaks are skipped so they cannot enter the maximum. level_peak holds the maximum since
    // the last check.
    if (!std::isnan(mic_peak)) state.level_peak = std::max(state.level_peak, mic_peak);

    // 7, 8. The evaluation, and the message when something changed or is due.
    const bool changed = speaking != state.speaking;
    // A check runs on a speaking change or every 250 ms. A message goes out on any change of
    // speaking, level, mute or found, or when more than 4 whole seconds have passed since the last
    // message. The peak restarts after every check, whether or not a message was sent.
    if (changed || now - state.last_check >= check_every) {
        const bool found = (io.test_capture && io.test_capture()) || !r.mic_in_use.get().empty();
        const int level = found && !muted ? mic_level(state.level_peak) : 0;
        const auto& last = state.last_sent;
        const bool due = changed || !last || last->level != level || last->muted != muted || last->found != found ||
                         whole_seconds(last->at, now) > 4;
        if (due) {
            if (io.send_to_members)
                io.send_to_members(Json{{"t", "speaking"},
                                        {"on", speaking},
                                        {"mic", Json{{"level", level / 10.0}, {"muted", muted}, {"found", found}}}});
            if (changed && io.emit) io.emit("speaking", Json{{"from", own_id_text(app)}, {"on", speaking}});
            state.last_sent = LevelsState::Sent{now, level, muted, found};
            // state.speaking is updated only here; a change always makes the round due, so it is
            // never missed.
            state.speaking = speaking;
        }
        state.last_check = now;
        state.level_peak = 0;
    }

    // 9. Clipping episodes, the game sound first.
    bool noted = false;
    // A round with 3 or more full-scale samples marks a clip. An episode opens at the first such
    // round and stays open while the last clip is at most 2 whole seconds old. The counts of every
    // round, including those under 3, add to it. The closing note is dated at the episode's start.
    for (size_t t = 0; t < 2; ++t) {
        LevelsState::Clipping& c = state.clipping[t];
        const uint32_t count = r.sound_clips[t].exchange(0);
        if (count >= 3) c.last_clip = now;
        if (!c.last_clip) continue;
        if (whole_seconds(*c.last_clip, now) <= 2) {
            if (!c.start) {
                c.start = now;
                c.count = count;
                if (io.note)
                    io.note(now, fmt::format("{} clipping started: {} samples at full scale", clip_track_name(t), count));
                noted = true;
            } else {
                c.count += count;
            }
            continue;
        }
        c.count += count;
        if (c.start) {
            if (io.note)
                io.note(*c.start, fmt::format("{} clipping ended: {} samples at full scale", clip_track_name(t), c.count));
            noted = true;
            c.start.reset();
            c.count = 0;
        }
    }

    // 10, 11. The window's levels.
    const bool shown = r.main_window_shown.load();
    // The levels are skipped only when this round and the last were both silent, the window was
    // shown both times, and no clipping note was made. The window therefore gets one zero update
    // when sound stops, and one when it is shown again.
    const bool silent = app_peak == 0 && mic_peak == 0;
    if (shown && !(silent && state.silent_before && state.shown_before && !noted) && io.emit) {
        io.emit("levels", Json{{"app", app_peak},
                               {"mic", mic_peak},
                               {"clip", Json{{"app", state.clipping[0].start.has_value()},
                                             {"mic", state.clipping[1].start.has_value()}}}});
    }
    state.shown_before = shown;
    state.silent_before = silent;
}

void levels_thread(std::shared_ptr<App> app) {
    LevelsState state;
    state.last_check = MonoClock::now();
    const LevelsIo io = app_levels_io(app);
    while (!is_exiting()) {
        std::this_thread::sleep_for(round_pause);
        levels_round(*app, state, MonoClock::now(), io);
    }
}

}  // namespace qvn
