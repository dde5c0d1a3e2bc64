// qvn-relay: the relay server peers use when they cannot reach each other directly.
//   qvn-relay --cert FILE --key FILE [--listen ADDR] [--port N] [--udp-port N]
//             [--max-clients N] [--max-per-address N] [--rate-mbps X]
// Logs one line per client connect and leave on stderr; ends on SIGINT or SIGTERM.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "quic/relay_server.hpp"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: qvn-relay --cert FILE --key FILE [--listen ADDR] [--port N] [--udp-port N]\n"
                 "                 [--max-clients N] [--max-per-address N] [--rate-mbps X]\n");
}

void log_line(const std::string& line) {
    static std::mutex m;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard g(m);
    std::fprintf(stderr, "%s UTC %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

bool to_number(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return errno == 0 && end && *end == 0 && end != text && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    qvn::quic::RelayServerConfig cfg;
    cfg.log = log_line;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* v = argv[++i];
        unsigned long n = 0;
        if (a == "--cert") {
            cfg.cert_file = v;
        } else if (a == "--key") {
            cfg.key_file = v;
        } else if (a == "--listen") {
            cfg.listen_host = v;
        } else if (a == "--port" && to_number(v, 65535, n)) {
            cfg.port = uint16_t(n);
        } else if (a == "--udp-port" && to_number(v, 65535, n)) {
            cfg.udp_port = uint16_t(n);
        } else if (a == "--max-clients" && to_number(v, 1000000, n) && n > 0) {
            cfg.max_clients = n;
        } else if (a == "--max-per-address" && to_number(v, 1000000, n) && n > 0) {
            cfg.max_per_address = n;
        } else if (a == "--rate-mbps" && to_number(v, 1000000, n)) {
            cfg.rate_bytes_per_s = double(n) * 1e6 / 8;
            cfg.burst_bytes = std::max(cfg.rate_bytes_per_s / 4, 4e6);
        } else {
            usage();
            return 2;
        }
    }
    if (cfg.cert_file.empty() || cfg.key_file.empty()) {
        usage();
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server thread starts, so only sigwait sees them
    signal(SIGPIPE, SIG_IGN);

    auto server = qvn::quic::start_relay_server(cfg);
    if (!server) {
        log_line("qvn-relay cannot start: " + server.error());
        return 1;
    }
    // The ports line lets a starter that asked for port 0 learn the real ones.
    log_line("qvn-relay listening on TCP port " + std::to_string((*server)->port()) + ", UDP port " +
             std::to_string((*server)->udp_port()));
    int sig = 0;
    sigwait(&set, &sig);
    log_line("qvn-relay stopping");
    (*server)->stop();
    return 0;
}
