/*
 * Runs one watchdog round over the recorder. It samples the global encoded-frame counter and the
 * live part's timing to flag a part whose encoder runs too slowly or gives nothing back, derives
 * `frozen` from the picture stall, logs changes of the window in front and reports a window that
 * stopped updating. Flagging sets the part's `fell_behind` and `encoder_ended` and steps its
 * quality down, but the part is not ended here. WatchdogState carries everything between rounds:
 * the encode rate sample tied to one part, the last foreground window, and the stall report's
 * start, time and counter bases.
 */
#include "record/watchdog.hpp"

#include "diag/log.hpp"
#include "platform/screen_source_x11.hpp"
#include "record/capture_state.hpp"
#include "record/frame_handler.hpp"
#include "record/recorder.hpp"
#include "record/supervisor.hpp"

namespace qvn {

namespace {

using namespace std::chrono_literals;

constexpr double min_encode_fps = 24.0;
constexpr auto encode_low_limit = 30s;
constexpr auto starved_after = 10s;
constexpr auto fed_within = 2s;
constexpr auto report_every = 30s;

int64_t whole_seconds(Instant::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Samples the counter; true once the rate stayed below `floor` for `limit`.
bool rate_stayed_low(RateWatch& watch, uint64_t count, double floor, Instant::duration limit, Instant now) {
    // The first sample only records its time and count and answers false. A repeated instant is
    // also just recorded, which avoids a division by zero.
    if (watch.at && now > *watch.at) {
        const double seconds = std::chrono::duration<double>(now - *watch.at).count();
        // A counter that went backwards counts as no progress. Example: 20 frames more over 1 s
        // gives a rate of 20, below 24, so the low period starts at the previous sample's time.
        const double rate = double(count > watch.count ? count - watch.count : 0) / seconds;
        if (rate >= floor) {
            watch.low_since.reset();
        } else {
            if (!watch.low_since) watch.low_since = watch.at;
            // Once the rate has stayed low for `limit`, the watch is cleared, so the next call
            // starts a fresh measurement instead of firing again at once.
            if (now - *watch.low_since >= limit) {
                watch = RateWatch{};
                return true;
            }
        }
    }
    watch.at = now;
    watch.count = count;
    return false;
}

void watch_part(App& app, WatchdogState& state, const std::shared_ptr<CapturePart>& part, bool test_mode,
                Instant now) {
    RecorderState& recorder = app.recorder;
    // The frame counter is global, so the measurement restarts whenever a different part is live,
    // including when the watched part is gone and `lock` gives null.
    if (state.watched.lock() != part) {
        state.watched = part;
        state.encode = RateWatch{};
    }
    // Both checks share `fell_behind`: the exchange lets only the first flag on a part act, so
    // this function steps quality down at most once per part.
    if (!test_mode && !part->voice_only &&
        rate_stayed_low(state.encode, capture_counters().frames_encoded.load(), min_encode_fps, encode_low_limit, now) &&
        !part->fell_behind.exchange(true)) {
        log_warn("record", "{} encoded under {} % of {} fps for {} s, starting it again", part->encoder, 80, 30, 30);
        part->encoder_ended = true;
        step_down_quality(recorder, *part);
        return;
    }
    bool exited = false;
    {
        std::lock_guard g(part->process.lock);
        auto& child = part->process.value;
        exited = child && !child->running();
    }
    if (exited) return;  // the output reader ends the part
    CaptureTiming t;
    {
        std::lock_guard g(part->timing.lock);
        t = part->timing.value;
    }
    const bool fed = t.write_in_progress || (t.last_picture && now <= *t.last_picture + fed_within);
    // Starved means pictures are reaching ffmpeg yet it has owed output for more than 10 s. A part
    // not fed within the last 2 s is never judged starved.
    const bool starved = fed && t.output_awaited_since && now > *t.output_awaited_since + starved_after;
    if (starved && !part->fell_behind.exchange(true)) {
        log_warn("record", "{} produced nothing for {} s, stopping it", part->encoder, 10);
        part->encoder_ended = true;
        if (t.started && !part->voice_only) step_down_quality(recorder, *part);
    }
}

void report_stall(WatchdogState& state, bool stalled, Instant now) {
    const auto busy = frame_handler_busy_since();
    const std::string why = busy ? fmt::format("the frame handler has been on one frame for {} ms",
                                               std::chrono::duration_cast<std::chrono::milliseconds>(now - *busy).count())
                                 : std::string("the frame handler is idle");
    const uint64_t arrived = capture_counters().pictures_arrived.load();
    const uint64_t used = capture_counters().frames_captured.load();
    // The first stalled round logs once and sets the bases that later reports count from. A round
    // that is neither stalled nor inside a stall does nothing.
    if (!state.stall_since) {
        if (!stalled) return;
        log_at(busy ? LogLevel::warn : LogLevel::info, "record",
               "the captured window stopped updating: no frame used for {} s, {}", 5, why);
        state.stall_since = now;
        state.last_report = now;
        state.arrived_base = arrived;
        state.used_base = used;
        return;
    }
    // The stall is first noted 5 s after the last used frame, so 5 s are added. Example: noted at
    // t, now at t+25 s gives 30 s.
    const int64_t seconds = whole_seconds(now - *state.stall_since + 5s);
    if (!stalled) {
        log_info("record", "the captured window is updating again after {} s", seconds);
        state.stall_since.reset();
        return;
    }
    // While the stall lasts, a report goes out at most every 30 s, counting frames handed over and
    // used since the last report. It warns when the handler is busy or frames arrived unused.
    if (state.last_report && now - *state.last_report < report_every) return;
    const uint64_t a = arrived > state.arrived_base ? arrived - state.arrived_base : 0;
    const uint64_t u = used > state.used_base ? used - state.used_base : 0;
    log_at(busy || u < a ? LogLevel::warn : LogLevel::info, "record",
           "the captured window is still not updating after {} s: the display handed over {} frames and {} were used "
           "in the last {} s, {}",
           seconds, a, u, 30, why);
    state.last_report = now;
    state.arrived_base = arrived;
    state.used_base = used;
}

}  // namespace

WatchdogDesktop system_watchdog_desktop() {
    WatchdogDesktop d;
    d.covers_in_front = x11_window_covers_its_monitor;
    d.foreground = x11_active_window;
    d.process_name = [](uint32_t pid) { return process_exe_name(pid).value_or(fmt::format("process {}", pid)); };
    return d;
}

void capture_watchdog(App& app, WatchdogState& state, std::optional<uint64_t> window, bool test_mode, Instant now) {
    RecorderState& recorder = app.recorder;
    // 1. The live part.
    if (std::shared_ptr<CapturePart> part = recorder.live.get(); part && !part->encoder_ended)
        watch_part(app, state, part, test_mode, now);

    // 2. Stalled and frozen.
    const bool stalled = picture_stalled(recorder, now);
    // `frozen` clears on any round that is not stalled. It is set only when stalled outside test
    // mode with a captured window that covers its monitor; any other stall leaves it as it was.
    if (!stalled) recorder.frozen = false;
    else if (!test_mode && window && state.desktop.covers_in_front && state.desktop.covers_in_front(*window))
        recorder.frozen = true;

    // 3. The window in front, while a window is captured.
    if (window && state.desktop.foreground) {
        if (auto front = state.desktop.foreground(); front && front->first != state.last_foreground) {
            log_info("record", "the window in front is now {}",
                     state.desktop.process_name ? state.desktop.process_name(front->second)
                                                : fmt::format("process {}", front->second));
            state.last_foreground = front->first;
        }
    }

    // 4. The report of a window that stopped updating.
    report_stall(state, stalled, now);
}

}  // namespace qvn
