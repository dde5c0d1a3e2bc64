// Two PCs at home, each behind a router of its own that masquerades with nftables, and the relay on the
// "internet" between the routers. A router keeps a PC's port for every destination (so hole punching finds
// a direct path) or picks a new random port per destination (a symmetric NAT: the PCs stay on the relay).
// Like a home router it drops what comes in unasked from outside. With Debian's miniupnpd on A's router, A's
// own port mapper maps its UDP port there while it runs. Needs root, network namespaces, nft and miniupnpd.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>

#include "e2e/netns_room.hpp"

namespace qvn::e2e {
namespace {

constexpr const char* relay_ip = "11.9.9.9";
constexpr const char* nft_path = "/usr/sbin/nft";
constexpr const char* miniupnpd_path = "/usr/sbin/miniupnpd";

enum class Mapping { same_port, per_destination };

struct Home {
    const char* pc;      // the PC's namespace role, also its name
    const char* router;  // the router's namespace role
    const char* lan;     // "192.168.N": the PC is .2, the router .1
    const char* wan;     // "11.0.N": the router is .2, the internet side .1
};
constexpr Home home_a{"a", "nat-a", "192.168.1", "11.0.1"};
constexpr Home home_b{"b", "nat-b", "192.168.2", "11.0.2"};

class Nat : public NetnsRoomTest {
protected:
    Nat() : NetnsRoomTest("qvn-e2e-nat") {}

    void SetUp() override {
        QVN_NEED_TOOL(::access(nft_path, X_OK) == 0, "nft (nftables)");
        make_spaces({"net", "nat-a", "nat-b", "a", "b"});
        if (IsSkipped() || HasFatalFailure()) return;
        run_steps({{"-n", space("net"), "addr", "add", std::string(relay_ip) + "/32", "dev", "lo"}});
        if (HasFatalFailure()) return;
        set_forwarding("net", true);
        if (HasFatalFailure()) return;
        start_relay_in("net", relay_ip);
    }

    // The PC's link to its router, the router's to the internet, the router's rules.
    void build(const Home& h, Mapping mapping) {
        const std::string pc = space(h.pc), router = space(h.router), net = space("net");
        const std::string lan(h.lan), wan(h.wan), outside = std::string("to") + h.pc;
        run_steps({
            {"link", "add", "eth0", "netns", pc, "type", "veth", "peer", "name", "lan", "netns", router},
            {"link", "add", "wan", "netns", router, "type", "veth", "peer", "name", outside, "netns", net},
            {"-n", pc, "addr", "add", lan + ".2/24", "dev", "eth0"},
            {"-n", router, "addr", "add", lan + ".1/24", "dev", "lan"},
            {"-n", router, "addr", "add", wan + ".2/24", "dev", "wan"},
            {"-n", net, "addr", "add", wan + ".1/24", "dev", outside},
            {"-n", pc, "link", "set", "eth0", "up"},
            {"-n", router, "link", "set", "lan", "up"},
            {"-n", router, "link", "set", "wan", "up"},
            {"-n", net, "link", "set", outside, "up"},
            {"-n", pc, "route", "add", "default", "via", lan + ".1"},
            {"-n", router, "route", "add", "default", "via", wan + ".1"},
        });
        if (HasFatalFailure()) return;
        set_forwarding(h.router, true);
        if (HasFatalFailure()) return;
        // Unasked packets from outside are dropped before the router's connection tracking keeps them, as
        // on a home router: a kept entry would make the router move the PC's next mapping to another port.
        // The empty chains are where a port mapper on the router adds its forwards.
        const std::string rules = std::string(R"(table inet qvn_router {
  chain input { type filter hook input priority 0; policy drop; ct state established,related accept; iifname { "lo", "lan" } accept; }
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; oifname "wan" masquerade )") +
                                  (mapping == Mapping::per_destination ? "fully-random" : "") + R"(; }
  chain postrouting_miniupnpd { }
}
)";
        const fs::path file = dir_.path / (std::string(h.router) + ".nft");
        std::ofstream(file) << rules;
        std::string why;
        ASSERT_TRUE(test::run_ip({"netns", "exec", router, nft_path, "-f", file.string()}, &why)) << why;
    }
};

struct NatCase {
    const char* name;
    Mapping a, b;
    const char* path;  // what A's and B's connection settles on
};

class NatPaths : public Nat, public ::testing::WithParamInterface<NatCase> {};

TEST_P(NatPaths, APathAsTheRoutersAllowAndTheRoomSyncs) {
    const NatCase& c = GetParam();
    build(home_a, c.a);
    build(home_b, c.b);
    ASSERT_FALSE(HasFatalFailure());
    QvnProcess& a = start_in("a", "a");
    QvnProcess& b = start_in("b", "b");
    ASSERT_FALSE(HasFailure());
    join_and_connect(a, b, c.path);
    if (HasFatalFailure()) return;

    const std::string key = add_note(a, "through the routers");
    ASSERT_FALSE(key.empty());
    EXPECT_TRUE(eventually([&] { return !event_with_key(b.state(), key).is_null(); }, 20s)) << b.log_text();
    // By now both sides probed what the other named: the path has not moved.
    EXPECT_TRUE(connected_to(a, b.id(), c.path)) << a.state().dump();
}

INSTANTIATE_TEST_SUITE_P(Routers, NatPaths,
                         ::testing::Values(NatCase{"BothKeepThePort", Mapping::same_port, Mapping::same_port, "direct"},
                                           NatCase{"OneSymmetric", Mapping::per_destination, Mapping::same_port,
                                                   "relay"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MapperCase {
    const char* name;
    const char* way;  // as A's log names it
    bool natpmp, upnp;  // what the router's miniupnpd answers
};

class RouterPortMapper : public Nat, public ::testing::WithParamInterface<MapperCase> {
protected:
    void TearDown() override {
        Nat::TearDown();
        if (HasFailure()) std::cerr << "miniupnpd:\n" << read_file_text(dir_.path / "miniupnpd.log");
    }

    // The forwards the router's miniupnpd made, as nft lists them.
    std::string router_forwards() {
        const fs::path out = dir_.path / "forwards.txt";
        std::string why;
        const std::string list = std::string(nft_path) + " list chain inet qvn_router prerouting_miniupnpd > " + out.string();
        if (!test::run_ip({"netns", "exec", space(home_a.router), "sh", "-c", list}, &why)) return "(" + why + ")";
        return read_file_text(out);
    }
};

TEST_P(RouterPortMapper, MapsThePortWhileThePcRunsAndRemovesItAtStop) {
    QVN_NEED_TOOL(::access(miniupnpd_path, X_OK) == 0, "miniupnpd");
    const MapperCase& c = GetParam();
    build(home_a, Mapping::same_port);
    build(home_b, Mapping::same_port);
    ASSERT_FALSE(HasFatalFailure());

    const fs::path conf = dir_.path / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wan\nlistening_ip=lan\nport=0\n"
                        << "enable_natpmp=" << (c.natpmp ? "yes" : "no") << "\nenable_upnp=" << (c.upnp ? "yes" : "no")
                        << "\nsecure_mode=yes\nsystem_uptime=yes\nuuid=3f1c2b8e-6d0a-4e59-9b1e-2a7c5d4e8f10\n"
                        << "upnp_table_name=qvn_router\nupnp_nat_table_name=qvn_router\n"
                        << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                        << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                        << "allow 1024-65535 " << home_a.lan << ".0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    const fs::path log = dir_.path / "miniupnpd.log";
    spawn_in(home_a.router, {miniupnpd_path, "-d", "-f", conf.string(), "-P", (dir_.path / "miniupnpd.pid").string()},
             log);
    const char* ready = c.natpmp ? "NAT-PMP" : "HTTP listening";
    ASSERT_TRUE(eventually([&] { return read_file_text(log).find(ready) != std::string::npos; }, 20s))
        << read_file_text(log);

    QvnProcess& a = start_in("a", home_a.pc, {{"QVN_TEST_PORT_MAP", "1"}});
    QvnProcess& b = start_in("b", home_b.pc);
    ASSERT_FALSE(HasFailure());

    // A's log names the mapping and the router's outside address; the router holds the forward to A.
    const std::regex mapped(std::string("the router maps UDP port (\\d+) by ") + c.way + " as ([0-9.]+):(\\d+)");
    std::smatch m;
    std::string text;
    ASSERT_TRUE(eventually([&] { return std::regex_search(text = a.log_text(), m, mapped); }, 30s)) << a.log_text();
    const std::string port = m[1];
    EXPECT_EQ(m[2].str(), std::string(home_a.wan) + ".2");
    EXPECT_EQ(m[3].str(), port);
    const std::string forward = std::string(home_a.lan) + ".2:" + port;
    EXPECT_TRUE(eventually([&] { return router_forwards().find(forward) != std::string::npos; }, 10s))
        << router_forwards();
    // A's own report offers the mapped address beside its relay (the report hides the IP itself).
    OpAnswer report = a.op("debug_report", Json{{"save", false}}, 90s);
    ASSERT_EQ(report.status, 200) << report.raw;
    ASSERT_TRUE(report.body.is_string()) << report.raw;
    EXPECT_NE(report.body.get<std::string>().find(" mapped <ip>:" + port + "\""), std::string::npos)
        << report.body.get<std::string>();

    join_and_connect(a, b, "direct");
    if (HasFatalFailure()) return;

    a.stop();
    EXPECT_TRUE(eventually([&] { return router_forwards().find(forward) == std::string::npos; }, 10s))
        << router_forwards() << "\n" << a.log_text();
}

INSTANTIATE_TEST_SUITE_P(Ways, RouterPortMapper,
                         ::testing::Values(MapperCase{"NatPmp", "NAT-PMP", true, false},
                                           MapperCase{"Upnp", "UPnP", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvn::e2e
