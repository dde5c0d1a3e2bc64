#pragma once
// A report endpoint on 127.0.0.1 for tests: takes POST bodies and answers a set status and body.
// One connection at a time, each closed after its answer; ended with the object.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace qvn::test {

class ReportReceiver : public LoopbackServer {
public:
    struct Request {
        std::string head;  // request line and headers
        std::string body;
    };

    ReportReceiver() { start(); }
    ~ReportReceiver() override { stop(); }

    void answer_with(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // Runs on the receiver's thread while a request is being answered.
    void on_request(std::function<void()> f) {
        std::lock_guard lock(mutex_);
        on_request_ = std::move(f);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool read_more(int c, std::string& into) {
        char buf[65536];
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    }
    void answer(int c) override {
        std::string data;
        while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536)
            if (!read_more(c, data)) return;
        const size_t end = data.find("\r\n\r\n");
        Request request{data.substr(0, end), data.substr(end + 4)};
        size_t length = 0;
        for (std::string key : {"Content-Length: ", "content-length: "})
            if (auto at = request.head.find(key); at != std::string::npos)
                length = std::stoul(request.head.substr(at + key.size()));
        while (request.body.size() < length)
            if (!read_more(c, request.body)) return;
        std::function<void()> hook;
        int status;
        std::string body;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            hook = on_request_;
            status = status_;
            body = body_;
        }
        if (hook) hook();
        std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    mutable std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "{}";
    std::function<void()> on_request_;
    std::vector<Request> requests_;
};

}  // namespace qvn::test
