#pragma once
// Apex Legends match detection: each key frame is shrunk by ffmpeg into one small yuv444p picture
// (a 64 x 36 thumbnail of the 16:9 area above a 128 x 128 tile of the minimap's square), judged with
// three flags, and the flags of all frames are folded into match spans.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "extensions/messages.hpp"

namespace qvn::ext {

inline constexpr int match_picture_width = 128;
inline constexpr int match_picture_height = 164;
inline constexpr size_t match_picture_bytes = 3 * 128 * 164;  // 62,976

// Passed to ffmpeg unchanged: the thumbnail (rows 0-35, columns 0-63) stacked on the minimap tile
// (rows 36-163); the square is measured from the whole frame's corner.
inline constexpr std::string_view match_filter =
    "split[a][b];[a]crop='min(iw,ih*16/9)':'min(ih,iw*9/16)',scale=64:36:flags=area,pad=128:36[t];"
    "[b]crop='min(ih,iw*9/16)*0.245':'min(ih,iw*9/16)*0.245':'min(ih,iw*9/16)*0.035':'min(ih,iw*9/16)*0.035',"
    "scale=128:128:flags=area[m];[t][m]vstack";

struct MatchFrame {
    double t = 0;  // seconds on the picture file's own timeline
    bool end_screen = false;
    bool lobby = false;
    bool minimap = false;
};

struct MatchSpan {
    double start = 0;
    double end = 0;
    bool operator==(const MatchSpan&) const = default;
};

struct ChromaStats {
    double mean_u = 0;
    double mean_v = 0;
    double mean_distance = 0;  // of (U, V) from the grey point (128, 128)
};

// Over the w columns from x0 and h rows from y0 of two planes with `row` bytes a row.
ChromaStats region_chroma_stats(std::span<const uint8_t> u, std::span<const uint8_t> v, int row, int x0, int y0,
                                int w, int h);

// One corner of the 128 x 128 minimap tile whose top row is `top` in a plane of `row` bytes a row
// (left column 0): the brightest border row of the corner's arm stands 25 above its inner block.
bool minimap_corner_edge(std::span<const uint8_t> y, int row, int top, bool right, bool bottom);

// All four corners pass, tested left top, left bottom, right top, right bottom.
bool minimap_present(std::span<const uint8_t> y, int row, int top);

// The flags of one composed picture; a picture of another size than match_picture_bytes has none.
MatchFrame matches_frame_flags(double t, std::span<const uint8_t> picture);

// Folds the frames, in frame order, into matches; the spans come out in time order.
std::vector<MatchSpan> match_spans(const std::vector<MatchFrame>& frames);

// "match_start" and "match_end" per span, on the picture's own timeline.
std::vector<Found> match_events(const std::vector<MatchSpan>& spans);

}  // namespace qvn::ext
