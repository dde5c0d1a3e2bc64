// Reading rtnetlink batches: which messages move a path, and batches cut short or lying about their length.

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "quic/net_watch.hpp"

namespace qvn::quic::detail {
namespace {

template <class Body>
void add_message(std::vector<uint8_t>& out, uint16_t type, const Body& body) {
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof body));
    h.nlmsg_type = type;
    size_t at = out.size();
    out.resize(at + NLMSG_SPACE(sizeof body));
    std::memcpy(out.data() + at, &h, sizeof h);
    std::memcpy(out.data() + at + NLMSG_HDRLEN, &body, sizeof body);
}

std::vector<uint8_t> link_message(unsigned flags, unsigned change) {
    ifinfomsg ifi{};
    ifi.ifi_flags = flags;
    ifi.ifi_change = change;
    std::vector<uint8_t> out;
    add_message(out, RTM_NEWLINK, ifi);
    return out;
}

std::string read(const std::vector<uint8_t>& b) { return network_change_in(b.data(), b.size()); }

TEST(NetworkChange, TellsWhatMovesAPath) {
    ifaddrmsg ifa{};
    std::vector<uint8_t> added, removed, both, route;
    add_message(added, RTM_NEWADDR, ifa);
    add_message(removed, RTM_DELADDR, ifa);
    add_message(both, RTM_DELADDR, ifa);
    add_message(both, RTM_NEWADDR, ifa);
    add_message(both, RTM_NEWADDR, ifa);
    rtmsg rt{};
    add_message(route, RTM_NEWROUTE, rt);
    struct Case {
        std::vector<uint8_t> batch;
        std::string what;
    } cases[] = {
        {added, "address added"},
        {removed, "address removed"},
        {both, "address removed, address added"},
        {route, ""},
        {link_message(IFF_UP | IFF_RUNNING, IFF_UP), "link up"},
        {link_message(IFF_UP, IFF_RUNNING), "link down"},
        {link_message(0, 0), "link down"},  // the kernel leaves ifi_change 0 on many real changes
        {link_message(IFF_UP | IFF_RUNNING, IFF_PROMISC), ""},  // a change that moves no packet
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.batch), c.what);
}

TEST(NetworkChange, StopsAtMessagesCutShortOrTooLong) {
    ifaddrmsg ifa{};
    std::vector<uint8_t> good;
    add_message(good, RTM_DELADDR, ifa);

    std::vector<uint8_t> cut = good;
    add_message(cut, RTM_NEWADDR, ifa);
    cut.resize(good.size() + 8);  // the second header is incomplete
    EXPECT_EQ(read(cut), "address removed");

    std::vector<uint8_t> lying = good;
    nlmsghdr h{};
    std::memcpy(&h, lying.data(), sizeof h);
    h.nlmsg_len = 1u << 30;
    std::memcpy(lying.data(), &h, sizeof h);
    EXPECT_EQ(read(lying), "");

    std::vector<uint8_t> zero(sizeof(nlmsghdr), 0);  // length 0 would never advance
    EXPECT_EQ(read(zero), "");
    EXPECT_EQ(network_change_in(nullptr, 0), "");

    std::vector<uint8_t> short_link;
    nlmsghdr lh{};
    lh.nlmsg_len = NLMSG_HDRLEN + 2;
    lh.nlmsg_type = RTM_NEWLINK;
    short_link.resize(NLMSG_ALIGN(lh.nlmsg_len));
    std::memcpy(short_link.data(), &lh, sizeof lh);
    EXPECT_EQ(read(short_link), "");
}

}  // namespace
}  // namespace qvn::quic::detail
