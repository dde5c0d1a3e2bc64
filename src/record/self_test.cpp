/*
 * Checks that screen capture works apart from the recorder. It picks the monitor covering the
 * desktop point (0, 0) and starts a borderless capture, falling back to a bordered one if that is
 * refused. It then waits up to 2 s for any picture, stops the capture and reports the outcome as
 * check lines.
 */
#include "record/self_test.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace qvn {

namespace {

using namespace std::chrono_literals;

ScreenCaptureSettings settings_for(ScreenSource& source, bool border) {
    ScreenCaptureSettings settings;
    settings.border = border;
    auto supported = source.interval_supported();
    // 16,666,666 ns is one sixtieth of a second, and the interval is only set when the source
    // reports it as supported.
    if (supported && *supported) settings.min_interval = std::chrono::nanoseconds(16'666'666);
    return settings;
}

}  // namespace

std::optional<ScreenTarget> display_at_origin(const std::optional<X11Desktop>& desktop) {
    if (!desktop) return std::nullopt;
    for (size_t i = 0; i < desktop->monitors.size(); ++i) {
        const auto& m = desktop->monitors[i];
        // 64-bit sums avoid overflow. A monitor at x = -1920 with width 1920 ends at 0 and does
        // not cover the origin. Targets number displays from 1, hence i + 1.
        if (m.x <= 0 && m.y <= 0 && int64_t(m.x) + m.width > 0 && int64_t(m.y) + m.height > 0)
            return ScreenTarget{GfxSourceKind::display, i + 1};
    }
    return std::nullopt;
}

std::vector<CheckLine> capture_self_test(ScreenSource& source, const std::optional<X11Desktop>& desktop) {
    std::vector<CheckLine> lines;
    // Shared with the callback so the flag stays alive if a picture arrives after this function
    // returns.
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    auto target = display_at_origin(desktop);
    if (!target) return {CheckLine{"fail", "No display found"}};
    auto on_picture = [arrived](const ScreenPicture&) { arrived->store(true); };
    auto capture = source.start(*target, settings_for(source, false), on_picture);
    if (!capture) {
        lines.push_back({"warn", "Capture without a border was refused ({error}); falling back to the default border",
                         Json{{"error", capture.error()}}});
        capture = source.start(*target, settings_for(source, true), on_picture);
        if (!capture) {
            lines.push_back({"fail", "Screen capture could not start: {error}", Json{{"error", capture.error()}}});
            return lines;
        }
    }
    // Polls every 20 ms, so an arriving picture is noticed at most about 20 ms late. The stop's
    // result does not affect the report.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline && !arrived->load()) std::this_thread::sleep_for(20ms);
    (void)(*capture)->stop(2000ms);
    if (arrived->load()) lines.push_back({"ok", "Screen capture started and a frame arrived"});
    else
        lines.push_back({"warn", "Screen capture started but no frame arrived in {seconds} s (idle or locked screen)",
                         Json{{"seconds", 2}}});
    return lines;
}

std::vector<CheckLine> capture_self_test() { return capture_self_test(screen_source(), read_x11_desktop()); }

}  // namespace qvn
