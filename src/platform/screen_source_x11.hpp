#pragma once
// The X11 desktop: its shareable windows and monitors, read afresh through a connection of their
// own on every call, and a screen source that grabs a monitor or a window through XCB with MIT-SHM
// and hands over a picture at start and then each time the picture changed, at most once per
// minimum interval. A lost connection ends the capture with an error; the next listing reconnects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_source.hpp"

namespace qvn {

struct X11Window {
    uint64_t id = 0;
    uint32_t pid = 0;   // 0 when the window names none
    std::string title;  // the window's name as UTF-8 (invalid bytes replaced), not trimmed
    bool minimized = false;
    bool tool = false;     // a dock, toolbar, menu, utility, splash or notification window
    bool cloaked = false;  // on another virtual desktop
    uint32_t width = 0;
    uint32_t height = 0;
};

struct X11Monitor {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The windows top first and the monitors in the server's order; none when no display opens.
struct X11Desktop {
    std::vector<X11Window> windows;
    std::vector<X11Monitor> monitors;
    std::optional<uint64_t> active;
};
std::optional<X11Desktop> read_x11_desktop();

// Whether the window is the active one and covers the whole monitor it lies on.
bool x11_window_covers_its_monitor(uint64_t window);
// The active window and its process id (0 when unknown).
std::optional<std::pair<uint64_t, uint32_t>> x11_active_window();

// The exe file name of a process (the name of its program file, else its command name).
std::optional<std::string> process_exe_name(uint32_t pid);

// A display target's handle is its monitor's index from 1; a window target's is its X id.
std::shared_ptr<ScreenSource> make_x11_screen_source();

}  // namespace qvn
