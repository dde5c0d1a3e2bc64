// Local API load on loopback: 8 client threads, one request per connection (as the server
// speaks), against POST /v1/ops/state (a stand-in dispatcher answering a window-state-sized
// object) and a route that does not exist (404: the server's own cost). Prints requests/s and
// latency percentiles of each, and the 404 time as a share of the state time.
//
//   bench_api_http [requests per thread, default 2000] [connections, default 8]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"

using namespace qvn;
using Clock = std::chrono::steady_clock;

namespace {

const std::string token(48, 'a');

Json fake_state() {
    Json rooms = Json::array();
    for (int i = 0; i < 4; ++i) {
        rooms.push_back({{"id", "room" + std::to_string(i)}, {"name", "Scrims " + std::to_string(i)},
                         {"members", Json::array({"a", "b", "c"})}});
    }
    return {{"api", {{"lan", false}, {"on", true}}}, {"rooms", rooms}, {"notice", ""}, {"recording", false}};
}

bool one_request(uint16_t port, const std::string& request, int expected) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char block[8192];
    while (ok) {
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) break;
        answer.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok && answer.rfind("HTTP/1.1 " + std::to_string(expected), 0) == 0;
}

struct Figures {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    double mean_us = 0;
    int failures = 0;
};

Figures load(uint16_t port, const std::string& request, int expected, int threads, int per_thread) {
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            latencies[t].reserve(per_thread);
            for (int i = 0; i < per_thread; ++i) {
                auto begin = Clock::now();
                if (!one_request(port, request, expected)) ++failures;
                latencies[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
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
    f.failures = failures;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int per_thread = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const Json state = fake_state();

    ApiServerConfig config;
    config.token = [] { return token; };
    config.routes.push_back(ops_route([&state](const std::string& name, const Json&, const std::string&) -> ApiOpResult {
        if (name == "state") return state;
        return ApiNoSuchOp{};
    }));
    auto server = ApiServer::listen(std::move(config));
    if (!server) {
        std::fprintf(stderr, "cannot start the server: %s\n", server.error().c_str());
        return 1;
    }
    uint16_t port = (*server)->port();
    std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                       "\r\n";
    std::string state_request = "POST /v1/ops/state" + head + "\r\n";
    std::string missing_request = "GET /v1/nothing/here" + head + "\r\n";

    load(port, state_request, 200, threads, 100);  // warm-up
    Figures ops = load(port, state_request, 200, threads, per_thread);
    Figures missing = load(port, missing_request, 404, threads, per_thread);

    std::printf("local API, %d connections, %d requests each, one request per connection\n", threads, per_thread);
    std::printf("%-22s %10s %10s %10s %10s %8s\n", "route", "req/s", "mean us", "p50 us", "p99 us", "failed");
    std::printf("%-22s %10.0f %10.1f %10.1f %10.1f %8d\n", "POST /v1/ops/state", ops.per_second, ops.mean_us,
                ops.p50_us, ops.p99_us, ops.failures);
    std::printf("%-22s %10.0f %10.1f %10.1f %10.1f %8d\n", "GET 404", missing.per_second, missing.mean_us,
                missing.p50_us, missing.p99_us, missing.failures);
    std::printf("404 mean time as a share of the state route: %.0f%%\n", 100.0 * missing.mean_us / ops.mean_us);
    return ops.failures + missing.failures == 0 ? 0 : 1;
}
