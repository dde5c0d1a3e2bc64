/*
 * Tests pure text builders: export file names that avoid names already used, one-line summaries of
 * job rows parsed from JSON, LAN address texts with a port, and ffmpeg filter-graph segments that
 * lay tiles over a black canvas. Each builder takes plain values and returns strings, so the tests
 * compare exact text or search for fragments. The filter tests centre on how a playback rate and a
 * start offset become setpts and trim terms, including rates and offsets that are zero, negative,
 * NaN or infinite.
 */
#include "app/builders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvn {
namespace {

TEST(ExportFileNames, NumbersClashingBaseNames) {
    std::vector<std::string> used = {"Bo voice.m4a"};
    // The second flag picks .mp4 over .m4a, and a voice name appears only for entries with both
    // flags set. The second Ann clashes with Ann.mp4 and becomes Ann 2, and its voice file takes
    // the same number. Bo.mp4 is free, but Bo voice.m4a is taken, so the whole pair moves to Bo 2.
    auto pairs = export_file_names({{"Ann", true, false},
                                    {"Ann", true, true},
                                    {"Ann", false, false},
                                    {"Bo", true, true},  // only its voice name is taken
                                    {"Cy", false, true}},
                                   used);
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0].main_name, "Ann.mp4");
    EXPECT_FALSE(pairs[0].voice_name);
    EXPECT_EQ(pairs[1].main_name, "Ann 2.mp4");
    EXPECT_EQ(pairs[1].voice_name, "Ann 2 voice.m4a");
    EXPECT_EQ(pairs[2].main_name, "Ann.m4a");  // no picture: a different name, no clash
    EXPECT_EQ(pairs[3].main_name, "Bo 2.mp4");
    EXPECT_EQ(pairs[3].voice_name, "Bo 2 voice.m4a");
    EXPECT_EQ(pairs[4].main_name, "Cy.m4a");
    EXPECT_FALSE(pairs[4].voice_name);
    // Each name handed out is appended to used in order, so a later call avoids it.
    EXPECT_EQ(used, (std::vector<std::string>{"Bo voice.m4a", "Ann.mp4", "Ann 2.mp4", "Ann 2 voice.m4a", "Ann.m4a",
                                              "Bo 2.mp4", "Bo 2 voice.m4a", "Cy.m4a"}));
    auto third = export_file_names({{"Ann", true, false}}, used);
    // Ann.mp4 and Ann 2.mp4 are both taken, so the next is Ann 3; the comparison is
    // case-sensitive, so ann.mp4 is still free.
    EXPECT_EQ(third[0].main_name, "Ann 3.mp4");
    auto case_differs = export_file_names({{"ann", true, false}}, used);
    EXPECT_EQ(case_differs[0].main_name, "ann.mp4");
}

TEST(JobRowLine, Cases) {
    // Progress 0.425 prints as 42% and 1 as 100%, and it shows only on running rows and only when
    // it is a number. The file shows its first path component (ab/c.m4s as ab), and fields of the
    // wrong type, or a row that is not an object, print as ?.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"plugin":"x","file":"ab/c.m4s","state":"running","progress":0.425,"by":"y"})", "  x ab running 42% by y"},
        {R"({"plugin":"x","file":"ab","state":"done","progress":0.5,"by":"y"})", "  x ab done by y"},
        {R"({"plugin":"x","file":"a","state":"running","progress":1,"by":"y"})", "  x a running 100% by y"},
        {R"({"plugin":"x","file":"a","state":"running","progress":"50","by":"y"})", "  x a running by y"},
        {R"({})", "  ? ? ? by ?"},
        {R"({"plugin":1,"file":null,"state":true,"by":[]})", "  ? ? ? by ?"},
        {R"([1,2])", "  ? ? ? by ?"},
    };
    for (auto [row, line] : cases) EXPECT_EQ(job_row_line(*parse_json(row)), line) << row;
}

TEST(LanAddressTexts, DottedDecimalWithPort) {
    EXPECT_EQ(lan_address_texts({0x7F000001, 0xC0A80105}, 47625),
              (std::vector<std::string>{"127.0.0.1:47625", "192.168.1.5:47625"}));
    EXPECT_TRUE(lan_address_texts({}, 47625).empty());
}

TEST(GridSegmentFilter, CanvasAlone) {
    // With no tiles the segment is only the black canvas at 30 fps, trimmed to the frame count and
    // labelled c<segment>x0.
    EXPECT_EQ(grid_segment_filter(4, 60, 1.0, {}, 1920, 1080), "color=c=black:s=1920x1080:r=30,trim=end_frame=60[c4x0];");
}

TEST(GridSegmentFilter, PlayingTileWithSkip) {
    // Placed at 10,20 in a 640x360 box from input 2; the offset of -2.5 becomes a trim of 2.500 s
    // from the start of that input.
    GridTile tile{10, 20, 640, 360, 2, -2.5};
    // The tile is scaled to fit its box, labelled t3x0, and overlaid on c3x0 centred in the box to
    // give c3x1; eof_action=pass shows the canvas once the tile ends.
    EXPECT_EQ(grid_segment_filter(3, 90, 1.0, {tile}, 1280, 720),
              "color=c=black:s=1280x720:r=30,trim=end_frame=90[c3x0];"
              "[2:v]setpts=PTS-STARTPTS,trim=start=2.500,setpts=(PTS-STARTPTS)/1+0.000/TB,"
              "scale=640:360:force_original_aspect_ratio=decrease,setsar=1[t3x0];"
              "[c3x0][t3x0]overlay=x=10+(640-overlay_w)/2:y=20+(360-overlay_h)/2:eof_action=pass[c3x1];");
}

TEST(GridSegmentFilter, LateStartIsDelayedByRate) {
    GridTile a{0, 0, 320, 180, 0, 3.0};
    GridTile b{320, 0, 320, 180, 1, 0.0};
    // Tile a has offset 3.0 at rate 1.5, so it starts 3.0 / 1.5 = 2.000 s into the segment, and
    // both tiles divide their timestamps by the rate.
    std::string text = grid_segment_filter(0, 30, 1.5, {a, b}, 640, 180);
    EXPECT_NE(text.find("[0:v]setpts=(PTS-STARTPTS)/1.5+2.000/TB,scale"), std::string::npos) << text;
    EXPECT_NE(text.find("[1:v]setpts=(PTS-STARTPTS)/1.5+0.000/TB,scale"), std::string::npos) << text;
    EXPECT_NE(text.find("[c0x1][t0x1]overlay=x=320+(320-overlay_w)/2"), std::string::npos) << text;
    // Two tiles make two overlays, so the last label is c0x2.
    EXPECT_TRUE(text.ends_with("[c0x2];"));
}

TEST(GridSegmentFilter, PausedAndBadRatesHoldTheFirstFrame) {
    GridTile tile{0, 0, 640, 360, 1, 0.5};
    // A rate that cannot play holds the tile's first frame for the whole segment: 45 frames at 30
    // fps gives a stop_duration of 1.500.
    const std::string paused = "[1:v]trim=end_frame=1,setpts=PTS-STARTPTS,fps=30,tpad=stop_mode=clone:"
                               "stop_duration=1.500,scale";
    for (double rate : {0.0, -0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}) {
        std::string text = grid_segment_filter(1, 45, rate, {tile}, 640, 360);
        EXPECT_NE(text.find(paused), std::string::npos) << rate << ": " << text;
        // No number in the text is ever printed as nan or inf.
        EXPECT_EQ(text.find("nan"), std::string::npos);
        EXPECT_EQ(text.find("inf"), std::string::npos);
    }
}

TEST(GridSegmentFilter, OffsetThatIsNotANumberStartsWithTheSegment) {
    GridTile tile{0, 0, 640, 360, 1, std::nan("")};
    std::string text = grid_segment_filter(1, 45, 2.0, {tile}, 640, 360);
    // A NaN offset is treated as 0, so the tile gets no delay.
    EXPECT_NE(text.find("[1:v]setpts=(PTS-STARTPTS)/2+0.000/TB,scale"), std::string::npos) << text;
    tile.offset = -std::numeric_limits<double>::infinity();
    text = grid_segment_filter(1, 45, 2.0, {tile}, 640, 360);
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvn
