/*
 * answer() reads each connection's request head up to the blank line and takes the text between
 * its first two spaces as the path. That path looks up a body in a map that put() fills. The map
 * is guarded by a mutex because put() runs on the test's thread while answer() runs on the server
 * thread.
 */
#pragma once
// A plain HTTP/1.1 responder on 127.0.0.1 for tests: GET of a known path answers its body, any
// other path 404. One connection at a time, each closed after its answer; ended with the object.

#include <map>
#include <mutex>
#include <string>

#include "support/loopback_server.hpp"

namespace qvn::test {

class HttpResponder : public LoopbackServer {
public:
    HttpResponder() { start(); }
    // stop() joins the server thread before bodies_ and mutex_ are destroyed.
    ~HttpResponder() override { stop(); }

    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        bodies_[path] = std::move(body);
    }

private:
    void answer(int c) override {
        std::string head;
        char buf[4096];
        // Reading stops at the head's end or past 64 KiB; five quiet seconds or a closed peer drop
        // the connection unanswered.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t sp = head.find(' ');
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        std::string body;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            if (auto it = bodies_.find(path); it != bodies_.end()) {
                body = it->second;
                found = true;
            }
        }
        std::string out = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        out += body;
        size_t sent = 0;
        // stop_ cuts a long send short when the server is shutting down.
        while (sent < out.size() && !stop_) {
            ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
};

}  // namespace qvn::test
