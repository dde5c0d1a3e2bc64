#pragma once
// Loudness histograms of recorded sound: 71 bins, bin i for i - 70 LUFS; the last bin also takes
// every value above 0. Readers turn them into an integrated loudness.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvn {

inline constexpr size_t loudness_bins = 71;

// Counts one momentary loudness value (LUFS). Values that are not finite or lie below -70 are
// ignored. A shorter list is first extended with zero counts to 71 bins; a longer one keeps its
// extra bins untouched.
void loudness_histogram_add(std::vector<uint32_t>& histogram, double lufs);

}  // namespace qvn
