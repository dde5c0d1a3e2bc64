// The repeated-line throttle: what it holds back within the interval and how many keys it keeps.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/throttle.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

TEST(ThrottleTest, HoldsBackWithinTheIntervalAndCountsWhatItHeld) {
    Throttle throttle(60s);
    Throttle::Instant t0{};
    EXPECT_TRUE(throttle.check("k", t0).pass);
    for (int i = 1; i <= 10; ++i) EXPECT_FALSE(throttle.check("k", t0 + std::chrono::seconds(i)).pass);
    auto later = throttle.check("k", t0 + 60s);
    EXPECT_TRUE(later.pass);
    EXPECT_EQ(later.held_back, 10u);
    // An instant earlier than the last one counts as no time passed.
    EXPECT_FALSE(throttle.check("k", t0).pass);
}

TEST(ThrottleTest, NeverHoldsMoreThan256Keys) {
    Throttle throttle(60s);
    Throttle::Instant t0{};
    for (int i = 0; i < 256; ++i) throttle.check(fmt::format("k{:03}", i), t0 + std::chrono::milliseconds(i));
    // All within their interval: the earliest goes, the new key passes.
    EXPECT_TRUE(throttle.check("new", t0 + 1s).pass);
    EXPECT_EQ(throttle.size(), 256u);
    EXPECT_TRUE(throttle.check("k000", t0 + 2s).pass);  // it was removed, so it is new again
    // Run out: every entry without held-back lines goes, the held-back one stays.
    EXPECT_FALSE(throttle.check("k005", t0 + 3s).pass);
    EXPECT_TRUE(throttle.check("fresh", t0 + 200s).pass);
    EXPECT_EQ(throttle.size(), 2u);
    EXPECT_EQ(throttle.check("k005", t0 + 201s).held_back, 1u);
}

}  // namespace
}  // namespace qvn
