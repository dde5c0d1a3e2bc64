/*
 * Reads lines from one descriptor through a buffer, handing out each line once its line feed has
 * arrived and reading more only when the buffered bytes hold none.
 */
#include "base/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

namespace qvn {

LineRead LineReader::read_trimmed_line(std::string& line, size_t limit) {
    // The search resumes where the last one stopped, so no byte is searched twice while a long
    // line arrives.
    size_t searched = pos_;
    for (;;) {
        const size_t nl = buffer_.find('\n', searched);
        const size_t held = (nl == std::string::npos ? buffer_.size() : nl + 1) - pos_;
        // With limit 10, abcdefghij plus its line feed holds 11 bytes and is refused; nothing is
        // consumed, so a repeat call gives too_long again.
        if (held > limit) return LineRead::too_long;
        if (nl != std::string::npos) {
            line.assign(buffer_, pos_, nl - pos_);
            pos_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return LineRead::line;
        }
        searched = buffer_.size();
        // Drop what was handed out before reading more, so the buffer holds one line at most.
        if (pos_ > 0) {
            buffer_.erase(0, pos_);
            searched -= pos_;
            pos_ = 0;
        }
        char chunk[kChunk];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineRead::error;
        if (n == 0) {
            // Leftover bytes without a line feed become the last line; the next call finds the
            // buffer empty and gives end.
            if (buffer_.empty()) return LineRead::end;
            line = std::move(buffer_);
            buffer_.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return LineRead::line;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace qvn
