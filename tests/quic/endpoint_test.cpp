// Two real endpoints in one process on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "quic/handles.hpp"
#include "quic_helpers.hpp"

namespace qvn::quic::testing {
namespace {

using namespace std::chrono_literals;

struct Pair {
    Runtime rt;
    std::shared_ptr<Endpoint> a, b;  // a dials b
    std::shared_ptr<PeerConn> ab, ba;

    explicit Pair(EndpointConfig ca = loopback_config(1), EndpointConfig cb = loopback_config(2)) {
        a = bind_or_die(ca);
        b = bind_or_die(cb);
    }

    void connect() {
        auto dial = rt.run(a->connect(target_of(*b), deadline_in(5s)));
        ASSERT_TRUE(dial.ok()) << dial.error();
        ab = *dial;
        auto acc = rt.run(b->accept(deadline_in(5s)));
        ASSERT_TRUE(acc.ok()) << acc.error();
        ba = *acc;
    }

    // b answers every stream with "answer:" + the request.
    void serve_echo() { rt.spawn(echo_loop(ba, 4096)); }
};

TEST(QuicEndpoint, HandshakeAuthenticatesBothSides) {
    Pair p;
    p.connect();
    EXPECT_EQ(p.ab->remote_node_id(), p.b->node_id());
    EXPECT_EQ(p.ba->remote_node_id(), p.a->node_id());
    EXPECT_EQ(p.ab->side(), Side::dialed);
    EXPECT_EQ(p.ba->side(), Side::accepted);
    EXPECT_EQ(p.ab->alpn(), "qo-mirrowen/0");
    EXPECT_NE(p.ab->id(), p.ba->id());
    EXPECT_FALSE(p.ab->close_reason());
    EXPECT_TRUE(p.ab->admitted());
    EXPECT_FALSE(p.ba->admitted());
    auto path = p.ab->path();
    EXPECT_EQ(path.kind, "direct");
    ASSERT_TRUE(path.remote);
    EXPECT_EQ(path.remote->port(), p.b->port());
    EXPECT_GT(path.bytes_sent, 1000u);
    EXPECT_GT(path.bytes_received, 1000u);
}

TEST(QuicEndpoint, RequestAndAnswer) {
    Pair p;
    p.connect();
    p.serve_echo();
    auto r = p.rt.run(ask(p.ab, "hello"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "answer:hello");
    EXPECT_GT(p.ab->path().rtt_ms, 0.0);
}

TEST(QuicEndpoint, WrongNodeIdIsRefused) {
    Pair p;
    auto t = target_of(*p.b);
    t.node = node_id_from_seed(seed_of(9));  // b's address, someone else's key
    auto dial = p.rt.run(p.a->connect(t, deadline_in(5s)));
    ASSERT_FALSE(dial.ok());
    EXPECT_NE(dial.error().find("not " + node_id_hex(t.node).substr(0, 10)), std::string::npos) << dial.error();
    // b never hands out a connection whose handshake failed.
    auto acc = p.rt.run(p.b->accept(deadline_in(300ms)));
    EXPECT_FALSE(acc.ok());
}

TEST(QuicEndpoint, DialToNothingFailsByTheDeadline) {
    Pair p;
    auto t = target_of(*p.b);
    p.b->close();
    auto start = Clock::now();
    auto dial = p.rt.run(p.a->connect(t, deadline_in(500ms)));
    EXPECT_FALSE(dial.ok());
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(QuicEndpoint, ThousandShortStreamsOnOneConnection) {
    Pair p;
    p.connect();
    p.ba->admit();
    p.serve_echo();
    std::atomic<int> good{0};
    auto batch = [&](int from) -> asio::awaitable<void> {
        for (int i = from; i < from + 50; ++i) {
            std::string req = "q" + std::to_string(i);
            auto r = co_await ask(p.ab, req);
            if (r && *r == "answer:" + req) ++good;
        }
    };
    std::vector<std::future<void>> all;
    for (int k = 0; k < 20; ++k) {
        std::promise<void> done;
        all.push_back(done.get_future());
        asio::co_spawn(p.rt.io, batch(k * 50), [d = std::move(done)](std::exception_ptr) mutable { d.set_value(); });
    }
    for (auto& f : all) f.get();
    EXPECT_EQ(good.load(), 1000);
    EXPECT_FALSE(p.ab->close_reason());
}

asio::awaitable<Status> refuse_with_answer(std::shared_ptr<PeerConn> conn) {
    auto s = co_await conn->accept_bi(deadline_in(5s));
    if (!s) co_return error(s.error());
    auto req = co_await (*s)->read_to_end(4096, deadline_in(5s));
    if (!req) co_return error(req.error());
    std::string answer(200000, 'd');  // big enough that a close racing ahead would cut it
    auto st = co_await (*s)->write(std::move(answer), true, deadline_in(5s));
    if (!st) co_return st;
    auto got = co_await (*s)->wait_delivered(deadline_in(5s));
    if (!got) co_return error(got.error());
    if (!*got) co_return error("peer stopped");
    conn->close(1, "not a member");
    co_return Status{};
}

TEST(QuicEndpoint, AnswerThenCloseReasonReachThePeer) {
    auto ca = loopback_config(1), cb = loopback_config(2);
    ca.idle_timeout = cb.idle_timeout = 30s;
    Pair p(ca, cb);
    p.connect();
    std::promise<Status> served;
    auto f = served.get_future();
    asio::co_spawn(p.rt.io, refuse_with_answer(p.ba),
                   [d = std::move(served)](std::exception_ptr, Status st) mutable { d.set_value(st); });
    auto r = p.rt.run(ask(p.ab, "join", 1 << 20));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 200000u);
    auto st = f.get();
    ASSERT_TRUE(st.ok()) << st.error();
    auto start = Clock::now();
    auto why = p.rt.run(p.ab->closed());
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(why.kind, CloseKind::application);
    EXPECT_EQ(why.code, 1u);
    EXPECT_EQ(why.reason, "not a member");
    ASSERT_TRUE(p.ba->close_reason());
    EXPECT_EQ(p.ba->close_reason()->kind, CloseKind::local);
    // Nothing more goes over a closed connection.
    auto again = p.rt.run(p.ab->open_bi(deadline_in(1s)));
    EXPECT_FALSE(again.ok());
}

TEST(QuicEndpoint, VanishedPeerTimesOut) {
    auto ca = loopback_config(1), cb = loopback_config(2);
    ca.idle_timeout = cb.idle_timeout = 600ms;
    ca.keep_alive = cb.keep_alive = 200ms;
    Pair p(ca, cb);
    p.connect();
    static_cast<detail::EndpointHandle&>(*p.b).engine().muted = true;
    auto start = Clock::now();
    auto why = p.rt.run(p.ab->closed());
    auto took = Clock::now() - start;
    EXPECT_EQ(why.kind, CloseKind::timed_out) << describe(why);
    EXPECT_LT(took, 3s);
    EXPECT_GE(took, 300ms);
}

TEST(QuicEndpoint, ReleasingTheLastHandleClosesWithCodeZero) {
    Pair p;
    p.connect();
    p.ab.reset();
    auto why = p.rt.run(p.ba->closed());
    EXPECT_EQ(why.kind, CloseKind::application);
    EXPECT_EQ(why.code, 0u);
}

asio::awaitable<void> reset_and_stop(std::shared_ptr<PeerConn> conn) {
    for (int i = 0; i < 2; ++i) {
        auto s = co_await conn->accept_bi(deadline_in(5s));
        if (!s) co_return;
        auto first = co_await (*s)->read_some(100, deadline_in(5s));
        (void)first;
        if (i == 0) (*s)->reset(7);         // abandon the answer
        else (*s)->stop_sending(9);          // refuse the rest of the request
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<std::pair<std::string, std::string>> provoke(std::shared_ptr<PeerConn> c) {
    auto s1 = co_await c->open_bi(deadline_in(5s));
    (void)co_await (*s1)->write(std::string("x"), false, deadline_in(5s));
    auto r1 = co_await (*s1)->read_to_end(1000, deadline_in(5s));
    std::string e1 = r1 ? "no error" : r1.error();
    auto s2 = co_await c->open_bi(deadline_in(5s));
    (void)co_await (*s2)->write(std::string("y"), false, deadline_in(5s));
    Status w = Status{};
    for (int i = 0; i < 50 && w.ok(); ++i) {
        w = co_await (*s2)->write(std::string(10000, 'z'), false, deadline_in(5s));
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    std::string e2 = w ? "no error" : w.error();
    if ((*s1)->peer_reset_code() != std::optional<uint64_t>(7)) e1 += " [no reset code]";
    // The stop code is known once the stream has ended both ways.
    for (int i = 0; i < 100 && (*s2)->peer_stopped_code() != std::optional<uint64_t>(9); ++i) {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    if ((*s2)->peer_stopped_code() != std::optional<uint64_t>(9)) e2 += " [no stop code]";
    co_return std::make_pair(e1, e2);
}

TEST(QuicEndpoint, ResetAndStopSendingAreSeen) {
    Pair p;
    p.connect();
    p.ba->admit();  // a stranger could not send this much
    p.rt.spawn(reset_and_stop(p.ba));
    auto [e1, e2] = p.rt.run(provoke(p.ab));
    EXPECT_NE(e1.find("reset the stream (code 7)"), std::string::npos) << e1;
    EXPECT_EQ(e2, "the peer stopped reading the stream") << e2;
    EXPECT_FALSE(p.ab->close_reason());
}

TEST(QuicEndpoint, ReadLimitIsEnforced) {
    Pair p;
    p.connect();
    p.serve_echo();
    auto r = p.rt.run(ask(p.ab, std::string(100, 'a'), 50));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("more than 50 bytes"), std::string::npos) << r.error();
    // The request limit on the answering side: 4096 bytes.
    auto big = p.rt.run(ask(p.ab, std::string(5000, 'a')));
    EXPECT_FALSE(big.ok());
    auto ok = p.rt.run(ask(p.ab, "small"));
    EXPECT_TRUE(ok.ok()) << ok.error();
}

asio::awaitable<int> open_many(std::shared_ptr<PeerConn> c, int n, std::vector<std::shared_ptr<BiStream>>* keep) {
    int opened = 0;
    for (int i = 0; i < n; ++i) {
        auto s = co_await c->open_bi(deadline_in(300ms));
        if (!s) break;
        (void)co_await (*s)->write(std::string("hi"), false, deadline_in(1s));
        keep->push_back(*s);
        ++opened;
    }
    co_return opened;
}

TEST(QuicEndpoint, StrangerGetsFewStreamsUntilAdmitted) {
    auto ca = loopback_config(1), cb = loopback_config(2);
    cb.unadmitted_max_streams = 4;
    Pair p(ca, cb);
    p.connect();
    std::vector<std::shared_ptr<BiStream>> keep;
    EXPECT_EQ(p.rt.run(open_many(p.ab, 10, &keep)), 4);
    p.ba->admit();
    EXPECT_EQ(p.rt.run(open_many(p.ab, 10, &keep)), 10);
}

TEST(QuicEndpoint, StrangerNotAdmittedInTimeIsClosed) {
    auto ca = loopback_config(1), cb = loopback_config(2);
    cb.unadmitted_time_limit = 300ms;
    Pair p(ca, cb);
    p.connect();
    auto why = p.rt.run(p.ab->closed());
    EXPECT_EQ(why.kind, CloseKind::application);
    EXPECT_EQ(why.reason, "not admitted");
}

TEST(QuicEndpoint, StrangerVouchedForKeepsItsConnectionUntilTheVouchingStops) {
    auto ca = loopback_config(1), cb = loopback_config(2);
    cb.unadmitted_time_limit = 300ms;
    Pair p(ca, cb);
    p.connect();
    for (int i = 0; i < 8; ++i) {  // 800 ms, past the limit
        p.ba->extend_unadmitted();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(p.ab->close_reason().has_value());
    auto why = p.rt.run(p.ab->closed());
    EXPECT_EQ(why.reason, "not admitted");
}

// Dials `to` from fresh endpoints, kept open for the test's length.
struct Dialer {
    Runtime& rt;
    Endpoint& to;
    std::vector<std::shared_ptr<Endpoint>> clients;

    std::shared_ptr<PeerConn> dial(uint8_t seed) {
        clients.push_back(bind_or_die(loopback_config(seed)));
        auto c = rt.run(clients.back()->connect(target_of(to), deadline_in(5s)));
        EXPECT_TRUE(c.ok()) << c.error();
        return c.ok() ? *c : nullptr;
    }
};

// Past their handshakes, strangers from one address hold only a few slots until admitted; one more is
// closed without a refusal, and an admitted one gives its slot back.
TEST(QuicEndpoint, StrangersFromOneAddressAreCapped) {
    auto cb = loopback_config(2);
    cb.unadmitted_per_address = 2;
    auto b = bind_or_die(cb);
    Runtime rt;
    std::vector<std::shared_ptr<PeerConn>> dialed, accepted;
    Dialer dialer{rt, *b, {}};
    for (uint8_t seed : {10, 11}) {
        dialed.push_back(dialer.dial(seed));
        auto acc = rt.run(b->accept(deadline_in(5s)));
        ASSERT_TRUE(acc.ok()) << acc.error();
        accepted.push_back(*acc);
    }
    auto third = dialer.dial(12);
    ASSERT_TRUE(third);
    EXPECT_EQ(rt.run(third->closed()).reason, "too many strangers");
    accepted[0]->admit();
    auto fourth = dialer.dial(13);
    ASSERT_TRUE(fourth);
    auto acc = rt.run(b->accept(deadline_in(5s)));
    ASSERT_TRUE(acc.ok()) << acc.error();
    EXPECT_FALSE(fourth->close_reason().has_value());
}

// Once strangers hold every slot, a node the session code vouches for still connects: only strangers are
// turned away.
TEST(QuicEndpoint, VouchedNodeConnectsWhileStrangersHoldEverySlot) {
    auto cb = loopback_config(2);
    cb.unadmitted_max = 2;
    auto b = bind_or_die(cb);
    const NodeId member = node_id_from_seed(loopback_config(20).secret_seed);
    b->set_admission_check([member](const NodeId& n) { return n == member; });
    Runtime rt;
    std::vector<std::shared_ptr<PeerConn>> kept;
    Dialer dialer{rt, *b, {}};
    for (uint8_t seed : {10, 11}) {
        kept.push_back(dialer.dial(seed));
        auto acc = rt.run(b->accept(deadline_in(5s)));
        ASSERT_TRUE(acc.ok()) << acc.error();
        kept.push_back(*acc);
    }
    auto stranger = dialer.dial(12);
    ASSERT_TRUE(stranger);
    EXPECT_EQ(rt.run(stranger->closed()).reason, "too many strangers");
    auto vouched = dialer.dial(20);
    ASSERT_TRUE(vouched);
    auto acc = rt.run(b->accept(deadline_in(5s)));
    ASSERT_TRUE(acc.ok()) << acc.error();
    EXPECT_EQ((*acc)->remote_node_id(), member);
    EXPECT_FALSE((*acc)->close_reason().has_value());  // a refused one is never handed out
}

// A stranger may send only a small window until it is admitted; then the rest flows.
TEST(QuicEndpoint, StrangerSendsOnlyASmallWindowUntilAdmitted) {
    Pair p;
    p.connect();
    std::atomic<int> written{0};  // 1 done, -1 failed
    auto writer = [&]() -> asio::awaitable<void> {
        auto s = co_await p.ab->open_bi(deadline_in(2s));
        if (!s) co_return (void)(written = -1);
        auto w = co_await (*s)->write(std::string(200000, 'q'), true, deadline_in(10s));
        written = w ? 1 : -1;
    };
    p.rt.spawn(writer);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(written.load(), 0);  // held back by the stranger's window
    p.ba->admit();
    auto reader = [&]() -> asio::awaitable<std::string> {
        auto in = co_await p.ba->accept_bi(deadline_in(2s));
        if (!in) co_return "accept: " + in.error();
        auto all = co_await (*in)->read_to_end(300000, deadline_in(5s));
        if (!all) co_return "read: " + all.error();
        co_return std::to_string(all->size());
    };
    EXPECT_EQ(p.rt.run(reader()), "200000");
    EXPECT_TRUE(eventually([&] { return written.load() == 1; }, 5s));
}

TEST(QuicEndpoint, GarbageAndTruncatedDatagramsAreIgnored) {
    Pair p;
    p.connect();
    p.serve_echo();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p.b->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 rng(42);
    for (int i = 0; i < 2000; ++i) {
        std::string junk(rng() % 1500, '\0');
        for (auto& c : junk) c = char(rng());
        if (i % 3 == 0 && !junk.empty()) junk[0] = char(0xc0);  // long header: looks like an Initial
        if (i % 5 == 0) junk.resize(std::min<size_t>(junk.size(), rng() % 30));
        ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    auto r = p.rt.run(ask(p.ab, "still there?"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "answer:still there?");
    EXPECT_GT(static_cast<detail::EndpointHandle&>(*p.b).engine().dropped.load(), 0u);
}

TEST(QuicEndpoint, BindFailsOnATakenPort) {
    auto a = bind_or_die(loopback_config(1));
    auto c = loopback_config(2);
    c.port = a->port();
    auto b = bind_endpoint(c);
    EXPECT_FALSE(b.ok());
}

}  // namespace
}  // namespace qvn::quic::testing
