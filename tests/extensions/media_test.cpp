/*
 * Tests the ffmpeg helpers the extensions share: reading pts_time from showinfo lines, the
 * loudness of a block of samples, the argument list, feeding parts to ffmpeg's stdin and reading
 * its exit, voice levels in whole blocks with progress, and key-frame pictures paired with their
 * frame lines. Most cases run small shell scripts named ffmpeg that record their arguments and
 * input or print set output and exit codes. The last test runs the real ffmpeg on a generated
 * fragmented video.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "extensions/ffmpeg_path.hpp"
#include "extensions/media.hpp"
#include "support.hpp"
#include "support/tools.hpp"

namespace qvn::ext {
namespace {

using testing::ScratchDir;
using testing::read_file;
using testing::write_file;
using testing::write_script;

// Only the first "pts_time:" counts; spaces and tabs after it are skipped, then the whole next
// word must read as a finite decimal number, so hex, a unit suffix, nan, inf, NOPTS and an empty
// word give no time.
TEST(PtsTime, ReadsTheWordAfterTheFirstMarker) {
    struct Case {
        std::string line;
        std::optional<double> t;
    };
    const Case cases[] = {
        {"[Parsed_showinfo_3 @ 0x55] n:   0 pts:  12800 pts_time:12.5 duration:512", 12.5},
        {"pts_time:12.5 ", 12.5},
        {"pts_time:\t 7 x", 7.0},
        {"pts_time:-0.04", -0.04},
        {"pts_time:+3", 3.0},
        {"pts_time:1e2", 100.0},
        {"pts_time:.5", 0.5},
        {"pts_time:1 pts_time:2", 1.0},
        {"pts_time:NOPTS", std::nullopt},
        {"pts_time:nan", std::nullopt},
        {"pts_time:inf", std::nullopt},
        {"pts_time:0x10", std::nullopt},
        {"pts_time:12.5s", std::nullopt},
        {"pts_time:", std::nullopt},
        {"pts_time:   ", std::nullopt},
        {"no time here", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pts_time(c.line), c.t) << c.line;
}

TEST(VoiceLevel, BlockLoudness) {
    std::vector<int16_t> zeros(4000, 0), lowest(4000, -32768), tiny(4000, 0);
    // All-zero samples are floored at -100 dB, and full-scale -32768 reads 0 dB.
    EXPECT_EQ(block_level(zeros), -100);
    EXPECT_EQ(block_level(lowest), 0);
    // Mean square 1e-12 (-120 dB) reads -100; a full-scale square wave at half amplitude about -6 dB.
    std::vector<int16_t> one(1000000, 0);
    one[0] = 33;  // (33/32768)^2 / 1e6 ~ 1e-12
    EXPECT_EQ(block_level(one), -100);
    std::vector<int16_t> half(4000, 16384);
    // 16384 / 32768 = 0.5, so the mean square is 0.25 and 10 · log10(0.25) equals 20 · log10(0.5),
    // about -6.02 dB.
    EXPECT_NEAR(block_level(half), 20 * std::log10(0.5), 1e-9);
}

// The fixed order is -hide_banner -y, the given input options, -i with the input, -map 0: plus the
// stream, then the output arguments; the input is a path only for a single part, and pipe:0 for
// several parts or none, which lands at index 5.
TEST(FfmpegCommand, InputIsThePathOfAnOnlyPartElsePipe) {
    Media one{{"/r/init.mp4"}, "v:0", 0};
    EXPECT_EQ(ffmpeg_arguments(one, {"-v", "error"}, {"-f", "null", "-"}),
              (std::vector<std::string>{"-hide_banner", "-y", "-v", "error", "-i", "/r/init.mp4", "-map", "0:v:0", "-f",
                                        "null", "-"}));
    Media three{{"a", "b", "c"}, "a:0", 0};
    EXPECT_EQ(ffmpeg_arguments(three, {"-v", "error"}, {})[5], "pipe:0");
    EXPECT_EQ(ffmpeg_arguments(Media{{}, "a:0", 0}, {"-v", "error"}, {})[5], "pipe:0");
}

// A fake ffmpeg that keeps its arguments and its input, then runs `tail`.
std::string fake_ffmpeg(const ScratchDir& dir, const std::string& tail = "") {
    // The script writes each argument on its own line into `args`, copies its whole stdin into
    // `fed`, and only then runs `tail`, so a test can check both what was passed and what was fed.
    return write_script(dir / "ffmpeg", "printf '%s\\n' \"$@\" > " + (dir / "args").string() + "\ncat > " +
                                            (dir / "fed").string() + "\n" + tail);
}

Status run_fake(const std::string& ffmpeg, const Media& media) {
    auto p = spawn_ffmpeg(ffmpeg, media, {"-v", "error"}, {"pipe:1"}, Stdio::null, Stdio::null);
    // A failure to start becomes the result's error; otherwise the result is whatever wait_ffmpeg
    // reports.
    if (!p) return Error{p.error()};
    return wait_ffmpeg(*p);
}

TEST(FfmpegFeeding, PartsArriveBackToBackThenTheEnd) {
    ScratchDir dir;
    std::string ffmpeg = fake_ffmpeg(dir);
    write_file(dir / "init.mp4", "INIT");
    // A 200000-byte part is more than a typical pipe buffer holds, so feeding has to keep going
    // while the reader drains it.
    write_file(dir / "1.m4s", std::string(200000, 'a'));
    write_file(dir / "2.m4s", "two");
    Media three{{(dir / "init.mp4").string(), (dir / "1.m4s").string(), (dir / "2.m4s").string()}, "a:0", 0};
    ASSERT_TRUE(run_fake(ffmpeg, three));
    EXPECT_EQ(read_file(dir / "fed"), "INIT" + std::string(200000, 'a') + "two");
    EXPECT_NE(read_file(dir / "args").find("\npipe:0\n"), std::string::npos);

    Media one{{(dir / "2.m4s").string()}, "a:0", 0};
    ASSERT_TRUE(run_fake(ffmpeg, one));
    // With one part ffmpeg opens the file itself and its stdin is the null device, so nothing is
    // fed.
    EXPECT_EQ(read_file(dir / "fed"), "");  // the null device
    EXPECT_NE(read_file(dir / "args").find("\n-i\n" + (dir / "2.m4s").string() + "\n"), std::string::npos);

    ASSERT_TRUE(run_fake(ffmpeg, Media{{}, "a:0", 0}));
    EXPECT_EQ(read_file(dir / "fed"), "");
}

TEST(FfmpegFeeding, AMissingPartFailsTheReadingWithItsName) {
    ScratchDir dir;
    std::string ffmpeg = fake_ffmpeg(dir);
    write_file(dir / "init.mp4", "INIT");
    write_file(dir / "3.m4s", "three");
    Media gap{{(dir / "init.mp4").string(), (dir / "2.m4s").string(), (dir / "3.m4s").string()}, "a:0", 0};
    auto s = run_fake(ffmpeg, gap);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not open 2.m4s: No such file or directory (os error 2)");
    // The parts before the missing one are still fed, and the error names only the missing part's
    // file name.
    EXPECT_EQ(read_file(dir / "fed"), "INIT");
}

TEST(FfmpegFeeding, AnFfmpegThatStopsReadingFailsTheReading) {
    ScratchDir dir;
    // Exits with 0 without taking its input: the analysis would otherwise look complete.
    std::string ffmpeg = write_script(dir / "ffmpeg", "exit 0\n");
    // 1 MiB per part is more than the pipe can hold before the script exits without reading.
    write_file(dir / "init.mp4", std::string(1 << 20, 'x'));
    write_file(dir / "1.m4s", std::string(1 << 20, 'y'));
    auto s = run_fake(ffmpeg, Media{{(dir / "init.mp4").string(), (dir / "1.m4s").string()}, "a:0", 0});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("ffmpeg did not take all of init.mp4: ")) << s.error();
}

TEST(FfmpegEnd, ExitCodesAndStartFailures) {
    ScratchDir dir;
    EXPECT_EQ(run_fake(write_script(dir / "ffmpeg", "exit 1\n"), Media{{"x"}, "a:0", 0}).error(),
              "ffmpeg stopped with exit code: 1");
    // A path with no program behind it fails at start, before any exit code exists.
    EXPECT_EQ(run_fake((dir / "none").string(), Media{{"x"}, "a:0", 0}).error(), "program not found");
}

Job fake_job(const std::string& ffmpeg, double duration_s) {
    Job job;
    job.ffmpeg = ffmpeg;
    job.duration_s = duration_s;
    job.picture = Media{{"p.mp4"}, "v:0", 0};
    job.voice = Media{{"v.mp4"}, "a:0", 0};
    return job;
}

TEST(VoiceLevels, WholeBlocksOnlyWithProgress) {
    ScratchDir dir;
    // Two and a half blocks of 4000 samples.
    std::string ffmpeg = write_script(dir / "ffmpeg", "head -c 20000 /dev/zero\n");
    for (double duration : {10.0, 0.0}) {
        std::vector<double> levels, progress;
        Job job = fake_job(ffmpeg, duration);
        // At 8000 samples a second a 4000-sample block is 0.5 s, so progress on the 10 s job is
        // 0.5 / 10 = 0.05 and 1.0 / 10 = 0.1; a duration of 0 reports none.
        ASSERT_TRUE(read_voice_levels(job, job.voice, 8000, 4000, levels, [&](double p) { progress.push_back(p); }));
        EXPECT_EQ(levels, (std::vector<double>{-100, -100}));
        EXPECT_EQ(progress, duration > 0 ? (std::vector<double>{0.05, 0.1}) : (std::vector<double>{}));
    }
    std::vector<double> levels;
    // 8000 bytes make exactly one whole block before the script exits with 3.
    Job failing = fake_job(write_script(dir / "ffmpeg2", "head -c 8000 /dev/zero\nexit 3\n"), 10);
    auto s = read_voice_levels(failing, failing.voice, 8000, 4000, levels, nullptr);
    EXPECT_EQ(s.error(), "ffmpeg stopped with exit code: 3");
    EXPECT_EQ(levels.size(), 1u);  // kept for the caller
}

struct Frame {
    double t;
    std::string picture;
    bool operator==(const Frame&) const = default;
};

Result<std::vector<Frame>> frames_of(const std::string& ffmpeg, double duration, std::vector<double>* progress) {
    Job job = fake_job(ffmpeg, duration);
    // Each picture becomes a Frame holding its time and its bytes, so the cases compare exact
    // pairings; at 2 x 1 a picture is 6 bytes.
    std::function<Frame(double, std::span<const uint8_t>)> analyser = [](double t, std::span<const uint8_t> p) {
        return Frame{t, std::string(p.begin(), p.end())};
    };
    return read_key_frame_results<Frame>(job, "scale=2:1", 2, 1, analyser,
                                         [&](double p) { if (progress) progress->push_back(p); });
}

TEST(KeyFrames, PicturesPairWithFrameLinesInOrder) {
    ScratchDir dir;
    // Frame lines, a line that is not UTF-8, a showinfo line without a time, a time that does not
    // read; three pictures and half of a fourth.
    std::string ffmpeg = write_script(dir / "ffmpeg",
                                      "printf '[Parsed_showinfo_2 @ 0x1] config in time_base: 1/90000\\n' >&2\n"
                                      "printf '[Parsed_showinfo_2 @ 0x1] n:0 pts:1 pts_time:0.5 x\\r\\n' >&2\n"
                                      "printf 'title: \\377\\376 bad bytes\\n' >&2\n"
                                      "printf '[Parsed_showinfo_2 @ 0x1] n:1 pts_time:NOPTS\\n' >&2\n"
                                      "printf '[Parsed_showinfo_2 @ 0x1] n:2 pts_time:12.5 \\n' >&2\n"
                                      "printf 'AAAAAABBBBBBCCCCCCDD'\n");
    std::vector<double> progress;
    auto frames = frames_of(ffmpeg, 10, &progress);
    ASSERT_TRUE(frames) << frames.error();
    // The config line has no time and the undecodable line is skipped; BBBBBB pairs with the NOPTS
    // line and is dropped, and the half picture DD is not kept, leaving two frames.
    EXPECT_EQ(*frames, (std::vector<Frame>{{0.5, "AAAAAA"}, {12.5, "CCCCCC"}}));
    // Progress is the frame time over the 10 s duration: 0.5 / 10 = 0.05 and 12.5 / 10 = 1.25.
    EXPECT_EQ(progress, (std::vector<double>{0.05, 1.25}));
}

TEST(KeyFrames, FailuresGiveNoFrames) {
    ScratchDir dir;
    auto failed = frames_of(write_script(dir / "a", "printf '[Parsed_showinfo_0 @ 1] pts_time:1\\n' >&2\n"
                                                        "printf 'AAAAAA'\nexit 1\n"),
                            10, nullptr);
    // The exit code outweighs the picture already read, so no frames come back.
    EXPECT_EQ(failed.error(), "ffmpeg stopped with exit code: 1");
    // More pictures than frame lines: the pairing cannot be trusted.
    auto unpaired = frames_of(write_script(dir / "b", "printf '[Parsed_showinfo_0 @ 1] pts_time:1\\n' >&2\n"
                                                          "exec 2>&-\nprintf 'AAAAAABBBBBB'\n"),
                              10, nullptr);
    EXPECT_FALSE(unpaired);
}

}  // namespace
}  // namespace qvn::ext

namespace qvn::ext {
namespace {

TEST(KeyFrames, RealFfmpegGivesOnePicturePerKeyFrame) {
    std::string ffmpeg = find_ffmpeg();
    QVN_NEED_TOOL(ffmpeg.find('/') != std::string::npos, "ffmpeg");
    ScratchDir dir;
    std::string video = (dir / "v.mp4").string();
    // Five seconds at 10 frames a second with keyint 10 and scene cuts off give a key frame every
    // second, five in all.
    std::string cmd = ffmpeg + " -hide_banner -v error -f lavfi -i testsrc2=size=320x180:rate=10:duration=5 -c:v libx264"
                               " -x264-params keyint=10:min-keyint=10:scenecut=0 -pix_fmt yuv420p -f mp4"
                               " -movflags frag_keyframe+empty_moov+default_base_moof '" + video + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Job job;
    job.ffmpeg = ffmpeg;
    job.duration_s = 5;
    job.picture = Media{{video}, "v:0", 0};
    std::vector<double> times;
    auto s = read_key_frames(job, "scale=4:2", 4, 2, [&](double t, std::span<const uint8_t> p) {
        // 4 x 2 pixels give 24 bytes per picture, 3 bytes per pixel.
        EXPECT_EQ(p.size(), 24u);
        times.push_back(t);
    }, nullptr);
    ASSERT_TRUE(s) << s.error();
    // Times are ffmpeg's own: 5.1 puts a key frame of a fragmented file at 3.3 s instead of 3 s.
    ASSERT_EQ(times.size(), 5u);
    EXPECT_EQ(times[0], 0);
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], static_cast<double>(i), 0.5);
}

}  // namespace
}  // namespace qvn::ext
