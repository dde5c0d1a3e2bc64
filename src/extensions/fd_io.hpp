#pragma once
// Whole reads and writes on file descriptors (pipes), retrying interrupted calls.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/result.hpp"

namespace qvn::ext {

// Writes every byte; the error names the system's reason (EPIPE when the reader has gone).
Status write_all(int fd, std::string_view bytes);

// Reads until the end of the stream; a read error ends the reading (the bytes so far are kept).
std::string read_to_end(int fd);

// Fills `size` bytes; false at the end of the stream or on an error before they are all there.
bool read_exact(int fd, char* buffer, size_t size);

// "{strerror} (os error {n})".
std::string os_error_text(int err);

}  // namespace qvn::ext
