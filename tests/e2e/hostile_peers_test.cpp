// Strangers against real qvn processes: half-open handshakes at 80 a second do not keep a new member from
// joining.

#include <gtest/gtest.h>

#include "e2e/qvn_process.hpp"
#include "support/half_open.hpp"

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

}  // namespace
}  // namespace qvn::e2e
