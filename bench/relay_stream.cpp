// One 256 MiB stream between two endpoints on loopback, first on a direct path, then through a relay (a
// child process running the relay server), in the same run. Prints MB/s of both and the relay's CPU seconds
// per GiB carried.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "quic/endpoint.hpp"
#include "quic/relay_server.hpp"
#include "support/test_certs.hpp"
#include "support/bench_tiny.hpp"

using namespace qvn::quic;
using qvn::Result;
using namespace std::chrono_literals;

namespace {

// Both stream writes and reads move data in 1 MiB chunks.
const size_t total = qvn::test::bench_size<size_t>(256u << 20, 4u << 20);
constexpr size_t chunk = 1u << 20;

// Parses /proc/<pid>/stat after the last ')', because the command name may itself contain spaces
// or ')'. The text after ") " begins at field 3. Fields 14 and 15 are user and system clock ticks,
// divided by _SC_CLK_TCK. An unreadable file gives 0.
double proc_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Counts bytes until a read fails or returns empty. It then finishes its own side, which lets
// push's read_to_end complete, and reports the count through the promise.
asio::awaitable<void> sink(std::shared_ptr<BiStream> s, std::promise<size_t>* done) {
    size_t got = 0;
    for (;;) {
        auto r = co_await s->read_some(1 << 20, deadline_in(120s));
        if (!r || r->empty()) break;
        got += r->size();
    }
    auto st = co_await s->finish(deadline_in(10s));
    (void)st;
    done->set_value(got);
}

// On a failed accept the promise is set to 0, so transfer's got.get() does not wait forever.
asio::awaitable<void> accept_one(std::shared_ptr<PeerConn> c, std::promise<size_t>* done) {
    auto s = co_await c->accept_bi(deadline_in(30s));
    if (!s) {
        done->set_value(0);
        co_return;
    }
    co_await sink(*s, done);
}

// Writes total / chunk chunks, each filled with one letter cycling from 'a' to 'z'. The fin flag
// rides on the last chunk, where sent + chunk >= total: for 256 MiB that is the write at sent =
// 255 MiB. Waiting for the peer's finish ends the timing only after the receiver has everything.
asio::awaitable<Result<bool>> push(std::shared_ptr<PeerConn> c) {
    auto s = co_await c->open_bi(deadline_in(10s));
    if (!s) co_return qvn::error(s.error());
    auto stream = *s;
    for (size_t sent = 0; sent < total; sent += chunk) {
        std::string data(chunk, char('a' + (sent / chunk) % 26));
        auto st = co_await stream->write(std::move(data), sent + chunk >= total, deadline_in(120s));
        if (!st) co_return qvn::error(st.error());
    }
    auto d = co_await stream->read_to_end(16, deadline_in(120s));
    if (!d) co_return qvn::error(d.error());
    co_return true;
}

// MB/s of one 256 MiB stream from a to b, or a negative number on failure.
double transfer(asio::io_context& io, Endpoint& a, Endpoint& b, DialTarget target) {
    // As in the other benches, accept is called after connect returns and picks up that
    // connection.
    auto dial = run_blocking(io, a.connect(target, deadline_in(15s)));
    if (!dial) {
        std::fprintf(stderr, "dial failed: %s\n", dial.error().c_str());
        return -1;
    }
    auto acc = run_blocking(io, b.accept(deadline_in(15s)));
    if (!acc) return -1;
    std::promise<size_t> done;
    auto got = done.get_future();
    // The receiving side runs on the io thread, while push blocks the main thread.
    asio::co_spawn(io, accept_one(*acc, &done), asio::detached);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_blocking(io, push(*dial));
    // Blocks until sink or accept_one has set the promise.
    size_t n = got.get();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || n != total) {
        std::fprintf(stderr, "transfer failed: %s (%zu bytes)\n", r ? "short" : r.error().c_str(), n);
        return -1;
    }
    (*dial)->close(0, "done");
    return double(total) / 1e6 / secs;
}

EndpointConfig config(uint8_t seed) {
    EndpointConfig c;
    c.secret_seed.fill(seed);
    c.alpn = {"qo-mirrowen/0"};
    c.bind_host = "127.0.0.1";
    return c;
}

}  // namespace

int main() {
    ::setenv("QVN_TEST", "", 1);
    char tmpl[] = "/tmp/qvn-bench-relay-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    auto certs = make_test_certs(dir, {"localhost"}, {"127.0.0.1"});
    if (!certs) {
        std::fprintf(stderr, "%s\n", certs.error().c_str());
        return 1;
    }
    // The relay runs in a child process, so that its CPU time is its own.
    int ports[2];
    // The pipe carries two ports from the child. A child whose server failed to start writes
    // zeros, which the parent catches through p[0] == 0.
    if (::pipe(ports) != 0) return 1;
    pid_t relay_pid = ::fork();
    if (relay_pid == 0) {
        RelayServerConfig rc;
        rc.listen_host = "127.0.0.1";
        rc.port = 0;
        rc.udp_port = 0;
        rc.cert_file = certs->cert_file.string();
        rc.key_file = certs->key_file.string();
        rc.rate_bytes_per_s = 0;  // the bench measures the relay, not its abuse limit
        auto server = start_relay_server(rc);
        uint16_t p[2] = {server ? (*server)->port() : uint16_t(0), server ? (*server)->udp_port() : uint16_t(0)};
        if (::write(ports[1], p, sizeof p) != sizeof p) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    uint16_t p[2] = {0, 0};
    if (::read(ports[0], p, sizeof p) != sizeof p || p[0] == 0) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    // Seeds 1 and 2 are used for the direct path; the relayed pair uses seeds 3 and 4.
    auto a = bind_endpoint(config(1)), b = bind_endpoint(config(2));
    double direct = -1, relayed = -1, relay_cpu = 0;
    if (a && b) {
        DialTarget t{(*b)->node_id(), {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), (*b)->port())}, {}};
        direct = transfer(io, **a, **b, t);
    }
    // The direct endpoints are closed before the relayed ones are bound.
    if (a) (*a)->close();
    if (b) (*b)->close();
    auto rcfg = [&](uint8_t seed) {
        auto c = config(seed);
        c.relay_urls = {"https://127.0.0.1:" + std::to_string(p[0]) + "/"};
        c.relay_port = p[1];
        c.test_ca_file = certs->ca_file.string();
        c.relay_only = true;
        return c;
    };
    auto ra = bind_endpoint(rcfg(3)), rb = bind_endpoint(rcfg(4));
    if (ra && rb) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && !((*ra)->home_relay() && (*rb)->home_relay()))
            std::this_thread::sleep_for(20ms);
        // Relay CPU is sampled only around the relayed transfer, so the waits before it are not
        // counted.
        double cpu0 = proc_cpu_seconds(relay_pid);
        relayed = transfer(io, **ra, **rb, DialTarget{(*rb)->node_id(), {}, {}});
        relay_cpu = proc_cpu_seconds(relay_pid) - cpu0;
    }
    ::kill(relay_pid, SIGKILL);
    ::waitpid(relay_pid, nullptr, 0);
    guard.reset();
    io.stop();
    runner.join();
    std::filesystem::remove_all(dir);

    // A GiB is 2^30 bytes. For example, 256 MiB is 0.25 GiB, so 0.5 s of relay CPU prints as 2.00
    // s per GiB.
    double gib = double(total) / double(1u << 30);
    std::printf("relay_stream: %zu MiB one stream on loopback\n", total >> 20);
    std::printf("  direct path   %8.1f MB/s\n", direct);
    std::printf("  through relay %8.1f MB/s  (%.2f of direct)\n", relayed, direct > 0 ? relayed / direct : 0.0);
    std::printf("  relay CPU     %8.2f s per GiB carried\n", relay_cpu / gib);
    // Exit code 0 only when both transfers gave a positive rate.
    return direct > 0 && relayed > 0 ? 0 : 1;
}
