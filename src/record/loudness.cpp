/*
 * Feeds each stereo frame through two cascaded biquads per channel and sums the squares of both
 * channels over 4800-frame blocks. Every run of four consecutive blocks becomes one LUFS value.
 * k_weighted_power is the only entry, and the other functions are its helpers. All state lives in
 * the caller's LoudnessMeter, so the audio may be split between calls at any frame boundary.
 */
#include "record/loudness.hpp"

#include <cmath>

namespace qvn {

namespace {

struct Biquad {
    double b0, b1, b2, a1, a2;
};

// ITU-R BS.1770's K-weighting at 48 kHz: the high-shelf pre-filter, then the RLB high-pass.
constexpr std::array<Biquad, 2> k_weighting{{
    {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585},
    {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621},
}};

constexpr uint32_t block_frames = 4800;  // 100 ms

// Direct form I: each stage's output is the next stage's input, and each stage shifts its last two
// inputs and outputs by one.
double filtered(std::array<LoudnessMeter::Stage, 2>& stages, double x) {
    for (size_t i = 0; i < 2; ++i) {
        const Biquad& f = k_weighting[i];
        LoudnessMeter::Stage& s = stages[i];
        const double y = f.b0 * x + f.b1 * s.x1 + f.b2 * s.x2 - f.a1 * s.y1 - f.a2 * s.y2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        x = y;
    }
    return x;
}

double sample_at(Bytes samples, size_t offset) {
    // Reads a signed 16-bit little-endian sample and scales it to -1..1; the bytes 0x00 0x80 give
    // -32768, which is -1.0.
    const auto v = static_cast<int16_t>(uint16_t(samples[offset]) | uint16_t(samples[offset + 1]) << 8);
    return double(v) / 32768.0;
}

// Both channels' squares are summed and divided by frames, so the channel powers add rather than
// average. The mean of four blocks gives 10·log10(mean) - 0.691, so a mean of 1.0 gives -0.691.
// Zero power gives no value, and neither does a result at or below -70.
void finish_block(LoudnessMeter& m) {
    const double power = m.block_sum / block_frames;
    m.block_sum = 0;
    m.block_frames = 0;
    m.blocks[m.block_count++] = power;
    if (m.block_count < 4) return;
    const double mean = (m.blocks[0] + m.blocks[1] + m.blocks[2] + m.blocks[3]) * 0.25;
    if (mean > 0) {
        const double lufs = 10.0 * std::log10(mean) - 0.691;
        if (lufs > -70.0) m.values.push_back(lufs);
    }
    // The next window starts one block later.
    m.blocks = {m.blocks[1], m.blocks[2], m.blocks[3], 0.0};
    m.block_count = 3;
}

}  // namespace

void k_weighted_power(LoudnessMeter& meter, Bytes samples) {
    // Channel 0 reads bytes 0-1 of each 4-byte frame and channel 1 reads bytes 2-3.
    const size_t frames = samples.size() / 4;
    for (size_t f = 0; f < frames; ++f) {
        const double left = filtered(meter.channels[0], sample_at(samples, f * 4));
        const double right = filtered(meter.channels[1], sample_at(samples, f * 4 + 2));
        meter.block_sum += left * left + right * right;
        if (++meter.block_frames == block_frames) finish_block(meter);
    }
}

}  // namespace qvn
