#pragma once
// The buffer size of a pipe towards a child process.

#include <cstddef>

namespace qvn {

// Asks for a pipe buffer of at least `bytes` (within the system's limit for a user), so that a large
// write such as a whole picture passes in a few steps of the reader instead of one per 64 KiB. The
// pipe keeps its size when the kernel refuses; it never shrinks.
void widen_pipe(int fd, size_t bytes);

}  // namespace qvn
