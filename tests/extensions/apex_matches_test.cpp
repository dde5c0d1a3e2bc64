/*
 * Tests the match detection. matches_frame_flags reads a match-sized picture into a MatchFrame of
 * a time and end-screen, lobby and minimap flags, match_spans folds a sequence of such frames into
 * start and end times, and match_events turns each span into a start event and an end event. The
 * minimap corner check is also tried on the fight layout. RecordedMatch encodes a 56 s picture
 * with ffmpeg once for the suite and runs the built binary as an extension worker on it, expecting
 * a single span from about 6 s to about 50 s.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "apex_painter.hpp"
#include "extensions/apex_fights.hpp"
#include "extensions/apex_matches.hpp"
#include "extensions/ffmpeg_path.hpp"
#include "extensions/table.hpp"
#include "support.hpp"
#include "support/tools.hpp"

namespace qvn::ext {
namespace {

using testing::Picture;
using testing::make_lavfi_pieces;
using testing::ScratchDir;
using testing::Yuv;

// Chroma distances in these tests are measured from this neutral 128.
constexpr Yuv grey{100, 128, 128};

Picture match_picture() { return Picture(match_picture_width, match_picture_height, grey); }

TEST(ApexMatches, FilterGraphsArePassedWhole) {
    // Pins the lengths of the two filter graph strings, so any edit to either graph fails here
    // until the numbers are updated.
    EXPECT_EQ(match_filter.size(), 237u);
    EXPECT_EQ(fight_filter.size(), 365u);
}

TEST(ApexMatches, RegionChromaStats) {
    Picture p = match_picture();
    // The block covers columns 4 to 6 and rows 2 to 3, six pixels. Each coloured pixel is sqrt(3²
    // + 4²) = 5 from grey, so with one pixel set back to grey the mean distance is 25 / 6.
    p.paint(4, 2, 3, 2, {0, 131, 132});  // distance 5 from grey
    p.set(6, 3, {0, 128, 128});
    // The arguments are the neutral value, then the block's x, y, width and height.
    ChromaStats s = region_chroma_stats(p.u(), p.v(), 128, 4, 2, 3, 2);
    EXPECT_DOUBLE_EQ(s.mean_u, (5 * 131 + 128) / 6.0);
    EXPECT_DOUBLE_EQ(s.mean_v, (5 * 132 + 128) / 6.0);
    EXPECT_DOUBLE_EQ(s.mean_distance, 25 / 6.0);
}

// A red band in the 12-pixel strips at both edges of the thumbnail.
void red_strips(Picture& p, int row, Yuv red, bool left = true, bool right = true) {
    // Columns 0 to 11 on the left and 52 to 63 on the right.
    if (left) p.paint(0, row, 12, 1, red);
    if (right) p.paint(52, row, 12, 1, red);
}

TEST(ApexMatches, EndScreen) {
    constexpr Yuv red{60, 128, 136};  // V 136, distance 8
    struct Case {
        const char* what;
        std::function<void(Picture&)> paint;
        bool end_screen;
    };
    // The cases show the limits. Both strips need red in the same row, between rows 12 and 21. The
    // grey above, rows 3 to 11, may lie at most 4 from neutral, and the grey below, rows 22 to 33,
    // at most 3. Red needs U of 128 or less, V of 133 or more and a distance of at least 8: U 121
    // and V 133 is 8.6 away and passes, U 122 is 7.8 away and fails.
    const Case cases[] = {
        {"grey only", [](Picture&) {}, false},
        {"band in row 12", [&](Picture& p) { red_strips(p, 12, red); }, true},
        {"band in row 21 with grey at distances 4 and 3 exactly",
         [&](Picture& p) {
             p.paint(0, 3, 64, 9, {100, 132, 128});
             p.paint(0, 22, 64, 12, {100, 128, 125});
             red_strips(p, 21, red);
         },
         true},
        {"upper grey just past 4",
         [&](Picture& p) {
             p.paint(0, 3, 64, 9, {100, 132, 128});
             p.set(5, 5, {100, 133, 128});
             red_strips(p, 15, red);
         },
         false},
        {"lower grey just past 3",
         [&](Picture& p) {
             p.paint(0, 22, 64, 12, {100, 128, 125});
             p.set(5, 30, {100, 128, 124});
             red_strips(p, 15, red);
         },
         false},
        {"band in row 22", [&](Picture& p) { red_strips(p, 22, red); }, false},
        {"band on the left only", [&](Picture& p) { red_strips(p, 15, red, true, false); }, false},
        {"the two strips in different rows",
         [&](Picture& p) {
             red_strips(p, 15, red, true, false);
             red_strips(p, 16, red, false, true);
         },
         false},
        {"U 129", [&](Picture& p) { red_strips(p, 15, {60, 129, 136}); }, false},
        {"V 132 though far from grey", [&](Picture& p) { red_strips(p, 15, {60, 121, 132}); }, false},
        {"V 133 at distance 8.6", [&](Picture& p) { red_strips(p, 15, {60, 121, 133}); }, true},
        {"V 133 at distance 7.8", [&](Picture& p) { red_strips(p, 15, {60, 122, 133}); }, false},
    };
    for (const Case& c : cases) {
        Picture p = match_picture();
        c.paint(p);
        EXPECT_EQ(matches_frame_flags(1, p.bytes()).end_screen, c.end_screen) << c.what;
    }
}

TEST(ApexMatches, Lobby) {
    struct Case {
        const char* what;
        int left_y, right_y;
        Yuv middle;
        bool lobby;
    };
    const Case cases[] = {
        {"at every limit", 50, 50, {80, 145, 106}, true},
        {"left side 51", 51, 50, {80, 145, 106}, false},
        {"right side 51", 50, 51, {80, 145, 106}, false},
        {"middle Y 79", 50, 50, {79, 145, 106}, false},
        {"middle U 144", 50, 50, {80, 144, 106}, false},
        {"middle V 107", 50, 50, {80, 145, 107}, false},
    };
    for (const Case& c : cases) {
        Picture p = match_picture();
        // The left side is columns 0 to 11, the right side 52 to 63, and the middle columns 24 to
        // 39, all in rows 0 to 35. The sides need Y of 50 or less, and the middle needs Y of 80 or
        // more, U of 145 or more and V of 106 or less.
        p.paint(0, 0, 12, 36, {c.left_y, 128, 128});
        p.paint(52, 0, 12, 36, {c.right_y, 128, 128});
        p.paint(24, 0, 16, 36, c.middle);
        MatchFrame f = matches_frame_flags(3.5, p.bytes());
        EXPECT_EQ(f.lobby, c.lobby) << c.what;
        EXPECT_FALSE(f.end_screen) << c.what;
        // The time passed in comes back unchanged in the frame.
        EXPECT_DOUBLE_EQ(f.t, 3.5);
    }
}

TEST(ApexMatches, MinimapCorners) {
    // Each corner's border rows brought down to 24.9 above its inner block (27 of the arm's 30
    // pixels at 85, 3 at 84); one failing corner hides the minimap whatever the others show.
    struct Corner {
        bool right, bottom;
    };
    const Corner corners[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (int layout = 0; layout < 2; ++layout) {
        const int width = layout ? fight_picture_width : match_picture_width;
        const int height = layout ? fight_picture_height : match_picture_height;
        // The minimap's top row is 36 in the match layout and 56 in the fight layout.
        const int top = layout ? 56 : 36;
        auto flag = [&](const Picture& p) {
            return layout ? fights_frame_flags(0, p.bytes()).minimap : matches_frame_flags(0, p.bytes()).minimap;
        };
        Picture exact(width, height, grey);
        exact.minimap(top, 85, 60);
        EXPECT_TRUE(flag(exact)) << "25 above at every corner, layout " << layout;
        EXPECT_TRUE(minimap_present(exact.y(), width, top));
        for (const Corner& c : corners) {
            Picture p = exact;
            const int x0 = c.right ? 88 : 10;
            const int r0 = top + (c.bottom ? 118 : 2);
            // Three pixels from column 10 or 88 are lowered in each of 8 rows, starting 2 or 118
            // rows below the top.
            for (int r = r0; r < r0 + 8; ++r) p.paint_y(x0, r, 3, 1, 84);
            EXPECT_FALSE(minimap_corner_edge(p.y(), width, top, c.right, c.bottom));
            EXPECT_FALSE(flag(p)) << "corner right " << c.right << " bottom " << c.bottom << ", layout " << layout;
        }
    }
    // Only the brightest border row counts.
    Picture one_row = match_picture();
    // Darkens a 128-square block to Y 60, then brightens only rows 9 and 118 of it, columns 10 to
    // 117, to Y 85.
    one_row.paint_y(0, 36, 128, 128, 60);
    for (int r : {9, 118}) one_row.paint_y(10, 36 + r, 108, 1, 85);
    EXPECT_TRUE(matches_frame_flags(0, one_row.bytes()).minimap);
    // A flat tile and a picture of the wrong size have no minimap.
    EXPECT_FALSE(matches_frame_flags(0, match_picture().bytes()).minimap);
    Picture bigger = match_picture();
    bigger.minimap(36);
    std::vector<uint8_t> longer(bigger.bytes().begin(), bigger.bytes().end());
    // One extra byte makes the buffer the wrong size, so a fully painted minimap is not seen.
    longer.push_back(0);
    EXPECT_FALSE(matches_frame_flags(0, longer).minimap);
}

// Frame sequences for the span fold.
struct Frames {
    std::vector<MatchFrame> list;
    // The helpers show the field order of MatchFrame: time, end screen, lobby, minimap.
    Frames& lobby(double t, bool minimap = false) { return add({t, false, true, minimap}); }
    Frames& end(double t, bool minimap = false) { return add({t, true, false, minimap}); }
    Frames& plain(double t) { return add({t, false, false, false}); }
    // Minimap frames from `from` to `to`, one every `step` seconds.
    Frames& minimap(double from, double to, double step = 1) {
        // The small margin keeps to in the range when repeated steps add up just past it.
        for (double t = from; t <= to + 1e-9; t += step) add({t, false, false, true});
        return *this;
    }
    Frames& add(MatchFrame f) {
        list.push_back(f);
        return *this;
    }
};

TEST(ApexMatches, SpansFromFrameSequences) {
    struct Case {
        const char* what;
        Frames frames;
        std::vector<MatchSpan> spans;
    };
    // A run of minimap frames lasting 30 s opens a span at its first frame, and 29 s opens none.
    // Gaps of up to 10 s keep a run, while 10.5 s restarts it. The span ends at an end-screen
    // frame, or at the last minimap frame before a lobby frame or the recording's end. Without a
    // lobby first, only an end screen reports the span, and after an end screen a lobby is needed
    // before a new match. Lobby frames that also show the minimap count as minimap frames.
    const Case cases[] = {
        {"no frames", Frames(), {}},
        {"lobby, minimap 100 to 700, end screen", Frames().lobby(50).minimap(100, 700).end(705), {{100, 705}}},
        {"closed by a lobby frame", Frames().lobby(50).minimap(100, 700).lobby(720), {{100, 700}}},
        {"recording ends in the match", Frames().lobby(50).minimap(100, 700), {{100, 700}}},
        {"a gap of exactly 10 s keeps the run", Frames().lobby(50).minimap(100, 100).minimap(110, 140).end(150),
         {{100, 150}}},
        {"a gap of 10.5 s restarts it",
         Frames().lobby(50).minimap(100, 100).minimap(110.5, 139.5).plain(140).end(145), {}},
        {"the restarted run opens 30 s later", Frames().lobby(50).minimap(100, 100).minimap(110.5, 140.5).end(150),
         {{110.5, 150}}},
        {"29 s of minimap", Frames().lobby(50).minimap(100, 129).plain(130).plain(200), {}},
        {"no lobby, then an end screen", Frames().minimap(100, 140).end(145), {{100, 145}}},
        {"no lobby, no end screen", Frames().minimap(100, 140), {}},
        {"no lobby, a lobby before the end screen", Frames().minimap(100, 140).lobby(143).end(145), {}},
        {"a new match after that lobby", Frames().minimap(100, 140).lobby(143).minimap(150, 190).end(200),
         {{150, 200}}},
        {"minimap after an end screen starts nothing",
         Frames().lobby(50).minimap(100, 140).end(145).minimap(150, 200).end(210), {{100, 145}}},
        {"end screen with minimap ends the match",
         Frames().lobby(50).minimap(100, 140).end(150, true).minimap(151, 200), {{100, 150}}},
        {"lobby with minimap keeps the match", Frames().lobby(50).minimap(100, 140).lobby(150, true).lobby(160),
         {{100, 150}}},
        {"a lobby frame inside the match does not arm a new one",
         Frames().lobby(50).minimap(100, 140).lobby(150, true).minimap(151, 160).end(170).minimap(180, 220),
         {{100, 170}}},
        {"frames without flags change nothing", Frames().lobby(50).minimap(100, 140).plain(150).lobby(160),
         {{100, 140}}},
        {"a run begun before the first lobby carries on",
         Frames().minimap(100, 110).lobby(115, true).minimap(116, 130).end(140), {{100, 140}}},
        {"two matches", Frames().lobby(0).minimap(10, 50).end(55).lobby(60).minimap(70, 100).lobby(110),
         {{10, 55}, {70, 100}}},
    };
    for (const Case& c : cases) EXPECT_EQ(match_spans(c.frames.list), c.spans) << c.what;
}

TEST(ApexMatches, EventsPerSpan) {
    // Each span gives a start event and an end event, so two spans give four events in span order.
    auto events = match_events({{100, 705}, {800, 900.5}});
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, "match_start");
    EXPECT_EQ(events[0].text, "Match start");
    EXPECT_EQ(events[0].tags, (std::vector<std::string>{"match", "start"}));
    EXPECT_EQ(events[0].at_s, 100);
    EXPECT_EQ(events[1].kind, "match_end");
    EXPECT_EQ(events[1].text, "Match end");
    EXPECT_EQ(events[1].tags, (std::vector<std::string>{"match"}));
    EXPECT_EQ(events[1].at_s, 705);
    // End events carry no values.
    EXPECT_TRUE(events[1].values.is_null());
    EXPECT_EQ(events[3].at_s, 900.5);
}

TEST(ApexMatches, ReaderErrorsEndTheJob) {
    Job job;
    job.extension = "apex-matches";
    // No ffmpeg and no picture can be found, so the job ends with an error.
    job.picture = Media{{"/nonexistent/picture.mp4"}, "v:0", 0};
    job.ffmpeg = "/nonexistent/ffmpeg";
    auto out = run_apex_matches(job, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "program not found");
}

// A recorded picture made by ffmpeg: a lobby screen (dark sides, blue middle) for 6 s, the
// minimap's frame in its square from 6 s to 50 s, then the end screen (grey with a red band);
// a key frame every second, as init.mp4 and .m4s pieces.
class RecordedMatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A result without a '/' is taken as no ffmpeg. Then nothing is made and SetUp skips each
        // test through QVN_NEED_TOOL.
        ffmpeg_ = new std::string(find_ffmpeg());
        if (ffmpeg_->find('/') == std::string::npos) return;
        dir_ = new ScratchDir();
        // At 10 frames a second for 56 s. The box outline is enabled from 6 s to 49.9 s, and the
        // grey fill and red band take over at 50 s.
        const std::string graph =
            "color=c=black:s=640x360:r=10:d=56,"
            "drawbox=x=iw*0.3:y=0:w=iw*0.4:h=ih:color=0x0064FF:t=fill:enable='lt(t,6)',"
            "drawbox=x=ih*0.035:y=ih*0.035:w=ih*0.245:h=ih*0.245:color=white:t=4:enable='between(t,6,49.9)',"
            "drawbox=x=0:y=0:w=iw:h=ih:color=gray:t=fill:enable='gte(t,50)',"
            "drawbox=x=0:y=ih*0.4:w=iw:h=ih*0.15:color=0xC80000:t=fill:enable='gte(t,50)'";
        // made_ records whether the pieces were written; SetUp fails every test when they were
        // not.
        made_ = make_lavfi_pieces(*ffmpeg_, dir_->path(), graph,
                                  "-c:v libx264 -preset ultrafast -pix_fmt yuv420p"
                                  " -x264-params keyint=10:min-keyint=10:scenecut=0");
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete ffmpeg_;
    }
    void SetUp() override {
        QVN_NEED_TOOL(ffmpeg_->find('/') != std::string::npos, "ffmpeg");
        ASSERT_TRUE(made_) << "ffmpeg could not make the picture";
    }

    static Job job() {
        Job j;
        j.extension = "apex-matches";
        j.duration_s = 56;
        j.picture.parts = {(dir_->path() / "init.mp4").string()};
        // Pieces are taken in order from 0.m4s and stop at the first missing number.
        for (int i = 0; std::filesystem::exists(dir_->path() / (std::to_string(i) + ".m4s")); ++i) {
            j.picture.parts.push_back((dir_->path() / (std::to_string(i) + ".m4s")).string());
        }
        j.picture.stream = "v:0";
        j.picture.start_s = 12.5;  // never added to the times
        j.voice = Media{{}, "a:0", 0};
        j.ffmpeg = *ffmpeg_;
        return j;
    }

    static inline std::string* ffmpeg_ = nullptr;
    static inline ScratchDir* dir_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(RecordedMatch, OneSpanThroughTheWorker) {
    // The job text is fed on standard input to the built binary running as an extension worker.
    auto r = testing::run_with_input(QVN_BINARY, {"--extension", "run"}, job_text(job()));
    ASSERT_TRUE(r.status.success());
    ASSERT_FALSE(r.out.empty());
    // Drops the trailing newline and keeps the last line, which should parse as the worker's
    // Output message.
    std::string last = r.out.substr(0, r.out.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    auto message = parse_extension_message(last);
    ASSERT_TRUE(message && std::holds_alternative<Output>(*message)) << r.out;
    const Output& out = std::get<Output>(*message);
    ASSERT_EQ(out.events.size(), 2u) << last;
    EXPECT_EQ(out.events[0].kind, "match_start");
    // The match start is allowed 1 s either side of 6 s, the end of the lobby screen.
    EXPECT_NEAR(*out.events[0].at_s, 6, 1.0) << last;
    EXPECT_EQ(out.events[1].kind, "match_end");
    // The match end should fall near 50 s, where the end screen begins.
    EXPECT_NEAR(*out.events[1].at_s, 50, 1.0) << last;
    EXPECT_EQ(out.tags, make_tag_map({{"match", "Match"}}));
}

}  // namespace
}  // namespace qvn::ext
