#pragma once
// The window shell's services behind the board window operations; the shell plugs them in at
// start. Unplugged (no shell, or a windowless host): opening and closing do nothing, and full
// screen finds no window.

#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "platform/host.hpp"

namespace qvn {

struct App;

inline constexpr std::string_view no_such_window_text = no_such_window;

struct BoardWindowServices {
    std::function<void(App&)> open_board;   // opens the board window, or shows and focuses it
    std::function<void(App&)> close_board;  // closes it when it exists
    // no_such_window_text when no window has the label; a framework error as its text.
    std::function<Status(App&, std::string_view label, bool on)> set_window_fullscreen;
};
BoardWindowServices& board_window_services();

}  // namespace qvn
