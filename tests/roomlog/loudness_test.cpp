/*
 * Checks loudness_histogram_add, which counts a reading in bin round(v + 70). Readings below -70,
 * NaN and infinity are skipped, readings at or above 0 land in bin 70, a list shorter than 71 is
 * first grown with zeroed bins, and a longer list keeps its size.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "roomlog/loudness.hpp"

namespace qvn {
namespace {

TEST(Loudness, HistogramBins) {
    std::vector<uint32_t> h;
    for (double v : {-71.0, std::nan(""), std::numeric_limits<double>::infinity()}) loudness_histogram_add(h, v);
    EXPECT_TRUE(h.empty());  // ignored values leave the list as it was
    for (double v : {-70.0, -69.5, -23.0, -0.4, 0.0, 3.0}) loudness_histogram_add(h, v);
    ASSERT_EQ(h.size(), 71u);
    EXPECT_EQ(h[0], 1u);   // -70
    EXPECT_EQ(h[1], 1u);   // -69.5 rounds away from zero of +0.5
    EXPECT_EQ(h[47], 1u);  // -23
    // -0.4 + 70 = 69.6 rounds to 70, and 3.0 would give 73 but is held at 70.
    EXPECT_EQ(h[70], 3u);  // -0.4, 0 and everything above

    std::vector<uint32_t> short_list(10, 2);
    loudness_histogram_add(short_list, -70.0);
    ASSERT_EQ(short_list.size(), 71u);
    EXPECT_EQ(short_list[0], 3u);
    EXPECT_EQ(short_list[10], 0u);

    std::vector<uint32_t> long_list(80, 1);
    loudness_histogram_add(long_list, 10.0);
    EXPECT_EQ(long_list.size(), 80u);
    // 10.0 goes to bin 70, not to the list's last bin 79.
    EXPECT_EQ(long_list[70], 2u);
    EXPECT_EQ(long_list[79], 1u);
}

}  // namespace
}  // namespace qvn
