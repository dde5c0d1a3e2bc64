/*
 * Plans the debrief video without touching files. Party log entries become watch spans that say,
 * for each stretch of the debrief clock, which recording position was on screen, at what rate and
 * in which layout. shown_intervals maps recording-time ranges back through those spans, so notes,
 * marks and matches become subtitle events and chapters only where that moment was shown.
 * debrief_pieces turns the spans into whole-frame segments with tiled inputs and packs them into
 * pieces under the input limit. The remaining functions render the ASS script, the ffmetadata
 * chapters, each piece's filter graph and job, and the arguments for the join.
 */
#include "media/debrief_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "app/builders.hpp"
#include "app/settings.hpp"
#include "base/ui_text.hpp"
#include "record/encoders.hpp"

namespace qvn {

namespace {

constexpr double frame_s = 1.0 / debrief_fps;

// NaN and non-positive values give 0, and values at or above the type's maximum saturate;
// everything else is truncated. clamp_u64 follows the same rules.
uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

uint64_t clamp_u64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

WatchView read_view(const Json& shared) {
    WatchView view;
    if (auto mode = string_field(shared, "mode")) view.mode = *mode;
    // A slots value above 9 is ignored, and the default is kept.
    if (auto slots = uint_field(shared, "slots"); slots && *slots <= 9) view.slots = uint32_t(*slots);
    if (const Json& order = field(shared, "order"); order.is_array()) view.order = collect_text_list(order);
    view.focus = string_field(shared, "focus");
    return view;
}

// The search resumes after the inserted text, so a replacement that contains `from` is never
// replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The ASS h:mm:ss.cc form is built from centiseconds. For example, 3725.5 s gives c = 372550 and
// "1:02:05.50". Negative and NaN times become 0.
std::string ass_time(double t) {
    uint64_t c = std::isnan(t) ? 0 : clamp_u64(std::round(std::max(t, 0.0) * 100));
    return fmt::format("{}:{:02}:{:02}.{:02}", c / 360000, c / 6000 % 60, c / 100 % 60, c % 100);
}

std::string ass_text(std::string text) {
    // Backslashes become a fullwidth backslash first, so the \N breaks inserted below are the only
    // escapes left. Braces become parentheses so the text cannot open an override block. CRLF is
    // handled before LF so that it yields a single break.
    replace_all(text, "\\", "\uFF3C");
    std::replace(text.begin(), text.end(), '{', '(');
    std::replace(text.begin(), text.end(), '}', ')');
    replace_all(text, "\r\n", "\\N");
    replace_all(text, "\n", "\\N");
    return text;
}

// strong_order is a total order even for NaN, so the stable sorts below always get a valid
// comparator.
bool sorted_before(double a, double b) { return std::strong_order(a, b) < 0; }

}  // namespace

std::vector<WatchSpan> watch_spans(const std::vector<net::PartyLogEntry>& entries, const std::string& watched,
                                   int64_t origin_us, double length_s, double duration_s) {
    const auto at = [&](int64_t t_us) {
        // Entry times are clamped into [0, duration_s], and each entry lasts until the next
        // entry's time or the debrief's end.
        return std::clamp(double(t_us - origin_us) / 1e6, 0.0, std::max(duration_s, 0.0));
    };
    std::vector<WatchSpan> spans;
    const double first = entries.empty() ? duration_s : at(entries.front().t_us);
    // A blank span with no view covers the time before the first entry, or the whole debrief when
    // there are no entries.
    if (first > 0) spans.push_back({std::nullopt, 0, 0, 0, first});
    for (size_t i = 0; i < entries.size(); ++i) {
        const Json& shared = entries[i].shared;
        const double a = at(entries[i].t_us);
        const double b = i + 1 < entries.size() ? at(entries[i + 1].t_us) : duration_s;
        auto pos = number_field(shared, "pos_s");
        // An entry that shows another recording, or has no position, extends the preceding blank
        // span instead of adding a new one.
        if (!pos || string_field(shared, "set") != watched) {
            if (b <= a) continue;
            if (!spans.empty() && !spans.back().view) {
                spans.back().end_s = b;
            } else {
                spans.push_back({std::nullopt, 0, 0, a, b});
            }
            continue;
        }
        const WatchView view = read_view(shared);
        const bool playing = bool_field(shared, "playing").value_or(false);
        double rate = number_field(shared, "rate").value_or(1);
        if (!(rate > 0) || !std::isfinite(rate)) rate = 1;
        const int64_t anchor = int_field(shared, "at_us").value_or(entries[i].t_us);
        // While playing, the shared position held at at_us (the entry's own time if that is
        // absent), so it is advanced by the time since then at the given rate. For example, pos 50
        // at rate 2 with an anchor 1 s before the entry gives p = 52.
        const double moved = playing ? (a * 1e6 + double(origin_us) - double(anchor)) / 1e6 * rate : 0.0;
        double p = *pos + moved;
        p = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, std::max(length_s, 0.0));
        if (playing) {
            // Playback stops at the recording's end: c is the time at which p reaches length_s,
            // and the rest of the entry shows that last position still. For example, a = 10, b =
            // 40, p = 50, rate 1 and length 60 give a playing span 10–20, then a still span at 60
            // for 20–40.
            const double c = std::min(b, a + (length_s - p) / rate);
            if (c > a) spans.push_back({view, p, rate, a, c});
            if (b > std::max(c, a)) spans.push_back({view, length_s, 0, std::max(c, a), b});
        } else if (b > a) {
            spans.push_back({view, p, 0, a, b});
        }
    }
    return spans;
}

// For each viewed span, this finds when recording positions between from_s and to_s were on
// screen. A moving span covers positions p to p + (b − a)·r, and the overlap maps back through a +
// (x − p)/r. A still span counts whole if its position lies in the range. For example, span 10–20
// from p = 50 at rate 1, with a note range of 52–56, gives 12–16.
std::vector<std::pair<double, double>> shown_intervals(const std::vector<WatchSpan>& spans, double from_s, double to_s) {
    std::vector<std::pair<double, double>> out;
    for (const WatchSpan& s : spans) {
        if (!s.view) continue;
        const double p = s.pos_s, r = s.rate, a = s.start_s, b = s.end_s;
        std::pair<double, double> found;
        if (r != 0) {
            const double q = (b - a) * r + p;
            const double hi = std::isnan(q) ? to_s : std::min(q, to_s);
            const double lo = std::isnan(p) ? from_s : std::max(p, from_s);
            if (!(hi > lo)) continue;
            found = {a + (lo - p) / r, a + (hi - p) / r};
        } else {
            if (!(from_s <= p && to_s >= p)) continue;
            found = {a, b};
        }
        // A result closer than one frame to the previous one is merged into it, so a range
        // crossing a span boundary stays one event.
        if (!out.empty() && found.first - out.back().second < frame_s) {
            out.back().second = std::max(out.back().second, found.second);
        } else {
            out.push_back(found);
        }
    }
    return out;
}

DebriefTexts debrief_text_events(const NotesAndChapters& side, const std::vector<WatchSpan>& spans, bool notes,
                                 bool marks, bool matches,
                                 const std::function<std::string(const std::string& member)>& display_name) {
    DebriefTexts out;
    for (const ExportNote& item : side.notes) {
        const bool is_mark = item.kind == "mark";
        if (is_mark ? !marks : !notes) continue;
        std::string text = item.text;
        if (is_mark) {
            // A mark's text is replaced by its truncated recording time, kept within int64 range;
            // NaN and negative times show as 0.
            const double t = std::isnan(item.at_s) ? 0.0 : std::trunc(item.at_s);
            text = "Mark " + seconds_text(t > 0 ? int64_t(std::min(t, 9.2e18)) : 0);
        }
        std::string name = display_name(item.author);
        if (item.from_ai) name = fmt::format("{} ({})", name, "AI");
        // A note stays up for four seconds of recording time. That can become several debrief
        // intervals if the moment was watched more than once, or none if it never was.
        for (const auto& [from, to] : shown_intervals(spans, item.at_s, item.at_s + 4))
            out.events.push_back({fmt::format("{}: {}", name, text), "Note", from, to, std::nullopt});
    }
    if (matches) {
        for (const ExportChapter& chapter : side.chapters)
            for (const auto& [from, to] : shown_intervals(spans, chapter.from_s, chapter.to_s)) {
                out.events.push_back({chapter.name, "Match", from, to, std::nullopt});
                out.chapters.push_back({chapter.name, from, to});
            }
    }
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const SubtitleEvent& a, const SubtitleEvent& b) { return sorted_before(a.start_s, b.start_s); });
    std::stable_sort(out.chapters.begin(), out.chapters.end(), [](const DebriefChapter& a, const DebriefChapter& b) {
        return sorted_before(a.start_s, b.start_s);
    });
    return out;
}

std::string debrief_subtitles(const std::vector<SubtitleEvent>& events, uint32_t w, uint32_t h) {
    constexpr std::string_view font = "Segoe UI";  // absent on Linux: libass picks a fallback through fontconfig
    // PlayRes equals the canvas size, so sizes and margins are in output pixels. Note and Match
    // text is h/22 tall with h/40 margins, and Name labels are h/40 tall. Alignments 2, 7 and 1
    // put notes at bottom centre, matches at top left and names at bottom left.
    std::string out = fmt::format(
        "[Script Info]\nScriptType: v4.00+\nPlayResX: {0}\nPlayResY: {1}\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n"
        "[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\n"
        "Style: Note,{2},{3},&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,0,2,{4},{4},{4},1\n"
        "Style: Match,{2},{3},&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,3,0,7,{4},{4},{4},1\n"
        "Style: Name,{2},{5},&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,0,1,0,0,0,1\n\n"
        "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
        w, h, font, h / 22, h / 40, h / 40);
    for (const SubtitleEvent& e : events) {
        // Events that carry a position get a \pos override, written with fmt's doubled braces.
        std::string pos = e.position ? fmt::format("{{\\pos({},{})}}", e.position->first, e.position->second) : "";
        out += fmt::format("Dialogue: 0,{},{},{},,0,0,0,,{}{}\n", ass_time(e.start_s), ass_time(e.end_s), e.style, pos,
                           ass_text(e.text));
    }
    return out;
}

std::string ffmetadata_chapters(const std::vector<DebriefChapter>& chapters) {
    std::string out = ";FFMETADATA1\n";
    for (const DebriefChapter& c : chapters) {
        std::string title = c.title;
        // Characters that have meaning in the ffmetadata format, and newlines, are blanked so that
        // a title stays a single value.
        for (char& ch : title)
            if (ch == '#' || ch == ';' || ch == '=' || ch == '\\' || ch == '\n') ch = ' ';
        // Times are whole milliseconds, matching TIMEBASE=1/1000, and NaN becomes 0.
        out += fmt::format("[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\ntitle={}\n",
                           std::isnan(c.start_s) ? 0 : clamp_u64(std::round(c.start_s * 1000)),
                           std::isnan(c.end_s) ? 0 : clamp_u64(std::round(c.end_s * 1000)), title);
    }
    return out;
}

// --- layout and pieces

DebriefGrid debrief_grid(std::string_view mode, uint64_t n) {
    DebriefGrid g;
    const bool two_up = n >= 2;
    // The row mode puts 2 to 4 cells side by side; other counts fall through.
    if (mode == "row" && two_up && n <= 4) {
        g.columns = uint32_t(n);
        g.rows = 1;
        for (uint32_t i = 0; i < n; ++i) g.cells.push_back({i, 0, 1});
        return g;
    }
    // The first cell takes an r × r block, with r = max(3, n − 1), and the others sit in one
    // column to its right or one row below. For example, side with n = 3 gives 4 columns by 3
    // rows, and the last side cell stays empty.
    if ((mode == "side" || mode == "bottom") && two_up && n <= 6) {
        const uint32_t r = std::max<uint32_t>(3, uint32_t(n - 1));
        const bool side = mode == "side";
        g.columns = side ? r + 1 : r;
        g.rows = side ? r : r + 1;
        g.cells.push_back({0, 0, r});
        for (uint32_t i = 0; i + 1 < n; ++i) g.cells.push_back(side ? DebriefCell{r, i, 1} : DebriefCell{i, r, 1});
        return g;
    }
    // The near-square grid has columns = ceil(√n) and rows = ceil(n / columns), so n = 5 gives 3 ×
    // 2. n = 0 gives a 1 × 1 grid with no cells.
    const uint64_t m = std::max<uint64_t>(n, 1);
    g.columns = uint32_t(std::ceil(std::sqrt(double(m))));
    g.rows = uint32_t((m + g.columns - 1) / g.columns);
    for (uint64_t i = 0; i < n; ++i) g.cells.push_back({uint32_t(i % g.columns), uint32_t(i / g.columns), 1});
    return g;
}

std::vector<DebriefTile> debrief_cell_rects(const DebriefGrid& grid, uint32_t width, uint32_t height) {
    // A cell is u wide and 0.5625·u tall (16:9), where u is the largest size that fits the grid
    // both ways, and the grid is centred. For example, 1920 × 1080 with a 3 × 2 grid gives u = 640
    // and y0 = 180, so cell (1, 1) sits at 640, 540 with size 640 × 360.
    const double u = std::min(double(width) / grid.columns, double(height) / grid.rows / 0.5625);
    const double x0 = (double(width) - grid.columns * u) / 2, y0 = (double(height) - grid.rows * u * 0.5625) / 2;
    // Each coordinate and size is rounded, then its lowest bit is cleared so that it is even.
    const auto even = [](double v) { return clamp_u32(std::round(v)) & ~1u; };
    std::vector<DebriefTile> out;
    for (const DebriefCell& c : grid.cells)
        out.push_back({even(c.column * u + x0), even(c.row * u * 0.5625 + y0), even(c.span * u),
                       even(c.span * u * 0.5625), 0, 0.0});
    return out;
}

namespace {

// The input that shows `m` at position p for d seconds of the segment at `rate`.
std::optional<ExportCapture> picture_input(const ExportMember& m, double p, double rate, double d) {
    std::optional<ExportCapture> best;
    for (const ExportCapture& c : m.picture_captures) {
        if (rate == 0) {
            // A still span needs a single frame at p, moved back to lie before the capture's end.
            // The first capture whose range starts within one frame is used.
            const double t = std::max(0.0, std::min(p, c.end_s - frame_s));
            auto got = capture_range_input(c, t, t + frame_s);
            if (got && got->start_s <= frame_s) return got;
            continue;
        }
        // A moving span prefers the capture whose range starts earliest, with negative starts
        // counted as 0.
        auto got = capture_range_input(c, p, p + d * rate);
        if (got && (!best || std::max(got->start_s, 0.0) < std::max(best->start_s, 0.0))) best = std::move(got);
    }
    return best;
}

}  // namespace

std::vector<DebriefPiece> debrief_pieces(const std::vector<WatchSpan>& spans, const std::vector<ExportMember>& present,
                                         uint32_t width, uint32_t height, const std::optional<std::string>& member,
                                         std::vector<SubtitleEvent>& events) {
    std::vector<DebriefPiece> pieces;
    for (const WatchSpan& span : spans) {
        // Start and end are rounded to frames separately, so neighbouring spans share their
        // boundary and the frame counts add up without gaps. Spans that round to no frames are
        // dropped.
        const int64_t f0 = int64_t(std::llround(span.start_s * debrief_fps));
        const int64_t f1 = int64_t(std::llround(span.end_s * debrief_fps));
        if (f1 - f0 < 1) continue;
        DebriefSegment segment{f1 - f0, span.view ? span.rate : 0.0, {}};
        const double d = double(segment.frames) / debrief_fps;
        std::vector<ExportCapture> inputs;
        if (span.view) {
            const WatchView& view = *span.view;
            std::vector<const ExportMember*> shown;
            const auto find = [&](const std::string& id) -> const ExportMember* {
                for (const ExportMember& m : present)
                    if (m.id == id) return &m;
                return nullptr;
            };
            // The export's member filter overrides the view's focus; if that member has no media
            // here, the full layout is used instead.
            const std::optional<std::string>& wanted = member ? member : view.focus;
            uint64_t n = 0;
            DebriefGrid grid;
            if (const ExportMember* alone = wanted ? find(*wanted) : nullptr) {
                shown.push_back(alone);
                grid = debrief_grid("grid", 1);
            } else {
                const auto listed = [&](const ExportMember* m) {
                    return std::find(shown.begin(), shown.end(), m) != shown.end();
                };
                // Members come in the view's order, then any remaining present members, each
                // listed once. n is at least slots, so empty slots keep the shared layout's size.
                for (const std::string& id : view.order)
                    if (const ExportMember* m = find(id); m && !listed(m)) shown.push_back(m);
                for (const ExportMember& m : present)
                    if (!listed(&m)) shown.push_back(&m);
                n = std::max<uint64_t>(view.slots, shown.size());
                grid = debrief_grid(view.mode, n);
            }
            const std::vector<DebriefTile> rects = debrief_cell_rects(grid, width, height);
            for (size_t i = 0; i < std::min(rects.size(), shown.size()); ++i) {
                const DebriefTile& r = rects[i];
                // A label is added even when no picture input is found. It sits in the tile's
                // bottom-left corner, inset by a fortieth of the tile height.
                events.push_back({shown[i]->name, "Name", double(f0) / debrief_fps, double(f1) / debrief_fps,
                                  std::pair{r.x + r.height / 40, r.y + r.height - r.height / 40}});
                auto input = picture_input(*shown[i], span.pos_s, segment.rate, d);
                if (!input) continue;
                DebriefTile tile = r;
                // Input indexes start local to the segment and are shifted by the piece's input
                // count once the piece is chosen.
                tile.input = inputs.size();
                tile.offset_s = input->start_s;
                segment.tiles.push_back(tile);
                inputs.push_back(std::move(*input));
            }
        }
        // A new piece starts when this segment's inputs would push the current piece past
        // debrief_piece_inputs. A segment that exceeds the limit on its own still gets a piece by
        // itself, and each piece starts at its first segment's frame.
        if (pieces.empty() || pieces.back().inputs.size() + inputs.size() > debrief_piece_inputs)
            pieces.push_back({{}, {}, f0});
        DebriefPiece& piece = pieces.back();
        for (DebriefTile& tile : segment.tiles) tile.input += piece.inputs.size();
        for (ExportCapture& c : inputs) piece.inputs.push_back(std::move(c));
        piece.segments.push_back(std::move(segment));
    }
    return pieces;
}

std::string debrief_piece_filter(const std::vector<DebriefSegment>& segments, uint32_t width, uint32_t height,
                                 double start_s, bool subtitles) {
    std::string graph, labels;
    for (size_t k = 0; k < segments.size(); ++k) {
        std::vector<GridTile> tiles;
        for (const DebriefTile& t : segments[k].tiles) tiles.push_back({t.x, t.y, t.width, t.height, t.input, t.offset_s});
        // Each segment gets its own grid graph, and concat joins their outputs end to end.
        graph += grid_segment_filter(k, segments[k].frames, segments[k].rate, tiles, width, height);
        labels += fmt::format("[c{}x{}]", k, tiles.size());
    }
    graph += labels + fmt::format("concat=n={}:v=1:a=0", segments.size());
    if (subtitles)
        graph += fmt::format(",setpts=PTS+{:.6f}/TB,subtitles=filename={},setpts=PTS-STARTPTS", start_s, "debrief.ass");
    return graph + ",format=yuv420p[vout]";
}

std::vector<ExportJob> debrief_piece_jobs(const std::vector<DebriefPiece>& pieces, uint32_t width, uint32_t height,
                                          const std::string& encoder, uint32_t kbps, bool subtitles,
                                          const std::filesystem::path& staging) {
    std::vector<ExportJob> jobs;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const DebriefPiece& piece = pieces[i];
        int64_t frames = 0;
        for (const DebriefSegment& s : piece.segments) frames += s.frames;
        const double duration = double(frames) / debrief_fps;
        ExportJob job;
        for (const ExportCapture& c : piece.inputs) job.inputs.push_back(c.pieces);
        const std::string graph =
            debrief_piece_filter(piece.segments, width, height, double(piece.start_frame) / debrief_fps, subtitles);
        job.output_args = export_output_args(graph, false, video_encoder_args(encoder, kbps), duration);
        job.staging_path = staging / fmt::format("piece-{}.part.mp4", i);
        job.final_path = staging / fmt::format("piece-{}.mp4", i);
        job.duration_s = duration;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

std::string debrief_pieces_list(size_t pieces) {
    std::string out;
    for (size_t i = 0; i < pieces; ++i) out += fmt::format("file 'piece-{}.mp4'\n", i);
    return out;
}

std::vector<std::string> debrief_pieces_concat(bool chapters, double duration_s) {
    // Input 0 is the piece list and 1 is the voice mix; 2, when present, is the chapter file whose
    // chapters are mapped. Streams are copied without re-encoding and cut to duration_s.
    std::vector<std::string> args{"-f", "concat", "-safe", "0", "-i", "pieces.txt", "-i", "voices.m4a"};
    if (chapters) args.insert(args.end(), {"-f", "ffmetadata", "-i", "chapters.txt", "-map_chapters", "2"});
    args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-t", fmt::format("{:.3f}", duration_s)});
    return args;
}

}  // namespace qvn
