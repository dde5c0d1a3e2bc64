// A member's connect and first answer while strangers open 80 handshakes a second and never finish them,
// next to the same on a quiet endpoint: from one address, from 40 addresses, and (for comparison) with the
// per-address share and the Retry check turned off. Prints its figures side by side.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "../tests/support/half_open.hpp"
#include "quic/endpoint.hpp"
#include "support/bench_tiny.hpp"

using namespace qvn::quic;
using qvn::Result;
using namespace std::chrono_literals;

namespace {

constexpr double flood_per_second = 80;

// Each endpoint's secret seed is one byte repeated; the client uses 1 and every server uses 2, all
// bound on loopback.
EndpointConfig config(uint8_t seed) {
    EndpointConfig c;
    c.secret_seed.fill(seed);
    c.alpn = {"qo-mirrowen/0"};
    c.bind_host = "127.0.0.1";
    return c;
}

// Echoes the request, up to 100 bytes, back on the same stream; join counts a run only if it reads
// "ping" back.
asio::awaitable<void> answer(std::shared_ptr<BiStream> s) {
    auto req = co_await s->read_to_end(100, deadline_in(10s));
    if (!req) co_return;
    std::string out = *req;
    (void)co_await s->write(std::move(out), true, deadline_in(10s));
}

asio::awaitable<void> serve_conn(std::shared_ptr<PeerConn> conn) {
    conn->admit();
    for (;;) {
        auto s = co_await conn->accept_bi(no_deadline);
        if (!s) co_return;
        // Streams on one connection are answered one after another.
        co_await answer(*s);
    }
}

asio::awaitable<void> serve(std::shared_ptr<Endpoint> ep) {
    for (;;) {
        auto c = co_await ep->accept(no_deadline);
        if (!c) co_return;
        // Each connection gets its own coroutine, so accepting goes on while one is being served.
        asio::co_spawn(co_await asio::this_coro::executor, serve_conn(*c), asio::detached);
    }
}

// One connect plus one request and answer; milliseconds, or nothing when it failed by the deadline.
asio::awaitable<std::optional<double>> join(std::shared_ptr<Endpoint> a, DialTarget t, Clock::duration limit) {
    auto start = Clock::now();
    // One deadline covers every step, so `limit` bounds the whole join; the time is taken before
    // the close, so the close is not counted.
    Deadline d = start + limit;
    auto c = co_await a->connect(t, d);
    if (!c) co_return std::nullopt;
    auto s = co_await (*c)->open_bi(d);
    if (!s) co_return std::nullopt;
    auto w = co_await (*s)->write(std::string("ping"), true, d);
    if (!w) co_return std::nullopt;
    auto r = co_await (*s)->read_to_end(100, d);
    if (!r || *r != "ping") co_return std::nullopt;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    (*c)->close(0, "done");
    co_return ms;
}

struct Figures {
    double median_ms = 0, worst_ms = 0;
    int failed = 0, runs = 0;
};

// `flood_from` empty: no flood.
Figures measure(asio::io_context& io, EndpointConfig server, const std::vector<std::string>& flood_from, int runs,
                Clock::duration limit) {
    // Fresh endpoints for each case, so no state from an earlier flood carries over; a failed bind
    // ends the whole bench.
    auto b = bind_endpoint(server);
    auto a = bind_endpoint(config(1));
    if (!a || !b) {
        std::fprintf(stderr, "bind failed\n");
        std::exit(1);
    }
    asio::co_spawn(io, serve(*b), asio::detached);
    DialTarget t{(*b)->node_id(), {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), (*b)->port())}, {}};
    std::optional<qvn::test::HalfOpenClient> flood;
    if (!flood_from.empty()) {
        flood.emplace(flood_from);
        flood->start((*b)->port(), flood_per_second);
        std::this_thread::sleep_for(2s);  // long enough to fill 64 slots twice over
    }
    Figures f;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // Joins run one at a time, each blocking until its coroutine on `io` finishes.
        auto ms = run_blocking(io, join(*a, t, limit));
        ++f.runs;
        if (ms) times.push_back(*ms);
        else ++f.failed;
    }
    if (flood) flood->stop();
    (*a)->close();
    (*b)->close();
    // Failed runs are left out; the median takes the upper middle (index 4 of 9, or index 1 of 2),
    // and both figures stay 0 when every run failed.
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        f.median_ms = times[times.size() / 2];
        f.worst_ms = times.back();
    }
    return f;
}

void print(const char* name, const Figures& f, double quiet) {
    if (f.failed == f.runs) {
        std::printf("  %-34s   all %d failed\n", name, f.runs);
        return;
    }
    // The last column is this median over the quiet one, or 0 when the quiet case has no median.
    std::printf("  %-34s %8.1f %8.1f %6d/%-3d %6.2fx\n", name, f.median_ms, f.worst_ms, f.runs - f.failed, f.runs,
                quiet > 0 ? f.median_ms / quiet : 0.0);
}

}  // namespace

int main() {
    asio::io_context io;
    // The guard keeps io.run from returning between coroutines; the runner thread drives every
    // coroutine while main blocks on results.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    // 9 joins per case, or 2 in a tiny run.
    const int runs = qvn::test::bench_size(9, 2);
    const auto one = qvn::test::HalfOpenClient::loopback_ips(2, 1);
    const auto many = qvn::test::HalfOpenClient::loopback_ips(2, 40);
    Figures quiet = measure(io, config(2), {}, runs, 10s);
    Figures flood_one = measure(io, config(2), one, runs, 10s);
    Figures flood_many = measure(io, config(2), many, runs, 10s);
    EndpointConfig unguarded = config(2);
    // With both limits at 64, this case runs fewer joins, each limited to 3 s.
    unguarded.handshakes_per_address = 64;
    unguarded.retry_above = 64;
    Figures open_door = measure(io, unguarded, many, qvn::test::bench_size(3, 1), 3s);

    std::printf("a member's connect and first answer on loopback, %d runs each, %.0f half-open handshakes/s\n", runs,
                flood_per_second);
    std::printf("  %-34s %8s %8s %10s %7s\n", "", "median", "worst", "ok", "vs quiet");
    print("quiet", quiet, quiet.median_ms);
    print("flood from one address", flood_one, quiet.median_ms);
    print("flood from 40 addresses", flood_many, quiet.median_ms);
    print("40 addresses, share and Retry off", open_door, quiet.median_ms);
    // Passing needs no failed join in either flood case and each flood median at most twice the
    // quiet one; the case with both limits at 64 is shown but not judged.
    bool within = flood_one.failed == 0 && flood_many.failed == 0 && flood_one.median_ms <= 2 * quiet.median_ms &&
                  flood_many.median_ms <= 2 * quiet.median_ms;
    std::printf("flooded join within 2x of the quiet join: %s\n", within ? "yes" : "NO");

    // Release the guard and stop the context before joining, or the runner would never return.
    guard.reset();
    io.stop();
    runner.join();
    // A tiny run exits 0 whatever the figures.
    return within || qvn::test::bench_tiny() ? 0 : 1;
}
