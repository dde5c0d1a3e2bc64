// The real qvn-relay program on loopback: two endpoints talk through it, it logs its clients, and a restart
// on the same ports lets the connection go on.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/qvn_process.hpp"
#include "quic/quic_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quic::testing::Runtime;

const bool test_mode_on = [] {
    ::setenv("QVN_TEST", "", 0);
    return true;
}();

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

struct RelayProgram {
    pid_t pid = -1;
    fs::path log;
    uint16_t port = 0, udp_port = 0;

    bool start(const quic::TestCerts& certs, const fs::path& log_file, uint16_t tcp, uint16_t udp) {
        log = log_file;
        std::vector<std::string> args = {QVN_RELAY_BINARY, "--cert", certs.cert_file.string(), "--key",
                                         certs.key_file.string(), "--listen", "127.0.0.1", "--port",
                                         std::to_string(tcp), "--udp-port", std::to_string(udp)};
        pid = e2e::spawn_logged(std::move(args), log);
        std::smatch m;
        std::regex ports("listening on TCP port (\\d+), UDP port (\\d+)");
        bool up = eventually(
            [&] {
                std::string text = read_all(log);
                std::string last;
                for (auto it = std::sregex_iterator(text.begin(), text.end(), ports); it != std::sregex_iterator();
                     ++it)
                    last = (*it)[0];
                if (last.empty() || !std::regex_search(last, m, ports)) return false;
                port = uint16_t(std::stoi(m[1]));
                udp_port = uint16_t(std::stoi(m[2]));
                return true;
            },
            10s);
        return up && (tcp == 0 || port == tcp);
    }

    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~RelayProgram() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

asio::awaitable<void> echo_loop(std::shared_ptr<quic::PeerConn> conn) {
    for (;;) {
        auto s = co_await conn->accept_bi(quic::no_deadline);
        if (!s) co_return;
        auto stream = *s;
        auto req = co_await stream->read_to_end(4096, quic::deadline_in(10s));
        if (!req) continue;
        std::string answer = "answer:" + *req;
        auto st = co_await stream->write(std::move(answer), true, quic::deadline_in(10s));
        (void)st;
    }
}

asio::awaitable<Result<std::string>> ask(std::shared_ptr<quic::PeerConn> conn, std::string text) {
    auto d = quic::deadline_in(15s);
    auto s = co_await conn->open_bi(d);
    if (!s) co_return error(s.error());
    auto stream = *s;
    auto st = co_await stream->write(std::move(text), true, d);
    if (!st) co_return error(st.error());
    auto r = co_await stream->read_to_end(4096, d);
    co_return r;
}

TEST(RelayProgram, CarriesPeersLogsClientsAndRestarts) {
    test::TempDir dir("qvn-e2e-relay");
    auto certs = quic::make_test_certs(dir.path, {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(certs.ok()) << certs.error();
    RelayProgram relay;
    ASSERT_TRUE(relay.start(*certs, dir.path / "relay.log", 0, 0)) << read_all(dir.path / "relay.log");

    auto config = [&](uint8_t seed) {
        auto c = quic::testing::loopback_config(seed);
        c.relay_urls = {"https://127.0.0.1:" + std::to_string(relay.port) + "/"};
        c.relay_port = relay.udp_port;
        c.test_ca_file = certs->ca_file.string();
        c.relay_only = true;
        return c;
    };
    Runtime rt;
    auto a = quic::testing::bind_or_die(config(1));
    auto b = quic::testing::bind_or_die(config(2));
    ASSERT_TRUE(eventually([&] { return a->home_relay() && b->home_relay(); }, 10s)) << read_all(relay.log);
    auto dial = rt.run(a->connect(quic::DialTarget{b->node_id(), {}, {}}, quic::deadline_in(10s)));
    ASSERT_TRUE(dial.ok()) << dial.error();
    auto acc = rt.run(b->accept(quic::deadline_in(5s)));
    ASSERT_TRUE(acc.ok()) << acc.error();
    rt.spawn(echo_loop(*acc));
    auto r = rt.run(ask(*dial, "one"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "answer:one");
    EXPECT_EQ((*dial)->path().kind, "relay");

    std::string short_a = quic::node_id_hex(a->node_id()).substr(0, 10);
    EXPECT_NE(read_all(relay.log).find("client " + short_a + " connected from 127.0.0.1:"), std::string::npos);

    uint16_t port = relay.port, udp = relay.udp_port;
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_NE(read_all(relay.log).find("qvn-relay stopping"), std::string::npos);
    ASSERT_TRUE(relay.start(*certs, dir.path / "relay.log", port, udp)) << read_all(relay.log);
    ASSERT_TRUE(eventually([&] { return a->home_relay() && b->home_relay(); }, 10s));
    auto r2 = rt.run(ask(*dial, "two"));
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(*r2, "answer:two");

    // A client that leaves is logged.
    b->close();
    EXPECT_TRUE(eventually(
        [&] {
            return read_all(relay.log).find("client " + quic::node_id_hex(b->node_id()).substr(0, 10) + " left") !=
                   std::string::npos;
        },
        5s));
    EXPECT_EQ(relay.stop(), 0);
}

TEST(RelayProgram, RefusesBadArguments) {
    test::TempDir dir("qvn-e2e-relay");
    for (auto args : std::vector<std::vector<std::string>>{{}, {"--port", "99999", "--cert", "c", "--key", "k"},
                                                           {"--cert", "missing.pem", "--key", "missing.pem"}}) {
        std::vector<std::string> all = {QVN_RELAY_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = e2e::spawn_logged(std::move(all), "/dev/null");
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_NE(WEXITSTATUS(status), 127);
    }
}

}  // namespace
}  // namespace qvn
