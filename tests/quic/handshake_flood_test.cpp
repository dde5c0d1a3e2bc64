// Strangers that open handshakes and never finish them, against a real endpoint on loopback: one address
// keeps only its share of the slots, many addresses must first prove themselves with a Retry token, the
// token is checked, and a member still gets in.

#include <gtest/gtest.h>

#include "quic/handles.hpp"
#include "quic_helpers.hpp"
#include "support/half_open.hpp"

namespace qvn::quic::testing {
namespace {

using namespace std::chrono_literals;
using test::HalfOpenClient;
using test::QuicReply;

asio::awaitable<void> serve(std::shared_ptr<Endpoint> ep) {
    for (;;) {
        auto c = co_await ep->accept(no_deadline);
        if (!c) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, echo_loop(*c, 4096), asio::detached);
    }
}

class HandshakeFlood : public ::testing::Test {
protected:
    void start(EndpointConfig cb = loopback_config(2)) {
        a = bind_or_die(loopback_config(1));
        b = bind_or_die(cb);
        ASSERT_TRUE(a && b);
        rt.spawn(serve(b));
    }
    detail::Engine& eng() { return static_cast<detail::EndpointHandle&>(*b).engine(); }
    // The member's dial from 127.0.0.1 and one request on it.
    void member_gets_in() {
        auto dial = rt.run(a->connect(target_of(*b), deadline_in(5s)));
        ASSERT_TRUE(dial.ok()) << dial.error();
        auto r = rt.run(ask(*dial, "hello"));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "answer:hello");
    }

    Runtime rt;
    std::shared_ptr<Endpoint> a, b;
};

TEST_F(HandshakeFlood, OneAddressHoldsOnlyItsShare) {
    start();
    HalfOpenClient flood({"127.0.0.2"});
    ASSERT_EQ(flood.sockets(), 1u);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(flood.send_initial(0, b->port()));
    ASSERT_TRUE(eventually([&] { return eng().dropped.load() >= 32; }, 5s)) << eng().dropped.load();
    EXPECT_EQ(eng().handshaking.load(), 8);
    EXPECT_EQ(eng().retries_sent.load(), 0u);  // slots are not short: nobody is asked to prove anything
    member_gets_in();
}

TEST_F(HandshakeFlood, ManyAddressesMustProveThemselves) {
    start();
    HalfOpenClient flood(HalfOpenClient::loopback_ips(2, 40));
    ASSERT_EQ(flood.sockets(), 40u);
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < flood.sockets(); ++i) ASSERT_TRUE(flood.send_initial(i, b->port()));
    // 32 slots go to the first comers, every later one gets a Retry it never answers.
    ASSERT_TRUE(eventually([&] { return eng().retries_sent.load() >= 120 - 32; }, 5s)) << eng().retries_sent.load();
    EXPECT_EQ(eng().handshaking.load(), 32);
    EXPECT_TRUE(eventually(
        [&] {
            for (size_t i = 0; i < flood.sockets(); ++i) (void)flood.replies(i, 0ms);
            return flood.retries_heard() >= 120 - 32;
        },
        5s));
    EXPECT_EQ(flood.retries_heard(), 120u - 32u);
    // The member answers the Retry and is let in.
    uint64_t before = eng().retries_sent.load();
    member_gets_in();
    EXPECT_EQ(eng().retries_sent.load(), before + 1);
}

TEST_F(HandshakeFlood, DialThroughARetryCarriesData) {
    auto cfg = loopback_config(2);
    cfg.retry_above = 0;  // every newcomer proves its address
    start(cfg);
    member_gets_in();
    member_gets_in();
    EXPECT_EQ(eng().retries_sent.load(), 2u);
}

// What a token in an Initial leads to, when every newcomer must prove its address.
TEST_F(HandshakeFlood, RetryTokenIsChecked) {
    auto cfg = loopback_config(2);
    cfg.retry_above = 0;
    start(cfg);
    HalfOpenClient c({"127.0.0.2", "127.0.0.3"});
    ASSERT_EQ(c.sockets(), 2u);
    // A Retry token for 127.0.0.2, and the connection id it names.
    ASSERT_TRUE(c.send_initial(0, b->port()));
    auto replies = c.replies(0, 2000ms);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].kind, QuicReply::Kind::retry);
    const std::string token = replies[0].token, scid = replies[0].scid;
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(eventually([&] { return eng().retries_sent.load() == 1; }, 2s));
    std::string altered = token;
    altered[altered.size() / 2] ^= 1;
    std::string foreign = token;
    foreign[0] = char(0x36);  // some other kind of token: as if there were none

    enum class Outcome { connection, refused, retry };
    struct Case {
        const char* what;
        size_t from;
        std::string dcid, token;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"another address", 1, scid, token, Outcome::refused},
        {"an altered token", 0, scid, altered, Outcome::refused},
        {"another connection id", 0, std::string(16, 'x'), token, Outcome::refused},
        {"a token of another kind", 0, scid, foreign, Outcome::retry},
        {"the token from its own address", 0, scid, token, Outcome::connection},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int conns = eng().handshaking.load();
        const uint64_t dropped = eng().dropped.load(), retries = eng().retries_sent.load();
        ASSERT_TRUE(c.send_initial(k.from, b->port(), k.dcid, k.token));
        ASSERT_TRUE(eventually(
            [&] { return eng().handshaking.load() != conns || eng().dropped.load() != dropped || eng().retries_sent.load() != retries; },
            3s));
        Outcome got = eng().handshaking.load() != conns ? Outcome::connection
                      : eng().retries_sent.load() != retries ? Outcome::retry
                                                      : Outcome::refused;
        EXPECT_EQ(int(got), int(k.expected));
        // A refusal is said at once, so a real client does not wait out its handshake.
        auto back = c.replies(k.from, k.expected == Outcome::refused ? 2000ms : 0ms);
        if (k.expected == Outcome::refused) {
            ASSERT_FALSE(back.empty());
            EXPECT_EQ(int(back[0].kind), int(QuicReply::Kind::initial));
        }
    }
}

}  // namespace
}  // namespace qvn::quic::testing
