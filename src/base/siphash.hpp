#pragma once
// SipHash with a chosen number of compression and finalisation rounds over a byte string, keyed by
// two 64-bit words. Used where several PCs must reach the same choice from the same inputs without
// talking, so its output is frozen: changing it makes members disagree.

#include <cstdint>
#include <span>

namespace qvn {

// SipHash-c-d of `data` with the key (k0, k1), the 64-bit result as the reference defines it.
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> data);

inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
    return siphash(1, 3, k0, k1, data);
}

}  // namespace qvn
