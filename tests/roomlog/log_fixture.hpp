/*
 * Frames are built here as an 8-byte header (payload length, then the zlib CRC-32 of the payload,
 * both little-endian) followed by the payload. This lets tests forge or damage frames the writer
 * would never produce. TempDir gives each test a fresh folder and removes it afterwards whether or
 * not the test passed.
 */
#pragma once
// Shared pieces of the room-log tests: a temporary folder, a fixed identity, raw frame builders.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "roomlog/log.hpp"
#include "roomlog/signing.hpp"

namespace qvn::test {

// Every seed byte is set to `fill`, so the same fill always gives the same key and node id.
inline SigningKey key_of(uint8_t fill) {
    KeySeed seed;
    seed.fill(fill);
    return SigningKey::from_seed(seed);
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline void put_u32(uint8_t* p, uint32_t v) {
    // Little-endian: byte i takes bits 8i to 8i+7, so 0x140 is written as 40 01 00 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A frame with any payload (signed or not), its length and CRC made to fit.
inline std::vector<uint8_t> raw_frame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(8 + payload.size());
    put_u32(f.data(), static_cast<uint32_t>(payload.size()));
    put_u32(f.data() + 4, static_cast<uint32_t>(crc32_z(0, payload.data(), payload.size())));
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    return f;
}

// Recomputes the CRC of the frame starting at `at` after its payload was edited.
inline void fix_crc(std::vector<uint8_t>& bytes, size_t at) {
    // The top byte is widened to uint32_t before the shift by 24, so setting bit 31 does not shift
    // into the sign of an int.
    uint32_t len = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
    put_u32(bytes.data() + at + 4, static_cast<uint32_t>(crc32_z(0, bytes.data() + at + 8, len)));
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// If the file cannot be opened, or `from` is at or past its end, the result is empty. Opening at
// the end (ate) lets tellg give the size directly.
inline std::vector<uint8_t> file_bytes(const std::filesystem::path& p, uint64_t from = 0) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
    uint64_t size = static_cast<uint64_t>(in.tellg());
    if (from >= size) return {};
    std::vector<uint8_t> out(size - from);
    in.seekg(static_cast<std::streamoff>(from));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    // trunc makes a rewrite in a loop replace the old content rather than keep a longer stale
    // tail.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place and creates the folder, so the buffer must be
        // writable and stay alive through the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-roomlog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing inside TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

}  // namespace qvn::test
