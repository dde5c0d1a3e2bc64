// Two qvn and a qvn-relay, each in a network namespace of its own: A and B reach the relay on links of
// their own and each other on a third. When A's address on that link goes, A's connection moves to the
// relay; when a new address comes, it goes back to the direct path. Needs root and network namespaces.

#include <gtest/gtest.h>

#include "e2e/netns_room.hpp"

namespace qvn::e2e {
namespace {

constexpr const char* relay_ip = "10.9.9.9";

class NetworkChange : public NetnsRoomTest {
protected:
    NetworkChange() : NetnsRoomTest("qvn-e2e-netchange") {}

    void SetUp() override {
        make_spaces({"r", "a", "b"});
        if (IsSkipped() || HasFatalFailure()) return;
        ns_a_ = space("a");
        ns_b_ = space("b");
        ns_r_ = space("r");
        run_steps({
            {"link", "add", "va", "netns", ns_a_, "type", "veth", "peer", "name", "ra", "netns", ns_r_},
            {"link", "add", "vb", "netns", ns_b_, "type", "veth", "peer", "name", "rb", "netns", ns_r_},
            {"link", "add", "ab", "netns", ns_a_, "type", "veth", "peer", "name", "ba", "netns", ns_b_},
            {"-n", ns_a_, "addr", "add", "10.0.1.2/24", "dev", "va"},
            {"-n", ns_r_, "addr", "add", "10.0.1.1/24", "dev", "ra"},
            {"-n", ns_b_, "addr", "add", "10.0.2.2/24", "dev", "vb"},
            {"-n", ns_r_, "addr", "add", "10.0.2.1/24", "dev", "rb"},
            {"-n", ns_a_, "addr", "add", "10.0.3.1/24", "dev", "ab"},
            {"-n", ns_b_, "addr", "add", "10.0.3.2/24", "dev", "ba"},
            {"-n", ns_r_, "addr", "add", std::string(relay_ip) + "/32", "dev", "lo"},
            {"-n", ns_a_, "link", "set", "va", "up"},
            {"-n", ns_a_, "link", "set", "ab", "up"},
            {"-n", ns_b_, "link", "set", "vb", "up"},
            {"-n", ns_b_, "link", "set", "ba", "up"},
            {"-n", ns_r_, "link", "set", "ra", "up"},
            {"-n", ns_r_, "link", "set", "rb", "up"},
            // The relay's namespace forwards nothing: A and B meet directly only on their own link.
            {"-n", ns_a_, "route", "add", relay_ip, "via", "10.0.1.1"},
            {"-n", ns_b_, "route", "add", relay_ip, "via", "10.0.2.1"},
        });
        if (HasFatalFailure()) return;
        set_forwarding("r", false);
        if (HasFatalFailure()) return;
        start_relay_in("r", relay_ip);
    }

    std::string ns_a_, ns_b_, ns_r_;
};

TEST_F(NetworkChange, AnAddressGoneMovesToTheRelayAndANewOneBackToDirect) {
    QvnProcess& a = start_in("a", "a");
    QvnProcess& b = start_in("b", "b");
    ASSERT_FALSE(HasFailure());
    join_and_connect(a, b, "direct");
    if (HasFatalFailure()) return;

    std::string why;
    ASSERT_TRUE(test::run_ip({"-n", ns_a_, "addr", "del", "10.0.3.1/24", "dev", "ab"}, &why)) << why;
    EXPECT_TRUE(eventually([&] { return connected_to(a, b.id(), "relay"); }, 10s))
        << a.state().dump() << "\n" << a.log_text();

    ASSERT_TRUE(test::run_ip({"-n", ns_a_, "addr", "add", "10.0.3.5/24", "dev", "ab"}, &why)) << why;
    EXPECT_TRUE(eventually([&] { return connected_to(a, b.id(), "direct"); }, 20s))
        << a.state().dump() << "\n" << a.log_text();
    EXPECT_NE(a.log_text().find("the network changed"), std::string::npos);

    // The room still syncs over the new path.
    const std::string key = add_note(a, "after the move");
    ASSERT_FALSE(key.empty());
    EXPECT_TRUE(eventually([&] { return !event_with_key(b.state(), key).is_null(); }, 20s)) << b.log_text();
}

}  // namespace
}  // namespace qvn::e2e
