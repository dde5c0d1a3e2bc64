#pragma once
// The recorder's small worker threads: the reader of ffmpeg's standard error (its repeated lines
// folded), the thread that waits for ffmpeg on one sound input, and the hardware probe.
//
// Each body owns what it is given and ends on its own; nobody joins them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/throttle.hpp"
#include "platform/process.hpp"
#include "record/capture_state.hpp"

namespace qvn {

// Lines that differ only in their numbers share a key; a key is printed at most once a minute.
struct RepeatFold {
    Throttle throttle{std::chrono::seconds(60)};
};

// The line with every run of ASCII digits replaced by one "#".
std::string repeat_key(std::string_view line);

// The text to log for `line` at `now`, or none while its key is held back: the line itself, or
// "{line} ({n} more like this since the last one)" after n held-back lines.
std::optional<std::string> fold_repeated_line(RepeatFold& fold, std::string_view line, Throttle::Instant now);

// Thread body: logs ffmpeg's standard error line by line as "ffmpeg: {}", folding repeats, and
// at its end "ffmpeg: {} more repeated lines before it ended" when lines were held back.
void stderr_reader(UniqueFd stderr_fd);

// Thread body for sound input `source` (0 game sound, 1 microphone): waits for ffmpeg's
// connection (a stranger's is refused) until the part stops, gives it a 20 s send limit, keeps a
// second handle for the stop and stores it in the source's writer; then, when ffmpeg captures the
// picture itself or the part continues the last one, runs the source's audio feeder.
void sound_input_thread(std::shared_ptr<CapturePart> part, std::shared_ptr<App> app, UniqueFd listener, int source);

// What the hardware probe found: the query text ({"gpu":[{"n","d"}],"cpu","os","ver","kb"}, or
// "unavailable: {error}") and the size of the display at (0, 0).
struct HardwareProbe {
    std::string text;
    uint32_t display_width = 0;
    uint32_t display_height = 0;
};

// The query text from /sys (graphics adapters), /proc (processor, memory) and the system's
// version.
std::string hardware_query_text();
// Thread body, run once at start: the query and the display size into the probe cell.
void hw_probe_thread();
// The cell: empty until the probe has finished; the first value stays.
std::optional<HardwareProbe> hardware_probe();
bool store_hardware_probe(HardwareProbe probe);

}  // namespace qvn
