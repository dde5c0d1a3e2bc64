// Strangers against real qvn processes: half-open handshakes at 80 a second do not keep a new member from
// joining, and a relay client with a fresh key can neither aim a PC's UDP at addresses it names nor learn
// the PC's own addresses.

#include <gtest/gtest.h>

#include "e2e/qvn_process.hpp"
#include "quic/endpoint.hpp"
#include "support/half_open.hpp"
#include "support/relay_stranger.hpp"

namespace qvn::e2e {
namespace {

class HandshakeFlood : public RoomTest, public ::testing::WithParamInterface<int> {
protected:
    HandshakeFlood() : RoomTest("qvn-e2e-flood") {}
};

TEST_P(HandshakeFlood, NewMemberJoinsWhileStrangersHoldHandshakesOpen) {
    QvnProcess& a = start_pc("a");
    QvnProcess& b = start_pc("b");
    std::optional<uint16_t> port;
    ASSERT_TRUE(eventually([&] { return (port = test::peer_udp_port_in_log(a.log_text())).has_value(); }, 10s))
        << a.log_text();
    const int sources = GetParam();
    test::HalfOpenClient flood(test::HalfOpenClient::loopback_ips(2, sources));
    ASSERT_EQ(flood.sockets(), size_t(sources));
    const auto started = std::chrono::steady_clock::now();
    flood.start(*port, 80);
    // A second and a half of it would have filled every handshake slot.
    ASSERT_TRUE(eventually([&] { return flood.sent() >= 120; }, 10s));
    join_and_connect(a, b);
    flood.stop();
    if (HasFatalFailure()) return;
    // A took on only some of the flood's handshakes: one address its share of 8, many addresses no more than
    // half the 64 slots before they had to answer a Retry; a slot comes free when its handshake times out
    // after 10 s.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double held = sources == 1 ? 8 : 32;
    EXPECT_GT(flood.answered_connections(), 0u);
    EXPECT_LE(double(flood.answered_connections()), held * (1 + seconds / 10)) << "in " << seconds << " s";
    if (sources > 1) {
        EXPECT_GT(flood.retries_heard(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, HandshakeFlood, ::testing::Values(1, 40),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == 1 ? std::string("OneAddress") : std::to_string(p.param) + "Addresses";
                         });

class RelayStrangers : public JoinedRoomTest {
protected:
    RelayStrangers() : JoinedRoomTest("qvn-e2e-stranger") {}
};

TEST_F(RelayStrangers, FreshKeyCannotAimProbesOrLearnAddresses) {
    const std::string url = relay_.url();  // https://127.0.0.1:{port}/
    const uint16_t relay_port = uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
    auto target = quic::parse_node_id_hex(a_->id());
    ASSERT_TRUE(target);
    std::array<uint8_t, 32> seed{};
    seed.fill(77);
    test::RelayStranger stranger(seed, 16);
    auto hello = stranger.join("127.0.0.1", relay_port, relay_.ca_file().string());
    ASSERT_TRUE(hello.ok()) << hello.error();
    ASSERT_EQ(*hello, "welcome");

    ASSERT_TRUE(stranger.send_candidates(*target, 2000));
    ASSERT_TRUE(stranger.until_answered(*target, 20s)) << a_->log_text();
    EXPECT_EQ(stranger.sink_datagrams(), 0u);
    EXPECT_EQ(stranger.candidates_heard, 0);
    // The members still find their direct path.
    EXPECT_TRUE(eventually([&] { return connected_to(*a_, b_->id(), "direct") && connected_to(*b_, a_->id(), "direct"); },
                           20s))
        << a_->state().dump();
}

}  // namespace
}  // namespace qvn::e2e
