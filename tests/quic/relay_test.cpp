// Two endpoints and one relay on loopback: relay paths, direct paths found through the relay, relay-only,
// proof of the node id, a relay restart, and hostile clients.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quic/handles.hpp"
#include "quic/relay_proto.hpp"
#include "quic/relay_server.hpp"
#include "quic_helpers.hpp"
#include "support/relay_stranger.hpp"
#include "support/relay_testing.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace qvn::quic::testing {
namespace {

using namespace std::chrono_literals;

// The relay's certificate is trusted through the test CA, which only test mode allows.
const bool test_mode_on = [] {
    ::setenv("QVN_TEST", "", 0);
    return true;
}();

asio::awaitable<Result<std::string>> ask(std::shared_ptr<PeerConn> conn, std::string text, Deadline d) {
    auto s = co_await conn->open_bi(d);
    if (!s) co_return error(s.error());
    auto stream = *s;
    auto st = co_await stream->write(std::move(text), true, d);
    if (!st) co_return error(st.error());
    auto r = co_await stream->read_to_end(1 << 20, d);
    co_return r;
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto certs = make_test_certs(dir.path, {"localhost"}, {"127.0.0.1"});
        ASSERT_TRUE(certs.ok()) << certs.error();
        this->certs = *certs;
        start_relay(0, 0);
    }

    void start_relay(uint16_t port, uint16_t udp_port, RelayServerConfig cfg = {}) {
        cfg.listen_host = "127.0.0.1";
        cfg.port = port;
        cfg.udp_port = udp_port;
        cfg.cert_file = certs.cert_file.string();
        cfg.key_file = certs.key_file.string();
        auto r = start_relay_server(cfg);
        ASSERT_TRUE(r.ok()) << r.error();
        relay = *r;
        url = "https://127.0.0.1:" + std::to_string(relay->port()) + "/";
    }

    EndpointConfig config(uint8_t seed, bool relay_only = false) {
        auto c = loopback_config(seed);
        c.relay_urls = {url};
        c.relay_port = relay->udp_port();
        c.test_ca_file = certs.ca_file.string();
        c.relay_only = relay_only;
        return c;
    }

    // a dials b by node id alone; b admits a, as the session code does for a member, and serves echo.
    void connect_pair(bool relay_only, uint32_t retry_above = EndpointConfig{}.retry_above) {
        a = bind_or_die(config(1, relay_only));
        auto cb = config(2, relay_only);
        cb.retry_above = retry_above;
        b = bind_or_die(cb);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(eventually([&] { return a->home_relay() && b->home_relay(); }, 5s));
        auto dial = rt.run(a->connect(DialTarget{b->node_id(), {}, {}}, deadline_in(10s)));
        ASSERT_TRUE(dial.ok()) << dial.error();
        ab = *dial;
        auto acc = rt.run(b->accept(deadline_in(5s)));
        ASSERT_TRUE(acc.ok()) << acc.error();
        ba = *acc;
        EXPECT_EQ(ba->remote_node_id(), a->node_id());
        ba->admit();
        rt.spawn(echo_loop(ba));
    }

    test::TempDir dir{"qvn-relay"};
    TestCerts certs;
    std::shared_ptr<RelayServer> relay;
    std::string url;
    Runtime rt;
    std::shared_ptr<Endpoint> a, b;
    std::shared_ptr<PeerConn> ab, ba;
};

TEST_F(RelayTest, PathTurnsDirectThroughTheRelay) {
    connect_pair(false);
    EXPECT_EQ(*a->home_relay(), url);
    auto r = rt.run(ask(ab, "first", deadline_in(10s)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "answer:first");
    ASSERT_TRUE(eventually([&] { return ab->path().kind == "direct" && ba->path().kind == "direct"; }, 8s))
        << ab->path().kind << " " << ba->path().kind;
    auto p = ab->path();
    ASSERT_TRUE(p.remote.has_value());
    EXPECT_EQ(p.remote->port(), b->port());
    // Streams go on over the direct path.
    std::string big(300000, 'x');
    auto r2 = rt.run(ask(ab, big, deadline_in(10s)));
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(r2->size(), big.size() + 7);
}

// Direct-path pings carry a MAC of the two nodes' keys: one that names a member but comes from anyone
// else gets no pong and moves nothing.
TEST_F(RelayTest, ForgedPingIsNotAnswered) {
    connect_pair(false);
    ASSERT_TRUE(eventually([&] { return ab->path().kind == "direct" && ba->path().kind == "direct"; }, 8s));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(b->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    NodeId member = a->node_id();
    for (size_t mac_len : {size_t(0), size_t(32)}) {  // the old form, and the new one with a wrong MAC
        std::string ping("\0qvp", 4);
        ping.append(reinterpret_cast<const char*>(member.data()), 32);
        ping.append(std::string(relay::txid_len, '\x07'));
        ping.append(std::string(mac_len, '\x5a'));
        ASSERT_EQ(::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(ping.size()));
    }
    std::this_thread::sleep_for(500ms);
    char buf[256];
    EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
    EXPECT_EQ(ab->path().kind, "direct");
    auto r = rt.run(ask(ab, "still", deadline_in(5s)));
    ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(RelayTest, RelayOnlyStaysOnTheRelay) {
    connect_pair(true);
    EXPECT_TRUE(a->relay_only());
    for (int i = 0; i < 50; ++i) {
        auto r = rt.run(ask(ab, "n" + std::to_string(i), deadline_in(10s)));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "answer:n" + std::to_string(i));
    }
    std::string big(900000, 'y');
    auto r = rt.run(ask(ab, big, deadline_in(20s)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), big.size() + 7);
    std::this_thread::sleep_for(1500ms);  // longer than a discovery round
    auto p = ab->path();
    EXPECT_EQ(p.kind, "relay");
    EXPECT_EQ(p.relay_host, "127.0.0.1");
    EXPECT_EQ(p.relay_url, url);
    EXPECT_EQ(ba->path().kind, "relay");
}

TEST_F(RelayTest, ExplicitAddressesAreIgnoredWhenRelayOnly) {
    connect_pair(true);
    auto c = bind_or_die(config(3, true));
    ASSERT_TRUE(eventually([&] { return c->home_relay().has_value(); }, 5s));
    auto dial = rt.run(c->connect(target_of(*b), deadline_in(10s)));
    ASSERT_TRUE(dial.ok()) << dial.error();
    EXPECT_EQ((*dial)->path().kind, "relay");
}

TEST_F(RelayTest, NodeIdOfAnotherIsRefused) {
    RawRelayClient thief;
    NodeId victim = node_id_from_seed(seed_of(9));
    auto r = raw_hello(thief, "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(8), victim);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->rfind("refused:", 0), 0u) << *r;
    EXPECT_TRUE(raw_closed_within(thief, 3s));
    EXPECT_EQ(relay->registered(), 0u);

    RawRelayClient owner;
    auto ok = raw_hello(owner, "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(9), victim);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, "welcome");
    EXPECT_EQ(relay->registered(), 1u);
}

// The relay names the sender of what it carries; a peer whose TLS proves another node is not let in.
TEST_F(RelayTest, PeerProvingAnotherNodeThanTheRelayNamedIsRefused) {
    auto ca = config(1, true);
    ca.relay_seed_for_tests = seed_of(5);  // registered under node 5, proves node 1 in TLS
    a = bind_or_die(ca);
    b = bind_or_die(config(2, true));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return a->home_relay() && b->home_relay(); }, 5s));
    auto dial = rt.run(a->connect(DialTarget{b->node_id(), {}, {}}, deadline_in(5s)));
    EXPECT_FALSE(dial.ok());
    auto acc = rt.run(b->accept(deadline_in(1s)));
    EXPECT_FALSE(acc.ok());
}

TEST_F(RelayTest, UntrustedRelayIsNotUsed) {
    auto c = config(1);
    c.test_ca_file.clear();
    auto e = bind_or_die(c);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(e->home_relay().has_value());
    EXPECT_EQ(relay->registered(), 0u);
}

TEST_F(RelayTest, RuntimeAddAndRemove) {
    auto c = config(1);
    c.relay_urls.clear();
    auto e = bind_or_die(c);
    EXPECT_TRUE(e->relay_urls().empty());
    auto add = rt.run(e->add_relay(RelayEntry{url, relay->udp_port()}, deadline_in(5s)));
    ASSERT_TRUE(add.ok()) << add.error();
    EXPECT_EQ(e->relay_urls(), std::vector<std::string>{url});
    ASSERT_TRUE(eventually([&] { return e->home_relay() == url; }, 5s));
    auto rm = rt.run(e->remove_relay(url, deadline_in(5s)));
    ASSERT_TRUE(rm.ok());
    EXPECT_TRUE(e->relay_urls().empty());
    EXPECT_FALSE(e->home_relay().has_value());
    EXPECT_TRUE(eventually([&] { return relay->registered() == 0; }, 5s));
}

TEST_F(RelayTest, ConnectionResumesAfterRelayRestart) {
    connect_pair(true);
    auto r = rt.run(ask(ab, "before", deadline_in(10s)));
    ASSERT_TRUE(r.ok()) << r.error();
    uint16_t port = relay->port(), udp = relay->udp_port();
    relay->stop();
    relay.reset();
    ASSERT_TRUE(eventually([&] { return !a->home_relay(); }, 5s));
    start_relay(port, udp);
    ASSERT_TRUE(eventually([&] { return a->home_relay() && b->home_relay(); }, 10s));
    auto r2 = rt.run(ask(ab, "after", deadline_in(15s)));
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(*r2, "answer:after");
    EXPECT_FALSE(ab->close_reason().has_value());
}

TEST_F(RelayTest, HostileClientsDoNotStopTheRelay) {
    relay->stop();
    RelayServerConfig cfg;
    cfg.max_per_address = 24;
    cfg.register_timeout = 1s;
    cfg.rate_bytes_per_s = 2e6;
    cfg.burst_bytes = 1e6;
    start_relay(0, 0, cfg);
    connect_pair(true);

    // Half-open: TCP connections that never start TLS.
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(relay->port());
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        idle.push_back(fd);
    }
    // An oversized frame ends that client only.
    RawRelayClient big;
    ASSERT_EQ(*raw_hello(big, "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(7),
                         node_id_from_seed(seed_of(7))),
              "welcome");
    std::string huge;
    relay::put_header(huge, relay::Frame::send, relay::max_payload + 1);
    raw_send(big, huge);
    EXPECT_TRUE(raw_closed_within(big, 3s));
    // A flood to a real client is cut to the client's rate; the others still get through.
    RawRelayClient flood;
    ASSERT_EQ(*raw_hello(flood, "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(6),
                         node_id_from_seed(seed_of(6))),
              "welcome");
    NodeId target = b->node_id();
    std::string junk(1200, 'j');
    std::string one = relay::frame(relay::Frame::send,
                                   std::string(reinterpret_cast<const char*>(target.data()), 32) + '\0' + junk);
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += one;  // about 2.4 MB, more than the burst allows
    std::thread flooder([&] {
        for (int i = 0; i < 5; ++i) raw_send(flood, burst);
    });
    for (int i = 0; i < 5; ++i) {
        auto r = rt.run(ask(ab, "still " + std::to_string(i), deadline_in(10s)));
        ASSERT_TRUE(r.ok()) << r.error();
    }
    flooder.join();
    // The half-open ones are gone after the registration time; new clients are served.
    std::this_thread::sleep_for(2500ms);
    auto c = bind_or_die(config(3, true));
    EXPECT_TRUE(eventually([&] { return c->home_relay().has_value(); }, 5s));
    for (int fd : idle) ::close(fd);
}

// A client that floods pings and sends to unknown nodes but never reads what comes back: the relay stops
// reading from it once its queue is full, so that queue stays bounded, and members still talk.
TEST_F(RelayTest, ClientThatNeverReadsCannotGrowItsQueue) {
    ::signal(SIGPIPE, SIG_IGN);  // the flooder's socket is shut under it at the end
    relay->stop();
    RelayServerConfig cfg;
    cfg.max_queue = 256u << 10;
    start_relay(0, 0, cfg);
    connect_pair(true);
    RawRelayClient greedy;
    ASSERT_EQ(*raw_hello(greedy, "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(9),
                         node_id_from_seed(seed_of(9))),
              "welcome");
    std::string burst;
    for (int i = 0; i < 20000; ++i) {
        burst += relay::frame(relay::Frame::ping, std::string(64, 'p'));
        if (i % 4 == 0) {
            std::string nobody(32, '\0');
            std::memcpy(nobody.data(), &i, sizeof i);  // a new unknown node each time: each gets a "gone"
            burst += relay::frame(relay::Frame::send, nobody + '\0' + "x");
        }
    }
    std::thread flooder([&] {
        for (int i = 0; i < 40; ++i)
            if (!raw_send(greedy, burst)) return;  // about 70 MB asked back if it ran to the end
    });
    // Until the relay has stopped reading from it: the peak stays put.
    size_t last = 0;
    int still = 0;
    for (int i = 0; i < 100 && still < 5; ++i) {
        std::this_thread::sleep_for(200ms);
        size_t now = relay->peak_client_queue();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    EXPECT_GT(relay->peak_client_queue(), 0u);
    // The queue limit plus what one read of the client's frames answers.
    EXPECT_LE(relay->peak_client_queue(), cfg.max_queue + (1u << 20));
    for (int i = 0; i < 3; ++i) {
        auto r = rt.run(ask(ab, "still " + std::to_string(i), deadline_in(10s)));
        ASSERT_TRUE(r.ok()) << r.error();
    }
    ::shutdown(greedy.fd, SHUT_RDWR);
    flooder.join();
}

TEST_F(RelayTest, ConnectionLimitPerAddress) {
    relay->stop();
    RelayServerConfig cfg;
    cfg.max_per_address = 3;
    start_relay(0, 0, cfg);
    std::vector<std::unique_ptr<RawRelayClient>> cs;
    for (uint8_t i = 0; i < 3; ++i) {
        cs.push_back(std::make_unique<RawRelayClient>());
        auto r = raw_hello(*cs.back(), "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(10 + i),
                           node_id_from_seed(seed_of(10 + i)));
        ASSERT_TRUE(r.ok() && *r == "welcome");
    }
    RawRelayClient extra;
    auto r = raw_hello(extra, "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(20),
                       node_id_from_seed(seed_of(20)));
    EXPECT_FALSE(r.ok());
    cs.pop_back();
    EXPECT_TRUE(eventually([&] { return relay->registered() == 2; }, 3s));
    RawRelayClient again;
    auto r2 = raw_hello(again, "127.0.0.1", relay->port(), certs.ca_file.string(), seed_of(21),
                        node_id_from_seed(seed_of(21)));
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(*r2, "welcome");
}

TEST_F(RelayTest, DialThroughARetryOverTheRelay) {
    connect_pair(true, 0);
    auto r = rt.run(ask(ab, "retried", deadline_in(10s)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "answer:retried");
    EXPECT_EQ(static_cast<detail::EndpointHandle&>(*b).engine().retries_sent.load(), 1u);
}

// A relay client with a fresh key that names UDP sinks of the test as its direct-path candidates.
class CandidateTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        b = bind_or_die(config(2));
        ASSERT_TRUE(b);
        ASSERT_TRUE(eventually([&] { return b->home_relay().has_value(); }, 5s));
        auto hello = stranger.join("127.0.0.1", relay->port(), certs.ca_file.string());
        ASSERT_TRUE(hello.ok()) << hello.error();
        ASSERT_EQ(*hello, "welcome");
    }
    test::RelayStranger stranger{seed_of(30), 16};
};

TEST_F(CandidateTest, StrangerCannotAimTheProbes) {
    ASSERT_TRUE(stranger.send_candidates(b->node_id(), 2000));
    ASSERT_TRUE(stranger.until_answered(b->node_id(), 10s));
    EXPECT_EQ(stranger.sink_datagrams(), 0u);
    EXPECT_EQ(stranger.candidates_heard, 0);  // and it learnt none of b's addresses
}

TEST_F(CandidateTest, ProbesToAnAdmittedPeerAreCapped) {
    b->set_admission_check([me = stranger.id](const NodeId& node) { return node == me; });
    auto start = Clock::now();
    for (int batch = 0; batch < 4; ++batch) {
        ASSERT_TRUE(stranger.send_candidates(b->node_id(), 500));
        std::this_thread::sleep_for(500ms);  // the frames arrive over two seconds
    }
    ASSERT_TRUE(stranger.until_answered(b->node_id(), 10s));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 1;
    size_t probes = stranger.sink_datagrams();
    EXPECT_GT(probes, 0u);
    EXPECT_LE(probes, size_t(20 * (seconds + 1))) << probes << " probes in about " << seconds << " s";
    EXPECT_GE(stranger.candidates_heard, 1);
    EXPECT_LE(stranger.candidates_heard, seconds + 1);
}

}  // namespace
}  // namespace qvn::quic::testing
