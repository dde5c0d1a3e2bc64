// The memory of a running qvn while 1,000 strangers connect to it: each finishes its handshake from one of 64
// loopback addresses, opens streams and sends into them, and is never admitted. Prints qvn's resident memory
// before, at the peak and at the end, and how many strangers it still holds. Argument: the number of strangers.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "../tests/support/half_open.hpp"
#include "app/identity.hpp"
#include "build_info.hpp"
#include "quic/endpoint.hpp"
#include "support/bench_tiny.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qvn::quic;
using namespace std::chrono_literals;

namespace {

constexpr int sources = 64;
constexpr int streams_per_stranger = 8;
constexpr size_t sent_per_stream = 256 * 1024;  // far past a stranger's window

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// VmRSS of `pid` in MiB; 0 when it cannot be read.
double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

pid_t start_qvn(const fs::path& data, const fs::path& test) {
    const std::string qvn = (fs::path(qvn::build::binary_dir) / "qvn").string();
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("QVN_DIR", data.c_str(), 1);
        ::setenv("QVN_TEST", test.c_str(), 1);
        ::setenv("QVN_API_PORT", "0", 1);
        // A sanitized build keeps freed memory in quarantine and a stack per allocation: neither is the app's.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0:malloc_context_size=0", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QVN_RELAY_ONLY");
        ::execl(qvn.c_str(), qvn.c_str(), "--api", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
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

}  // namespace

int main(int argc, char** argv) {
    const int strangers = argc > 1 ? std::max(1, std::atoi(argv[1])) : qvn::test::bench_size(1000, 40);
    qvn::test::TempDir dir("qvn-bench-strangers");
    const fs::path data = dir.path / "data", test = dir.path / "test";
    fs::create_directories(data);
    fs::create_directories(test);
    auto identity = qvn::load_identity_key(data);
    if (!identity) {
        std::fprintf(stderr, "no identity: %s\n", identity.error().c_str());
        return 1;
    }
    NodeId node{};
    std::memcpy(node.data(), identity->key.public_key().data(), node.size());
    std::ofstream(data / "settings.json") << R"({"name": "Bench"})";

    const pid_t qvn = start_qvn(data, test);
    std::optional<uint16_t> port;
    for (auto until = std::chrono::steady_clock::now() + 60s; !port && std::chrono::steady_clock::now() < until;) {
        port = qvn::test::peer_udp_port_in_log(read_text(data / "log.txt"));
        if (!port) std::this_thread::sleep_for(50ms);
    }
    auto stop_qvn = [&] {
        ::kill(qvn, SIGTERM);
        int status = 0;
        ::waitpid(qvn, &status, 0);
    };
    if (!port) {
        std::fprintf(stderr, "qvn did not start:\n%s\n", read_text(data / "log.txt").c_str());
        stop_qvn();
        return 1;
    }
    std::this_thread::sleep_for(2s);  // past start-up's own allocations
    const double before = rss_mib(qvn);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    std::vector<std::shared_ptr<Endpoint>> eps;
    for (int i = 0; i < sources; ++i) {
        EndpointConfig c;
        randombytes_buf(c.secret_seed.data(), c.secret_seed.size());
        c.alpn = {"qo-mirrowen/0"};
        c.bind_host = "127.0.3." + std::to_string(i + 1);
        auto ep = bind_endpoint(c);
        if (!ep) {
            std::fprintf(stderr, "bind %s failed: %s\n", c.bind_host.c_str(), ep.error().c_str());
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
    const double end = rss_mib(qvn);
    int held = 0;
    {
        std::lock_guard g(tally.m);
        for (auto& c : tally.conns)
            if (!c->close_reason()) ++held;
    }

    std::printf("qvn with %d strangers from %d addresses (%d streams each, %zu KiB sent into each stream)\n",
                strangers, sources, streams_per_stranger, sent_per_stream / 1024);
    std::printf("  connected %d, failed %d, still open at the end %d, in %.1f s\n", tally.connected.load(),
                tally.failed.load(), held, seconds);
    std::printf("  RSS before %.1f MiB, peak %.1f MiB (+%.1f), end %.1f MiB (target: under 200 MB)\n", before, peak,
                peak - before, end);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("  (qvn is an AddressSanitizer build: its memory runs well above a release build's)\n");
#endif

    for (auto& ep : eps) ep->close();
    work.reset();
    io.stop();
    loop.join();
    stop_qvn();
    return 0;
}
