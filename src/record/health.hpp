#pragma once
// Capture health: once per capture-thread round, while this PC records, the recorder's counters
// are read and the application log learns when the capture falls behind, when frames are dropped,
// when the capture rate falls or comes back, once a minute a summary, and at the end of the
// recording a summary of the whole. The current capture rate and the dropped frames are published
// for the diagnostics. Nothing here changes the recording.
//
// Also the module's log writer, the start of the hardware probe, and the standby test of a track
// folder.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "record/capture_state.hpp"

namespace qvn {

// One reading of the counters; sample counts turned into milliseconds at 48 kHz.
struct HealthReading {
    int64_t lag_game_ms = 0;
    int64_t lag_mic_ms = 0;
    uint64_t captured = 0;
    uint64_t encoded = 0;
    uint64_t dropped = 0;
    uint64_t write_total_us = 0;
    uint64_t write_max_us = 0;
    uint64_t cpu_ms = 0;
    uint64_t silence_ms = 0;        // both tracks
    uint64_t audio_dropped_ms = 0;  // both tracks
};
HealthReading health_reading(const CaptureCounters& counters, uint64_t ffmpeg_cpu_ms);

struct HealthState {
    bool started = false;
    int64_t start_ms = 0;
    HealthReading start_reading;
    std::deque<std::pair<int64_t, HealthReading>> window;  // oldest first
    bool dropping = false;
    int64_t drop_start_ms = 0;
    uint64_t drop_start_count = 0;
    bool falling_behind = false;
    bool good_rate = false;
    double last_good_fps = 0;
    bool rate_fell = false;
    int64_t fell_ms = 0;
    double fell_from = 0;
    bool minute_mark = false;
    int64_t mark_ms = 0;
    HealthReading mark_reading;
};

// What the diagnostics report adds to its hardware line while the rate is known.
struct CaptureRate {
    bool rate_known = false;
    double captured_fps = 0;
    uint64_t dropped_frames = 0;  // since the recording started
};

struct HealthLine {
    int level = 2;  // 1 debug, 2 info, 3 warn
    std::string text;
};

struct HealthStep {
    std::vector<HealthLine> lines;
    CaptureRate rate;
    bool summary = false;  // a minute summary was written: the longest write starts again
};

// One step at `now_ms` (corrected wall-clock milliseconds).
HealthStep health_step(HealthState& state, const HealthReading& reading, bool recording, int64_t now_ms);

// The capture thread's step over the process-wide state.
void capture_health(App& app);
CaptureRate capture_rate();

// One line of this module's log at debug (1), info (2) or warn (3).
void hw_log(int level, std::string_view text);

// Starts the hardware probe once, on a thread that is not waited for.
void spawn_setup_thread(const std::shared_ptr<App>& app);

// The path has three ancestors or more and the third one up is named "standby" (standby folder,
// member, capture, track).
bool is_under_standby(const std::filesystem::path& path);

}  // namespace qvn
