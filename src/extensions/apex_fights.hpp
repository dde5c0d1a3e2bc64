#pragma once
// Apex Legends fight notices and downs: each key frame is shrunk by ffmpeg into one yuv444p
// picture of the notice band (the lower middle where knock-down and elimination notices show),
// the bar band (the own knocked-down bar) and the minimap tile; kills, knocks and own downs are
// then found over time.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "extensions/messages.hpp"

namespace qvn::ext {

inline constexpr int fight_picture_width = 160;
inline constexpr int fight_picture_height = 184;
inline constexpr size_t fight_picture_bytes = 3 * 160 * 184;  // 88,320

// Passed to ffmpeg unchanged: notice band (rows 0-39), bar band (rows 40-55), minimap tile
// (rows 56-183, columns 0-127).
inline constexpr std::string_view fight_filter =
    "split[a][b];[a]crop='min(iw,ih*16/9)':'min(ih,iw*9/16)',split[c][d];"
    "[c]crop=iw*0.24:ih*0.1125:iw*0.38:ih*0.68,scale=160:40:flags=area[n];"
    "[d]crop=iw*0.28:ih*0.07:iw*0.36:ih*0.85,scale=160:16:flags=area[s];"
    "[b]crop='min(ih,iw*9/16)*0.245':'min(ih,iw*9/16)*0.245':'min(ih,iw*9/16)*0.035':'min(ih,iw*9/16)*0.035',"
    "scale=128:128:flags=area,pad=160:128[m];[n][s][m]vstack=3";

enum class NoticeKind { knock = 0, kill = 1, none = 2 };

struct FightFrame {
    double t = 0;  // seconds on the picture file's own timeline
    NoticeKind kind = NoticeKind::none;
    bool own_down = false;
    bool minimap = false;
    bool confirmed = false;  // the busy content left of the notice word sits where its kind puts it
};

inline constexpr int notice_rows = 40;
inline constexpr int notice_columns = 160;

// The notice band of one picture after its notice pixels are found: `pixel` holds the notice
// pixels of usable columns only, and m is the text line's centre row.
struct NoticeBand {
    std::span<const uint8_t> y, u, v;  // whole planes, 160 bytes a row
    std::array<std::array<bool, notice_columns>, notice_rows> pixel{};
    std::array<bool, notice_columns> usable{};
    int m = 0;
};

// The notice pixels of the band's planes (m is left 0).
NoticeBand find_notice_pixels(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v);

// Activity of rows y0 to y1 - 1 between columns x0 and x1 of the notice band's Y plane, standing
// out against the 4 rows above and the 2 below.
bool busy_region(std::span<const uint8_t> y, int y0, int y1, int x0, int x1);

// A second busy, centred line in the 6 rows from m + j.
bool second_line_below(int m, int j, std::span<const uint8_t> y);

// The text columns (in increasing order) cut wherever two neighbours lie more than 12 apart.
std::vector<std::vector<int>> notice_segments(const std::vector<int>& columns);

// 1 when busy content lies 12 to 48 columns before the word, 0 when only right next to it, 2 when
// the segment (text columns in increasing order) is no notice word.
int notice_segment_class(const std::vector<int>& segment, const NoticeBand& band);

// The flags of one composed picture; a picture of another size than fight_picture_bytes has none.
FightFrame fights_frame_flags(double t, std::span<const uint8_t> picture);

// The first-frame times of the notices of the wanted kind; a notice lasts at most 3 s.
std::vector<double> notice_times(const std::vector<FightFrame>& frames, NoticeKind wanted);

// The first times of runs of at least two own-down frames, 20 s or more after the previous run.
std::vector<double> down_times(const std::vector<FightFrame>& frames);

// Some frame from t - 10 to t, both included, shows the minimap (frames in time order).
bool minimap_seen_before(const std::vector<FightFrame>& frames, double t);

std::vector<Found> kill_events(const std::vector<double>& kill_times);

// Own downs seen with the minimap shortly before, then the knocks.
std::vector<Found> fight_events(const std::vector<double>& down_times, const std::vector<double>& knock_times,
                                const std::vector<FightFrame>& frames);

}  // namespace qvn::ext
