/*
 * Builds MP4 boxes as big-endian byte buffers by hand. The integer encoders and cat feed box and
 * box64, which put a size and a four-character type in front of a body, and full adds the version
 * and flags header. The track, fragment and init-segment helpers nest these into ftyp plus moov,
 * and moof plus mdat, layouts. Only the fields the tests read carry values; every other field is
 * zero bytes of the right width.
 */
#pragma once
// Hand-built MP4 boxes for the box reader and piece writer tests.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace qvn::test {

using Buf = std::vector<uint8_t>;

// Most significant byte first: u32(0x01020304) gives {1, 2, 3, 4}, and u64 puts the high word
// before the low one.
inline Buf u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Buf u64(uint64_t v) {
    Buf out = u32(uint32_t(v >> 32)), lo = u32(uint32_t(v));
    out.insert(out.end(), lo.begin(), lo.end());
    return out;
}
inline Buf zeros(size_t n) { return Buf(n, 0); }

inline Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size counts the 8-byte header as well, so a 4-byte body gives size 12. Only the first four
// characters of type are copied, so it must point at four or more.
inline Buf box(const char* type, const Buf& body) {
    Buf out = u32(uint32_t(8 + body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The same box with size 1 and a 64-bit size.
inline Buf box64(const char* type, const Buf& body) {
    // A size field of 1 means a 64-bit size follows the type, which makes the header 16 bytes: a
    // 4-byte body gives a stored size of 20.
    Buf out = u32(1);
    out.insert(out.end(), type, type + 4);
    Buf size = u64(16 + body.size());
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Version byte and three flag bytes, then the rest.
inline Buf full(uint8_t version, const Buf& rest) { return cat({Buf{version, 0, 0, 0}, rest}); }

inline Buf tkhd(uint8_t version, uint32_t id) {
    // Version 1 puts 16 zero bytes before the track id, for two 64-bit times, and version 0 puts 8
    // bytes, for two 32-bit times. The id therefore lands at a different offset for each version.
    return box("tkhd", version == 1 ? full(1, cat({zeros(16), u32(id)})) : full(0, cat({zeros(8), u32(id)})));
}
inline Buf mdhd(uint8_t version, uint32_t scale) {
    // Built like tkhd, but the value after the zeroed times is the timescale.
    return box("mdhd", version == 1 ? full(1, cat({zeros(16), u32(scale)})) : full(0, cat({zeros(8), u32(scale)})));
}
inline Buf trak(uint32_t id, uint32_t scale, uint8_t version = 0) {
    return box("trak", cat({tkhd(version, id), box("mdia", mdhd(version, scale))}));
}
// Major brand "iso5" with minor version 512 and no compatible brands.
inline Buf ftyp() { return box("ftyp", cat({Buf{'i', 's', 'o', '5'}, u32(512)})); }
// Every trak goes whole into a single moov, which comes after ftyp.
inline Buf init_segment(std::initializer_list<Buf> traks) {
    Buf moov_body;
    for (const auto& t : traks) moov_body.insert(moov_body.end(), t.begin(), t.end());
    return cat({ftyp(), box("moov", moov_body)});
}

inline Buf traf(uint32_t id, uint64_t decode, uint8_t version = 1) {
    // A version 1 tfdt holds the full 64-bit decode time. Version 0 cuts it to 32 bits, so
    // 0x100000005 is stored as 5.
    Buf tfdt = version == 1 ? box("tfdt", full(1, u64(decode))) : box("tfdt", full(0, u32(uint32_t(decode))));
    // The tfhd carries flags 0 and the track id only, with no optional fields.
    return box("traf", cat({box("tfhd", full(0, u32(id))), tfdt}));
}
inline Buf moof(uint32_t id, uint64_t decode, uint8_t version = 1) {
    // The mfhd sequence number is always 1, whatever the fragment.
    return box("moof", cat({box("mfhd", full(0, u32(1))), traf(id, decode, version)}));
}
inline Buf mdat(size_t n, uint8_t fill = 0xab) { return box("mdat", Buf(n, fill)); }
// Always builds a version 1 tfdt, with a payload of 100 bytes of 0xab unless told otherwise.
inline Buf fragment(uint32_t id, uint64_t decode, size_t payload = 100) {
    return cat({moof(id, decode), mdat(payload)});
}

}  // namespace qvn::test
