#pragma once
// What this PC can share: the shareable windows of other programs and the displays, the answer of
// `list_sources`, and the turning of a chosen source into a capture target. A window is found again
// by its program's exe name (ignoring ASCII case) and its exact title, or, while its title changes,
// by the handle captured so far. Nothing is cached: every call reads the desktop afresh.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/screen_source_x11.hpp"
#include "record/capture_thread.hpp"

namespace qvn {

struct WindowEntry {
    std::string exe;
    std::string title;  // trimmed
    uint64_t handle = 0;
    uint32_t pid = 0;
    bool minimized = false;
};

// The desktop's windows that can be shared, top first: not this process's own, not tool windows,
// not on another desktop, with a title, a size and a known program.
std::vector<WindowEntry> shareable_windows(const X11Desktop& desktop, uint32_t own_pid,
                                           const std::function<std::optional<std::string>(uint32_t)>& exe_of);
std::vector<WindowEntry> list_windows();

// The `list_sources` answer for a desktop's windows and displays.
Json capture_source_list(const std::vector<WindowEntry>& windows, const std::vector<X11Monitor>& monitors);
Json list_capture_sources();

// The window a window source names: exact title first (windows that are not minimised before
// minimised ones), else the previous handle under the same exe.
std::optional<WindowEntry> find_window(std::vector<WindowEntry> windows, const std::string& exe,
                                       const std::string& title, std::optional<uint64_t> previous);

// A source on this desktop, also in test mode (resolve_source gives the test picture there).
std::optional<CaptureTarget> resolve_desktop_source(const Json& source, std::optional<uint64_t> previous);

// Whether the window is in front and covers the whole monitor it is on.
bool covers_foreground_monitor(uint64_t window);

}  // namespace qvn
