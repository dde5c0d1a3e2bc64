#pragma once
// The loudness meter of one sound track of a part: K-weighting (the 48 kHz pre-filter and
// high-pass of ITU-R BS.1770), mean squares of 100 ms blocks, and one loudness value (LUFS) for
// every 400 ms window, a new window every 100 ms. Windows of digital silence, or quieter than
// -70 LUFS, give none. The filter states and blocks carry over from call to call and piece to
// piece; the piece writer takes the values at every finished piece.

#include <array>
#include <cstdint>
#include <vector>

#include "record/media.hpp"

namespace qvn {

struct LoudnessMeter {
    // Direct form I memory of one biquad: the last two inputs and outputs.
    struct Stage {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    std::array<std::array<Stage, 2>, 2> channels{};  // [left, right][pre-filter, high-pass]
    double block_sum = 0;
    uint32_t block_frames = 0;
    std::array<double, 4> blocks{};  // mean squares of finished blocks, oldest first
    uint32_t block_count = 0;
    std::vector<double> values;      // measured since the last finished piece
};

// Measures a run of interleaved 16-bit little-endian stereo samples at 48 kHz (4 bytes a sample
// frame; a partial frame at the end is left out) and appends any new values.
void k_weighted_power(LoudnessMeter& meter, Bytes samples);

}  // namespace qvn
