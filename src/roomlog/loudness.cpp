#include "roomlog/loudness.hpp"

#include <algorithm>
#include <cmath>

namespace qvn {

void loudness_histogram_add(std::vector<uint32_t>& histogram, double lufs) {
    if (!std::isfinite(lufs) || lufs < -70.0) return;
    if (histogram.size() < loudness_bins) histogram.resize(loudness_bins, 0);
    double bin = std::min(std::round(lufs + 70.0), 70.0);  // std::round takes halves away from zero
    auto& count = histogram[static_cast<size_t>(bin)];
    if (count != UINT32_MAX) ++count;  // a full bin stays full rather than wrap to 0
}

}  // namespace qvn
