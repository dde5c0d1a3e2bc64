// Local API load on loopback against the real `state` route of a populated App (a busy room open:
// 6 members, recordings with a part of every member, notes; other rooms listed), served by the
// application's own API server and dispatcher, next to a route that does not exist (404: the
// server's own cost). Each runs twice: one request per connection, and a keep-alive client that
// keeps its connection for as long as the server lets it (this server answers "Connection: close"
// and closes after every answer, so the requests per connection show 1). The state answer is
// large, so its runs make a tenth of the requests. Prints requests/s, latency percentiles (a
// request answered 503, every slot serving, is sent again and counts once, its wait included),
// requests per connection and the 503s of each.
//
// Four clients by default: half the server's 8 slots, so that a slot given back a moment after its
// answer turns no client away and no slow-sender eviction closes a request unanswered.
//
//   bench_api_http [requests per thread, default 2000] [connections, default 4]
//                  [recordings per member, default 200]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/lifecycle.hpp"
#include "app/app.hpp"
#include "ops/ops.hpp"
#include "support/busy_room.hpp"

using namespace qvn;
using Clock = std::chrono::steady_clock;

namespace {

const std::string token(48, 'a');

int connect_to(uint16_t port) {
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

// One whole answer read off the socket (its head, then Content-Length bytes of body); none when
// the connection ended before it.
std::optional<std::string> read_answer(int fd) {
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
            size_t at = answer.find("Content-Length: ");
            if (at == std::string::npos || at > end) return std::nullopt;
            want = end + 4 + std::strtoull(answer.c_str() + at + 16, nullptr, 10);
        }
    }
    return answer;
}

struct Client {
    uint16_t port;
    bool keep_alive;
    int fd = -1;
    uint64_t connections = 0;
    uint64_t busy = 0;  // 503s: every slot was serving; the request is sent again

    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    bool send_request(const std::string& request) {
        if (fd < 0) {
            fd = connect_to(port);
            if (fd < 0) return false;
            ++connections;
        }
        return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    void drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // One request and its answer. A keep-alive client keeps its connection unless the answer
    // says "Connection: close", as an HTTP/1.1 client library does; it reconnects once when the
    // server had dropped a kept connection.
    bool request(const std::string& text, int expected) {
        for (int tries = 0; tries < 1000; ++tries) {
            std::optional<std::string> answer;
            for (int attempt = 0; attempt < 2 && !answer; ++attempt) {
                const bool reused = fd >= 0;
                if (send_request(text)) answer = read_answer(fd);
                if (!answer) {
                    drop();
                    if (!reused) break;
                }
            }
            if (!keep_alive || !answer || answer->find("\r\nConnection: close\r\n") != std::string::npos) drop();
            if (answer && answer->rfind("HTTP/1.1 503", 0) == 0) {
                ++busy;
                continue;
            }
            return answer && answer->rfind("HTTP/1.1 " + std::to_string(expected), 0) == 0;
        }
        return false;
    }
};

struct Figures {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    double mean_us = 0;
    double per_connection = 0;
    uint64_t busy = 0;
    int failures = 0;
};

Figures load(uint16_t port, const std::string& request, int expected, bool keep_alive, int threads, int per_thread) {
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<int> failures{0};
    std::atomic<uint64_t> connections{0}, busy{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            Client client{port, keep_alive};
            latencies[t].reserve(per_thread);
            for (int i = 0; i < per_thread; ++i) {
                auto begin = Clock::now();
                if (!client.request(request, expected)) ++failures;
                latencies[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
            connections += client.connections;
            busy += client.busy;
        });
    }
    for (auto& c : clients) c.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.per_second = static_cast<double>(all.size()) / seconds;
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    for (double v : all) f.mean_us += v;
    f.mean_us /= static_cast<double>(all.size());
    f.per_connection = connections ? static_cast<double>(all.size()) / static_cast<double>(connections.load()) : 0;
    f.busy = busy;
    f.failures = failures;
    return f;
}

void print_row(const char* route, const char* how, const Figures& f) {
    std::printf("%-20s %-13s %9.0f %10.1f %10.1f %10.1f %9.2f %7llu %7d\n", route, how, f.per_second, f.mean_us,
                f.p50_us, f.p99_us, f.per_connection, (unsigned long long)f.busy, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    const int per_thread = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int recordings = argc > 3 ? std::max(0, std::atoi(argv[3])) : 200;

    char pattern[] = "/tmp/qvn-bench-api-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    // Any free port: a running qvn keeps the default one.
    ::setenv("QVN_API_PORT", "0", 1);

    auto app = std::make_shared<App>(SigningKey::generate());
    app->data_dir = dir;
    const test::BusyRoomSize size{6, recordings, 10 * recordings, 3};
    (void)test::make_busy_room(*app, size);
    app->api_token.set(token);
    app->api.set(true);
    set_api_dispatcher([](App& a, const std::string& name, const Json& args, const std::string& source) {
        return run_op(a, name, args, source);
    });
    start_api(*app);
    if (!api_running()) {
        std::fprintf(stderr, "cannot start the local API: %s\n", app->api_error.get().c_str());
        return 1;
    }
    const uint16_t port = api_port();
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                             token + "\r\n";
    const std::string state_request = "POST /v1/ops/state" + head + "Content-Type: application/json\r\n"
                                      "Content-Length: 2\r\n\r\n{}";
    const std::string missing_request = "GET /v1/nothing/here" + head + "\r\n";
    auto with_keep_alive = [](const std::string& request) {
        std::string out = request;
        out.insert(out.find("\r\n") + 2, "Connection: keep-alive\r\n");
        return out;
    };

    // The first answer folds every log; the warm-up keeps that out of the figures.
    auto first = Clock::now();
    Client once{port, false};
    if (!once.request(state_request, 200)) {
        std::fprintf(stderr, "the state route did not answer 200\n");
        return 1;
    }
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
    size_t state_bytes = 0;
    {
        int fd = connect_to(port);
        if (fd >= 0 && ::send(fd, state_request.data(), state_request.size(), MSG_NOSIGNAL) > 0)
            if (auto answer = read_answer(fd)) state_bytes = answer->size();
        if (fd >= 0) ::close(fd);
    }
    load(port, state_request, 200, false, threads, std::min(per_thread, 20));

    const int state_per_thread = std::max(1, per_thread / 10);
    Figures state_once = load(port, state_request, 200, false, threads, state_per_thread);
    Figures state_kept = load(port, with_keep_alive(state_request), 200, true, threads, state_per_thread);
    Figures missing_once = load(port, missing_request, 404, false, threads, per_thread);
    Figures missing_kept = load(port, with_keep_alive(missing_request), 404, true, threads, per_thread);
    stop_api(*app);

    std::printf("local API, real state route: %d members, %d recordings each, %d notes, %d rooms listed\n",
                size.members, size.recordings, size.events, size.other_rooms + 1);
    std::printf("state answer: %zu bytes; the first one (folding every log): %.1f ms\n", state_bytes, first_ms);
    std::printf("%d client threads, %d requests each (state: %d)\n", threads, per_thread, state_per_thread);
    std::printf("%-20s %-13s %9s %10s %10s %10s %9s %7s %7s\n", "route", "connection", "req/s", "mean us", "p50 us",
                "p99 us", "req/conn", "503s", "failed");
    print_row("POST /v1/ops/state", "one request", state_once);
    print_row("POST /v1/ops/state", "keep-alive", state_kept);
    print_row("GET 404", "one request", missing_once);
    print_row("GET 404", "keep-alive", missing_kept);
    std::printf("404 mean time as a share of the state route: %.0f%%\n", 100.0 * missing_once.mean_us / state_once.mean_us);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    const int failed = state_once.failures + state_kept.failures + missing_once.failures + missing_kept.failures;
    return failed == 0 ? 0 : 1;
}
