// ffmpeg's error lines folded by their numbers, and the hardware probe's text.

#include "record/workers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/fs.hpp"
#include "record/log_fixture.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// Tests how ffmpeg stderr lines are grouped and throttled, and the hardware probe. repeat_key
// turns each run of digits into one '#' and keeps letters and punctuation, so lines that differ
// only in numbers share a key. fold_repeated_line lets the first line of a key through, holds back
// the same key for a minute, then reports how many were held back. stderr_reader reads a pipe
// until end of file. The hardware probe must produce valid JSON, and only the first stored probe
// is kept.
TEST(RepeatKey, NumbersShareAKeyLettersDoNot) {
    EXPECT_EQ(repeat_key("frame=  120 fps=29.9 q=28.0"), "frame=  # fps=#.# q=#.#");
    EXPECT_EQ(repeat_key("frame=1 x"), repeat_key("frame=99999 x"));
    EXPECT_NE(repeat_key("packet a"), repeat_key("packet b"));
    EXPECT_EQ(repeat_key(""), "");
}

TEST(FoldRepeatedLine, OncePerMinuteWithTheCountHeldBack) {
    RepeatFold fold;
    const Throttle::Instant t0 = Throttle::Clock::now();
    EXPECT_EQ(fold_repeated_line(fold, "late by 10 ms", t0), "late by 10 ms");
    // These lines come 1 s after the first and have the same key, so all five are held back.
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(fold_repeated_line(fold, "late by " + std::to_string(i) + " ms", t0 + 1s));
    // A line with a different key passes at once and does not disturb the held-back count.
    EXPECT_EQ(fold_repeated_line(fold, "another line", t0 + 2s), "another line");
    // At 61 s, more than a minute after the first line, the next match passes with the five
    // held-back lines counted.
    EXPECT_EQ(fold_repeated_line(fold, "late by 7 ms", t0 + 61s), "late by 7 ms (5 more like this since the last one)");
    // Reporting the count resets the throttle's held-back total to zero.
    EXPECT_EQ(fold.throttle.held_back_total(), 0u);
}

class ErrorReader : public test::LoggedTest {};

TEST_F(ErrorReader, AHundredRepeatsLogTheFirstAndTheCountAtTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string text;
    // The lines end in "\r\n", yet the log must show them ending in "\n" only.
    for (int i = 0; i < 100; ++i) text += "[aac @ 0x55] Queue input is backward in time " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(write_all(fds[1], text).ok());
    ::close(fds[1]);
    stderr_reader(UniqueFd(fds[0]));
    const std::string log = log_text();
    EXPECT_NE(log.find("ffmpeg: [aac @ 0x55] Queue input is backward in time 0\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("backward in time 1\n"), std::string::npos);
    EXPECT_NE(log.find("ffmpeg: 99 more repeated lines before it ended"), std::string::npos) << log;
}

TEST(HardwareProbe, TheQueryTextHasEveryField) {
    auto text = parse_json(hardware_query_text());
    ASSERT_TRUE(text) << hardware_query_text();
    EXPECT_TRUE((*text)["gpu"].is_array());
    EXPECT_TRUE((*text)["cpu"].is_string());
    EXPECT_TRUE((*text)["os"].is_string());
    EXPECT_TRUE((*text)["kb"].is_number_unsigned());
    EXPECT_GT((*text)["kb"].get<uint64_t>(), 0u) << "/proc/meminfo gives the memory";
    // The probe is stored once per process and another test may already have stored one, hence the
    // fallback to reading it.
    EXPECT_TRUE(store_hardware_probe(HardwareProbe{"first", 1, 1}) || hardware_probe());
    EXPECT_FALSE(store_hardware_probe(HardwareProbe{"second", 2, 2})) << "the first value stays";
}

}  // namespace
}  // namespace qvn
