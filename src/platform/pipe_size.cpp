#include "platform/pipe_size.hpp"

#include <fcntl.h>

#include <algorithm>
#include <climits>

namespace qvn {

void widen_pipe(int fd, size_t bytes) {
    const int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now < 0 || size_t(now) >= bytes) return;
    // A user may not pass the limit in /proc/sys/fs/pipe-max-size (1 MiB unless raised).
    for (size_t want : {bytes, std::min(bytes, size_t(1) << 20)}) {
        if (want <= INT_MAX && ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want)) >= 0) return;
    }
}

}  // namespace qvn
