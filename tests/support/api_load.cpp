/*
 * Test helpers that start the app's local HTTP API and drive it over loopback TCP. serve_api turns
 * the API on with a token and a dispatcher to run_op and returns the port that api_connect then
 * dials. read_api_answer reads one response sized by Content-Length; ApiClient::request builds on
 * it, reusing a kept-alive socket and retrying busy or, when asked, unanswered requests. api_load
 * runs one such client per thread and turns their latencies into figures, and api_body_size
 * streams one response and counts its body bytes without keeping them.
 */
#include "support/api_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/lifecycle.hpp"
#include "app/app.hpp"
#include "ops/ops.hpp"

namespace qvn::test {

using Clock = std::chrono::steady_clock;

// Token and flag are set before start_api so the server starts with them; every call goes to
// run_op. Returns the port, or 0 after printing the reason when the API did not start.
uint16_t serve_api(App& app, const std::string& token) {
    app.api_token.set(token);
    app.api.set(true);
    set_api_dispatcher([](App& a, const std::string& name, const Json& args, const std::string& source) {
        return run_op(a, name, args, source);
    });
    start_api(app);
    if (!api_running()) {
        std::fprintf(stderr, "cannot start the local API: %s\n", app.api_error.get().c_str());
        return 0;
    }
    return api_port();
}

// Returns a connected loopback socket or -1; a socket that cannot connect is closed first, and
// when socket() itself fails its -1 passes straight through.
int api_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// The body's length from a whole head; none when it names none.
std::optional<size_t> content_length(const std::string& answer, size_t head_end) {
    size_t at = answer.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return std::nullopt;
    return std::strtoull(answer.c_str() + at + 16, nullptr, 10);
}

}  // namespace

// Reads until the head is complete, then until head plus body: a head ending at offset 100 with
// length 50 gives want = 100 + 4 + 50 = 154. A close or error before that, or a head without
// Content-Length, gives none; bytes past want stay in the result.
std::optional<std::string> read_api_answer(int fd) {
    std::string answer;
    char block[16384];
    size_t want = std::string::npos;
    while (answer.size() < want) {
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) return std::nullopt;
        answer.append(block, static_cast<size_t>(n));
        if (want == std::string::npos) {
            size_t end = answer.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            auto length = content_length(answer, end);
            if (!length) return std::nullopt;
            want = end + 4 + *length;
        }
    }
    return answer;
}

ApiClient::~ApiClient() {
    if (fd >= 0) ::close(fd);
}

// Connects on first use or after drop, counting each new connection; MSG_NOSIGNAL turns a write to
// a closed peer into an error instead of SIGPIPE, and a partial send counts as failure.
bool ApiClient::send_request(const std::string& request) {
    if (fd < 0) {
        fd = api_connect(port);
        if (fd < 0) return false;
        ++connections;
    }
    return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Leaves fd at -1 so the next send_request connects afresh.
void ApiClient::drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool ApiClient::request(const std::string& text, int expected) {
    // A slot comes free a moment after its answer: a refused request waits a little before it is
    // sent again, for at most two minutes in all.
    const auto until = Clock::now() + std::chrono::minutes(2);
    for (int tries = 0; Clock::now() < until; ++tries) {
        // Pauses grow by 1 ms a try up to 20 ms: 1, 2, … 20, 20, …
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(tries, 20)));
        std::optional<std::string> answer;
        // A second attempt is made only when the first went out on a reused connection, which the
        // server may have closed while idle; a fresh connection that fails ends the attempts.
        for (int attempt = 0; attempt < 2 && !answer; ++attempt) {
            const bool reused = fd >= 0;
            if (send_request(text)) answer = read_api_answer(fd);
            if (!answer) {
                drop();
                if (!reused) break;
            }
        }
        // The socket is kept only for keep-alive clients whose answer arrived and did not announce
        // Connection: close.
        if (!keep_alive || !answer || answer->find("\r\nConnection: close\r\n") != std::string::npos) drop();
        // Without retry_unanswered, a missing answer falls through to the final check and fails.
        if (!answer && retry_unanswered) {
            ++unanswered;
            continue;
        }
        // 503 means the server is busy: counted and tried again after the pause.
        if (answer && answer->rfind("HTTP/1.1 503", 0) == 0) {
            ++busy;
            continue;
        }
        // Success is a status line starting with the expected code.
        return answer && answer->rfind("HTTP/1.1 " + std::to_string(expected), 0) == 0;
    }
    return false;
}

LoadFigures api_load(uint16_t port, const std::string& request, int expected, bool keep_alive, int threads,
                     int per_thread, bool retry_unanswered) {
    // Each thread writes only its own latency vector; the counters shared between threads are
    // atomics.
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<int> failures{0};
    std::atomic<uint64_t> connections{0}, busy{0}, unanswered{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            // One client per thread, so connections are never shared; its tallies are added once
            // the thread's requests are done.
            ApiClient client{port, keep_alive};
            client.retry_unanswered = retry_unanswered;
            latencies[t].reserve(per_thread);
            for (int i = 0; i < per_thread; ++i) {
                auto begin = Clock::now();
                if (!client.request(request, expected)) ++failures;
                // Each latency covers a whole request, retries and pauses included.
                latencies[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
            connections += client.connections;
            busy += client.busy;
            unanswered += client.unanswered;
        });
    }
    for (auto& c : clients) c.join();
    // Throughput uses wall time over all threads, thread start-up included.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    LoadFigures f;
    if (all.empty()) return f;
    f.per_second = static_cast<double>(all.size()) / seconds;
    // Percentiles index the sorted list: with 1000 samples p50 is all[500] and p99 all[990]; min
    // keeps p99 in range, so one sample gives index 0.
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    for (double v : all) f.mean_us += v;
    f.mean_us /= static_cast<double>(all.size());
    // Requests per connection, 0 when no connection was ever made.
    f.per_connection = connections ? static_cast<double>(all.size()) / static_cast<double>(connections.load()) : 0;
    f.busy = busy;
    f.unanswered = unanswered;
    f.failures = failures;
    return f;
}

// Only the head is buffered; bytes after the blank line in the same block count toward the body,
// later blocks only by their size.
std::optional<uint64_t> api_body_size(uint16_t port, const std::string& request, int expected) {
    int fd = api_connect(port);
    if (fd < 0) return std::nullopt;
    std::optional<uint64_t> size;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string head;
        char block[65536];
        uint64_t body = 0;
        std::optional<size_t> length;
        for (;;) {
            ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n <= 0) break;
            if (length) {
                body += static_cast<uint64_t>(n);
            } else {
                head.append(block, static_cast<size_t>(n));
                size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                length = content_length(head, end);
                // Stops on a head without Content-Length or with another status; size then stays
                // none.
                if (!length || head.rfind("HTTP/1.1 " + std::to_string(expected), 0) != 0) break;
                body = head.size() - (end + 4);
            }
            if (length && body >= *length) break;
        }
        // A size is reported only when exactly Content-Length bytes came; a short body or extra
        // bytes give none.
        if (length && body == *length) size = body;
    }
    ::close(fd);
    return size;
}

}  // namespace qvn::test
