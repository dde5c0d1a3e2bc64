#pragma once
// The capture watchdog: the second half of each capture round. It flags a live part whose
// pictures reach ffmpeg too slowly or whose ffmpeg, fed with pictures, gives nothing back (the
// supervisor then ends it and starts the next), clears the recorder's problem state once a part
// runs well, derives `frozen`, logs which window is in front and reports a captured window that
// stopped updating. It never ends a part itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"

namespace qvn {

struct CapturePart;

// What the watchdog asks of the desktop; tests put fakes in.
struct WatchdogDesktop {
    std::function<bool(uint64_t window)> covers_in_front;
    // The window in front and its process id.
    std::function<std::optional<std::pair<uint64_t, uint32_t>>()> foreground;
    std::function<std::string(uint32_t pid)> process_name;
};
WatchdogDesktop system_watchdog_desktop();

// A rate measured between two rounds.
struct RateWatch {
    std::optional<Instant> at;
    uint64_t count = 0;
    std::optional<Instant> low_since;
};

struct WatchdogState {
    WatchdogDesktop desktop;
    std::weak_ptr<CapturePart> watched;  // the part the encode watch belongs to
    RateWatch encode;
    std::optional<uint64_t> last_foreground;
    std::optional<Instant> stall_since;
    std::optional<Instant> last_report;
    uint64_t arrived_base = 0;
    uint64_t used_base = 0;
};

// One round; `window` is the shared window's handle while a window is captured.
void capture_watchdog(App& app, WatchdogState& state, std::optional<uint64_t> window, bool test_mode, Instant now);

}  // namespace qvn
