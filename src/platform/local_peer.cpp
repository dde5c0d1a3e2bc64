#include "platform/local_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"

namespace qvn {

namespace {

// The address as /proc/net/tcp prints it: the 32-bit value in memory order, then the port.
std::string proc_address(const sockaddr_in& a) {
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

// Returns the inode of the first row whose local and remote columns both match. It returns nothing
// when the file cannot be opened or no row matches, and rows whose inode is 0 are passed over.
std::optional<unsigned long> socket_inode(const sockaddr_in& local_of_peer, const sockaddr_in& remote_of_peer) {
    std::ifstream in("/proc/net/tcp");
    if (!in) return std::nullopt;
    const std::string want_local = proc_address(local_of_peer), want_remote = proc_address(remote_of_peer);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        char local[64] = {}, remote[64] = {};
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local, remote, &inode) != 3)
            continue;
        // This is a plain string comparison; it works because proc_address produces the same
        // uppercase, zero-padded hex as the file.
        if (want_local == local && want_remote == remote && inode != 0) return inode;
    }
    return std::nullopt;
}

// Each entry in /proc/<pid>/fd is a symlink, and a socket's target reads as socket:[inode]. The
// function returns false when the folder cannot be opened, for example when the process has gone.
bool process_holds_socket(pid_t pid, unsigned long inode) {
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    const std::string want = fmt::format("socket:[{}]", inode);
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        const std::string link = folder + "/" + e->d_name;
        // One byte is kept back for the terminator. A longer target is cut short and so can never
        // equal `want`.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (want == target) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

// Port 0 lets the kernel choose a free port, and getsockname afterwards reports which one it
// chose. On any failure the socket is closed by UniqueFd. The backlog is 4.
Result<LocalListener> listen_local() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return error("could not open a local socket: " + os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
        return error("could not bind a local port: " + os_error_text(errno));
    if (::listen(fd.get(), 4) != 0) return error("could not listen on a local port: " + os_error_text(errno));
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return error("could not read a local port: " + os_error_text(errno));
    LocalListener out;
    out.fd = std::move(fd);
    out.port = ntohs(addr.sin_port);
    return out;
}

bool peer_belongs_to(int connection, pid_t pid) {
    if (pid <= 0) return false;
    sockaddr_in mine{}, theirs{};
    socklen_t len = sizeof mine;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&mine), &len) != 0 || mine.sin_family != AF_INET)
        return false;
    len = sizeof theirs;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &len) != 0 || theirs.sin_family != AF_INET)
        return false;
    // The peer's own socket is the one whose local end is our remote end.
    auto inode = socket_inode(theirs, mine);
    return inode && process_holds_socket(pid, *inode);
}

// Returns nothing only when wait_for_local_connection does, that is, when `stop` reports true or
// the listener fails; otherwise the loop keeps accepting.
std::optional<UniqueFd> accept_from_process(int listener, pid_t pid, const std::function<bool()>& stop) {
    while (true) {
        auto conn = wait_for_local_connection(listener, stop);
        if (!conn) return std::nullopt;
        if (pid == 0 || peer_belongs_to(conn->get(), pid)) return conn;
        // A stranger: closed here, and the wait goes on for the child.
    }
}

void shutdown_connection(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Only whole seconds are set and tv_usec stays 0, so a limit of 0 turns the send time-out off.
bool set_send_timeout(int fd, std::chrono::seconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count());
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// F_DUPFD_CLOEXEC takes the lowest free descriptor and marks it close-on-exec. On failure it
// yields -1, which makes an invalid UniqueFd.
UniqueFd duplicate_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace qvn
