#pragma once
// Pictures of the window host's windows for the feedback dialog: the client area of a window, or
// the whole monitor that shows it, as blue-green-red-x pixels, top row first.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qvn {

class Host;

struct WindowPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgrx;  // width * height * 4 bytes
};

// Fails with "no window" when the host draws none or has no window `label`, "The screen could not
// be found." or "The window is hidden." when there is nothing to grab, "The window could not be
// captured." when the grab fails.
Result<WindowPicture> window_picture(Host* host, std::string_view label, bool screen);

}  // namespace qvn
