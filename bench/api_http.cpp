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

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/lifecycle.hpp"
#include "app/app.hpp"
#include "support/api_load.hpp"
#include "support/busy_room.hpp"

using namespace qvn;
using Clock = std::chrono::steady_clock;

namespace {

const std::string token(48, 'a');

void print_row(const char* route, const char* how, const test::LoadFigures& f) {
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
    const uint16_t port = test::serve_api(*app, token);
    if (port == 0) return 1;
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
    test::ApiClient once{port, false};
    if (!once.request(state_request, 200)) {
        std::fprintf(stderr, "the state route did not answer 200\n");
        return 1;
    }
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
    size_t state_bytes = 0;
    {
        int fd = test::api_connect(port);
        if (fd >= 0 && ::send(fd, state_request.data(), state_request.size(), MSG_NOSIGNAL) > 0)
            if (auto answer = test::read_api_answer(fd)) state_bytes = answer->size();
        if (fd >= 0) ::close(fd);
    }
    test::api_load(port, state_request, 200, false, threads, std::min(per_thread, 20));

    const int state_per_thread = std::max(1, per_thread / 10);
    test::LoadFigures state_once = test::api_load(port, state_request, 200, false, threads, state_per_thread);
    test::LoadFigures state_kept = test::api_load(port, with_keep_alive(state_request), 200, true, threads, state_per_thread);
    test::LoadFigures missing_once = test::api_load(port, missing_request, 404, false, threads, per_thread);
    test::LoadFigures missing_kept = test::api_load(port, with_keep_alive(missing_request), 404, true, threads, per_thread);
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
