// The loudness meter against the BS.1770 reference tone, its window count, digital silence, and a
// meter fed in uneven chunks reading what one fed at once reads.

#include "record/loudness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace qvn {
namespace {

// Interleaved 16-bit stereo at 48 kHz: a sine of `hz` at full scale on the chosen channels.
std::vector<uint8_t> sine(double hz, double seconds, bool left, bool right, double amplitude = 1.0) {
    const size_t frames = static_cast<size_t>(seconds * 48000);
    std::vector<uint8_t> out(frames * 4);
    for (size_t i = 0; i < frames; ++i) {
        const double x = amplitude * std::sin(2 * M_PI * hz * double(i) / 48000.0);
        const auto s = static_cast<int16_t>(std::lround(std::clamp(x * 32767.0, -32768.0, 32767.0)));
        const auto bits = static_cast<uint16_t>(s);
        for (int c = 0; c < 2; ++c) {
            const uint16_t v = (c == 0 ? left : right) ? bits : 0;
            out[i * 4 + c * 2] = static_cast<uint8_t>(v & 0xff);
            out[i * 4 + c * 2 + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
    return out;
}

TEST(Loudness, TheReferenceToneReadsAsTheStandardSays) {
    // The filters settle within the first window.
    for (auto [left, right, lufs] : {std::tuple(true, false, -3.01), std::tuple(true, true, 0.0)}) {
        LoudnessMeter meter;
        k_weighted_power(meter, sine(997, 3, left, right));
        ASSERT_EQ(meter.values.size(), 27u);
        for (size_t i = 1; i < meter.values.size(); ++i) EXPECT_NEAR(meter.values[i], lufs, 0.02) << i;
    }
    LoudnessMeter half;
    k_weighted_power(half, sine(997, 1, true, true, 0.5));
    EXPECT_NEAR(half.values.back(), -6.02, 0.02);
}

TEST(Loudness, OneValueEveryHundredMillisecondsFromTheFourHundredth) {
    for (auto [seconds, values] : {std::pair(0.1, 0u), std::pair(0.399, 0u), std::pair(0.4, 1u), std::pair(1.0, 7u)}) {
        LoudnessMeter meter;
        k_weighted_power(meter, sine(440, seconds, true, true));
        EXPECT_EQ(meter.values.size(), values) << seconds << " s";
    }
}

TEST(Loudness, DigitalSilenceAndVeryQuietSoundGiveNoValue) {
    LoudnessMeter meter;
    k_weighted_power(meter, std::vector<uint8_t>(48000 * 4, 0));
    EXPECT_TRUE(meter.values.empty());
    k_weighted_power(meter, sine(997, 1, true, true, 0.0002));  // about -74 LUFS
    EXPECT_TRUE(meter.values.empty());
}

TEST(Loudness, UnevenChunksReadAsOne) {
    const std::vector<uint8_t> tone = sine(440, 1.3, true, false, 0.3);
    LoudnessMeter whole, pieces;
    k_weighted_power(whole, tone);
    // Chunks of 20 ms, of 7 frames and of 250 frames in turn.
    const size_t sizes[] = {3840, 28, 1000};
    for (size_t at = 0, k = 0; at < tone.size(); ++k) {
        const size_t n = std::min(sizes[k % 3], tone.size() - at);
        k_weighted_power(pieces, Bytes(tone.data() + at, n));
        at += n;
    }
    ASSERT_EQ(pieces.values.size(), whole.values.size());
    for (size_t i = 0; i < whole.values.size(); ++i) EXPECT_DOUBLE_EQ(pieces.values[i], whole.values[i]);
}

}  // namespace
}  // namespace qvn
