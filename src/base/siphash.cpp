/*
 * Keyed 64-bit hash. The four-word State is seeded from the key and fixed constants. Every whole
 * 8-byte little-endian word, then one padded last word, is mixed in with c compression rounds
 * each, and d finalisation rounds fold the state into the result.
 */
#include "base/siphash.hpp"

namespace qvn {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

// Little-endian read of n bytes, at most 8. When the length is a multiple of 8, n is 0 and the
// last word starts from 0.
uint64_t load_le(const uint8_t* p, size_t n) {
    uint64_t out = 0;
    for (size_t i = 0; i < n; ++i) out |= uint64_t(p[i]) << (8 * i);
    return out;
}

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> data) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // Bytes that fill whole 8-byte words: for 13 bytes this is 8, which leaves 5 for the last
    // word.
    const size_t whole = data.size() - data.size() % 8;
    for (size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8), c_rounds);
    // The last word: the remaining bytes and the length's low byte on top.
    const uint64_t last = load_le(data.data() + whole, data.size() - whole) | (uint64_t(data.size() & 0xff) << 56);
    s.compress(last, c_rounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qvn
