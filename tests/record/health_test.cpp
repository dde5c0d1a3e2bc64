// The capture health steps on synthetic counters and a clock of their own: the worked example of
// an encoder falling behind, the capture rate falling and coming back, drop episodes, the minute
// summary, and the end line of a 4 s and a 10 s recording; and the standby test of a track folder.

#include "record/health.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

// A recording whose counters grow at the given rates, stepped every 500 ms as the capture thread does.
struct HealthRun {
    HealthState state;
    HealthReading reading;
    int64_t now_ms = 1'700'000'000'000;
    double captured = 0, encoded = 0;  // exact totals, rounded into the reading
    std::vector<HealthLine> lines;
    HealthStep last;

    void step(double captured_fps, double encoded_fps, uint64_t dropped = 0, bool recording = true) {
        now_ms += 500;
        captured += captured_fps / 2;
        encoded += encoded_fps / 2;
        reading.captured = static_cast<uint64_t>(captured);
        reading.encoded = static_cast<uint64_t>(encoded);
        reading.dropped += dropped;
        last = health_step(state, reading, recording, now_ms);
        lines.insert(lines.end(), last.lines.begin(), last.lines.end());
    }
    void steps(int n, double captured_fps, double encoded_fps) {
        for (int i = 0; i < n; ++i) step(captured_fps, encoded_fps);
    }
    size_t count(const std::string& start) const {
        size_t n = 0;
        for (const HealthLine& l : lines) n += l.text.rfind(start, 0) == 0;
        return n;
    }
};

TEST(CaptureHealth, TheFirstStepsOnlyRecordTheStart) {
    HealthRun run;
    run.step(30, 29);
    EXPECT_FALSE(run.last.rate.rate_known);
    run.steps(3, 30, 29);
    EXPECT_FALSE(run.last.rate.rate_known) << "1.5 s is too short for a rate";
    run.step(30, 29);
    EXPECT_TRUE(run.last.rate.rate_known);
    EXPECT_TRUE(run.lines.empty());
}

TEST(CaptureHealth, AnEncoderThatFallsBehindIsReportedOncePerEpisode) {
    HealthRun run;
    run.steps(20, 30, 29);
    EXPECT_NEAR(run.last.rate.captured_fps, 30.0, 0.3);
    EXPECT_TRUE(run.lines.empty()) << "steady 30 captured and 29 encoded write nothing";

    run.steps(20, 30, 12);
    ASSERT_EQ(run.count("capture is falling behind after "), 1u);
    const HealthLine& warning = run.lines.front();
    EXPECT_EQ(warning.level, 3);
    EXPECT_NE(warning.text.find("fps of 30, dropped 0 frames in the last "), std::string::npos) << warning.text;

    run.steps(20, 30, 20);
    run.steps(20, 30, 12);
    EXPECT_EQ(run.count("capture is falling behind after "), 1u) << "not again before the encoder is back at 24";
    run.steps(20, 30, 30);
    run.steps(20, 30, 12);
    EXPECT_EQ(run.count("capture is falling behind after "), 2u);
}

TEST(CaptureHealth, ACaptureRateThatFallsAndComesBack) {
    HealthRun run;
    run.steps(20, 30, 30);
    run.steps(20, 2, 2);
    ASSERT_EQ(run.count("capture rate fell from "), 1u);
    const HealthLine fell = run.lines.back();
    EXPECT_EQ(fell.level, 3);
    EXPECT_NE(fell.text.find(" fps after "), std::string::npos);
    EXPECT_NE(fell.text.find(" s of recording (a still screen also sends few frames)"), std::string::npos);
    run.steps(20, 30, 30);
    ASSERT_EQ(run.count("capture rate is back to "), 1u);
    EXPECT_EQ(run.count("capture rate fell from "), 1u);
    EXPECT_EQ(run.lines.back().level, 2);
}

TEST(CaptureHealth, TheFallLineNamesTheLastGoodRateAndTheFirstLowOne) {
    HealthRun run;
    run.steps(20, 30, 30);
    // From here on no picture arrives: the window's rate sinks by 3 fps a step.
    std::string line;
    for (int i = 0; i < 20 && line.empty(); ++i) {
        run.step(0, 0);
        if (!run.last.lines.empty()) line = run.last.lines.back().text;
    }
    EXPECT_EQ(line, "capture rate fell from 24.0 to 3.0 fps after 14 s of recording (a still screen also sends few frames)");
    // Coming back: the first window at 24 or more, with the seconds since the fall.
    const int64_t fell_ms = run.now_ms;
    for (int i = 0; i < 30; ++i) {
        run.step(30, 30);
        if (!run.last.lines.empty()) {
            line = run.last.lines.back().text;
            break;
        }
    }
    EXPECT_EQ(line, "capture rate is back to 24.0 fps after " + std::to_string((run.now_ms - fell_ms) / 1000) + " s");
    EXPECT_EQ(run.now_ms - fell_ms, 4000);
}

TEST(CaptureHealth, DropEpisodesAreLoggedAtTheirStartAndEnd) {
    HealthRun run;
    run.steps(5, 30, 30);  // 2.5 s
    run.step(30, 30, 2);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0].level, 2) << "a drop before 5 s is news, not a warning";
    EXPECT_EQ(run.lines[0].text, "frames dropped after 2 s of recording: the encoder did not take a frame in time");
    run.step(30, 30, 3);
    run.step(30, 30, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[1].text, "frames stopped dropping after 1 s, 5 frames in all");

    run.steps(10, 30, 30);
    run.step(30, 30, 1);
    EXPECT_EQ(run.lines.back().level, 3);
    EXPECT_EQ(run.last.rate.dropped_frames, 6u);
}

TEST(CaptureHealth, AMinuteSummaryCountsTheNewFfmpegAlone) {
    HealthRun run;
    run.reading.cpu_ms = 50'000;
    run.steps(10, 30, 30);  // the mark is set at the first step with a rate
    run.reading.cpu_ms = 3'000;  // ffmpeg started again
    run.reading.write_total_us = 180'000;
    run.reading.write_max_us = 4'500;
    run.reading.lag_mic_ms = -12;
    std::string summary;
    for (int i = 0; i < 130 && summary.empty(); ++i) {
        run.step(30, 30);
        for (const HealthLine& l : run.last.lines)
            if (l.level == 1) summary = l.text;
        if (!summary.empty()) EXPECT_TRUE(run.last.summary);
    }
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary.rfind("capture in the last minute: captured 30.0 fps, encoded 30.0 fps, dropped 0 frames, ", 0), 0u)
        << summary;
    EXPECT_NE(summary.find("stdin write avg 0.1 ms max 4.5 ms, ffmpeg cpu 3.0 s, audio lag game 0 ms mic -12 ms"),
              std::string::npos)
        << summary;
}

TEST(CaptureHealth, TheEndLineNeedsFiveSecondsAndEncodedFrames) {
    HealthRun short_run;
    short_run.steps(8, 30, 30);  // 4 s after the first step
    short_run.step(0, 0, 0, false);
    EXPECT_EQ(short_run.count("recording of "), 0u);
    EXPECT_FALSE(short_run.last.rate.rate_known);

    // 10 s from the first step, with 300 captured, 290 encoded and 3 dropped since.
    HealthRun run;
    run.step(0, 0);
    for (int i = 0; i < 20; ++i) run.step(30, 29, i == 5 ? 3 : 0);
    run.step(0, 0, 0, false);
    ASSERT_EQ(run.count("recording of "), 1u);
    EXPECT_EQ(run.lines.back().text, "recording of 10 s ended: captured 30.0 fps, encoded 29.0 fps, dropped 3 frames");
    EXPECT_TRUE(run.state.window.empty()) << "the state starts over";

    run.step(0, 0, 0, false);
    EXPECT_EQ(run.count("recording of "), 1u) << "one end line per recording";
}

TEST(StandbyFolders, TheThirdAncestorIsStandby) {
    EXPECT_TRUE(is_under_standby("/d/rooms/r/standby/member/123/v"));
    EXPECT_TRUE(is_under_standby("standby/member/123/v"));
    EXPECT_FALSE(is_under_standby("/d/rooms/r/recordings/set/member/123/v"));
    EXPECT_FALSE(is_under_standby("/d/rooms/r/standby/123/v"));
    EXPECT_FALSE(is_under_standby("member/123/v"));
    EXPECT_FALSE(is_under_standby("v"));
}

}  // namespace
}  // namespace qvn
