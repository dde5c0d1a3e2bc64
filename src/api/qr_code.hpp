#pragma once
// The connection code for a phone: {"address","token"} as a QR code drawn as SVG text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// Level M, the smallest version, a quiet zone of 4 modules, at least 200 px wide; none when the
// payload cannot be encoded.
// The SVG of an n x n code whose dark modules are `dark` (rows from the top, left to right).
std::string draw_qr_svg(int n, const std::vector<bool>& dark);

std::optional<std::string> api_qr_svg(std::string_view address, std::string_view token);

}  // namespace qvn
