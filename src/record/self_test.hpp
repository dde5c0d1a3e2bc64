#pragma once
// The screen-capture item of the environment check: capture the display at the point (0, 0) for
// up to 2 s, apart from the recorder, and say whether a picture arrived.

#include <string>
#include <vector>

#include "diag/check.hpp"
#include "platform/screen_source.hpp"
#include "platform/screen_source_x11.hpp"

namespace qvn {

// The display at (0, 0) as a target, when the desktop has one.
std::optional<ScreenTarget> display_at_origin(const std::optional<X11Desktop>& desktop);

std::vector<CheckLine> capture_self_test(ScreenSource& source, const std::optional<X11Desktop>& desktop);
std::vector<CheckLine> capture_self_test();

}  // namespace qvn
