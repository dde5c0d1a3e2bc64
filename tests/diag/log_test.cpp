/*
 * Tests the log module: UTC stamp text, line layout, picking out warning lines, the size-rotated
 * LogFile, the process-wide log with its level filter, and init_logging. LogTest gives each test a
 * fresh folder under /tmp and stops the test log in TearDown, so that a log pointed at the folder
 * with point_log_at is stopped before the folder is deleted. init_logging changes the whole
 * process, so those tests run it in a child through EXPECT_EXIT and only read the resulting files
 * in the parent.
 */
#include "diag/log.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace qvn {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in this buffer, so after the call it holds the path of the
        // folder it created.
        char tmpl[] = "/tmp/qvn-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The log is stopped before the folder is removed, because tests that called point_log_at
        // leave the global log aimed at dir.
        log_testing::stop_log();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream truncates the file, writes the bytes and closes when the statement
    // ends.
    void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    // A log.txt of `size` bytes without writing them (a hole).
    void make_sized_log(uint64_t size) {
        // ftruncate grows the empty file to the given size without writing any data, so a file at
        // the rotation limit costs almost nothing to create.
        int fd = ::open((dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    fs::path dir;
};

// The lines of a log text after their 23-character stamp and blank; "<bad stamp>" for a line whose
// stamp does not have the shape 2026-03-02T09:05:07.042.
std::vector<std::string> unstamped_lines(const std::string& text) {
    // Each 'd' must be a digit and every other character must match exactly; the trailing blank
    // makes the stamp 24 characters. The padded level word therefore stays at the start of the
    // remainder, for example " WARN ...".
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd ";
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool ok = line.size() >= shape.size();
        for (size_t i = 0; ok && i < shape.size(); ++i) {
            ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        }
        // A continuation line of a multi-line message has no stamp and comes out as "<bad stamp>",
        // which LevelFilterAndLineShape relies on.
        out.push_back(ok ? line.substr(shape.size()) : "<bad stamp>");
    }
    return out;
}

// timegm reads the fields as UTC whatever TZ is set to, and the seconds are scaled to
// microseconds; utc_us(1970, 1, 1, 0, 0, 0) gives 0.
int64_t utc_us(int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int64_t>(::timegm(&t)) * 1'000'000;
}

TEST(LogTime, TwentyThreeCharactersTruncatedAndProlepticGregorian) {
    // -1 µs must give 23:59:59.999 of the day before, so negative times round down. Adding 42'999
    // µs gives .042, so the milliseconds are truncated. 2100 is not a leap year, so 1 ms before
    // March 1 lands on February 28. 1600 and 9999 check the outer ends of the range.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000"},
        {-1, "1969-12-31T23:59:59.999"},  // floor, not towards zero
        {utc_us(2026, 3, 2, 9, 5, 7) + 42'999, "2026-03-02T09:05:07.042"},
        {utc_us(2000, 2, 29, 23, 59, 59), "2000-02-29T23:59:59.000"},
        {utc_us(2100, 3, 1, 0, 0, 0) - 1000, "2100-02-28T23:59:59.999"},
        {utc_us(1600, 1, 1, 0, 0, 0), "1600-01-01T00:00:00.000"},
        {utc_us(9999, 12, 31, 23, 59, 59) + 999'999, "9999-12-31T23:59:59.999"},
    };
    for (auto [us, text] : cases) {
        EXPECT_EQ(log_time_text(us), text) << us;
        EXPECT_EQ(log_time_text(us).size(), 23u);
    }
}

TEST(LogTime, LocalOffsetFollowsTheTimeZone) {
    // TZ is saved and restored afterwards, and tzset is called after the restore so later code
    // sees the original zone again; Tokyo is UTC+9, which is 9 × 3600 = 32400 seconds.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    EXPECT_EQ(system_local_offset_s(), 32400);
    ::setenv("TZ", "UTC", 1);
    EXPECT_EQ(system_local_offset_s(), 0);
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

TEST(LogLine, Layout) {
    // The level word is five characters, right-aligned, so " WARN" plus the separating blank gives
    // two blanks after the stamp, while ERROR gives one. A line break inside the message is kept
    // as it is, and a single newline is added at the end.
    EXPECT_EQ(format_log_line("2026-10-19T21:30:00.123", LogLevel::warn, "qo_mirrowen::api", "cannot listen"),
              "2026-10-19T21:30:00.123  WARN qo_mirrowen::api: cannot listen\n");
    EXPECT_EQ(format_log_line("T", LogLevel::error, "x", "a\nb"), "T ERROR x: a\nb\n");
    EXPECT_EQ(log_level_word(LogLevel::info), " INFO");
    EXPECT_EQ(log_level_word(LogLevel::debug), "DEBUG");
    EXPECT_EQ(log_level_word(LogLevel::trace), "TRACE");
    // A target is prefixed with "qo_mirrowen::", and an empty target gives the bare "qo_mirrowen".
    EXPECT_EQ(log_target("api"), "qo_mirrowen::api");
    EXPECT_EQ(log_target(""), "qo_mirrowen");
}

TEST(WarningLines, Cases) {
    // The expected result keeps lines where WARN or ERROR stands as a whole word after a blank,
    // anywhere in the line. A trailing \r is dropped, and the last line counts even without a line
    // end.
    const std::string text = "t  INFO a: fine\n"
                             "t  WARN a: one\r\n"
                             "t ERROR a: two\n"
                             "t DEBUG a: WARNING inside a word\n"
                             "t DEBUG a: a WARN standing alone\n"
                             "t  WARN a: last without line end";
    EXPECT_EQ(warning_lines(text), (std::vector<std::string_view>{"t  WARN a: one", "t ERROR a: two",
                                                                  "t DEBUG a: a WARN standing alone",
                                                                  "t  WARN a: last without line end"}));
    // "WARNINGS" is not a whole word, and "ERROR at start" has no blank before it, so neither line
    // is picked.
    EXPECT_TRUE(warning_lines("t  INFO a: WARNINGS\nERROR at start\n").empty());
    EXPECT_TRUE(warning_lines("").empty());
}

// Old and older are pre-filled so the test can see each generation move down one step. The log
// starts exactly at rotate_above bytes.
TEST_F(LogTest, RotatesOnlyOncePastTheBoundary) {
    put(dir / "log.old.txt", "OLD");
    put(dir / "log.older.txt", "OLDER");
    make_sized_log(LogFile::rotate_above);
    LogFile file(dir);
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(file.size(), LogFile::rotate_above);
    ASSERT_TRUE(file.write("a\n"));  // exactly at the limit: written on
    EXPECT_EQ(fs::file_size(dir / "log.txt"), LogFile::rotate_above + 2);
    EXPECT_EQ(read(dir / "log.old.txt"), "OLD");

    ASSERT_TRUE(file.write("b\n"));  // past it: rotate first, then write into the new file
    EXPECT_EQ(read(dir / "log.txt"), "b\n");
    EXPECT_EQ(fs::file_size(dir / "log.old.txt"), LogFile::rotate_above + 2);
    // The former log.old.txt content moved down to log.older.txt, and the former "OLDER" content
    // is gone.
    EXPECT_EQ(read(dir / "log.older.txt"), "OLD");
    EXPECT_EQ(file.size(), 2u);
    // Exactly three files shows that rotation keeps only two older generations.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

TEST_F(LogTest, LogThatCannotBeMovedIsEmptied) {
    // Folders in the way make both renames fail.
    fs::create_directories(dir / "log.old.txt" / "x");
    fs::create_directories(dir / "log.older.txt" / "x");
    make_sized_log(LogFile::rotate_above + 1);
    LogFile file(dir);
    ASSERT_TRUE(file.write("line\n"));
    EXPECT_EQ(read(dir / "log.txt"), "line\n");
    EXPECT_EQ(file.size(), 5u);
}

// The size is read from the existing file when it is opened, and new lines are appended after the
// old content.
TEST_F(LogTest, StartsFromTheLengthOnDisk) {
    put(dir / "log.txt", "earlier\n");
    LogFile file(dir);
    EXPECT_EQ(file.size(), 8u);
    ASSERT_TRUE(file.write("next\n"));
    EXPECT_EQ(read(dir / "log.txt"), "earlier\nnext\n");
    // For a folder that does not exist, the file does not open.
    EXPECT_FALSE(LogFile(dir / "missing").is_open());
}

// The expected lines show the filter at work. Own qo_mirrowen targets pass from debug up, so trace
// is dropped. Other targets such as ngtcp2 pass only from warn up. Messages sent to spdlog arrive
// under the target "spdlog", so its info is dropped and its error is kept.
TEST_F(LogTest, LevelFilterAndLineShape) {
    ASSERT_TRUE(log_testing::point_log_at(dir));
    log_debug("api", "own debug {}", 1);
    log_info("", "plain target");
    log_at(LogLevel::trace, "api", "own trace");
    log_event(LogLevel::debug, "ngtcp2", "other debug");
    log_event(LogLevel::info, "ngtcp2", "other info");
    log_event(LogLevel::warn, "ngtcp2", "other warn");
    spdlog::info("forwarded info");
    spdlog::error("forwarded error");
    log_error("net", "two\nlines");
    // The message with a line break continues on a line of its own, without a stamp.
    EXPECT_EQ(unstamped_lines(read(dir / "log.txt")),
              (std::vector<std::string>{"DEBUG qo_mirrowen::api: own debug 1", " INFO qo_mirrowen: plain target",
                                        " WARN ngtcp2: other warn", "ERROR spdlog: forwarded error",
                                        "ERROR qo_mirrowen::net: two", "<bad stamp>"}));
    EXPECT_TRUE(read(dir / "log.txt").ends_with(": two\nlines\n"));
}

// Without point_log_at there is no log, so log_enabled reports false even for error, and no
// log.txt appears.
TEST_F(LogTest, NothingIsWrittenWhileLoggingIsOff) {
    EXPECT_FALSE(log_enabled(LogLevel::error, "qo_mirrowen::api"));
    int formatted = 0;
    auto counter = [&] { return ++formatted; };
    log_error("api", "{}", counter());  // arguments are evaluated, formatting and writing are not
    EXPECT_FALSE(fs::exists(dir / "log.txt"));
}

// Four threads each write 300 lines of about 240 bytes. Every line must be parsed whole and each
// thread counted 300 times, so any interleaving inside a line, or any lost line, fails the test.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
    ASSERT_TRUE(log_testing::point_log_at(dir));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) log_info("test", "thread {} line {} {}", t, i, std::string(200, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    auto lines = unstamped_lines(read(dir / "log.txt"));
    EXPECT_EQ(lines.size(), 1200u);
    std::map<int, int> per_thread;
    for (const auto& line : lines) {
        int t = -1, i = -1;
        // 256 bytes leave room for %255s plus its terminator.
        char xs[256] = {};
        // sscanf returns 3 only when the level, target, both numbers and the x run all matched.
        ASSERT_EQ(std::sscanf(line.c_str(), " INFO qo_mirrowen::test: thread %d line %d %255s", &t, &i, xs), 3) << line;
        ASSERT_EQ(std::string(xs), std::string(200, 'x')) << line;
        ++per_thread[t];
    }
    EXPECT_EQ(per_thread, (std::map<int, int>{{0, 300}, {1, 300}, {2, 300}, {3, 300}}));
}

// init_logging changes the whole process (panic hook, the one log), so it runs in children.
TEST_F(LogTest, InitLoggingWritesTheLogAndRefusesASecondSetUp) {
    // The second folder exists, so a second setup could open a log there; the test checks that it
    // stays empty. EXPECT_EXIT also requires the refusal text on the child's stderr.
    fs::path second = dir / "second";
    fs::create_directories(second);
    EXPECT_EXIT(
        {
            init_logging(dir);
            log_info("app", "started");
            init_logging(second);
            log_info("app", "still here");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "failed to set global default subscriber");
    // The parent reads the files the child left behind: the refusal is logged as an error under
    // qo_mirrowen::debug in the first log, and later lines still go to that first log.
    std::string text = read(dir / "log.txt");
    EXPECT_NE(text.find(" INFO qo_mirrowen::app: started\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR qo_mirrowen::debug: failed to set global default subscriber\n"), std::string::npos);
    EXPECT_NE(text.find(" INFO qo_mirrowen::app: still here\n"), std::string::npos);
    EXPECT_EQ(read(second / "log.txt"), "");
}

// With no log file in the missing folder, log_enabled must be false for error, so the child exits
// with 0; exiting with 1 marks logging that is still on.
TEST_F(LogTest, InitLoggingWithoutALogFileLogsNothing) {
    EXPECT_EXIT(
        {
            init_logging(dir / "missing");
            std::exit(log_enabled(LogLevel::error, "qo_mirrowen::app") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvn
