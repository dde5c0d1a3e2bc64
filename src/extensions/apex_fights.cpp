/*
 * Finds kill and knock notices and own-down moments in the key frames of a video, each given as
 * three 160-wide planes (Y, U, V). fights_frame_flags scans one frame: own_down_bar looks for a
 * coloured bar beside bright pixels, minimap_present for a map, and find_notice_pixels,
 * text_line_centre, notice_segments and notice_segment_class for a centred red word between busy
 * text, with second_line_below telling a knock from a kill. notice_times and down_times then merge
 * the per-frame flags, ordered by time, into event times, and run_apex_kills and run_apex_downs
 * turn them into Found events with their tags.
 */
#include "extensions/apex_fights.hpp"

#include <algorithm>
#include <cstdlib>

#include "extensions/apex_matches.hpp"
#include "extensions/media.hpp"
#include "extensions/table.hpp"

namespace qvn::ext {

namespace {

constexpr int row_bytes = 160;
// Each plane has 160 bytes per row and 184 rows; Y, U and V follow one another in the picture, so
// the chroma planes are full size.
constexpr size_t plane_bytes = 160 * 184;
constexpr int bar_top = 40;
constexpr int tile_top = 56;

// Seconds: notices closer than notice_gap_s to an entry's start join it, a down run starting less
// than down_spacing_s after the previous run's end is not reported, and a down needs a minimap
// within minimap_lookback_s before it.
constexpr double notice_gap_s = 3;
constexpr double down_spacing_s = 20;
constexpr double minimap_lookback_s = 10;

int at(std::span<const uint8_t> plane, int x, int y) {
    return plane[static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x)];
}

// Σ |Y(x + 1) - Y(x)| for x from x0 to x1 - 1 in one row.
int row_activity(std::span<const uint8_t> y, int row, int x0, int x1) {
    int d = 0;
    // Sums the horizontal brightness steps; x + 1 must stay inside the row, so x1 can be at most
    // 159.
    for (int x = x0; x < x1; ++x) d += std::abs(at(y, x + 1, row) - at(y, x, row));
    return d;
}

int strip_activity(std::span<const uint8_t> y, int y0, int rows, int x0, int x1) {
    int d = 0;
    for (int r = y0; r < y0 + rows; ++r) d += row_activity(y, r, x0, x1);
    return d;
}

// The line's centre row in the best 8-row window, or 0 when no line stands out.
int text_line_centre(const std::array<int, notice_rows>& n) {
    // Windows start at rows 8 to 15, and >= lets a tie go to the later start.
    int best_start = 8, best_sum = -1;
    for (int s = 8; s <= 15; ++s) {
        int sum = 0;
        for (int y = s; y < s + 8; ++y) sum += n[y];
        if (sum >= best_sum) {
            best_sum = sum;
            best_start = s;
        }
    }
    if (best_sum == 0) return 0;
    int weighted = 0;
    for (int y = best_start; y < best_start + 8; ++y) weighted += y * n[y];
    // Example: 5 red pixels in each of rows 12 to 19 and none elsewhere gives the best window at
    // 12 with sum 40 and weighted sum 620, so m = 15; e = 40 against a = b = 0, so 15 is returned.
    int m = weighted / best_sum;
    if (m < 11 || m > 18) return 0;
    int e = 0, a = 0, b = 0;
    for (int y = m - 3; y <= m + 4; ++y) e += n[y];
    for (int y = m - 7; y <= m - 4; ++y) a += n[y];
    b = n[m + 5] + n[m + 6];
    // The eight rows around the centre must hold at least twice the red of the four rows above
    // them or the two rows below.
    if (e < 2 * std::max(a, b)) return 0;
    return m;
}

bool own_down_bar(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v) {
    auto bar = [](int r) { return bar_top + r; };
    int bright = 0;
    for (int r = 0; r <= 11; ++r) {
        // Counts bright (Y >= 150) pixels in the 12 by 18 block at rows 40 to 51, columns 26 to
        // 43.
        for (int x = 26; x <= 43; ++x) bright += at(y, x, bar(r)) >= 150;
    }
    auto in_class = [&](int k, int x, int r) {
        int py = at(y, x, bar(r)), pu = at(u, x, bar(r)), pv = at(v, x, bar(r));
        switch (k) {
            case 0: return pu > 152 && pv < 104;  // blue
            case 1: return pu > 152 && pv > 152;  // magenta
            default: return py >= 170 && std::abs(pu - 128) <= 12 && std::abs(pv - 128) <= 12;  // white
        }
    };
    auto count = [&](int k, int r, int x0, int x1) {
        int c = 0;
        for (int x = x0; x <= x1; ++x) c += in_class(k, x, r);
        return c;
    };
    for (int k = 0; k < 3; ++k) {
        bool middle = false;
        // A class matches when some bar row 5 to 12 has at least 18 of the 20 pixels at columns 54
        // to 73 in the class and at most one of columns 45 to 49, while bar rows 1 and 15 hold at
        // most 4 such pixels: a band with clear edges.
        for (int r = 5; r <= 12 && !middle; ++r) middle = count(k, r, 54, 73) >= 18 && count(k, r, 45, 49) <= 1;
        // The first class that matches decides the result by the bright count alone; the remaining
        // classes are not tried.
        if (middle && count(k, 1, 54, 73) <= 4 && count(k, 15, 54, 73) <= 4) return bright >= 20;
    }
    return false;
}

}  // namespace

NoticeBand find_notice_pixels(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v) {
    NoticeBand band;
    band.y = y;
    band.u = u;
    band.v = v;
    std::array<int, notice_rows> row_background{};
    std::array<uint8_t, notice_columns> values{};
    for (int r = 0; r < notice_rows; ++r) {
        for (int x = 0; x < notice_columns; ++x) values[x] = static_cast<uint8_t>(at(v, x, r));
        // Each row's background V is the value at rank 80 among that row's columns.
        std::nth_element(values.begin(), values.begin() + 80, values.end());
        row_background[r] = values[80];
    }
    std::array<int, notice_columns> column_background{};
    for (int x = 0; x < notice_columns; ++x) {
        std::array<uint8_t, 6> six{};
        for (int r = 3; r <= 8; ++r) six[r - 3] = static_cast<uint8_t>(at(v, x, r));
        // Each column's background is the value at rank 3 (of 0 to 5) among its V values in rows 3
        // to 8.
        std::nth_element(six.begin(), six.begin() + 3, six.end());
        column_background[x] = six[3];
    }
    for (int x = 0; x < notice_columns; ++x) {
        int rows = 0;
        for (int r = 0; r < notice_rows; ++r) {
            int pv = at(v, x, r);
            // A pixel is red when V is at least 18 above both backgrounds and at least 25 above U;
            // e.g. backgrounds 130 and 135 require V >= 153.
            bool red = pv >= std::max(row_background[r], column_background[x]) + 18 && pv - at(u, x, r) >= 25;
            band.pixel[r][x] = red;
            rows += red;
        }
        // A column red most of the way down is scenery, not text.
        band.usable[x] = rows <= 10;
        if (!band.usable[x]) {
            for (int r = 0; r < notice_rows; ++r) band.pixel[r][x] = false;
        }
    }
    return band;
}

bool busy_region(std::span<const uint8_t> y, int y0, int y1, int x0, int x1) {
    // The right edge is clamped so that x + 1 stays inside the band; an empty or inverted area, or
    // one whose two rows below fall outside the plane, is not busy.
    const int n = std::min(x1, notice_columns - 1);
    if (n <= x0 || x0 < 0 || y0 < 0 || y1 <= y0) return false;
    if (static_cast<size_t>(y1 + 2) * row_bytes > y.size()) return false;
    const double width = n - x0;
    // Mean activity per pixel must reach 6 and be at least 2.5 times that of the 4 rows above (0
    // near the top) and the 2 rows below, so a strip of text counts but evenly busy scenery does
    // not.
    double mean = strip_activity(y, y0, y1 - y0, x0, n) / ((y1 - y0) * width);
    if (mean < 6.0) return false;
    double above = y0 >= 4 ? strip_activity(y, y0 - 4, 4, x0, n) / (4 * width) : 0;
    double below = strip_activity(y, y1, 2, x0, n) / (2 * width);
    return mean >= 2.5 * std::max(above, below);
}

bool second_line_below(int m, int j, std::span<const uint8_t> y) {
    const int y0 = m + j;
    if (y0 < 0 || static_cast<size_t>(y0 + 6) * row_bytes > y.size()) return false;
    // The divisors are the pixel counts: 64 columns by 6 rows in the centre, 40 by 6 on the left
    // and 39 by 6 on the right.
    double centre = strip_activity(y, y0, 6, 48, 112) / 384.0;
    double left = strip_activity(y, y0, 6, 0, 40) / 240.0;
    double right = strip_activity(y, y0, 6, 120, 159) / 234.0;
    return centre >= 10 && centre >= 2 * std::max(left, right);
}

std::vector<std::vector<int>> notice_segments(const std::vector<int>& columns) {
    std::vector<std::vector<int>> segments;
    for (size_t i = 0; i < columns.size(); ++i) {
        // Columns arrive in rising order; a gap of more than 12 starts a new segment, e.g. 10, 11,
        // 30 gives {10, 11} and {30}.
        if (i == 0 || columns[i] - columns[i - 1] > 12) segments.emplace_back();
        segments.back().push_back(columns[i]);
    }
    return segments;
}

int notice_segment_class(const std::vector<int>& segment, const NoticeBand& band) {
    // Returns 2 for no notice, 1 when busy text lies 12 to 48 columns left of the segment, and 0
    // when it lies only within the 12 columns just left of it.
    if (segment.size() < 3) return 2;
    const int a = segment.front(), b = segment.back(), m = band.m;
    if (m < 7 || m + 6 >= notice_rows || a < 0 || b >= notice_columns || a > b) return 2;
    const int top = m - 3, end = m + 5;
    bool far = busy_region(band.y, top, end, std::max(a - 48, 0), std::max(a - 12, 0));
    bool near = far || busy_region(band.y, top, end, std::max(a - 12, 0), std::max(a - 1, 0));
    if (!near) return 2;
    bool clean = true, strong = false;
    int rows = 0;
    // Rows m - 7 to m + 6 are scanned; red inside the band rows m - 3 to m + 4 counts toward rows
    // and strong, and red outside them clears clean.
    for (int r = m - 7; r <= m + 6; ++r) {
        bool in_band = r >= top && r < end;
        bool any = false;
        for (int x = a; x <= b; ++x) {
            if (!band.pixel[r][x]) continue;
            any = true;
            if (in_band && at(band.v, x, r) >= 160) strong = true;
        }
        if (!any) continue;
        if (in_band) {
            ++rows;
        } else {
            clean = false;
        }
    }
    const int middle = (a + b) / 2;
    bool centred = middle >= 48 && middle <= 112;
    bool right = busy_region(band.y, top, end, b + 2, b + 28);
    // A notice also needs busy text just right of it, at least 3 band rows with red, a V of 160 or
    // more, and a middle column between 48 and 112.
    if (!(right && clean && rows >= 3 && strong && centred)) return 2;
    return far ? 1 : 0;
}

FightFrame fights_frame_flags(double t, std::span<const uint8_t> picture) {
    FightFrame f;
    f.t = t;
    if (picture.size() != fight_picture_bytes) return f;
    auto y = picture.subspan(0, plane_bytes);
    auto u = picture.subspan(plane_bytes, plane_bytes);
    auto v = picture.subspan(2 * plane_bytes, plane_bytes);
    f.own_down = own_down_bar(y, u, v);
    f.minimap = minimap_present(y, row_bytes, tile_top);

    NoticeBand band = find_notice_pixels(y, u, v);
    std::array<int, notice_rows> n{};
    for (int r = 0; r < notice_rows; ++r) {
        for (int x = 0; x < notice_columns; ++x) n[r] += band.pixel[r][x];
    }
    band.m = text_line_centre(n);
    if (band.m == 0) return f;
    const int m = band.m;

    std::vector<int> columns;
    for (int x = 0; x < notice_columns; ++x) {
        int rows = 0;
        // A column joins the notice when at least 2 of its 8 band rows are red.
        for (int r = m - 3; r <= m + 4; ++r) rows += band.pixel[r][x];
        if (rows >= 2) columns.push_back(x);
    }
    int found = 2;
    // The first segment that passes decides; later segments are not checked.
    for (const std::vector<int>& segment : notice_segments(columns)) {
        found = notice_segment_class(segment, band);
        if (found != 2) break;
    }
    if (found == 2) return f;

    f.kind = NoticeKind::kill;
    for (int j = 6; j <= 11; ++j) {
        // A second busy line starting 6 to 11 rows below the centre makes the notice a knock.
        if (second_line_below(m, j, y)) {
            f.kind = NoticeKind::knock;
            break;
        }
    }
    // Confirmed when the distance of the left text agrees with the kind: far (1) for a knock, near
    // (0) for a kill.
    f.confirmed = (f.kind == NoticeKind::knock) == (found == 1);
    return f;
}

std::vector<double> notice_times(const std::vector<FightFrame>& frames, NoticeKind wanted) {
    struct Entry {
        double t;
        NoticeKind kind;
        bool confirmed;
    };
    std::vector<Entry> entries;
    for (const FightFrame& f : frames) {
        if (f.kind == NoticeKind::none) continue;
        // A frame at least notice_gap_s after the current entry's start opens a new entry; later
        // frames never move that start, so one long run of notices splits every 3 seconds.
        if (entries.empty() || f.t - entries.back().t >= notice_gap_s) {
            entries.push_back({f.t, f.kind, f.confirmed});
            continue;
        }
        Entry& last = entries.back();
        // Within the gap an unconfirmed entry takes the kind of the first confirmed frame; a
        // confirmed entry keeps its kind, and only a confirmed frame of the other kind opens a new
        // entry at its own time.
        if (!last.confirmed) {
            if (f.confirmed) {
                last.kind = f.kind;
                last.confirmed = true;
            }
        } else if (f.confirmed && f.kind != last.kind) {
            entries.push_back({f.t, f.kind, true});
        }
    }
    std::vector<double> times;
    for (const Entry& e : entries) {
        if (e.kind == wanted) times.push_back(e.t);
    }
    return times;
}

std::vector<double> down_times(const std::vector<FightFrame>& frames) {
    std::vector<double> times;
    bool have_previous = false;
    double previous_end = 0;
    for (size_t i = 0; i < frames.size();) {
        if (!frames[i].own_down) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < frames.size() && frames[j].own_down) ++j;
        // A run needs at least 2 consecutive down frames; its start is reported only when it
        // begins at least 20 s after the previous run's last frame, and unreported runs still move
        // previous_end. Example: runs at 100 to 104 and 110 to 111 give only 100.
        if (j - i >= 2) {
            double t = frames[i].t;
            if (!have_previous || t - previous_end >= down_spacing_s) times.push_back(t);
            have_previous = true;
            previous_end = frames[j - 1].t;
        }
        i = j;
    }
    return times;
}

bool minimap_seen_before(const std::vector<FightFrame>& frames, double t) {
    // lower_bound needs frames in rising t; the window runs from t - 10 to t inclusive.
    auto first = std::lower_bound(frames.begin(), frames.end(), t - minimap_lookback_s,
                                  [](const FightFrame& f, double from) { return f.t < from; });
    for (auto it = first; it != frames.end() && it->t <= t; ++it) {
        if (it->minimap) return true;
    }
    return false;
}

std::vector<Found> kill_events(const std::vector<double>& kill_times) {
    std::vector<Found> events;
    for (double t : kill_times) events.push_back(make_found("kill", "Kill", {"kill"}, t));
    return events;
}

std::vector<Found> fight_events(const std::vector<double>& downs, const std::vector<double>& knock_times,
                                const std::vector<FightFrame>& frames) {
    std::vector<Found> events;
    for (double t : downs) {
        // Downs without a minimap in the preceding 10 seconds are dropped; every knock is kept.
        if (minimap_seen_before(frames, t)) events.push_back(make_found("down", "Downed", {"down"}, t));
    }
    for (double t : knock_times) events.push_back(make_found("knock", "Knock", {"knock"}, t));
    return events;
}

namespace {

Result<std::vector<FightFrame>> read_fight_frames(const Job& job, const ProgressSink& progress) {
    // Each key frame is decoded at the fight picture size and passed through fights_frame_flags.
    return read_key_frame_results<FightFrame>(job, fight_filter, fight_picture_width, fight_picture_height,
                                              fights_frame_flags, progress);
}

}  // namespace

Result<Output> run_apex_kills(const Job& job, const ProgressSink& progress) {
    // Each run reads and scans the frames on its own; a read error is passed on unchanged.
    auto frames = read_fight_frames(job, progress);
    if (!frames) return Error{frames.error()};
    Output out;
    out.events = kill_events(notice_times(*frames, NoticeKind::kill));
    out.tags = make_tag_map({{"kill", "Kill"}});
    return out;
}

Result<Output> run_apex_downs(const Job& job, const ProgressSink& progress) {
    auto frames = read_fight_frames(job, progress);
    if (!frames) return Error{frames.error()};
    Output out;
    out.events = fight_events(down_times(*frames), notice_times(*frames, NoticeKind::knock), *frames);
    out.tags = make_tag_map({{"down", "Downed"}, {"knock", "Knock"}});
    return out;
}

}  // namespace qvn::ext
