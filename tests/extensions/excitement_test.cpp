/*
 * Tests excitement detection at two levels: excitement_times on made-up half-second loudness
 * levels, and run_excitement through the worker on a voice track that ffmpeg generates. The level
 * cases pin the threshold above the speech median, the window of 8 blocks that needs 5 loud ones,
 * the 60 s gap between events and the handling of silent blocks. The recorded-track cases share
 * one generated track per suite and check the progress lines, the event times, a missing piece and
 * an output nobody reads.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "extensions/excitement.hpp"
#include "extensions/ffmpeg_path.hpp"
#include "extensions/table.hpp"
#include "support.hpp"
#include "support/tools.hpp"

namespace qvn::ext {
namespace {

using testing::make_lavfi_pieces;
using testing::ScratchDir;

// A voice of `blocks` half-second levels: a quiet floor and steady speech, then loud spans.
struct Voice {
    // Levels in dB, one per half-second block, so block i is at i / 2 seconds and block 100 is at
    // 50 s.
    std::vector<double> levels;
    explicit Voice(size_t blocks = 400) {
        for (size_t i = 0; i < blocks; ++i) levels.push_back(i % 2 ? -30.0 : -60.0);  // floor and speech
    }
    Voice& loud(size_t from, size_t count, double db = -10) {
        // The bound on the size lets a loud span run past the end and change only the blocks that
        // exist.
        for (size_t i = from; i < from + count && i < levels.size(); ++i) levels[i] = db;
        return *this;
    }
};

TEST(Excitement, EventsFromTheLevels) {
    struct Case {
        const char* what;
        std::vector<double> levels;
        std::vector<double> times;
    };
    std::vector<double> at_threshold = Voice().levels;  // speech median -30: threshold -18
    at_threshold[100] = at_threshold[101] = at_threshold[102] = at_threshold[103] = at_threshold[104] = -18;
    // Block 100 is 0.5 dB under the -18 threshold with 101 to 105 loud after it; the case expects
    // the event at block 101, 50.5 s, not at block 100.
    std::vector<double> own_below = Voice().loud(101, 5).levels;
    own_below[100] = -18.5;
    // Worked cases: a burst from block 100 reports 50 s; the second burst at block 219 is 119
    // blocks, 59.5 s, after the first and is dropped, while block 220 is 60 s after and kept; a
    // 300-block stretch from 50 s to 200 s reports 50, 110 and 170 s; five loud blocks from 395
    // give 197.5 s, four from 396 give nothing.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"digital silence", std::vector<double>(200, -100), {}},
        {"one level", {-20, -100, -100}, {}},
        {"steady speech", Voice().levels, {}},
        {"a burst", Voice().loud(100, 8).levels, {50}},
        {"the first block", Voice().loud(0, 5).levels, {0}},
        {"reaching the threshold counts", at_threshold, {50}},
        {"4 of 8 loud", Voice().loud(100, 4).levels, {}},
        {"5 of 8 loud", Voice().loud(100, 5).levels, {50}},
        {"own level below, window loud", own_below, {50.5}},
        {"59.5 s apart", Voice().loud(100, 5).loud(219, 5).levels, {50}},
        {"60 s apart", Voice().loud(100, 5).loud(220, 5).levels, {50, 110}},
        {"a loud stretch repeats every 60 s", Voice(2000).loud(100, 300).levels, {50, 110, 170}},
        {"the last four blocks", Voice().loud(396, 4).levels, {}},
        {"the last five blocks", Voice().loud(395, 5).levels, {197.5}},
        {"silent blocks are left out but scanned", Voice().loud(300, 100, -100).loud(100, 6).levels, {50}},
    };
    for (const Case& c : cases) EXPECT_EQ(excitement_times(c.levels), c.times) << c.what;
}

TEST(Excitement, LoudClassOfTwentyBlocksAndItsMedian) {
    // Quiet floor and a loud class of 15 at -20 and 5 at -5: the threshold is the 11th value of
    // the loud class (-20) plus 12, so the -5 blocks reach it; 19 loud values are too few.
    auto voice = [](size_t loud_at_20) {
        // 100 floor blocks, then the -20 blocks, 5 at -5 and 10 silent ones; with 15 at -20 the -5
        // run starts at block 115, which is 57.5 s.
        std::vector<double> l(100, -60);
        for (size_t i = 0; i < loud_at_20; ++i) l.push_back(-20);
        for (int i = 0; i < 5; ++i) l.push_back(-5);
        for (int i = 0; i < 10; ++i) l.push_back(-100);
        return l;
    };
    EXPECT_EQ(excitement_times(voice(15)), (std::vector<double>{57.5}));
    // With 14 blocks at -20 the loud class has only 19 values, so nothing is reported even though
    // the -5 blocks are still there.
    EXPECT_EQ(excitement_times(voice(14)), (std::vector<double>{}));
    // Classes less than 10 dB apart give nothing.
    std::vector<double> near(200, -30);
    // 100 blocks at -30 and 100 at -25: the two classes are 5 dB apart.
    std::fill(near.begin() + 100, near.end(), -25.0);
    EXPECT_EQ(excitement_times(near), (std::vector<double>{}));
}

// With no voice parts the run succeeds with no events, no tags and no progress, even though the
// ffmpeg path does not exist.
TEST(Excitement, NoVoiceRunsNothing) {
    Job job;
    job.ffmpeg = "/nonexistent/ffmpeg";
    int calls = 0;
    auto out = run_excitement(job, [&](double) { ++calls; });
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->events.empty());
    EXPECT_TRUE(out->tags.empty());
    EXPECT_EQ(calls, 0);
}

// A recorded voice track: 180 s of a quiet floor, speech 20 s of every 30, and loud bursts of
// 4 s at 40 s and 110 s, as init.mp4 and numbered .m4s pieces.
class RecordedVoice : public ::testing::Test {
protected:
    // The track is made once for the suite on the heap and freed in TearDownTestSuite; without an
    // ffmpeg path containing a slash nothing is made, and SetUp checks the same condition before
    // each test.
    static void SetUpTestSuite() {
        ffmpeg_ = new std::string(find_ffmpeg());
        if (ffmpeg_->find('/') == std::string::npos) return;
        dir_ = new ScratchDir();
        // The expression is a 440 Hz sine at 0.001, plus 0.03 whenever t mod 30 is above 10 and
        // 0.5 from 40 to 44 s and from 110 to 114 s; the commas are escaped for the filter parser.
        made_ = make_lavfi_pieces(*ffmpeg_, dir_->path(),
                                  "aevalsrc='(0.001+0.03*gt(mod(t\\,30)\\,10)"
                                  "+0.5*(between(t\\,40\\,44)+between(t\\,110\\,114)))*sin(2*PI*440*t)':s=48000:d=180",
                                  "-c:a aac -b:a 64k");
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete ffmpeg_;
    }
    void SetUp() override {
        QVN_NEED_TOOL(ffmpeg_->find('/') != std::string::npos, "ffmpeg");
        ASSERT_TRUE(made_) << "ffmpeg could not make the voice track";
    }

    // Collects init.mp4, then 0.m4s, 1.m4s and on up to the first missing number, so the list is
    // in play order.
    static std::vector<std::string> parts() {
        std::vector<std::string> p = {(dir_->path() / "init.mp4").string()};
        for (int i = 0; std::filesystem::exists(dir_->path() / (std::to_string(i) + ".m4s")); ++i) {
            p.push_back((dir_->path() / (std::to_string(i) + ".m4s")).string());
        }
        return p;
    }
    static std::string job_text_for(const std::vector<std::string>& voice_parts) {
        Job job;
        job.extension = "excitement";
        job.duration_s = 180;
        job.picture = Media{{}, "v:0", 0};
        // The 2 given with the voice is what moves the expected events from the bursts at 40 and
        // 110 s to 42 and 112 s.
        job.voice = Media{voice_parts, "a:0", 2};
        job.ffmpeg = *ffmpeg_;
        return ext::job_text(job);
    }

    static inline std::string* ffmpeg_ = nullptr;
    static inline ScratchDir* dir_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(RecordedVoice, EventsAtTheBurstsThroughTheWorker) {
    // More than ten pieces means the job really feeds ffmpeg a run of separate parts.
    ASSERT_GT(parts().size(), 10u);
    auto r = testing::run_with_input(QVN_BINARY, {"--extension", "run"}, job_text_for(parts()));
    ASSERT_TRUE(r.status.success());
    std::vector<std::string> lines;
    // Splits the output at each newline; anything after the last newline is left out.
    for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(r.out.substr(start, nl - start));
    }
    ASSERT_GT(lines.size(), 300u);  // a progress line per half second, then the output
    // The first progress is one half-second block of the 180 s job: 0.5 / 180 = 0.0027777...
    EXPECT_EQ(lines[0], "{\"progress\":0.002777777777777778}");
    auto last = parse_extension_message(lines.back());
    ASSERT_TRUE(last && std::holds_alternative<Output>(*last)) << lines.back();
    const Output& out = std::get<Output>(*last);
    ASSERT_EQ(out.events.size(), 2u) << lines.back();
    // The voice starts 2 s into the member's file.
    EXPECT_NEAR(*out.events[0].at_s, 42, 1.0);
    EXPECT_NEAR(*out.events[1].at_s, 112, 1.0);
    EXPECT_EQ(out.events[0].kind, "excitement");
    EXPECT_EQ(out.events[0].text, "Excitement");
    EXPECT_EQ(out.events[0].tags, (std::vector<std::string>{"excitement"}));
    EXPECT_EQ(out.tags, make_tag_map({{"excitement", "Excitement"}}));
}

TEST_F(RecordedVoice, AMissingPieceFailsTheJobWithItsName) {
    auto p = parts();
    std::filesystem::path dir = dir_->path();
    std::vector<std::string> gap(p.begin(), p.end());
    // The replaced piece sits in the middle, so the parts before it are fed before the job fails,
    // and the error names only the file name, not its directory.
    gap[5] = (dir / "missing.m4s").string();
    Job job;
    job.ffmpeg = *ffmpeg_;
    job.duration_s = 180;
    job.voice = Media{gap, "a:0", 0};
    auto out = run_excitement(job, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "could not open missing.m4s: No such file or directory (os error 2)");
}

// Closing stdout before the worker writes its progress makes its writes fail, and the test expects
// the worker to end with exit code 1 for that.
TEST_F(RecordedVoice, AClosedOutputEndsTheWorkerWithCodeOne) {
    Command c(QVN_BINARY, {"--extension", "run"});
    c.in = Stdio::piped;
    c.out = Stdio::piped;
    c.err = Stdio::null;
    auto child = spawn_in_job(std::move(c), 0);
    ASSERT_TRUE(child);
    {
        // The inner scope closes stdin right after the job text, so the worker sees the end of its
        // input.
        UniqueFd in = child->take_stdin();
        ASSERT_TRUE(write_all(in.get(), job_text_for(parts())));
    }
    child->take_stdout().reset();  // nobody reads the progress
    EXPECT_EQ(child->wait(), (ExitStatus{1, 0}));
}

}  // namespace
}  // namespace qvn::ext
