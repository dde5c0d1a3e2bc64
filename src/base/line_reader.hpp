#pragma once
// Buffered line reading from one descriptor: the output of a child (ffmpeg's error text, an
// extension worker's messages). A line is what comes before a line feed, or the last bytes
// before the end without one.

#include <cstddef>
#include <limits>
#include <string>

namespace qvn {

enum class LineRead {
    line,      // `line` holds the next line without its LF or CR LF
    end,       // no byte came before the end of the input
    error,     // the read failed
    too_long,  // more than the limit before a line feed; the reader stands inside that line
};

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line. `limit` counts the line's bytes with its line feed.
    LineRead read_trimmed_line(std::string& line, size_t limit = std::numeric_limits<size_t>::max());

private:
    static constexpr size_t kChunk = 8192;

    int fd_;
    std::string buffer_;
    size_t pos_ = 0;  // start of the unread bytes in buffer_
};

}  // namespace qvn
