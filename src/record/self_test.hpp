#pragma once
// The screen-capture item of the environment check: capture the display at the point (0, 0) for
// up to 2 s, apart from the recorder, and say whether a picture arrived.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/screen_source.hpp"
#include "platform/screen_source_x11.hpp"

namespace qvn {

// One line of a check: "ok", "warn", "fail" or "info", a text with {named} places and their values.
struct CheckLine {
    std::string level;
    std::string text;
    Json args = Json::object();
    bool operator==(const CheckLine&) const = default;
};

// The display at (0, 0) as a target, when the desktop has one.
std::optional<ScreenTarget> display_at_origin(const std::optional<X11Desktop>& desktop);

std::vector<CheckLine> capture_self_test(ScreenSource& source, const std::optional<X11Desktop>& desktop);
std::vector<CheckLine> capture_self_test();

}  // namespace qvn
