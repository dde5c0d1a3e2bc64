/*
 * Tests the frame checks behind the fight events. find_notice_pixels marks red notice pixels,
 * busy_region and second_line_below judge striped rows around them, and fights_frame_flags
 * combines these with an own-down bar and the minimap into one FightFrame per picture: a notice
 * kind, a confirmation and two flags. notice_times, down_times and minimap_seen_before fold
 * sequences of such frames into times, and fight_events and kill_events turn those times into
 * tagged events. Every picture starts from one flat background, and each case moves a single value
 * just across a limit so the expected flag flips.
 */
#include <gtest/gtest.h>

#include "apex_painter.hpp"
#include "extensions/apex_fights.hpp"
#include "extensions/table.hpp"

namespace qvn::ext {
namespace {

using testing::Picture;
using testing::Yuv;

// Chroma sits at the neutral 128, so any U or V change a case paints stands out against this
// background.
constexpr Yuv flat{40, 128, 128};

// The size fights_frame_flags reads; BusyRegion's clamping cases show its last column is 159.
Picture fight_picture() { return Picture(fight_picture_width, fight_picture_height, flat); }

// A red notice word on a flat band, with busy (striped) picture content where asked; the
// stripes cover the text band m - 3 to m + 4 that the word's rows give.
struct Notice {
    // Columns a to b inclusive, 20 columns with the defaults.
    int a = 70, b = 89;    // the word's columns
    // Rows top to top + rows - 1, so 12 to 19 with the defaults.
    int top = 12, rows = 8;  // the word's rows
    // notice_picture does not derive m from top and rows, so cases that move the rows set m by
    // hand to the centre those rows give.
    int m = 15;            // the centre row those rows give
    // far stripes columns a - 48 to a - 13, near a - 12 to a - 1, and right b + 2 to b + 29; with
    // the defaults these are 22 to 57, 58 to 69 and 91 to 118.
    bool far = false, near = true, right = true;
    // The cases show that 160 counts as strong red and 159 does not.
    int red_v = 170;
    // Stays off while negative; otherwise the line is striped over columns 48 to 112 with the step
    // below.
    int second_line = -1;  // first of 6 rows of a second centred line
    int second_step = 12;
};

// Y is left at the background. With the default v of 170, V - U is 50, and V is 42 over the flat
// 128.
void paint_red(Picture& p, int x, int y, int v = 170) {
    p.at(1, x, y) = 120;
    p.at(2, x, y) = static_cast<uint8_t>(v);
}

// more runs last, so a case can add pixels on top of the word and its stripes or overwrite them.
Picture notice_picture(const Notice& n, const std::function<void(Picture&)>& more = {}) {
    Picture p = fight_picture();
    for (int y = n.top; y < n.top + n.rows; ++y) {
        for (int x = n.a; x <= n.b; ++x) paint_red(p, x, y, n.red_v);
    }
    // With m 15 the band starts at row 12, and its 8 stripe rows cover 12 to 19, the default
    // word's own rows.
    const int band = n.m - 3;
    if (n.far) p.stripes(n.a - 48, n.a - 13, band, 8, 40, 20);
    if (n.near) p.stripes(n.a - 12, n.a - 1, band, 8, 40, 20);
    if (n.right) p.stripes(n.b + 2, n.b + 29, band, 8, 40, 20);
    if (n.second_line >= 0) p.stripes(48, 112, n.second_line, 6, 40, n.second_step);
    if (more) more(p);
    return p;
}

TEST(ApexFights, NoticePixels) {
    struct Case {
        const char* what;
        std::function<void(Picture&)> paint;
        int x, y;
        bool notice;
    };
    // The first cases move a single pixel: V 146 is 18 over the background 128 and V - U is 25,
    // both at their limits, so V 145 or U 122 drops one of them below. The column cases paint from
    // row 12 down: 10 red rows still count, and 11 do not.
    const Case cases[] = {
        {"18 over the background, V - U 25", [](Picture& p) { p.set(30, 20, {40, 121, 146}); }, 30, 20, true},
        {"17 over", [](Picture& p) { p.set(30, 20, {40, 120, 145}); }, 30, 20, false},
        {"V - U 24", [](Picture& p) { p.set(30, 20, {40, 122, 146}); }, 30, 20, false},
        {"the row's upper median raises the background (80 raised values with the pixel)",
         [](Picture& p) {
             // Columns 0 to 78 plus the pixel at column 100 make 80 raised values in row 20. That
             // lifts the row's background, so V 167 no longer stands far enough above it. The next
             // case paints one column fewer, and the pixel counts again.
             p.paint(0, 20, 79, 1, {40, 128, 150});
             p.set(100, 20, {40, 120, 167});
         },
         100, 20, false},
        {"79 raised values leave it",
         [](Picture& p) {
             p.paint(0, 20, 78, 1, {40, 128, 150});
             p.set(100, 20, {40, 120, 167});
         },
         100, 20, true},
        {"three of the column's rows 3 to 8 raise it",
         [](Picture& p) {
             // Rows 3 to 5 of column 30 are raised, three of the rows 3 to 8 the column's
             // background is taken from, so V 160 at row 20 is no longer a notice pixel.
             p.paint(30, 3, 1, 3, {40, 128, 150});
             p.set(30, 20, {40, 120, 160});
         },
         30, 20, false},
        {"two do not",
         [](Picture& p) {
             p.paint(30, 3, 1, 2, {40, 128, 150});
             p.set(30, 20, {40, 120, 160});
         },
         30, 20, true},
        {"a column red in 10 rows is usable", [](Picture& p) { p.paint(30, 12, 1, 10, {40, 120, 170}); }, 30, 12,
         true},
        {"in 11 rows it is not", [](Picture& p) { p.paint(30, 12, 1, 11, {40, 120, 170}); }, 30, 12, false},
    };
    // Each case starts from a fresh picture, so no case's paint carries into the next.
    for (const Case& c : cases) {
        Picture p = fight_picture();
        c.paint(p);
        NoticeBand band = find_notice_pixels(p.y(), p.u(), p.v());
        EXPECT_EQ(band.pixel[c.y][c.x], c.notice) << c.what;
    }
}

TEST(ApexFights, BusyRegion) {
    // Rows 12 to 19, columns 20 to 30: 10 differences a row; bumps give exact row sums.
    struct Case {
        const char* what;
        std::vector<int> band_sums;  // per row 12..19
        std::vector<int> above;      // rows 8..11
        std::vector<int> below;      // rows 20, 21
        bool busy;
    };
    // Each bump sets a whole row's sum of 10 differences. Eight band rows of 60 give 480 over 80
    // differences, a mean of 6.0. Lowering one row to 52 gives 472, a mean of 5.9.
    const std::vector<int> quiet4(4, 0), quiet2(2, 0);
    std::vector<int> mean_5_9(8, 60);
    mean_5_9[3] = 52;
    // With a band mean of 10, the four rows above may average at most 4.0 (160 over 40 differences
    // passes, 164 does not). The two rows below have the same limit (80 over 20 passes, 82 does
    // not).
    const Case cases[] = {
        {"mean 6.0, quiet around", std::vector<int>(8, 60), quiet4, quiet2, true},
        {"mean 5.9", mean_5_9, quiet4, quiet2, false},
        {"mean 10, 4.1 above", std::vector<int>(8, 100), {40, 40, 42, 42}, quiet2, false},
        {"mean 10, 4.0 above", std::vector<int>(8, 100), {40, 40, 40, 40}, quiet2, true},
        {"mean 10, 4.1 below", std::vector<int>(8, 100), quiet4, {40, 42}, false},
        {"mean 10, 4.0 below", std::vector<int>(8, 100), quiet4, {40, 40}, true},
    };
    for (const Case& c : cases) {
        Picture p = fight_picture();
        for (int i = 0; i < 8; ++i) p.bump(20, 12 + i, c.band_sums[i]);
        for (int i = 0; i < 4; ++i) p.bump(20, 8 + i, c.above[i]);
        for (int i = 0; i < 2; ++i) p.bump(20, 20 + i, c.below[i]);
        // The rows run from 12 up to 20, excluded, and the columns from 20 to 30.
        EXPECT_EQ(busy_region(p.y(), 12, 20, 20, 30), c.busy) << c.what;
    }
    // Stripes over every column of rows 12 to 19 make the band busy wherever it is read.
    Picture striped = fight_picture().stripes(0, 159, 12, 8, 40, 20);
    EXPECT_TRUE(busy_region(striped.y(), 12, 20, 150, 200)) << "the end column stops at 159";
    // A region starting at the last column, the empty range 0 to 0 and the reversed range 30 to 20
    // all give false.
    EXPECT_FALSE(busy_region(striped.y(), 12, 20, 159, 200));
    EXPECT_FALSE(busy_region(striped.y(), 12, 20, 0, 0)) << "no columns";
    EXPECT_FALSE(busy_region(striped.y(), 12, 20, 30, 20));
    // Without 4 rows above them the rows above count as quiet.
    Picture high = fight_picture().stripes(0, 159, 0, 4, 40, 20);
    EXPECT_TRUE(busy_region(high.y(), 2, 4, 10, 40));
}

TEST(ApexFights, SecondLineBelow) {
    struct Case {
        const char* what;
        int centre_step, left_step, right_step;
        bool holds;
    };
    // Centre stripes with step 10 are enough and step 9 is not. Extra stripes on the left or right
    // side with step 5 keep the result, while step 6 there undoes it.
    const Case cases[] = {
        {"centre 10", 10, 0, 0, true},  {"centre 9", 9, 0, 0, false},
        {"left 5", 10, 5, 0, true},     {"left 6", 10, 6, 0, false},
        {"right 5", 10, 0, 5, true},    {"right 6", 10, 0, 6, false},
    };
    for (const Case& c : cases) {
        Picture p = fight_picture();
        // Row 21 is 6 rows below the centre row 15 that the check is given.
        p.stripes(48, 112, 21, 6, 40, c.centre_step);
        if (c.left_step) p.stripes(0, 40, 21, 6, 40, c.left_step);
        if (c.right_step) p.stripes(120, 159, 21, 6, 40, c.right_step);
        EXPECT_EQ(second_line_below(15, 6, p.y()), c.holds) << c.what;
    }
}

TEST(ApexFights, Segments) {
    using Segments = std::vector<std::vector<int>>;
    EXPECT_EQ(notice_segments({}), Segments{});
    // 22 is 12 columns after 10 and stays in its segment, while 23 is 13 after and starts a new
    // one.
    EXPECT_EQ(notice_segments({10, 22, 23}), (Segments{{10, 22, 23}}));
    EXPECT_EQ(notice_segments({10, 23, 24}), (Segments{{10}, {23, 24}}));
}

TEST(ApexFights, NoticeKindAndConfirmation) {
    struct Case {
        const char* what;
        Notice notice;
        std::function<void(Picture&)> more;
        NoticeKind kind;
        bool confirmed;
    };
    using K = NoticeKind;
    // Starts from the default Notice and applies one change, so each case shows only what differs
    // from the default kill.
    auto with = [](auto change) {
        Notice n;
        change(n);
        return n;
    };
    // The default word, with stripes next to it on the left and on the right, is a confirmed kill.
    // Far stripes leave a kill unconfirmed but confirm a knock. A second line at row 21, 6 rows
    // below m, makes a knock, while at row 32 the word stays a kill.
    const Case cases[] = {
        {"busy only next to the word: a kill", Notice{}, {}, K::kill, true},
        {"busy 12 to 48 before it: an unconfirmed kill", with([](Notice& n) { n.far = true; }), {}, K::kill, false},
        {"second line 6 rows below, far busy: a knock",
         with([](Notice& n) {
             n.far = true;
             n.second_line = 21;
         }),
         {}, K::knock, true},
        {"second line, only near busy: an unconfirmed knock", with([](Notice& n) { n.second_line = 21; }), {},
         K::knock, false},
        {"second line 17 rows below: a kill", with([](Notice& n) { n.second_line = 32; }), {}, K::kill, true},
        {"nothing busy on the left", with([](Notice& n) { n.near = false; }), {}, K::none, false},
        {"nothing busy on the right", with([](Notice& n) { n.right = false; }), {}, K::none, false},
        {"red 4 rows above the band", Notice{}, [](Picture& p) { paint_red(p, 75, 10); }, K::none, false},
        {"red 2 rows below the band", Notice{}, [](Picture& p) { paint_red(p, 75, 21); }, K::none, false},
        {"red outside the word's columns", Notice{}, [](Picture& p) { paint_red(p, 60, 10); }, K::kill, true},
        {"V 159 is not strong", with([](Notice& n) { n.red_v = 159; }), {}, K::none, false},
        {"V 160 is", with([](Notice& n) { n.red_v = 160; }), {}, K::kill, true},
        {"centred at 112", with([](Notice& n) {
             // (98 + 126) / 2 = 112 is the last accepted centre. Columns 99 to 127 centre at 113,
             // and no notice is found.
             n.a = 98;
             n.b = 126;
         }),
         {}, K::kill, true},
        {"centred at 113", with([](Notice& n) {
             n.a = 99;
             n.b = 127;
         }),
         {}, K::none, false},
        {"3 text columns", with([](Notice& n) { n.b = 72; }), {}, K::kill, true},
        {"2 text columns", with([](Notice& n) { n.b = 71; }), {}, K::none, false},
        {"3 rows of text", with([](Notice& n) {
             // Rows 14 to 16 keep the centre at 15. The next case's rows 15 and 16 are too few.
             n.top = 14;
             n.rows = 3;
         }),
         {}, K::kill, true},
        {"2 rows of text", with([](Notice& n) {
             n.top = 15;
             n.rows = 2;
         }),
         {}, K::none, false},
        {"centre row 10", with([](Notice& n) {
             // Rows 8 to 12 centre at 10, with the stripes moved along through m. The four cases
             // show that centres 11 to 18 are accepted.
             n.top = 8;
             n.rows = 5;
             n.m = 10;
         }),
         {}, K::none, false},
        {"centre row 11", with([](Notice& n) {
             n.top = 9;
             n.rows = 5;
             n.m = 11;
         }),
         {}, K::kill, true},
        {"centre row 18", with([](Notice& n) {
             n.top = 16;
             n.rows = 5;
             n.m = 18;
         }),
         {}, K::kill, true},
        {"centre row 19", with([](Notice& n) {
             n.top = 17;
             n.rows = 5;
             n.m = 19;
         }),
         {}, K::none, false},
        {"of two windows with equal sums the later gives the line",
         with([](Notice& n) {
             // Word rows 9 to 15 centre at 12. The red rows 8 and 16 on columns 20 to 39 give two
             // windows with equal sums, and the kill is found only through the later window.
             n.top = 9;
             n.rows = 7;
             n.m = 12;
         }),
         [](Picture& p) {
             for (int x = 20; x < 40; ++x) paint_red(p, x, 8), paint_red(p, x, 16);
         },
         K::kill, true},
        {"a short segment 13 columns before the word is passed over", Notice{},
         [](Picture& p) {
             // Columns 56 and 57 end 13 columns before the word's first column 70, so they form
             // their own short segment.
             for (int y = 12; y < 20; ++y) paint_red(p, 56, y), paint_red(p, 57, y);
         },
         K::kill, true},
        {"12 columns before, it joins the word", Notice{},
         [](Picture& p) {
             // Here the pair ends at 58, 12 columns before 70, so it falls into the word's segment
             // and no notice is found.
             for (int y = 12; y < 20; ++y) paint_red(p, 57, y), paint_red(p, 58, y);
         },
         K::none, false},
    };
    for (const Case& c : cases) {
        Picture p = notice_picture(c.notice, c.more);
        // The first argument becomes the frame's time.
        FightFrame f = fights_frame_flags(7, p.bytes());
        EXPECT_EQ(f.kind, c.kind) << c.what;
        EXPECT_EQ(f.confirmed, c.confirmed) << c.what;
        // Notice pictures paint neither an own-down bar nor a minimap, so both flags stay false in
        // every case.
        EXPECT_FALSE(f.own_down) << c.what;
        EXPECT_FALSE(f.minimap) << c.what;
    }
    // A flat picture has no red pixel at all.
    EXPECT_EQ(fights_frame_flags(0, fight_picture().bytes()).kind, K::none) << "a window sum of 0";
}

TEST(ApexFights, SegmentAtColumnZeroHasNoLeft) {
    Picture p = notice_picture(Notice{}, {});
    NoticeBand band = find_notice_pixels(p.y(), p.u(), p.v());
    // The centre row is set by hand to the one the default word gives.
    band.m = 15;
    // The full word segment gets class 0. A two-column segment and one starting at column 0, which
    // has nothing to its left, both get 2.
    EXPECT_EQ(notice_segment_class({70, 71, 72, 80, 89}, band), 0);
    EXPECT_EQ(notice_segment_class({70, 71}, band), 2);
    EXPECT_EQ(notice_segment_class({0, 1, 2, 3}, band), 2);
}

// The bar band: bar row r is picture row 40 + r.
struct Bar {
    // Y 40 with U 200 and V 80.
    Yuv colour{40, 200, 80};  // blue
    // middle coloured pixels start at column 54 in middle_row, and gap coloured pixels start at
    // column 45 in the same row. row1 and row15 count coloured pixels from column 54 in bar rows 1
    // and 15, and bright counts Y 150 pixels.
    int middle_row = 8, middle = 18, gap = 1, row1 = 4, row15 = 4, bright = 20;
};

Picture bar_picture(const Bar& b, const std::function<void(Picture&)>& more = {}) {
    Picture p = fight_picture();
    auto row = [](int r) { return 40 + r; };
    p.paint(54, row(b.middle_row), b.middle, 1, b.colour);
    p.paint(45, row(b.middle_row), b.gap, 1, b.colour);
    p.paint(54, row(1), b.row1, 1, b.colour);
    p.paint(54, row(15), b.row15, 1, b.colour);
    // Bright pixels fill columns 26 to 43 row by row from bar row 0, so 20 of them fill row 0 and
    // two pixels of row 1.
    for (int i = 0; i < b.bright; ++i) p.at(0, 26 + i % 18, row(i / 18)) = 150;
    if (more) more(p);
    return p;
}

TEST(ApexFights, OwnDownBar) {
    struct Case {
        const char* what;
        Bar bar;
        std::function<void(Picture&)> more;
        bool own_down;
    };
    auto with = [](auto change) {
        Bar b;
        change(b);
        return b;
    };
    // A magenta middle in bar row 10 that decides when blue does not.
    auto magenta = [](Picture& p) { p.paint(54, 50, 20, 1, {40, 200, 200}); };
    // The cases trace these limits: at least 18 of the middle's 20 columns and at least 20 bright
    // pixels, at most 1 of the gap's 5 pixels and at most 4 in rows 1 and 15, and a middle in rows
    // 5 to 12. Blue needs U 153 or more and V 103 or less, magenta needs U and V of 153 or more,
    // and white needs Y 170 or more with U and V within 12 of 128.
    const Case cases[] = {
        {"18 of 20 blue, 1 of 5 in the gap, 4 in rows 1 and 15, 20 bright", Bar{}, {}, true},
        {"19 bright", with([](Bar& b) { b.bright = 19; }), {}, false},
        {"19 bright, a magenta middle too", with([](Bar& b) { b.bright = 19; }), magenta, false},
        {"17 of 20", with([](Bar& b) { b.middle = 17; }), {}, false},
        {"2 of 5 in the gap", with([](Bar& b) { b.gap = 2; }), {}, false},
        {"5 in row 1", with([](Bar& b) { b.row1 = 5; }), {}, false},
        {"5 in row 15", with([](Bar& b) { b.row15 = 5; }), {}, false},
        {"5 in row 1, then magenta decides", with([](Bar& b) { b.row1 = 5; }), magenta, true},
        {"middle in row 5", with([](Bar& b) { b.middle_row = 5; }), {}, true},
        {"middle in row 12", with([](Bar& b) { b.middle_row = 12; }), {}, true},
        {"middle in row 4", with([](Bar& b) { b.middle_row = 4; }), {}, false},
        {"middle in row 13", with([](Bar& b) { b.middle_row = 13; }), {}, false},
        {"blue at U 153, V 103", with([](Bar& b) { b.colour = {40, 153, 103}; }), {}, true},
        {"U 152 is not blue", with([](Bar& b) { b.colour = {40, 152, 103}; }), {}, false},
        {"V 104 is not blue", with([](Bar& b) { b.colour = {40, 153, 104}; }), {}, false},
        {"magenta at U 153, V 153", with([](Bar& b) { b.colour = {40, 153, 153}; }), {}, true},
        {"V 152 is not magenta", with([](Bar& b) { b.colour = {40, 153, 152}; }), {}, false},
        {"white at Y 170, U and V 12 from grey", with([](Bar& b) { b.colour = {170, 116, 140}; }), {}, true},
        {"Y 169 is not white", with([](Bar& b) { b.colour = {169, 128, 128}; }), {}, false},
        {"U 115 is not white", with([](Bar& b) { b.colour = {200, 115, 128}; }), {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fights_frame_flags(0, bar_picture(c.bar, c.more).bytes()).own_down, c.own_down) << c.what;
    }
}

// The two helpers show the field order of FightFrame: time, kind, own_down, minimap, confirmed.
FightFrame notice(double t, NoticeKind kind, bool confirmed) { return {t, kind, false, false, confirmed}; }
FightFrame down(double t, bool own_down = true, bool minimap = false) {
    return {t, NoticeKind::none, own_down, minimap, false};
}

TEST(ApexFights, NoticesOverTime) {
    using K = NoticeKind;
    struct Case {
        const char* what;
        std::vector<FightFrame> frames;
        std::vector<double> kills, knocks;
    };
    // A notice is timed at its first frame. In the second case the unconfirmed kill at 10 is
    // counted as a knock at 10 after the confirmed knock at 11, yet the confirmed kill at 12.5
    // still counts. Frames of one kind within 3 s of the first count once, and a frame at exactly
    // 3 s starts a second notice. An unconfirmed first frame with nothing confirmed after it keeps
    // its own kind.
    const Case cases[] = {
        {"none", {}, {}, {}},
        {"an unconfirmed kill settled as a knock, then a confirmed kill",
         {notice(10, K::kill, false), notice(11, K::knock, true), notice(12.5, K::kill, true)},
         {12.5},
         {10}},
        {"within 3 s one notice", {notice(10, K::kill, true), notice(12.9, K::kill, true)}, {10}, {}},
        {"3 s after the first frame a second",
         {notice(10, K::kill, true), notice(12.9, K::kill, true), notice(13, K::kill, true)},
         {10, 13},
         {}},
        {"frames without a notice are skipped",
         {notice(10, K::kill, true), notice(11, K::none, false), notice(12, K::knock, false)},
         {10},
         {}},
        {"an unconfirmed frame of another kind changes nothing",
         {notice(10, K::knock, false), notice(11, K::kill, false)},
         {},
         {10}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(notice_times(c.frames, K::kill), c.kills) << c.what;
        EXPECT_EQ(notice_times(c.frames, K::knock), c.knocks) << c.what;
    }
}

TEST(ApexFights, DownsOverTime) {
    struct Case {
        const char* what;
        std::vector<FightFrame> frames;
        std::vector<double> downs;
    };
    // A down needs at least two frames in its run. A run beginning 14 s after the previous run's
    // last down frame (101 to 115) is not reported, while one 20 s after (101 to 121) is. In the
    // last case the unreported run ending at 116 puts 121 only 5 s later, and 142 is 20 s after
    // 122.
    const Case cases[] = {
        {"back 14 s after the last frame", {down(100), down(101), down(102, false), down(115), down(116)}, {100}},
        {"back 20 s after", {down(100), down(101), down(102, false), down(121), down(122)}, {100, 121}},
        {"a single frame", {down(99, false), down(100), down(101, false)}, {}},
        {"an unreported run still moves the last time",
         {down(100), down(101), down(102, false), down(115), down(116), down(117, false), down(121), down(122),
          down(123, false), down(142), down(143)},
         {100, 142}},
    };
    for (const Case& c : cases) EXPECT_EQ(down_times(c.frames), c.downs) << c.what;
}

TEST(ApexFights, DownsNeedTheMinimapShortlyBefore) {
    std::vector<FightFrame> exactly = {down(90, false, true), down(95, false), down(100), down(101)};
    std::vector<FightFrame> earlier = {down(89.5, false, true), down(95, false), down(100), down(101)};
    std::vector<FightFrame> later = {down(100), down(100.5, false, true), down(101)};
    // A minimap frame exactly 10 s before counts, but one 10.5 s before does not, and neither does
    // one after the down.
    EXPECT_TRUE(minimap_seen_before(exactly, 100));
    EXPECT_FALSE(minimap_seen_before(earlier, 100));
    EXPECT_FALSE(minimap_seen_before(later, 100));
    EXPECT_FALSE(minimap_seen_before({}, 100));

    // The first list gives downs and the second knocks. The down at 200 has no minimap frame
    // shortly before it and is dropped, which leaves three events: the down first, then the two
    // knocks.
    auto events = fight_events({100, 200}, {50, 150}, exactly);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "down");
    EXPECT_EQ(events[0].text, "Downed");
    EXPECT_EQ(events[0].tags, (std::vector<std::string>{"down"}));
    EXPECT_EQ(events[0].at_s, 100);
    EXPECT_EQ(events[1].kind, "knock");
    EXPECT_EQ(events[1].text, "Knock");
    EXPECT_EQ(events[1].tags, (std::vector<std::string>{"knock"}));
    EXPECT_EQ(events[1].at_s, 50);
    EXPECT_EQ(events[2].at_s, 150);
    auto kills = kill_events({12.5});
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].kind, "kill");
    EXPECT_EQ(kills[0].text, "Kill");
    EXPECT_EQ(kills[0].tags, (std::vector<std::string>{"kill"}));
    EXPECT_EQ(kills[0].at_s, 12.5);
}

TEST(ApexFights, ReaderErrorsEndTheJob) {
    Job job;
    job.picture = Media{{"/nonexistent/picture.mp4"}, "v:0", 0};
    job.ffmpeg = "/nonexistent/ffmpeg";
    // With a picture file and an ffmpeg path that both do not exist, each run returns an error
    // instead of a result.
    auto kills = run_apex_kills(job, nullptr);
    auto downs = run_apex_downs(job, nullptr);
    ASSERT_FALSE(kills);
    ASSERT_FALSE(downs);
    EXPECT_EQ(kills.error(), "program not found");
    EXPECT_EQ(downs.error(), "program not found");
}

}  // namespace
}  // namespace qvn::ext
