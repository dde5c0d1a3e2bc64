#pragma once
// Whole reads on file descriptors (pipes), retrying interrupted calls. Writes go through
// platform/fs.hpp.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/files.hpp"  // os_error_text
#include "base/result.hpp"
#include "platform/fs.hpp"  // write_all

namespace qvn::ext {

// Reads until the end of the stream; a read error ends the reading (the bytes so far are kept).
std::string read_to_end(int fd);

// Fills `size` bytes; false at the end of the stream or on an error before they are all there.
bool read_exact(int fd, char* buffer, size_t size);

}  // namespace qvn::ext
