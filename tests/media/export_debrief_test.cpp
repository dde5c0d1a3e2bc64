// The debrief video's builders against fixed tables: the Watch Party timeline, the shown
// intervals, the subtitle and chapter texts, the layouts and the pieces with their graphs.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/builders.hpp"
#include "media/debrief_plan.hpp"

namespace qvn {
namespace {

using Intervals = std::vector<std::pair<double, double>>;

constexpr int64_t origin = 1'700'000'000'000'000;

net::PartyLogEntry entry(double at_s, Json shared) {
    // Party log times are in microseconds from origin, so at_s = -3 gives a record 3 000 000 µs
    // before it.
    return {origin + int64_t(at_s * 1e6), "m", std::move(shared)};
}

// A record of recording "w" at position pos, with the play state and rate.
Json showing(double pos, bool playing, double rate = 1) {
    return Json{{"set", "w"}, {"pos_s", pos}, {"playing", playing}, {"rate", rate}};
}

// Argument order is position, rate, then the timeline start and end; the view comes first in the
// struct.
WatchSpan span(double pos, double rate, double a, double b, WatchView view = {}) { return {view, pos, rate, a, b}; }

// A span with a view prints its interval, position and rate; a span without one prints as black. A
// paused span prints rate 0, as the cases below show.
std::string describe(const std::vector<WatchSpan>& spans) {
    std::string out;
    for (const WatchSpan& s : spans)
        out += s.view ? fmt::format("[{},{}) at {} x{}; ", s.start_s, s.end_s, s.pos_s, s.rate)
                      : fmt::format("[{},{}) black; ", s.start_s, s.end_s);
    return out;
}

TEST(DebriefTimeline, SpansFollowThePartyLog) {
    Json anchored = showing(10, true);
    anchored["at_us"] = origin + 2'000'000;  // played from 10 s at 2 s: at 5 s it stood at 13 s
    struct Case {
        const char* name;
        std::vector<net::PartyLogEntry> entries;
        std::string spans;
    };
    const std::vector<Case> cases{
        {"no record: black all along", {}, "[0,30) black; "},
        {"other recordings and records without a position are one black stretch",
         {entry(0, showing(1, true)), entry(4, Json{{"set", "other"}, {"pos_s", 1}}), entry(6, Json{{"set", "w"}}),
          entry(8, showing(3, false))},
         "[0,4) at 1 x1; [4,8) black; [8,30) at 3 x0; "},
        {"black in front of the first record", {entry(5, showing(0, false))}, "[0,5) black; [5,30) at 0 x0; "},
        {"a record before the origin leaves no black in front", {entry(-3, showing(2, false))}, "[0,30) at 2 x0; "},
        {"rate 2 from 10 s before the end plays 5 s, then stands at the end",
         {entry(0, showing(50, true, 2)), entry(20, showing(0, false))}, "[0,5) at 50 x2; [5,20) at 60 x0; [20,30) at 0 x0; "},
        {"the view's own time moves its position", {entry(5, anchored)}, "[0,5) black; [5,30) at 13 x1; "},
        {"a rate that is not above 0 is 1 and a missing 'playing' pauses",
         {entry(0, showing(1, true, -2)), entry(2, Json{{"set", "w"}, {"pos_s", 7}, {"rate", 3}})},
         "[0,2) at 1 x1; [2,30) at 7 x0; "},
    };
    // 60 is the watched recording's length and 30 the timeline's. In the rate-2 case, 10 s of
    // recording from 50 s takes 5 s, so [0,5) plays and [5,20) stands at 60.
    for (const Case& c : cases)
        EXPECT_EQ(describe(watch_spans(c.entries, "w", origin, 60, 30)), c.spans) << c.name;

    // In the view fields, the non-string 7 in order is dropped, slots 10 comes back as 0 and a
    // missing mode becomes "grid".
    Json view = showing(0, false);
    view["mode"] = "side";
    view["slots"] = 3;
    view["order"] = Json::array({"b", 7, "a"});
    view["focus"] = "b";
    auto spans = watch_spans({entry(0, view)}, "w", origin, 60, 30);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].view->mode, "side");
    EXPECT_EQ(spans[0].view->slots, 3u);
    EXPECT_EQ(spans[0].view->order, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(spans[0].view->focus, "b");
    view["slots"] = 10;
    view.erase("mode");
    spans = watch_spans({entry(0, view)}, "w", origin, 60, 30);
    EXPECT_EQ(spans[0].view->mode, "grid");
    EXPECT_EQ(spans[0].view->slots, 0u);
}

TEST(DebriefTimeline, ShownIntervals) {
    struct Case {
        const char* name;
        std::vector<WatchSpan> spans;
        double from, to;
        Intervals want;
    };
    // Case one: the position at timeline t is 90 + 2 × (t - 10), so 100 s is reached at t = 15 and
    // 104 s at t = 17. The merge case: the position jumps by 0.01 s at t = 12, less than a 1/30 s
    // frame, so [10,12) and [12,13.99) are joined.
    const std::vector<Case> cases{
        {"played 90 s on at rate 2 from 10 s", {span(90, 2, 10, 25)}, 100, 104, {{15, 17}}},
        {"standing still inside the window", {span(101, 0, 30, 40)}, 100, 104, {{30, 40}}},
        {"standing still outside it", {span(105, 0, 30, 40)}, 100, 104, {}},
        {"shown twice when the party went back", {span(0, 1, 0, 20), span(0, 1, 20, 40)}, 10, 14, {{10, 14}, {30, 34}}},
        {"stretches less than a frame apart are one",
         {span(0, 1, 0, 12), span(12.01, 1, 12, 20)}, 10, 14, {{10, 13.99}}},
        {"a jump over the moment shows nothing", {span(0, 1, 0, 5), span(30, 1, 5, 10)}, 10, 14, {}},
        {"black stretches show nothing", {WatchSpan{std::nullopt, 10, 0, 0, 5}}, 10, 14, {}},
    };
    for (const Case& c : cases) {
        Intervals got = shown_intervals(c.spans, c.from, c.to);
        // The size is checked with ASSERT first, so the loop never indexes past got.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, c.want[i].first, 1e-9) << c.name;
            EXPECT_NEAR(got[i].second, c.want[i].second, 1e-9) << c.name;
        }
    }
}

// By the expectations, the fourth note field is a member id passed to name, the fifth is seconds
// and a true sixth adds "(AI)".
TEST(DebriefTexts, EventsChaptersAndTheirFiles) {
    NotesAndChapters side;
    side.notes = {{"note", "a{b}\\c\r\nd\ne", {}, "ann", 2, false},
                  {"mark", "", {}, "bob", 3725.9, false},
                  {"mark", "", {}, "bob", 59, true}};
    side.chapters = {{"Match 1; #2 = x", 1, 4000}};
    const std::vector<WatchSpan> spans{span(0, 1, 0, 11225.257)};
    const auto name = [](const std::string& id) { return id == "ann" ? "Ann" : "Bob"; };

    DebriefTexts all = debrief_text_events(side, spans, true, true, true, name);
    std::vector<std::string> texts;
    for (const SubtitleEvent& e : all.events) texts.push_back(e.style + " " + e.text);
    // Events come out in time order, with the chapter at 1 s first. A mark at 3725.9 s reads
    // 1:02:05, with the fraction dropped, and one at 59 s reads 0:59.
    EXPECT_EQ(texts, (std::vector<std::string>{"Match Match 1; #2 = x", "Note Ann: a{b}\\c\r\nd\ne",
                                               "Note Bob (AI): Mark 0:59", "Note Bob: Mark 1:02:05"}));
    ASSERT_EQ(all.chapters.size(), 1u);

    const auto count = [&](bool notes, bool marks, bool matches) {
        return debrief_text_events(side, spans, notes, marks, matches, name).events.size();
    };
    // Each flag keeps its own kind: one note, two marks and one chapter.
    EXPECT_EQ(count(true, false, false), 1u);
    EXPECT_EQ(count(false, true, false), 2u);
    EXPECT_EQ(count(false, false, true), 1u);
    EXPECT_EQ(count(false, false, false), 0u);

    std::vector<SubtitleEvent> events{{"a{b}\\c\r\nd\ne\rf", "Note", 2, 6, std::nullopt},
                                      {"Ann", "Name", 11225.257, -1, std::pair<uint32_t, uint32_t>{13, 527}}};
    // In the ASS text, braces become parentheses, a backslash becomes U+FF3C, and both \r\n and \n
    // become \N, while a lone \r stays. A start of 11225.257 s prints as 3:07:05.26. An end of -1
    // prints as zero. A position becomes a leading \pos override.
    const std::string ass = debrief_subtitles(events, 1920, 1080);
    EXPECT_EQ(ass,
              "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nWrapStyle: 0\n"
              "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
              "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
              "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
              "MarginL, MarginR, MarginV, Encoding\n"
              "Style: Note,Segoe UI,49,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,0,2,27,27,27,1\n"
              "Style: Match,Segoe UI,49,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,3,0,7,27,27,27,1\n"
              "Style: Name,Segoe UI,27,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,0,1,0,0,0,1\n\n"
              "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
              "Dialogue: 0,0:00:02.00,0:00:06.00,Note,,0,0,0,,a(b)\uFF3Cc\\Nd\\Ne\rf\n"
              "Dialogue: 0,3:07:05.26,0:00:00.00,Name,,0,0,0,,{\\pos(13,527)}Ann\n");

    // Times are milliseconds: 1.0005 s gives 1001 and 4.25 s gives 4250. -1 clamps to 0 and 1e30
    // clamps to the largest 64-bit unsigned value. In titles, ';', '#', '=', backslash and newline
    // each become a space.
    EXPECT_EQ(ffmetadata_chapters({{"Match 1; #2 = x", 1.0005, 4.25}, {"b\\c\nd", -1, 1e30}}),
              ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1001\nEND=4250\ntitle=Match 1   2   x\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=18446744073709551615\ntitle=b c d\n");
}

TEST(DebriefLayout, CellsOfEachMode) {
    struct Case {
        const char* mode;
        uint64_t n;
        uint32_t columns, rows;
        std::vector<DebriefCell> cells;
    };
    const std::vector<Case> cases{
        {"grid", 4, 2, 2, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}},
        {"grid", 0, 1, 1, {}},
        {"row", 3, 3, 1, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}},
        {"row", 5, 3, 2, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}}},
        {"side", 3, 4, 3, {{0, 0, 3}, {3, 0, 1}, {3, 1, 1}}},
        {"bottom", 3, 3, 4, {{0, 0, 3}, {0, 3, 1}, {1, 3, 1}}},
        {"side", 1, 1, 1, {{0, 0, 1}}},
        {"bottom", 7, 3, 3, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}}},
        {"carousel", 2, 2, 1, {{0, 0, 1}, {1, 0, 1}}},
    };
    // By the table, "row" caps at 3 columns. "side" and "bottom" with 3 put a 3-cell-wide picture
    // first and the others in the extra column or row. "bottom" with 7 falls back to a plain 3 × 3
    // grid. "grid" with 0 is 1 × 1 with no cells.
    for (const Case& c : cases) {
        DebriefGrid g = debrief_grid(c.mode, c.n);
        EXPECT_EQ(g.columns, c.columns) << c.mode << c.n;
        EXPECT_EQ(g.rows, c.rows) << c.mode << c.n;
        EXPECT_EQ(g.cells, c.cells) << c.mode << c.n;
    }
    const std::vector<DebriefTile> quarter{
        {0, 0, 960, 540, 0, 0}, {960, 0, 960, 540, 0, 0}, {0, 540, 960, 540, 0, 0}, {960, 540, 960, 540, 0, 0}};
    // Here 1920 / 2 = 960 and 1080 / 2 = 540; in the 4:3 case, 4 columns of 320 fill 1280, and 3
    // rows of 180 = 540 are centred with (960 - 540) / 2 = 210 above.
    EXPECT_EQ(debrief_cell_rects(debrief_grid("grid", 4), 1920, 1080), quarter);
    // A 4:3 canvas centres the 16:9 cells; every size and place is even.
    EXPECT_EQ(debrief_cell_rects(debrief_grid("side", 3), 1280, 960),
              (std::vector<DebriefTile>{{0, 210, 960, 540, 0, 0}, {960, 210, 320, 180, 0, 0}, {960, 390, 320, 180, 0, 0}}));
}

// A member whose one capture has 2 s pieces from `from` to `to` of the watched recording.
ExportMember member(std::string id, double from = 0, double to = 60) {
    ExportMember m;
    m.id = id;
    m.name = "N" + id;
    ExportCapture c;
    // The init piece comes first, then one 2 s piece per step, named by its start second.
    c.pieces.push_back({"/r/" + id + "/init.mp4", 1});
    for (double t = from; t < to; t += 2) {
        c.pieces.push_back({fmt::format("/r/{}/{}.m4s", id, int(t)), 1});
        c.times.emplace_back(t, t + 2);
    }
    c.start_s = from;
    c.end_s = to;
    c.has_picture = true;
    m.picture_captures = {c};
    return m;
}

TEST(DebriefPieces, TilesLabelsAndPieces) {
    WatchView grid4;
    grid4.slots = 4;
    std::vector<SubtitleEvent> events;
    const std::vector<ExportMember> two{member("a"), member("b")};
    // Still at 5 s: the piece from 4 s, one frame; then playing 3 s from 5 s; a frame-less span.
    auto pieces = debrief_pieces({span(5, 0, 0, 2, grid4), span(5, 1, 2, 5, grid4), span(9, 1, 5, 5.01, grid4)}, two,
                                 1920, 1080, std::nullopt, events);
    // At 30 frames a second, [0,2) is 60 frames and [2,5) is 90. [5,5.01) is 0.3 of a frame and
    // yields no segment. Each segment gets its own inputs, 0–1 and then 2–3.
    ASSERT_EQ(pieces.size(), 1u);
    const DebriefPiece& p = pieces[0];
    ASSERT_EQ(p.segments.size(), 2u);
    EXPECT_EQ(p.segments[0].frames, 60);
    EXPECT_EQ(p.segments[1].frames, 90);
    EXPECT_EQ(p.segments[0].tiles, (std::vector<DebriefTile>{{0, 0, 960, 540, 0, -1}, {960, 0, 960, 540, 1, -1}}));
    EXPECT_EQ(p.segments[1].tiles, (std::vector<DebriefTile>{{0, 0, 960, 540, 2, -1}, {960, 0, 960, 540, 3, -1}}));
    ASSERT_EQ(p.inputs.size(), 4u);
    EXPECT_EQ(p.inputs[0].pieces.size(), 2u);  // init and the piece from 4 s
    // Playing from 5 s for 3 s reaches 8 s, which needs the pieces from 4 s and 6 s plus init.
    EXPECT_EQ(p.inputs[2].pieces.size(), 3u);  // init and 4 s to 8 s
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].text, "Na");
    // The label of the tile at x = 960 sits 13 to the right of it and at y = 527. The last label
    // ends with its segment at 5 s.
    EXPECT_EQ(events[1].position, (std::pair<uint32_t, uint32_t>{960 + 13, 527}));
    EXPECT_EQ(events[3].end_s, 5);

    // The 2 shifts timestamps by 2 s, the piece's start in this call, before the whole-timeline
    // subtitles are burned in; they are then shifted back to zero. With 0 and false, neither the
    // shift nor the subtitles appear.
    EXPECT_EQ(debrief_piece_filter(p.segments, 1920, 1080, 2, true),
              grid_segment_filter(0, 60, 0, {{0, 0, 960, 540, 0, -1}, {960, 0, 960, 540, 1, -1}}, 1920, 1080) +
                  grid_segment_filter(1, 90, 1, {{0, 0, 960, 540, 2, -1}, {960, 0, 960, 540, 3, -1}}, 1920, 1080) +
                  "[c0x2][c1x2]concat=n=2:v=1:a=0,setpts=PTS+2.000000/TB,subtitles=filename=debrief.ass,"
                  "setpts=PTS-STARTPTS,format=yuv420p[vout]");
    EXPECT_EQ(debrief_piece_filter({{30, 0, {}}}, 640, 360, 0, false),
              "color=c=black:s=640x360:r=30,trim=end_frame=30[c0x0];[c0x0]concat=n=1:v=1:a=0,format=yuv420p[vout]");

    // A 150-frame piece at 30 frames a second lasts 5 s, passed last with three decimals. The
    // piece is written to a .part file before its final name.
    auto jobs = debrief_piece_jobs(pieces, 1920, 1080, "libx264", 4000, false, "/st");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].inputs.size(), 4u);
    EXPECT_EQ(jobs[0].staging_path, "/st/piece-0.part.mp4");
    EXPECT_EQ(jobs[0].final_path, "/st/piece-0.mp4");
    EXPECT_DOUBLE_EQ(jobs[0].duration_s, 5);
    EXPECT_EQ(jobs[0].output_args.back(), "5.000");
}

TEST(DebriefPieces, WhoIsShownAndWherePiecesEnd) {
    WatchView view;
    view.order = {"b", "x"};
    view.focus = "c";
    const std::vector<ExportMember> present{member("a"), member("b"), member("c", 20, 40)};
    struct Case {
        const char* name;
        std::optional<std::string> member;
        std::optional<std::string> focus;
        double pos;
        std::vector<std::string> labels;
        size_t tiles;
    };
    // Labels follow the view order first, skipping "x", which has no member, and then the rest. At
    // 5 s c's capture, which starts at 20 s, has not begun, so it gets no tile though its label
    // stays.
    const std::vector<Case> cases{
        {"the focus alone", std::nullopt, "c", 30, {"Nc"}, 1},
        {"the chosen member over the focus", "a", "c", 30, {"Na"}, 1},
        {"a chosen member without files: the party's layout", "x", std::nullopt, 30, {"Nb", "Na", "Nc"}, 3},
        {"order first, then the others; nothing of c at 5 s", std::nullopt, std::nullopt, 5, {"Nb", "Na", "Nc"}, 2},
    };
    for (const Case& c : cases) {
        WatchView v = view;
        v.focus = c.focus;
        std::vector<SubtitleEvent> events;
        auto pieces = debrief_pieces({span(c.pos, 0, 0, 1, v)}, present, 1280, 720, c.member, events);
        std::vector<std::string> labels;
        for (const SubtitleEvent& e : events) labels.push_back(e.text);
        EXPECT_EQ(labels, c.labels) << c.name;
        ASSERT_EQ(pieces.size(), 1u) << c.name;
        EXPECT_EQ(pieces[0].segments[0].tiles.size(), c.tiles) << c.name;
        // A single shown member fills the whole 1280 × 720 canvas.
        if (labels.size() == 1)
            EXPECT_EQ(pieces[0].segments[0].tiles[0], (DebriefTile{0, 0, 1280, 720, 0, 0}))
                << c.name;
    }

    // Nine pictures a segment: the second segment would take the piece past 16 inputs.
    std::vector<ExportMember> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(member(std::to_string(i)));
    std::vector<SubtitleEvent> events;
    auto pieces = debrief_pieces({span(1, 0, 0, 1), span(1, 0, 1, 2), WatchSpan{std::nullopt, 0, 0, 2, 3}}, nine, 1920,
                                 1080, std::nullopt, events);
    // Two 9-picture segments would need 18 inputs, over 16, so a second piece starts at frame 30,
    // which is 1 s. Its inputs are numbered from 0 again. The black span adds a segment but no
    // input.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].start_frame, 30);
    EXPECT_EQ(pieces[1].segments.size(), 2u);  // the black segment takes no input
    EXPECT_EQ(pieces[1].inputs.size(), 9u);
    EXPECT_EQ(pieces[1].segments[0].tiles[8].input, 8u);
    // One concat-demuxer line per piece; zero pieces give an empty list.
    EXPECT_EQ(debrief_pieces_list(2), "file 'piece-0.mp4'\nfile 'piece-1.mp4'\n");
    EXPECT_EQ(debrief_pieces_list(0), "");
}

TEST(DebriefPieces, JoiningArguments) {
    // Duration is rounded to three decimals: 12.3456 gives 12.346. With chapters, chapters.txt is
    // the third input, hence -map_chapters 2.
    EXPECT_EQ(debrief_pieces_concat(false, 12.3456),
              (std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", "pieces.txt", "-i", "voices.m4a", "-map",
                                        "0:v:0", "-map", "1:a:0", "-c", "copy", "-t", "12.346"}));
    EXPECT_EQ(debrief_pieces_concat(true, 1),
              (std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", "pieces.txt", "-i", "voices.m4a", "-f",
                                        "ffmetadata", "-i", "chapters.txt", "-map_chapters", "2", "-map", "0:v:0",
                                        "-map", "1:a:0", "-c", "copy", "-t", "1.000"}));
}

}  // namespace
}  // namespace qvn
