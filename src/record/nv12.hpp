#pragma once
// NV12 pictures as they travel from the screen capture to ffmpeg's picture input: the luma plane
// (height rows of width bytes) then the interleaved U,V plane (height / 2 rows of width bytes),
// rows without padding, limited range BT.709. One shared buffer that nobody changes once it is
// handed over, so the frame mailbox, the last frame and repeats copy nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qvn {

using Nv12Frame = std::shared_ptr<const std::vector<uint8_t>>;

// width x height x 3 / 2 for the even sizes that frames have.
constexpr size_t nv12_size(uint32_t width, uint32_t height) {
    return static_cast<size_t>(width) * height + static_cast<size_t>(width) * height / 2;
}

// width x height bytes of 16 (black) followed by width x height / 2 bytes of 128 (no colour).
Nv12Frame black_nv12_frame(uint32_t width, uint32_t height);

}  // namespace qvn
