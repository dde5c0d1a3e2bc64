/*
 * Judges each key frame's composed picture for three flags (an end screen, the lobby and the
 * minimap), then folds those flags in frame order into match spans and turns each span into a
 * start event and an end event. The Y, U and V planes are cut from one buffer at fixed offsets, so
 * every helper takes a plane and a row stride. match_spans is a small state machine: a lobby arms
 * it, a long enough run of minimap frames opens a match, and an end screen, a lobby or the end of
 * the frames closes it. run_apex_matches reads the frames with match_filter and returns the events
 * with one tag.
 */
#include "extensions/apex_matches.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "extensions/media.hpp"
#include "extensions/table.hpp"

namespace qvn::ext {

namespace {

// The 64-column thumbnail is padded to 128 columns, so thumbnail rows still step by 128 bytes even
// though only columns 0-63 hold the picture.
constexpr int thumb_row = 128;  // bytes a row of the composed picture
// Size of one plane, 128 x 164 = 20,992 bytes; Y, U and V follow one another, giving 3 x 20,992 =
// 62,976 = match_picture_bytes.
constexpr int plane_bytes = 128 * 164;
// The tile starts under the 36 thumbnail rows.
constexpr int tile_top = 36;

constexpr double least_corner_step = 25;
constexpr double longest_minimap_gap_s = 10;
constexpr double shortest_minimap_run_s = 30;

// Needs w and h above 0 and the whole block inside the plane, because nothing is checked here; the
// sum is 64-bit so large blocks cannot overflow.
double mean_of(std::span<const uint8_t> plane, int row, int x0, int y0, int w, int h) {
    uint64_t sum = 0;
    for (int y = y0; y < y0 + h; ++y) {
        const uint8_t* p = plane.data() + static_cast<size_t>(y) * static_cast<size_t>(row) + static_cast<size_t>(x0);
        for (int x = 0; x < w; ++x) sum += p[x];
    }
    return static_cast<double>(sum) / (static_cast<double>(w) * static_cast<double>(h));
}

// Grey above and below the thumbnail's middle, and a red band reaching both of its edges in one row.
bool end_screen_shown(std::span<const uint8_t> u, std::span<const uint8_t> v) {
    // Rows 3-11 and 22-33 across all 64 thumbnail columns must be near grey: a mean chroma
    // distance of at most 4 and at most 3.
    if (region_chroma_stats(u, v, thumb_row, 0, 3, 64, 9).mean_distance > 4) return false;
    if (region_chroma_stats(u, v, thumb_row, 0, 22, 64, 12).mean_distance > 3) return false;
    auto red = [&](int x0, int y) {
        ChromaStats s = region_chroma_stats(u, v, thumb_row, x0, y, 12, 1);
        return s.mean_v >= 133 && s.mean_u <= 128 && s.mean_distance >= 8;
    };
    // The same row, somewhere in rows 12-21, must be red in both its first 12 columns (0-11) and
    // its last 12 (52-63): V at least 133, U at most 128 and a distance of at least 8.
    for (int y = 12; y <= 21; ++y) {
        if (red(0, y) && red(52, y)) return true;
    }
    return false;
}

// Dark sides and a bright blue middle over the thumbnail's whole height.
bool lobby_shown(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v) {
    // The 12-column strips at each side must average Y of at most 50, and the middle 16 columns
    // (24-39) need Y of at least 80, U of at least 145 and V of at most 106, over all 36 rows.
    if (mean_of(y, thumb_row, 0, 0, 12, 36) > 50) return false;
    if (mean_of(y, thumb_row, 52, 0, 12, 36) > 50) return false;
    return mean_of(y, thumb_row, 24, 0, 16, 36) >= 80 && mean_of(u, thumb_row, 24, 0, 16, 36) >= 145 &&
           mean_of(v, thumb_row, 24, 0, 16, 36) <= 106;
}

}  // namespace

// Sums U, V and each pixel's Euclidean distance from (128, 128), then divides each sum by w x h;
// for example, a pixel at U 131, V 132 adds a distance of 5.
ChromaStats region_chroma_stats(std::span<const uint8_t> u, std::span<const uint8_t> v, int row, int x0, int y0,
                                int w, int h) {
    double sum_u = 0, sum_v = 0, sum_d = 0;
    for (int y = y0; y < y0 + h; ++y) {
        size_t at = static_cast<size_t>(y) * static_cast<size_t>(row) + static_cast<size_t>(x0);
        for (int x = 0; x < w; ++x) {
            double cu = u[at + x], cv = v[at + x];
            sum_u += cu;
            sum_v += cv;
            sum_d += std::sqrt((cu - 128) * (cu - 128) + (cv - 128) * (cv - 128));
        }
    }
    double n = static_cast<double>(w) * static_cast<double>(h);
    return {sum_u / n, sum_v / n, sum_d / n};
}

// The arm covers 30 columns, from x 10 on the left or x 88 on the right. Border rows are 2-9 (top)
// or 118-125 (bottom), and the inner block is 12 rows from row 12 or row 104, all relative to
// `top`. A border row mean of 90 over an inner mean of 60 passes, because 30 >= 25.
bool minimap_corner_edge(std::span<const uint8_t> y, int row, int top, bool right, bool bottom) {
    const int x0 = right ? 88 : 10;
    const int border0 = bottom ? 118 : 2;
    const int inner0 = bottom ? 104 : 12;
    double brightest = 0;
    for (int r = border0; r < border0 + 8; ++r) brightest = std::max(brightest, mean_of(y, row, x0, top + r, 30, 1));
    double inner = mean_of(y, row, x0, top + inner0, 30, 12);
    return brightest - inner >= least_corner_step;
}

// The && stops at the first failing corner.
bool minimap_present(std::span<const uint8_t> y, int row, int top) {
    return minimap_corner_edge(y, row, top, false, false) && minimap_corner_edge(y, row, top, false, true) &&
           minimap_corner_edge(y, row, top, true, false) && minimap_corner_edge(y, row, top, true, true);
}

MatchFrame matches_frame_flags(double t, std::span<const uint8_t> picture) {
    MatchFrame f;
    f.t = t;
    // A wrong-sized frame keeps all flags false and so changes no state in match_spans.
    if (picture.size() != match_picture_bytes) return f;
    // Planes start at byte offsets 0, 20,992 and 41,984.
    auto y = picture.subspan(0, plane_bytes);
    auto u = picture.subspan(plane_bytes, plane_bytes);
    auto v = picture.subspan(2 * static_cast<size_t>(plane_bytes), plane_bytes);
    f.end_screen = end_screen_shown(u, v);
    f.lobby = lobby_shown(y, u, v);
    f.minimap = minimap_present(y, thumb_row, tile_top);
    return f;
}

std::vector<MatchSpan> match_spans(const std::vector<MatchFrame>& frames) {
    struct Open {
        double start;
        bool unarmed;  // opened before any lobby frame or closed match: the recording began in a match
    };
    std::vector<MatchSpan> spans;
    // armed becomes true after the first lobby frame, or after an unarmed match's end screen.
    // Until then, only an unarmed match (one already running when the recording began) can open.
    bool armed = false;
    // An armed match opens only after a lobby frame seen since the previous match.
    bool lobby_since_match = false;
    std::optional<Open> open;
    // The time of the last minimap frame of the open match; it is the match's end when no end
    // screen closes it.
    double end_candidate = 0;
    bool run_open = false;
    double run_start = 0, last_minimap = 0;

    // Minimap frames less than 10 s apart form a run; 30 s of it open a match at its start.
    auto run_step = [&](double t) -> bool {
        // A new run starts when no run is open or the gap exceeds 10 s. For minimap frames at 0,
        // 8, 16, 24 and 32, the run holds from 0 and reaches 32 >= 30 at the last frame; a gap
        // from 8 to 19 would restart the run at 19.
        if (!run_open || t - last_minimap > longest_minimap_gap_s) run_start = t;
        last_minimap = t;
        run_open = true;
        if (t - run_start >= shortest_minimap_run_s) {
            // Closing the run makes the next minimap frame start a fresh run rather than reopen at
            // once.
            run_open = false;
            return true;
        }
        return false;
    };

    for (const MatchFrame& f : frames) {
        // A lobby frame arms before the branch, so that same frame is handled by the armed path
        // below.
        if (f.lobby) armed = true;
        if (!armed) {
            // An unarmed match closes only on an end screen, and that also arms the machine.
            if (open) {
                if (f.end_screen) {
                    spans.push_back({open->start, f.t});
                    open.reset();
                    armed = true;
                }
            } else if (f.minimap && run_step(f.t)) {
                open = Open{run_start, true};
            }
            continue;
        }
        // While an armed match is open, a lobby frame is not counted here; the lobby branch below
        // closes the match and sets the flag itself.
        if (f.lobby && !(open && !open->unarmed)) lobby_since_match = true;
        // The unarmed match is dropped without a span.
        if (open && open->unarmed) open.reset();  // a lobby came before its end screen
        if (!open) {
            if (f.minimap && lobby_since_match && run_step(f.t)) {
                open = Open{run_start, false};
                // The end candidate starts at the frame that completed the run, not at run_start.
                end_candidate = f.t;
                lobby_since_match = false;
            }
        } else if (f.end_screen) {
            spans.push_back({open->start, f.t});
            open.reset();
        } else if (f.minimap) {
            end_candidate = f.t;
        } else if (f.lobby) {
            // A lobby without an end screen ends the match at its last minimap frame, not at the
            // lobby frame's time.
            spans.push_back({open->start, end_candidate});
            open.reset();
            lobby_since_match = true;
        }
    }
    // At the end of the frames, only an armed open match yields a span; an unarmed one is dropped.
    if (open && !open->unarmed) spans.push_back({open->start, end_candidate});
    return spans;
}

std::vector<Found> match_events(const std::vector<MatchSpan>& spans) {
    std::vector<Found> events;
    for (const MatchSpan& s : spans) {
        // The start event carries the tags "match" and "start", and the end event carries only
        // "match"; events follow span order.
        events.push_back(make_found("match_start", "Match start", {"match", "start"}, s.start));
        events.push_back(make_found("match_end", "Match end", {"match"}, s.end));
    }
    return events;
}

Result<Output> run_apex_matches(const Job& job, const ProgressSink& progress) {
    auto frames = read_key_frame_results<MatchFrame>(job, match_filter, match_picture_width, match_picture_height,
                                                     matches_frame_flags, progress);
    if (!frames) return Error{frames.error()};
    Output out;
    out.events = match_events(match_spans(*frames));
    out.tags = make_tag_map({{"match", "Match"}});
    return out;
}

}  // namespace qvn::ext
