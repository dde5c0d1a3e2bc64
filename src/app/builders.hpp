#pragma once
// Pure text builders that other subsystems call while they assemble a list: export file names,
// diagnostics job lines, LAN address texts and the debrief grid's filter-graph segment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvn {

struct ExportTrackEntry {
    std::string base_name;
    bool has_picture = false;
    bool has_voice_file = false;
};

struct ExportFilePair {
    std::string main_name;
    std::optional<std::string> voice_name;
};

// One pair per entry in order; a base name already used gets " 2", " 3", ... Every name given out
// is appended to `used_names`.
std::vector<ExportFilePair> export_file_names(const std::vector<ExportTrackEntry>& entries,
                                              std::vector<std::string>& used_names);

// "  {plugin} {file} {state}{ progress%} by {by}" of one analysis job row.
std::string job_row_line(const Json& row);

// "{address}:{port}" per address in dotted decimal (addresses in host byte order); the caller
// passes the local API's port.
std::vector<std::string> lan_address_texts(const std::vector<uint32_t>& ipv4_addresses, uint16_t port);

struct GridTile {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    uint64_t input = 0;
    double offset = 0.0;  // seconds from the segment's start to the input's start
};

inline constexpr int grid_fps = 30;

// The filter-graph fragment of debrief segment k: a black canvas [c{k}x0] and each tile scaled into
// its cell and laid over it; the segment's result is [c{k}x{tiles.size()}]. A rate that is not a
// finite number above 0 is shown paused.
std::string grid_segment_filter(uint64_t k, int64_t frames, double rate, const std::vector<GridTile>& tiles,
                                uint32_t width, uint32_t height);

}  // namespace qvn
