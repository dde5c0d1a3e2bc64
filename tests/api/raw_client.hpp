/*
 * Gives the API tests a blocking loopback TCP client that sends exactly the bytes given, so
 * partial or malformed requests can be sent, and reads until the server closes or a deadline
 * passes. RawConnection owns one socket, cannot be copied and closes it on close() or destruction.
 * parse splits what was read into status, headers and body. exchange chains connect, send and
 * answer, and returns a default RawAnswer (ok false, status 0) when connecting or sending fails.
 */
#pragma once
// A raw-socket HTTP client for the API tests: sends exactly the bytes given and reads the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace qvn::test {

struct RawAnswer {
    bool ok = false;  // a whole status line and head arrived
    int status = 0;
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;
    std::string raw;
};

class RawConnection {
public:
    explicit RawConnection(uint16_t port) {
        // If socket() fails, fd_ is -1, connect on it fails and connected_ stays false.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE;
            // the loop resends the rest after a partial send.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void close() {
        // Setting fd_ back to -1 lets the destructor run after an explicit close without closing
        // twice.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads until the server closes or `limit` passes.
    std::string read_all(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::string out;
        auto until = std::chrono::steady_clock::now() + limit;
        char block[8192];
        while (true) {
            // The time left is recomputed on each pass, so several reads together never wait
            // longer than the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, block, sizeof block, 0);
            // recv returning 0 means the server closed, which ends a normal answer.
            if (n <= 0) break;
            out.append(block, static_cast<size_t>(n));
        }
        return out;
    }

    // True when nothing has arrived and the connection is still open after `wait`.
    bool silent_for(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 only on timeout; data or a close by the peer make the socket readable, so
        // both give false.
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    RawAnswer answer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) { return parse(read_all(limit)); }

    static RawAnswer parse(std::string raw) {
        RawAnswer a;
        a.raw = raw;
        size_t end = raw.find("\r\n\r\n");
        // Without the "HTTP/1.1 " prefix and the blank line, only raw is set and ok stays false.
        if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
        // The three characters after the 9-character prefix are the status, e.g. "HTTP/1.1 401
        // Unauthorized" gives 401.
        a.status = std::stoi(raw.substr(9, 3));
        size_t line = raw.find("\r\n") + 2;
        while (line < end) {
            size_t next = raw.find("\r\n", line);
            std::string header = raw.substr(line, next - line);
            size_t colon = header.find(": ");
            // Lines without ": " are skipped, and a repeated name keeps its last value.
            if (colon != std::string::npos) a.headers[header.substr(0, colon)] = header.substr(colon + 2);
            line = next + 2;
        }
        // The body is everything after the blank line; Content-Length is not checked.
        a.body = raw.substr(end + 4);
        a.ok = true;
        return a;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline RawAnswer exchange(uint16_t port, std::string_view request,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    RawConnection c(port);
    if (!c.connected() || !c.send(request)) return {};
    return c.answer(limit);
}

}  // namespace qvn::test
