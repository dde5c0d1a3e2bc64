/*
 * Tests the saturating add, subtract and multiply helpers, which clamp to the type's minimum or
 * maximum instead of wrapping, for int64_t, uint32_t and uint64_t. It also checks that they can be
 * used in constant expressions.
 */
#include "base/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qvn {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Saturating, SignedStopsAtEitherLimit) {
    struct Case {
        // Each row holds both operands and the expected clamped results. For example, kMin * -1
        // would be kMax + 1, so it stops at kMax, and -1 - kMin would also be kMax + 1.
        int64_t a, b, sum, difference, product;
    } cases[] = {
        {2, 3, 5, -1, 6},
        {kMax, 1, kMax, kMax - 1, kMax},
        {kMin, -1, kMin, kMin + 1, kMax},
        {kMin, 1, kMin + 1, kMin, kMin},
        {kMax, -1, kMax - 1, kMax, -kMax},
        {-1, kMin, kMin, kMax, kMax},
        {kMax, kMax, kMax, 0, kMax},
        {kMin, kMax, -1, kMin, kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(add_saturating(c.a, c.b), c.sum);
        EXPECT_EQ(sub_saturating(c.a, c.b), c.difference);
        EXPECT_EQ(mul_saturating(c.a, c.b), c.product);
    }
}

TEST(Saturating, UnsignedStopsAtZeroAndTheTop) {
    EXPECT_EQ(add_saturating(UINT32_MAX, 1), UINT32_MAX);
    EXPECT_EQ(add_saturating(uint32_t{7}, 1), 8u);
    // 1 - 2 would go below zero, so the unsigned result stops at 0.
    EXPECT_EQ(sub_saturating(uint64_t{1}, 2), 0u);
    // (UINT64_MAX / 2) * 3 is about one and a half times the maximum, so the result clamps to it.
    EXPECT_EQ(mul_saturating(UINT64_MAX / 2, 3), UINT64_MAX);
    EXPECT_EQ(mul_saturating(uint64_t{0}, UINT64_MAX), 0u);
    static_assert(add_saturating(int64_t{1}, 2) == 3);  // usable where a constant is needed
}

}  // namespace
}  // namespace qvn
