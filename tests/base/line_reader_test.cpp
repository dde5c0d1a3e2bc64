/*
 * Tests LineReader reading from a pipe descriptor. read_trimmed_line strips the line end and
 * reports LineRead::end once the writer has closed. It reports LineRead::error for a bad
 * descriptor, and LineRead::too_long when a line plus its line feed exceeds the limit.
 */
#include "base/line_reader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

namespace qvn {
namespace {

// Lines as a child writes them: line ends of both kinds, pieces split across writes, a last line
// without its line feed.
TEST(LineReader, LinesEndAndErrors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
        // "second" is split across two writes. One line ends with CR LF, one line is empty, one is
        // 20000 bytes, and the last has no line feed.
        for (std::string piece : {std::string("first\r\nsec"), std::string("ond\n\n"), std::string(20000, 'x') + "\nlast"})
            (void)!::write(fd, piece.data(), piece.size());
        ::close(fd);
    });
    LineReader reader(fds[0]);
    std::string line;
    for (std::string expected : {std::string("first"), std::string("second"), std::string(), std::string(20000, 'x'),
                                 std::string("last")}) {
        // The CR before the LF is dropped as well, so "first\r\n" yields "first".
        ASSERT_EQ(reader.read_trimmed_line(line), LineRead::line);
        EXPECT_EQ(line, expected);
    }
    EXPECT_EQ(reader.read_trimmed_line(line), LineRead::end);
    writer.join();
    ::close(fds[0]);
    // -1 is never an open descriptor, so the read fails.
    LineReader bad(-1);
    EXPECT_EQ(bad.read_trimmed_line(line), LineRead::error);
}

TEST(LineReader, LimitCountsTheLineFeed) {
    struct Case {
        std::string input;
        size_t limit;
        LineRead first;
    } cases[] = {
        {"abcd\n", 5, LineRead::line},
        {"abcde\n", 5, LineRead::too_long},
        {"abcde", 5, LineRead::line},  // the end without a line feed
        {"abcdef", 5, LineRead::too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The whole input is written and the write end closed before reading, so the reader meets
        // the end right after these bytes.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        LineReader reader(fds[0]);
        std::string line;
        // The limit includes the line feed. "abcd\n" is 5 bytes and fits a limit of 5, while
        // "abcde\n" is 6 and does not. Without a line feed, five bytes fit and six do not.
        EXPECT_EQ(reader.read_trimmed_line(line, c.limit), c.first);
        ::close(fds[0]);
    }
}

}  // namespace
}  // namespace qvn
