#pragma once
// Just enough of the MP4 box format to date fragments: each track's timescale from an init
// segment, each fragment's base media decode time, and how much of a piece file on disk is whole
// moof+mdat fragments. Media samples are never parsed.
//
// Input may come from a crashed write or from another member, so every reader stops silently at
// the first box it cannot take (a short header, a size below its header, a box past the end) and
// answers what it has. Nothing allocates from a size read out of a box.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qvn {

using Bytes = std::span<const uint8_t>;

struct BoxEntry {
    uint64_t body_offset = 0;  // from the start of the listed buffer
    std::array<char, 4> type{};
    Bytes body;

    bool is(std::string_view t) const { return t.size() == 4 && std::equal(type.begin(), type.end(), t.begin()); }
};

// Base media decode time and track ID of one "traf".
struct FragmentTime {
    uint64_t decode_time = 0;
    uint32_t track_id = 0;
    bool operator==(const FragmentTime&) const = default;
};

// Track ID -> timescale; a timescale of 0 is never stored.
using TimescaleMap = std::map<uint32_t, uint32_t>;

// A moof larger than this is taken as damage, not read into memory.
inline constexpr uint64_t max_moof_size = 64ull << 20;

std::vector<BoxEntry> list_boxes(Bytes buffer);

// Timescales of the tracks of an init segment. Tracks that declare a timescale of 0 are left out;
// when `zero_tracks` is given, the IDs that only ever declared 0 are put there, so a caller can
// refuse to date them instead of falling back to timescale 1.
TimescaleMap track_timescales(Bytes init, std::set<uint32_t>* zero_tracks = nullptr);

// The times of the "traf" boxes of one fragment that starts with its "moof".
std::vector<FragmentTime> fragment_decode_times(Bytes fragment);

struct FileFragments {
    std::vector<FragmentTime> times;  // of every whole moof, in file order
    uint64_t complete_length = 0;     // end of the last mdat that followed a moof
};
// Reads box headers and moof boxes only, seeking over everything else.
Result<FileFragments> read_file_fragments(const std::filesystem::path& path);

// decode_time x 1,000,000 / timescale with a 128-bit product, rounded toward zero and clamped to
// int64. A timescale of 0 counts as 1 (callers that must not guess check for it first).
int64_t decode_time_us(uint64_t decode_time, uint32_t timescale);

// Microsecond offsets of the entries of one track (timescale 1 when the map lacks it).
std::vector<int64_t> fragment_offsets_us(const std::vector<FragmentTime>& times, std::optional<uint32_t> track_id,
                                         const TimescaleMap& timescales);

}  // namespace qvn
