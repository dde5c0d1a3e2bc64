#pragma once
// Avatars and room icons from picture files the window's web engine cannot decode: ffmpeg turns
// the bytes into a 256x256 PNG of the picture's centred square.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvn {

inline constexpr int picture_side = 256;

// The PNG bytes, or a refusal text for the user. Blocks for up to two ffmpeg runs of 30 s each.
Result<std::string> convert_picture_file(std::string_view bytes);

}  // namespace qvn
