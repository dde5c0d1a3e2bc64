#pragma once
// Loopback TCP between the app and a child it started: listeners on 127.0.0.1 with a port the
// system chooses, and accepting only the child's own connection. Any local program can connect
// to a loopback port, so a connection counts only when its other end is a socket that the child
// process holds (its entry in /proc/net/tcp has an inode among /proc/<pid>/fd); a stranger's
// connection is closed and the wait goes on.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace qvn {

struct LocalListener {
    UniqueFd fd;
    uint16_t port = 0;
};

// A listener on 127.0.0.1:0; the error names the failing step and the system's reason.
Result<LocalListener> listen_local();

// Whether the other end of the connected socket is a socket held by process `pid`.
bool peer_belongs_to(int connection, pid_t pid);

// Accepts the first connection whose other end process `pid` holds (any connection for pid 0),
// checking `stop` every 20 ms while none comes; others are closed as they arrive. The connection
// is in blocking mode; nothing when stopped or when the listener fails.
std::optional<UniqueFd> accept_from_process(int listener, pid_t pid, const std::function<bool()>& stop);

// Ends both directions of a connection, so a thread blocked on it returns; the descriptor stays open.
void shutdown_connection(int fd);
// A send time-out on the connection; false when the system refused it.
bool set_send_timeout(int fd, std::chrono::seconds limit);
// A second descriptor of the same connection, or an invalid one.
UniqueFd duplicate_fd(int fd);

}  // namespace qvn
