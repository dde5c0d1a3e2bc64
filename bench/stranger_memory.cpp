// The memory of a running qvn while 1,000 strangers connect to it: each finishes its handshake from one of 64
// loopback addresses, opens streams and sends into them, and is never admitted. Prints qvn's resident memory
// before, at the peak and at the end, and how many strangers it still holds. While they are held, a member
// PC of qvn's room (joined before the flood) restarts and must connect again. Argument: the number of strangers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/identity.hpp"
#include "e2e/qvn_process.hpp"
#include "quic/endpoint.hpp"
#include "support/bench_tiny.hpp"
#include "support/half_open.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qvn::quic;
using qvn::e2e::eventually;
using qvn::e2e::QvnProcess;
using namespace std::chrono_literals;

namespace {

constexpr int sources = 64;
constexpr int streams_per_stranger = 8;
constexpr size_t sent_per_stream = 256 * 1024;  // far past a stranger's window

// VmRSS of `pid` in MiB; 0 when it cannot be read.
double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

struct Tally {
    std::mutex m;
    std::vector<std::shared_ptr<PeerConn>> conns;
    std::vector<std::shared_ptr<BiStream>> streams;  // held open while the bench runs
    std::atomic<int> connected{0}, failed{0}, settled{0};
};

// One stranger: connects, opens its streams, writes into each until the window stops it, then holds on.
asio::awaitable<void> stranger(std::shared_ptr<Endpoint> ep, DialTarget target, Tally& tally) {
    auto c = co_await ep->connect(target, deadline_in(60s));
    if (!c) {
        ++tally.failed;
        ++tally.settled;
        co_return;
    }
    ++tally.connected;
    {
        std::lock_guard g(tally.m);
        tally.conns.push_back(*c);
    }
    for (int i = 0; i < streams_per_stranger; ++i) {
        auto s = co_await (*c)->open_bi(deadline_in(2s));
        if (!s) break;
        (void)co_await (*s)->write(std::string(sent_per_stream, 'x'), false, deadline_in(2s));
        std::lock_guard g(tally.m);
        tally.streams.push_back(*s);
    }
    ++tally.settled;
}

// Whether `pc`'s own state shows `other` connected.
bool shows_connected(const QvnProcess& pc, const std::string& other) {
    const qvn::Json state = pc.state();
    const qvn::Json* p = qvn::e2e::peer_in(state, other);
    return p && qvn::field(*p, "connected") == qvn::Json(true);
}

// B joins A's new room through the relay, A approving; false when a step fails.
bool join_room(const QvnProcess& a, const QvnProcess& b) {
    using qvn::Json;
    using qvn::field;
    using qvn::string_field;
    if (a.op("create_room", Json{{"name", "Team"}}).status != 200) return false;
    auto code = a.op("create_invite", Json{{"reuse", false}});
    if (code.status != 200 || !code.body.is_string()) return false;
    if (b.op("join_room", Json{{"code", code.body.get<std::string>()}}).status != 200) return false;
    std::string asker;
    const bool asked = eventually(
        [&] {
            const Json asks = field(a.state(), "asks");
            if (!asks.is_array() || asks.size() != 1) return false;
            asker = string_field(asks[0], "id").value_or("");
            return true;
        },
        30s);
    if (!asked || asker != b.id()) return false;
    if (a.op("answer_ask", Json{{"id", asker}, {"approve", true}}).status != 200) return false;
    return eventually([&] { return shows_connected(a, b.id()) && shows_connected(b, a.id()); }, 30s);
}

}  // namespace

int main(int argc, char** argv) {
    const int strangers = argc > 1 ? std::max(1, std::atoi(argv[1])) : qvn::test::bench_size(1000, 40);
    qvn::test::TempDir dir("qvn-bench-strangers");
    qvn::e2e::RelayProcess relay;
    if (!relay.start(dir.path / "relay")) {
        std::fprintf(stderr, "the relay did not start:\n%s\n", relay.log_text().c_str());
        return 1;
    }
    const fs::path data = dir.path / "a" / "data";
    fs::create_directories(data);
    auto identity = qvn::load_identity_key(data);
    if (!identity) {
        std::fprintf(stderr, "no identity: %s\n", identity.error().c_str());
        return 1;
    }
    NodeId node{};
    std::memcpy(node.data(), identity->key.public_key().data(), node.size());

    QvnProcess::Options options;
    options.relay_ca = relay.ca_file();
    // A sanitized build keeps freed memory in quarantine and a stack per allocation: neither is the app's.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0:malloc_context_size=0"}};
    auto start_pc = [&](QvnProcess& pc, const std::string& name) {
        options.settings = qvn::Json{{"name", name}, {"relay_servers", qvn::Json::array({relay.url()})}};
        if (pc.start(dir.path / name, options)) return true;
        std::fprintf(stderr, "%s did not start: %s\n%s\n", name.c_str(), pc.failure().c_str(), pc.log_text().c_str());
        return false;
    };
    QvnProcess a, b;
    if (!start_pc(a, "a") || !start_pc(b, "b")) return 1;
    if (!join_room(a, b)) {
        std::fprintf(stderr, "B did not join A's room\nA:\n%s\nB:\n%s\n", a.log_text().c_str(), b.log_text().c_str());
        return 1;
    }
    const pid_t qvn = a.pid();
    const auto port = qvn::test::peer_udp_port_in_log(a.log_text());
    if (!port) {
        std::fprintf(stderr, "A's log names no UDP port:\n%s\n", a.log_text().c_str());
        return 1;
    }
    std::this_thread::sleep_for(2s);  // past start-up's own allocations
    const double before = rss_mib(qvn);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    std::vector<std::shared_ptr<Endpoint>> eps;
    auto end_loop = [&] {
        for (auto& ep : eps) ep->close();
        work.reset();
        io.stop();
        loop.join();
    };
    for (int i = 0; i < sources; ++i) {
        EndpointConfig c;
        randombytes_buf(c.secret_seed.data(), c.secret_seed.size());
        c.alpn = {"qo-mirrowen/0"};
        c.bind_host = "127.0.3." + std::to_string(i + 1);
        auto ep = bind_endpoint(c);
        if (!ep) {
            std::fprintf(stderr, "bind %s failed: %s\n", c.bind_host.c_str(), ep.error().c_str());
            end_loop();
            return 1;
        }
        eps.push_back(*ep);
    }
    const DialTarget target{node, {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), *port)}, {}};
    Tally tally;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < strangers; ++i) asio::co_spawn(io, stranger(eps[size_t(i % sources)], target, tally), asio::detached);

    double peak = before;
    auto sample = [&] { peak = std::max(peak, rss_mib(qvn)); };
    while (tally.settled.load() < strangers && std::chrono::steady_clock::now() - started < 120s) {
        sample();
        std::this_thread::sleep_for(100ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
        sample();  // what arrived last is still being taken in
        std::this_thread::sleep_for(100ms);
    }
    auto held_now = [&] {
        int held = 0;
        std::lock_guard g(tally.m);
        for (auto& c : tally.conns)
            if (!c->close_reason()) ++held;
        return held;
    };
    const int held = held_now();

    // A member comes back while the strangers are held: B stops, A sees it gone, B starts again.
    b.stop();
    const bool gone = eventually([&] { return !shows_connected(a, b.id()); }, 60s, 100ms);
    const auto back_from = std::chrono::steady_clock::now();
    const bool back = gone && b.start(dir.path / "b", options) && eventually(
        [&] {
            sample();
            return shows_connected(a, b.id()) && shows_connected(b, a.id());
        },
        60s, 100ms);
    const double back_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - back_from).count();
    const int held_then = held_now();
    const double end = rss_mib(qvn);

    std::printf("qvn with %d strangers from %d addresses (%d streams each, %zu KiB sent into each stream)\n",
                strangers, sources, streams_per_stranger, sent_per_stream / 1024);
    std::printf("  connected %d, failed %d, still open after the flood %d, in %.1f s\n", tally.connected.load(),
                tally.failed.load(), held, seconds);
    std::printf("  RSS before %.1f MiB, peak %.1f MiB (+%.1f), end %.1f MiB\n", before, peak, peak - before, end);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("  (qvn is an AddressSanitizer build: its memory runs well above a release build's)\n");
#endif
    const double peak_mb = peak * 1.048576;
    std::printf("  peak %.0f MB against the target of under 200 MB: %s\n", peak_mb,
                qvn::test::bench_tiny() ? "not judged at a tiny size" : peak_mb < 200 ? "met" : "NOT met");
    if (back)
        std::printf("  member B connected again in %.1f s while %d strangers were still open\n", back_s, held_then);
    else
        std::printf("  member B did NOT connect again within 60 s (%d strangers still open)\n", held_then);

    end_loop();
    if (!back) std::fprintf(stderr, "A:\n%s\nB:\n%s\n", a.log_text().c_str(), b.log_text().c_str());
    return back ? 0 : 1;
}
