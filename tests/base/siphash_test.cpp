#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/siphash.hpp"

namespace qvn {
namespace {

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i);
    return out;
}

// The reference vectors: SipHash-2-4 keyed 00..0f over 00..(n-1), and SipHash-1-3 with the zero key
// (the choice members must agree on).
TEST(SipHash, MatchesTheReferenceVectors) {
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(siphash(2, 4, k0, k1, counting(0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, counting(7)), 0xab0200f58b01d137ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, counting(8)), 0x93f5f5799a932462ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, counting(15)), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, counting(63)), 0x958a324ceb064572ULL);
    EXPECT_EQ(siphash13(0, 0, counting(0)), 0xd1fba762150c532cULL);
    EXPECT_EQ(siphash13(0, 0, counting(1)), 0x68a914128e01e473ULL);
    const std::string abc = "abc";
    EXPECT_EQ(siphash13(0, 0, std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())), 0xc03bc3a0042630f2ULL);
}

}  // namespace
}  // namespace qvn
