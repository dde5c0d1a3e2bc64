/*
 * Builds one black NV12 picture: the whole buffer starts at 128, then the first width x height
 * luma bytes become 16.
 */
#include "record/nv12.hpp"

#include <algorithm>

namespace qvn {

Nv12Frame black_nv12_frame(uint32_t width, uint32_t height) {
    const size_t luma = static_cast<size_t>(width) * height;
    auto bytes = std::make_shared<std::vector<uint8_t>>(luma + luma / 2, uint8_t{128});
    std::fill(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(luma), uint8_t{16});
    return bytes;
}

}  // namespace qvn
