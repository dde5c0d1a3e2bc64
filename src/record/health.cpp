/*
 * Turns periodic snapshots of the capture counters into log lines and a published capture rate.
 * capture_health runs once per round. It reads the counters and the ffmpeg CPU time into a
 * HealthReading. Under g_health_lock it passes that reading to health_step, which updates the
 * process-wide HealthState and returns the lines, the rate and the summary flag. The rate is
 * stored under a separate lock, so capture_rate never waits on g_health_lock. The lines are logged
 * after both locks are released. health_step depends only on its arguments, so its episode logic
 * can be driven with any clock and any readings.
 */
#include "record/health.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/values.hpp"
#include "diag/log.hpp"
#include "record/capture.hpp"
#include "record/workers.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

// Frame rates in frames per second. target_fps appears only in the falling-behind message.
// good_fps is the rate that ends a falling-behind or rate-fell episode. Below low_fps the capture
// rate counts as fallen, and falling behind is not judged.
constexpr double target_fps = 30;
constexpr double good_fps = 24;
constexpr double low_fps = 5;
// window_ms limits how far back the rate window reaches, shortest_span_ms is the least span before
// any rate is computed, and summary_ms is the time between minute summaries.
constexpr int64_t window_ms = 5000;
constexpr int64_t shortest_span_ms = 2000;
constexpr int64_t summary_ms = 60000;

// Saturating subtraction: a counter that resets or a clock that steps back gives 0 instead of
// wrapping, so minus(3u, 5u) is 0.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
int64_t minus(int64_t a, int64_t b) { return a > b ? a - b : 0; }

// Converts sample counts at 48 kHz to milliseconds, rounding down: 4800 samples give 100 ms, and
// 47 samples give 0.
uint64_t samples_ms(uint64_t samples) { return samples * 1000 / 48000; }

// g_health is touched only inside capture_health under g_health_lock. g_rate holds the last
// published rate and has its own lock for capture_rate.
std::mutex g_health_lock;
HealthState g_health;
std::mutex g_rate_lock;
CaptureRate g_rate;

// Called on every round while not recording. The state is reset before any check, so the next
// recording starts fresh. After the first such round, started is false and the function only
// resets. A line is written only for recordings of at least 5 s that encoded new frames. Rates
// divide by whole seconds: a 7.9 s recording that captured 237 frames reports 237 / 7 = 33.9 fps.
void end_of_recording(HealthState& state, const HealthReading& reading, int64_t now_ms, HealthStep& step) {
    const bool started = state.started;
    const int64_t start_ms = state.start_ms;
    const HealthReading start = state.start_reading;
    state = HealthState{};
    if (!started) return;
    const int64_t d = minus(now_ms, start_ms);
    const int64_t s = d / 1000;
    if (d < 5000 || reading.encoded <= start.encoded) return;
    step.lines.push_back({2, fmt::format("recording of {} s ended: captured {:.1f} fps, encoded {:.1f} fps, dropped {} frames",
                                         s, double(minus(reading.captured, start.captured)) / double(s),
                                         double(minus(reading.encoded, start.encoded)) / double(s),
                                         minus(reading.dropped, start.dropped))});
}

// Reached only once the window spans 2 s, so the first call of a recording only sets the mark.
// Later calls do nothing until a minute has passed. They then write a debug line, with rates per
// second over the actual elapsed m, and move the mark to this reading.
void minute_summary(HealthState& state, const HealthReading& reading, int64_t now_ms, HealthStep& step) {
    if (!state.minute_mark) {
        state.minute_mark = true;
        state.mark_ms = now_ms;
        state.mark_reading = reading;
        return;
    }
    const int64_t m = minus(now_ms, state.mark_ms);
    if (m < summary_ms) return;
    const HealthReading& at = state.mark_reading;
    // Encoded frames also serve as the divisor of the average stdin write time, floored at 1 so
    // that division by zero cannot happen.
    const uint64_t encoded = minus(reading.encoded, at.encoded);
    // A new ffmpeg since the mark counts its own time alone.
    const uint64_t cpu = reading.cpu_ms < at.cpu_ms ? reading.cpu_ms : reading.cpu_ms - at.cpu_ms;
    step.lines.push_back(
        {1, fmt::format("capture in the last minute: captured {:.1f} fps, encoded {:.1f} fps, dropped {} frames, "
                        "stdin write avg {:.1f} ms max {:.1f} ms, ffmpeg cpu {:.1f} s, audio lag game {} ms mic {} ms, "
                        "silence added {} ms, audio dropped {} ms",
                        double(minus(reading.captured, at.captured)) * 1000.0 / double(m),
                        double(encoded) * 1000.0 / double(m), minus(reading.dropped, at.dropped),
                        double(minus(reading.write_total_us, at.write_total_us)) / double(std::max<uint64_t>(encoded, 1)) /
                            1000.0,
                        double(reading.write_max_us) / 1000.0, double(cpu) / 1000.0, reading.lag_game_ms,
                        reading.lag_mic_ms, minus(reading.silence_ms, at.silence_ms),
                        minus(reading.audio_dropped_ms, at.audio_dropped_ms))});
    // The maximum write time is shown as read, not as a difference; the flag makes capture_health
    // zero it so that each summary covers only its own minute.
    step.summary = true;
    state.mark_ms = now_ms;
    state.mark_reading = reading;
}

}  // namespace

// Each atomic is loaded separately, so the fields may come from slightly different instants.
// Silence and dropped audio add both tracks, and each track is rounded down on its own.
HealthReading health_reading(const CaptureCounters& c, uint64_t ffmpeg_cpu_ms) {
    HealthReading r;
    r.lag_game_ms = c.audio_lag_samples[0].load() * 1000 / 48000;
    r.lag_mic_ms = c.audio_lag_samples[1].load() * 1000 / 48000;
    r.captured = c.frames_captured.load();
    r.encoded = c.frames_encoded.load();
    r.dropped = c.frames_dropped.load();
    r.write_total_us = c.stdin_write_total_us.load();
    r.write_max_us = c.stdin_write_max_us.load();
    r.cpu_ms = ffmpeg_cpu_ms;
    r.silence_ms = samples_ms(c.audio_silence_samples[0].load()) + samples_ms(c.audio_silence_samples[1].load());
    r.audio_dropped_ms = samples_ms(c.audio_dropped_samples[0].load()) + samples_ms(c.audio_dropped_samples[1].load());
    return r;
}

// While not recording, this only ends the recording. While recording, the first reading becomes
// the start. Each round then opens or closes a dropping episode and slides the window. Once the
// window spans 2 s, it judges falling behind and the capture rate and may write the minute
// summary. Until then the returned rate is unknown.
HealthStep health_step(HealthState& state, const HealthReading& reading, bool recording, int64_t now_ms) {
    HealthStep step;
    if (!recording) {
        end_of_recording(state, reading, now_ms, step);
        return step;
    }

    // 4. The start of the recording.
    int64_t elapsed = 0;
    if (!state.started) {
        state.started = true;
        state.start_ms = now_ms;
        state.start_reading = reading;
    } else {
        elapsed = minus(now_ms, state.start_ms);
    }

    // 5. Dropping episodes.
    const uint64_t newest = state.window.empty() ? reading.dropped : state.window.back().second.dropped;
    if (state.dropping && reading.dropped <= newest) {
        state.dropping = false;
        step.lines.push_back({2, fmt::format("frames stopped dropping after {} s, {} frames in all",
                                             minus(now_ms, state.drop_start_ms) / 1000,
                                             minus(reading.dropped, state.drop_start_count))});
    } else if (!state.dropping && reading.dropped > newest) {
        state.dropping = true;
        state.drop_start_ms = now_ms;
        state.drop_start_count = newest;
        // An episode that opens in the first 5 s of a recording is logged at info; later episodes
        // are logged as warnings. The episode ends on the first round with no new drops.
        step.lines.push_back({elapsed >= 5000 ? 3 : 2,
                              fmt::format("frames dropped after {} s of recording: the encoder did not take a frame in time",
                                          elapsed / 1000)});
    }

    // 6, 7. The window and its span.
    state.window.emplace_back(now_ms, reading);
    while (state.window.size() > 2 && minus(now_ms, state.window[1].first) >= window_ms) state.window.pop_front();
    // The loop drops the oldest entry only while the second entry is already 5 s old, and it keeps
    // at least two entries. The span can therefore exceed 5 s. For example, with entries at 0,
    // 3000 and 6000 ms and now at 6000, the second entry is only 3000 ms old: nothing is dropped
    // and the span is 6000.
    const auto& [base_ms, base] = state.window.front();
    const int64_t span = minus(now_ms, base_ms);
    const uint64_t dropped_recording = minus(reading.dropped, state.start_reading.dropped);
    // The count of dropped frames is published even before the rate is known.
    step.rate = CaptureRate{false, 0, dropped_recording};
    if (span < shortest_span_ms) return step;

    // 8. Rates over the window.
    const uint64_t captured_in_window = minus(reading.captured, base.captured);
    const double captured_fps = double(captured_in_window) * 1000.0 / double(span);
    const double encoded_fps = double(minus(reading.encoded, base.encoded)) * 1000.0 / double(span);
    const uint64_t dropped_in_window = minus(reading.dropped, base.dropped);

    // 9. Falling behind.
    if (captured_fps >= low_fps) {
        // Behind means encoding runs at less than half the capture rate, or more than a quarter of
        // the captured frames were dropped. For example, 150 captured and 40 dropped in the window
        // is behind, because 160 > 150.
        const bool behind = encoded_fps < captured_fps / 2 || 4 * dropped_in_window > captured_in_window;
        // The warning is written once per episode. It clears only when capture is no longer behind
        // and encoding is back to 24 fps, or, with capture under 5 fps, on encoding alone.
        if (behind && !state.falling_behind) {
            state.falling_behind = true;
            step.lines.push_back(
                {3, fmt::format("capture is falling behind after {} s: captured {:.1f} fps, encoded {:.1f} fps of "
                                "{:.0f}, dropped {} frames in the last {} s",
                                elapsed / 1000, captured_fps, encoded_fps, target_fps, dropped_in_window, span / 1000)});
        } else if (!behind && state.falling_behind && encoded_fps >= good_fps) {
            state.falling_behind = false;
        }
    } else if (state.falling_behind && encoded_fps >= good_fps) {
        state.falling_behind = false;
    }

    // 10. The capture rate.
    if (captured_fps >= good_fps) {
        if (state.rate_fell) {
            state.rate_fell = false;
            step.lines.push_back({2, fmt::format("capture rate is back to {:.1f} fps after {} s", captured_fps,
                                                 minus(now_ms, state.fell_ms) / 1000)});
        }
        // Each good round renews good_rate and last_good_fps, so a fall is reported from the most
        // recent good rate. Rates between 5 and 24 fps neither report a fall nor clear one.
        state.good_rate = true;
        state.last_good_fps = captured_fps;
    } else if (captured_fps < low_fps && !state.rate_fell) {
        // A fall is reported only after some round reached 24 fps, and only once until capture is
        // back at that rate.
        if (state.good_rate) {
            state.good_rate = false;
            state.rate_fell = true;
            state.fell_ms = now_ms;
            state.fell_from = state.last_good_fps;
            step.lines.push_back(
                {3, fmt::format("capture rate fell from {:.1f} to {:.1f} fps after {} s of recording (a still screen "
                                "also sends few frames)",
                                state.last_good_fps, captured_fps, elapsed / 1000)});
        }
    }

    // 11. The minute summary.
    minute_summary(state, reading, now_ms, step);

    // Reached only when the span is at least 2 s, so the rate is known here.
    step.rate = CaptureRate{true, captured_fps, dropped_recording};
    return step;
}

void capture_health(App& app) {
    // With no live part, or no CPU value, 0 is used; minute_summary takes a CPU time below the
    // mark's as is.
    const uint64_t cpu = app.recorder.live.with([](const std::shared_ptr<CapturePart>& part) -> uint64_t {
        if (!part) return 0;
        return ffmpeg_cpu_ms(*part).value_or(0);
    });
    CaptureCounters& counters = capture_counters();
    const HealthReading reading = health_reading(counters, cpu);
    const bool recording = in_recording_session(app);
    HealthStep step;
    {
        std::lock_guard g(g_health_lock);
        // The step runs under the lock with milliseconds from corrected_now_us.
        step = health_step(g_health, reading, recording, corrected_now_us() / 1000);
    }
    // Restarts the longest stdin write after each summary.
    if (step.summary) counters.stdin_write_max_us.store(0);
    {
        std::lock_guard g(g_rate_lock);
        g_rate = step.rate;
    }
    // Logging happens outside both locks.
    for (const HealthLine& line : step.lines) hw_log(line.level, line.text);
}

CaptureRate capture_rate() {
    std::lock_guard g(g_rate_lock);
    return g_rate;
}

void hw_log(int level, std::string_view text) {
    // Levels of 1 and below map to debug, 2 to info and anything above to warn.
    const LogLevel at = level <= 1 ? LogLevel::debug : level == 2 ? LogLevel::info : LogLevel::warn;
    log_at(at, "hw", "{}", text);
}

void spawn_setup_thread(const std::shared_ptr<App>& app) {
    (void)app;
    try {
        // The thread is detached and never joined. std::thread throws std::system_error when it
        // cannot start a thread, and that case is only logged.
        std::thread(hw_probe_thread).detach();
    } catch (const std::system_error& e) {
        // The report then has no hardware line; nothing else depends on the probe.
        hw_log(3, fmt::format("the hardware probe could not start: {}", e.what()));
    }
}

// Walks up three parents and returns false if the path runs out first, including at a path that is
// its own parent, such as a root. For /x/standby/m/c/track.mp4, three steps reach /x/standby,
// whose filename is standby.
bool is_under_standby(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (int i = 0; i < 3; ++i) {
        if (!p.has_parent_path() || p.parent_path() == p) return false;
        p = p.parent_path();
    }
    return p.filename() == "standby";
}

}  // namespace qvn
