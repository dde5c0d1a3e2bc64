// The in-memory fake behaves like the real endpoint where session code relies on it.

#include <gtest/gtest.h>

#include "quic/fake.hpp"
#include "quic_helpers.hpp"

namespace qvn::quic::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> answer(std::shared_ptr<PeerConn> conn) {
    auto s = co_await conn->accept_bi(deadline_in(5s));
    if (!s) co_return;
    auto req = co_await (*s)->read_to_end(4096, deadline_in(5s));
    if (!req) co_return;
    std::string out = "answer:" + *req;
    (void)co_await (*s)->write(std::move(out), true, deadline_in(5s));
    auto got = co_await (*s)->wait_delivered(deadline_in(5s));
    if (got && *got) conn->close(1, "not a member");
}

asio::awaitable<Result<std::string>> ask(std::shared_ptr<PeerConn> c, std::string req) {
    auto s = co_await c->open_bi(deadline_in(5s));
    if (!s) co_return error(s.error());
    auto st = co_await (*s)->write(std::move(req), true, deadline_in(5s));
    if (!st) co_return error(st.error());
    co_return co_await (*s)->read_to_end(1 << 20, deadline_in(5s));
}

TEST(QuicFake, RequestAnswerAndCloseReason) {
    Runtime rt;
    auto net = FakeNetwork::make();
    auto a = net->add(seed_of(1));
    auto b = net->add(seed_of(2));
    DialTarget t{b->node_id(), {}, {}};
    auto ab = rt.run(a->connect(t, deadline_in(1s)));
    ASSERT_TRUE(ab.ok()) << ab.error();
    auto ba = rt.run(b->accept(deadline_in(1s)));
    ASSERT_TRUE(ba.ok()) << ba.error();
    EXPECT_EQ((*ab)->remote_node_id(), b->node_id());
    EXPECT_EQ((*ba)->remote_node_id(), a->node_id());
    EXPECT_EQ((*ab)->side(), Side::dialed);
    EXPECT_EQ((*ba)->side(), Side::accepted);
    EXPECT_EQ((*ab)->id(), (*ba)->id());  // one connection, seen from both ends
    rt.spawn(answer(*ba));
    auto r = rt.run(ask(*ab, "hi"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "answer:hi");
    auto why = rt.run((*ab)->closed());
    EXPECT_EQ(why.kind, CloseKind::application);
    EXPECT_EQ(why.code, 1u);
    EXPECT_EQ(why.reason, "not a member");
}

TEST(QuicFake, LostUnreachableAndDeadlines) {
    Runtime rt;
    auto net = FakeNetwork::make();
    auto a = net->add(seed_of(1));
    auto b = net->add(seed_of(2));
    DialTarget t{b->node_id(), {}, {}};
    net->set_reachable(b->node_id(), false);
    EXPECT_FALSE(rt.run(a->connect(t, deadline_in(1s))).ok());
    net->set_reachable(b->node_id(), true);
    auto ab = rt.run(a->connect(t, deadline_in(1s)));
    ASSERT_TRUE(ab.ok());
    auto s = rt.run((*ab)->open_bi(deadline_in(1s)));
    ASSERT_TRUE(s.ok());
    auto r = rt.run((*s)->read_to_end(10, deadline_in(50ms)));
    EXPECT_FALSE(r.ok());  // nobody answers: the deadline ends it
    net->lose(b->node_id());
    auto why = rt.run((*ab)->closed());
    EXPECT_EQ(why.kind, CloseKind::lost);
    EXPECT_FALSE(rt.run((*ab)->open_bi(deadline_in(1s))).ok());
}

}  // namespace
}  // namespace qvn::quic::testing
