// Copying a member's track: a 256 MiB "m" track in 4 MiB pieces, copied by fetch_pieces from one
// App to another over loopback QUIC on a direct path, then through a qvn-relay child (no rate
// limit of its own), and the same files over raw loopback TCP, in one run with an upload limit of
// 100,000 Mbit/s. Then a shorter copy at 80 Mbit/s against the limit. Prints MB/s and ratios;
// the targets are printed, not enforced: direct at least 0.3 of TCP, relayed at least 0.5 of
// direct, and 80 Mbit/s within 3 % of the limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "app/app.hpp"
#include "base/files.hpp"
#include "net/fetch.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_table.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "record/pieces.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "support/test_certs.hpp"

namespace fs = std::filesystem;
using namespace qvn;
using namespace std::chrono_literals;

namespace {

// The size_t cast comes before the multiply, so 64 pieces of 4,194,304 bytes (4u << 20) give
// 268,435,456 bytes, which is 256 MiB.
constexpr uint32_t pieces = 64;
constexpr size_t piece_size = 4u << 20;
constexpr size_t total = size_t(pieces) * piece_size;
constexpr uint32_t paced_pieces = 8;  // 32 MiB: about 3.4 s at 80 Mbit/s
const std::string set_id = "2026-10-19 21-30-00";
const std::string capture = "1700000000000";

// One side of the copy: an App and the PeerNet constructed from that same App.
struct Pc {
    std::shared_ptr<App> app;
    std::shared_ptr<net::PeerNet> net;
};

// Every byte of the 32-byte seed equals n, so each side gets its own repeatable signing key and
// its own folder dir/pcN. The upload limit starts at 100,000 Mbit/s, the value main restores after
// the paced run.
Pc make_pc(const fs::path& dir, uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed.fill(n);
    Pc pc;
    pc.app = std::make_shared<App>(SigningKey::from_seed(seed));
    pc.app->data_dir = dir / ("pc" + std::to_string(n));
    fs::create_directories(pc.app->data_dir);
    pc.app->limit_mbps.set(100000.0);
    pc.net = std::make_shared<net::PeerNet>(pc.app);
    return pc;
}

quic::EndpointConfig config(uint8_t seed) {
    quic::EndpointConfig c;
    c.secret_seed.fill(seed);
    c.alpn = {"qo-mirrowen/0"};
    c.bind_host = "127.0.0.1";
    return c;
}

// Uses the steady clock, so a change to the wall clock does not bend a measurement.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// When the fetch fails, the defaults stay: the rate is -1 and identical is false. The report then
// prints a negative rate and "COPY DIFFERS".
struct Copy {
    double mb_s = -1;
    bool identical = false;
};

// B copies pieces 1..n of A's track over `ba` (A serves it on `ab`).
Copy fetch_copy(asio::io_context& io, Pc& a, Pc& b, std::shared_ptr<quic::PeerConn> ab,
                std::shared_ptr<quic::PeerConn> ba, const std::string& room, const net::ExpectedFiles& expected,
                uint32_t n) {
    // A's accepted connection is admitted first, and only then does it serve B's requests. Serving
    // runs detached on the io_context threads, so fetch_copy does not wait on it.
    ab->admit();
    asio::co_spawn(io, net::serve_peer_streams(a.net, ab), asio::detached);
    // This is B's folder for the same capture and series. The paced run reuses it, so it is
    // emptied first; otherwise pieces left by the 64-piece run would already be there.
    auto folder = *capture_dir(*b.app, room, set_id, own_id_text(*a.app), capture, "m");
    std::error_code ec;
    fs::remove_all(folder, ec);
    // Asks for pieces "from" 1 "to" n, both ends inclusive, of A's "m" series.
    Json request{{"t", "follow"}, {"room", room},   {"owner", own_id_text(*a.app)}, {"capture", capture},
                 {"series", "m"}, {"set", set_id}, {"from", 1},                     {"to", n}};
    // The clock covers only fetch_pieces. Connecting and the start of serving fall outside it.
    const auto t0 = std::chrono::steady_clock::now();
    auto got = quic::run_blocking(io, net::fetch_pieces(b.app, ba, request, expected));
    const double secs = seconds_since(t0);
    Copy out;
    if (!got) {
        std::fprintf(stderr, "fetch failed: %s\n", got.error().c_str());
        return out;
    }
    // The rate is in MB of 10^6 bytes. For example, 268,435,456 bytes in 2.0 s give 134.2 MB/s.
    out.mb_s = double(*got) / 1e6 / secs;
    // First the byte count must be exactly n * piece_size. Then each piece's SHA-256 must match
    // the expected one, and the loop stops at the first mismatch or unreadable file.
    out.identical = *got == uint64_t(n) * piece_size;
    for (uint32_t i = 1; i <= n && out.identical; ++i) {
        auto h = hash_file(folder / piece_name(i));
        out.identical = h && h->sha256 == expected.at(i).sha256;
    }
    // Only B's end is closed here, with code 0, after the check.
    ba->close(0, "done");
    return out;
}

// The same files over one loopback TCP connection: read and sent on one side, received and
// written on the other.
double tcp_copy(const fs::path& from, const fs::path& to) {
    // The zeroed address asks for port 0, so the kernel picks one. getsockname then writes that
    // port back into addr, which the sender thread dials. Any failed setup step returns -1 before
    // the clock starts.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    fs::create_directories(to);
    const auto t0 = std::chrono::steady_clock::now();
    // The sender streams all 64 pieces back to back with no framing. The receiver cuts the stream
    // into files by counting piece_size bytes.
    std::thread sender([&] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        std::vector<uint8_t> buf(1 << 16);
        for (uint32_t i = 1; i <= pieces; ++i) {
            UniqueFd fd(::open((from / piece_name(i)).c_str(), O_RDONLY | O_CLOEXEC));
            for (ssize_t r; (r = ::read(fd.get(), buf.data(), buf.size())) > 0;)
                if (!write_all(s, std::span<const uint8_t>(buf.data(), size_t(r)))) break;
        }
        ::close(s);
    });
    // If accept fails, c stays negative, the receive loop never runs, got stays 0 and the result
    // is -1.
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    // Each output file is meant to get exactly piece_size bytes. EOF or an error breaks the inner
    // loop, so got ends short of total.
    for (uint32_t i = 1; i <= pieces && c >= 0; ++i) {
        UniqueFd out(::open((to / piece_name(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        size_t left = piece_size;
        while (left > 0) {
            // Reading at most `left` bytes means one read never runs across two pieces.
            ssize_t r = ::read(c, buf.data(), std::min(left, buf.size()));
            if (r <= 0) break;
            if (!write_all(out.get(), std::span<const uint8_t>(buf.data(), size_t(r)))) break;
            left -= size_t(r);
            got += size_t(r);
        }
    }
    // The join comes before the clock stops, so the time includes the sender finishing.
    sender.join();
    const double secs = seconds_since(t0);
    if (c >= 0) ::close(c);
    ::close(listener);
    // A rate is given only when all 268,435,456 bytes arrived; otherwise the result is -1.
    return got == total ? double(total) / 1e6 / secs : -1;
}

// qvn-relay beside the bench's folder, started on free ports with no rate limit; its pid and ports.
struct RelayChild {
    // A pid of -1 or ports of 0 mean the relay did not start; main checks tcp != 0.
    pid_t pid = -1;
    uint16_t tcp = 0, udp = 0;
};

RelayChild start_relay(const fs::path& dir, const quic::TestCerts& certs) {
    RelayChild r;
    // The path comes from /proc/self/exe and goes two directories up from the bench binary, so it
    // does not depend on the working directory.
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "qvn-relay";
    const fs::path log = dir / "relay.log";
    // Port 0 for both TCP and UDP lets the relay choose free ports. It then reports them in its
    // log.
    std::vector<std::string> args = {exe.string(), "--cert", certs.cert_file.string(), "--key", certs.key_file.string(),
                                     "--listen", "127.0.0.1", "--port", "0", "--udp-port", "0", "--rate-mbps", "0"};
    r.pid = ::fork();
    // The child's stderr goes to relay.log, and the parent reads the ports from there. If execv
    // fails, the child exits with 127.
    if (r.pid == 0) {
        // The fd is close-on-exec, but dup2 clears that flag on descriptor 2. So stderr survives
        // execv while the original fd does not.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Polls the whole log up to 500 times, 20 ms apart, for about 10 s in all. On a timeout the
    // ports stay 0 but the pid is set, so main still kills the child.
    const std::regex ports("listening on TCP port (\\d+), UDP port (\\d+)");
    for (int i = 0; i < 500; ++i) {
        std::ifstream f(log);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::smatch m;
        if (std::regex_search(text, m, ports)) {
            r.tcp = uint16_t(std::stoi(m[1]));
            r.udp = uint16_t(std::stoi(m[2]));
            return r;
        }
        std::this_thread::sleep_for(20ms);
    }
    return r;
}

}  // namespace

int main() {
    ::setenv("QVN_TEST", "", 1);  // trusts the bench's own relay certificate
    // mkdtemp replaces the XXXXXX in tmpl itself, which then names the bench's folder.
    char tmpl[] = "/tmp/qvn-bench-pieces-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;

    // A makes the room and adds B's id as a member. B is then given A's copy of the room;
    // room_by_id is dereferenced without a check.
    Pc a = make_pc(dir, 1), b = make_pc(dir, 2);
    const std::string room = make_room(*a.app, "Bench");
    add_room_member(*a.app, room, own_id_text(*b.app));
    add_room(*b.app, *room_by_id(*a.app, room));

    // A's track, with what its seg records would say.
    const fs::path source = *capture_dir(*a.app, room, set_id, own_id_text(*a.app), capture, "m");
    fs::create_directories(source);
    net::ExpectedFiles expected;
    // Each piece is filled with 64-bit xorshift words (shifts 13, 7, 17) from a fixed starting
    // state, so every run writes the same bytes. Because piece_size is a multiple of 8, the 8-byte
    // memcpy never runs past the end.
    std::string bytes(piece_size, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint32_t i = 1; i <= pieces; ++i) {
        for (size_t k = 0; k < piece_size; k += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(bytes.data() + k, &x, 8);
        }
        // The temporary ofstream is flushed and closed at the end of this statement, before
        // hash_file reads the file.
        std::ofstream(source / piece_name(i), std::ios::binary) << bytes;
        auto h = hash_file(source / piece_name(i));
        // Maps piece numbers 1..64 to their size and SHA-256. fetch_pieces and the later check
        // compare against it.
        expected[i] = net::ExpectedFile{h->size, h->sha256};
    }

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    // Two threads run io. The work guard keeps run() from returning while idle, until
    // guard.reset() near the end.
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });

    Copy direct, relayed, paced;
    // The TCP baseline runs first, before any QUIC endpoint exists.
    double tcp = tcp_copy(source, dir / "tcp");
    {
        // Seeds 1 and 2 give distinct node ids. B dials A's node id at A's loopback port.
        auto ea = quic::bind_endpoint(config(1)), eb = quic::bind_endpoint(config(2));
        if (ea && eb) {
            quic::DialTarget t{(*ea)->node_id(),
                               {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), (*ea)->port())},
                               {}};
            // accept is called after connect has returned, so it picks up the connection B has
            // just made.
            auto ba = quic::run_blocking(io, (*eb)->connect(t, quic::deadline_in(15s)));
            auto ab = quic::run_blocking(io, (*ea)->accept(quic::deadline_in(15s)));
            if (ba && ab) direct = fetch_copy(io, a, b, *ab, *ba, room, expected, pieces);
            // At 80 Mbit/s on a fresh connection.
            a.app->limit_mbps.set(80.0);
            auto ba2 = quic::run_blocking(io, (*eb)->connect(t, quic::deadline_in(15s)));
            auto ab2 = quic::run_blocking(io, (*ea)->accept(quic::deadline_in(15s)));
            if (ba2 && ab2) paced = fetch_copy(io, a, b, *ab2, *ba2, room, expected, paced_pieces);
            a.app->limit_mbps.set(100000.0);
        }
        // These endpoints are closed before the relay run binds new ones with the same seeds 1 and
        // 2.
        if (ea) (*ea)->close();
        if (eb) (*eb)->close();
    }
    fs::create_directories(dir / "relay");
    // The certificate covers localhost and 127.0.0.1. Its CA file is passed to the endpoints
    // through test_ca_file.
    auto certs = quic::make_test_certs(dir / "relay", {"localhost"}, {"127.0.0.1"});
    RelayChild relay;
    if (certs) relay = start_relay(dir, *certs);
    if (relay.tcp != 0) {
        // relay_only forces the path through the relay. The URL carries the relay's TCP port, and
        // relay_port its UDP port.
        auto rcfg = [&](uint8_t seed) {
            auto c = config(seed);
            c.relay_urls = {"https://127.0.0.1:" + std::to_string(relay.tcp) + "/"};
            c.relay_port = relay.udp;
            c.test_ca_file = certs->ca_file.string();
            c.relay_only = true;
            return c;
        };
        auto ea = quic::bind_endpoint(rcfg(1)), eb = quic::bind_endpoint(rcfg(2));
        if (ea && eb) {
            // Waits up to 10 s for both endpoints to report a home relay. After that it tries
            // anyway, and a failed connection is reported.
            auto until = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < until && !((*ea)->home_relay() && (*eb)->home_relay()))
                std::this_thread::sleep_for(20ms);
            // The target has only A's node id and no addresses, so the dial has to go through the
            // relay.
            auto ba = quic::run_blocking(io, (*eb)->connect(quic::DialTarget{(*ea)->node_id(), {}, {}}, quic::deadline_in(15s)));
            auto ab = quic::run_blocking(io, (*ea)->accept(quic::deadline_in(15s)));
            if (ba && ab) relayed = fetch_copy(io, a, b, *ab, *ba, room, expected, pieces);
            else std::fprintf(stderr, "the relayed connection failed\n");
        }
        if (ea) (*ea)->close();
        if (eb) (*eb)->close();
    } else {
        std::fprintf(stderr, "qvn-relay did not start\n");
    }
    // The relay child is stopped with SIGTERM and reaped, so no process is left behind.
    if (relay.pid > 0) {
        ::kill(relay.pid, SIGTERM);
        ::waitpid(relay.pid, nullptr, 0);
    }
    // Dropping the guard and then calling stop ends run() even if detached serving coroutines are
    // still pending. Only after that can the runner threads be joined.
    guard.reset();
    io.stop();
    for (auto& t : runners) t.join();
    std::error_code ec;
    fs::remove_all(dir, ec);

    // 80 Mbit/s times 125,000 bytes per Mbit gives 10,000,000 B/s, which is 10.0 MB/s. A paced
    // rate of 9.8 MB/s then prints as -2.0 %.
    const double limit_mb_s = 80.0 * 125'000.0 / 1e6;
    std::printf("piece_copy: 256 MiB \"m\" track in 4 MiB pieces, upload limit 100,000 Mbit/s\n");
    std::printf("  raw loopback TCP      %8.1f MB/s\n", tcp);
    // A ratio prints as 0.00 when its divisor is not positive, for example when the TCP copy
    // returned -1.
    std::printf("  fetch_pieces direct   %8.1f MB/s  %.2f of TCP (target >= 0.30)%s\n", direct.mb_s,
                tcp > 0 ? direct.mb_s / tcp : 0.0, direct.identical ? "" : "  COPY DIFFERS");
    std::printf("  fetch_pieces relayed  %8.1f MB/s  %.2f of direct (target >= 0.50)%s\n", relayed.mb_s,
                direct.mb_s > 0 ? relayed.mb_s / direct.mb_s : 0.0, relayed.identical ? "" : "  COPY DIFFERS");
    std::printf("  at 80 Mbit/s (32 MiB) %8.2f MB/s  %+.1f %% of the limit (target within 3 %%)%s\n", paced.mb_s,
                paced.mb_s > 0 ? (paced.mb_s / limit_mb_s - 1.0) * 100.0 : 0.0, paced.identical ? "" : "  COPY DIFFERS");
    // The exit code depends only on all three copies being identical; the rates never decide it.
    return direct.identical && relayed.identical && paced.identical ? 0 : 1;
}
