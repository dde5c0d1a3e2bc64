// One 256 MiB stream between two processes on loopback next to a plain TCP copy of the same bytes, and the
// median round trip of 10,000 sequential short request/answer streams. Prints its figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "quic/endpoint.hpp"
#include "support/bench_tiny.hpp"

using namespace qvn::quic;
using qvn::Result;
using namespace std::chrono_literals;

namespace {

// `total` sizes both the QUIC stream and the TCP copy, and the output prints it as total >> 20
// MiB.
const size_t total = qvn::test::bench_size<size_t>(256u << 20, 4u << 20);

// Adds user and system time into seconds. RUSAGE_CHILDREN counts only children that have been
// waited for, so callers read it before and after waitpid.
double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

EndpointConfig config(uint8_t seed) {
    EndpointConfig c;
    c.secret_seed.fill(seed);
    c.alpn = {"qo-mirrowen/0"};
    c.bind_host = "127.0.0.1";
    return c;
}

// Filled before the clock starts, so neither copy times a 256 MiB memset.
std::vector<uint8_t> big_answer;

// Reads a request of at most 100 bytes. "big" is answered with big_answer, moved into the write;
// anything else is echoed back. Both answers end the stream.
asio::awaitable<void> serve_stream(std::shared_ptr<BiStream> s) {
    auto req = co_await s->read_to_end(100, deadline_in(30s));
    if (!req) co_return;
    if (*req == "big") {
        (void)co_await s->write(std::move(big_answer), true, deadline_in(120s));
    } else {
        std::string out = *req;
        (void)co_await s->write(std::move(out), true, deadline_in(30s));
    }
}

// Accepts streams until accept_bi fails, for example once the connection closes. Each stream gets
// its own coroutine, so streams are served at the same time.
asio::awaitable<void> serve_conn(std::shared_ptr<PeerConn> c) {
    c->admit();
    for (;;) {
        auto s = co_await c->accept_bi(no_deadline);
        if (!s) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, serve_stream(*s), asio::detached);
    }
}

// Asks for "big", then reads in pieces of up to 1 MiB. An empty read marks the end of the stream,
// and the result is the byte count.
asio::awaitable<Result<size_t>> download(std::shared_ptr<PeerConn> c) {
    auto s = co_await c->open_bi(deadline_in(5s));
    if (!s) co_return qvn::error(s.error());
    auto st = co_await (*s)->write(std::string("big"), true, deadline_in(5s));
    if (!st) co_return qvn::error(st.error());
    size_t got = 0;
    for (;;) {
        auto r = co_await (*s)->read_some(1 << 20, deadline_in(60s));
        if (!r) co_return qvn::error(r.error());
        if (r->empty()) break;
        got += r->size();
    }
    co_return got;
}

// The time spans opening the stream, writing "ping" and reading the echo to its end, in
// microseconds.
asio::awaitable<Result<double>> one_round_trip(std::shared_ptr<PeerConn> c) {
    auto t0 = Clock::now();
    auto s = co_await c->open_bi(deadline_in(5s));
    if (!s) co_return qvn::error(s.error());
    auto st = co_await (*s)->write(std::string("ping"), true, deadline_in(5s));
    if (!st) co_return qvn::error(st.error());
    auto r = co_await (*s)->read_to_end(100, deadline_in(5s));
    if (!r) co_return qvn::error(r.error());
    co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The child is forked after listen, so it inherits ls and accepts on it. It sends total bytes of
// 0x5a, and its exit closes the connection, so the parent's recv returns 0 and the loop ends.
void tcp_copy(double& mbps, double& cpu_recv, double& cpu_send) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    // Read before the fork and again after waitpid; the difference is the sending child's CPU
    // time.
    double before_children = cpu_seconds(RUSAGE_CHILDREN);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char> buf(total, 0x5a);
        int c = accept(ls, nullptr, nullptr);
        size_t off = 0;
        while (off < total) {
            ssize_t n = send(c, buf.data() + off, total - off, 0);
            if (n <= 0) _exit(1);
            off += size_t(n);
        }
        close(c);
        _exit(0);
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The receiver's CPU time and the clock start after connect, so setting up the socket is not
    // counted.
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    cpu_recv = cpu_seconds(RUSAGE_SELF) - cpu0;
    waitpid(pid, nullptr, 0);
    cpu_send = cpu_seconds(RUSAGE_CHILDREN) - before_children;
    close(s);
    close(ls);
    mbps = double(got) / 1e6 / secs;
}

}  // namespace

int main() {
    // The QUIC child first, before this process has any threads.
    int fds[2];
    // The pipe carries the child's 2-byte UDP port to the parent.
    if (pipe(fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The answer is filled in the child only, well before the parent starts any clock.
        big_answer.assign(total, 0x5a);
        // The child serves on its own loop; a second runtime answers the streams.
        auto ep = bind_endpoint(config(2));
        if (!ep) _exit(1);
        uint16_t port = (*ep)->port();
        // The parent blocks in read until these two bytes arrive.
        if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::thread t([&] { io.run(); });
        // Accepts one connection within 30 s, then serves until that connection's closed()
        // completes.
        auto conn = run_blocking(io, (*ep)->accept(deadline_in(30s)));
        if (conn) {
            asio::co_spawn(io, serve_conn(*conn), asio::detached);
            (void)run_blocking(io, (*conn)->closed());
        }
        guard.reset();
        io.stop();
        t.join();
        _exit(0);
    }
    // With its own write end closed, the parent's read returns short if the child exits without
    // writing, and main reports that the server did not start.
    close(fds[1]);
    uint16_t port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) {
        fprintf(stderr, "the server process did not start\n");
        return 1;
    }

    auto ep = bind_endpoint(config(1));
    if (!ep) {
        fprintf(stderr, "%s\n", ep.error().c_str());
        return 1;
    }
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    // The server's node id comes from the same seed the child used in config(2), so the only thing
    // exchanged is the port.
    NodeId server = node_id_from_seed(config(2).secret_seed);
    DialTarget target{server, {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port)}, {}};
    auto conn = run_blocking(io, (*ep)->connect(target, deadline_in(10s)));
    if (!conn) {
        fprintf(stderr, "connect: %s\n", conn.error().c_str());
        return 1;
    }

    // Short streams first (warm), then the big one.
    std::vector<double> rtts;
    // The short streams run first and also warm the connection before the bulk download.
    const int round_trips = qvn::test::bench_size(10000, 100);
    for (int i = 0; i < round_trips; ++i) {
        auto r = run_blocking(io, one_round_trip(*conn));
        if (!r) {
            fprintf(stderr, "round trip %d: %s\n", i, r.error().c_str());
            return 1;
        }
        rtts.push_back(*r);
    }
    // Sorting gives the median at size/2 and p90 at size*9/10. For 10,000 round trips these are
    // indices 5,000 and 9,000.
    std::sort(rtts.begin(), rtts.end());

    // Counts only this process's CPU during the download.
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto got = run_blocking(io, download(*conn));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu_recv = cpu_seconds(RUSAGE_SELF) - cpu0;
    if (!got || *got != total) {
        fprintf(stderr, "download: %s\n", got ? "short" : got.error().c_str());
        return 1;
    }
    double quic_mbps = double(*got) / 1e6 / secs;
    (*conn)->close(0, "done");
    // Closing and then dropping the connection lets the child's closed() complete and the child
    // exit. waitpid can then collect its CPU time.
    conn->reset();
    double before_children = cpu_seconds(RUSAGE_CHILDREN);
    waitpid(child, nullptr, 0);
    double cpu_send = cpu_seconds(RUSAGE_CHILDREN) - before_children;  // whole child run: set-up, 10,000 answers, send

    double tcp_mbps = 0, tcp_recv = 0, tcp_send = 0;
    // The TCP copy runs only after the QUIC child has exited, so the two runs do not overlap.
    tcp_copy(tcp_mbps, tcp_recv, tcp_send);

    printf("QUIC %zu MiB stream: %.0f MB/s, receiver CPU %.2f s, sender process CPU %.2f s (whole run)\n", total >> 20,
           quic_mbps, cpu_recv, cpu_send);
    printf("TCP  %zu MiB copy:   %.0f MB/s, receiver CPU %.2f s, sender CPU %.2f s\n", total >> 20, tcp_mbps, tcp_recv,
           tcp_send);
    printf("QUIC/TCP throughput ratio: %.2f\n", quic_mbps / tcp_mbps);
    printf("%d sequential short streams: median round trip %.0f us (p90 %.0f us)\n", round_trips, rtts[rtts.size() / 2],
           rtts[rtts.size() * 9 / 10]);
    // The endpoint is released before the loop stops and its thread is joined.
    ep->reset();
    guard.reset();
    io.stop();
    t.join();
    return 0;
}
