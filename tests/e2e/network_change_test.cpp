// Two qvn and a qvn-relay, each in a network namespace of its own: A and B reach the relay on links of
// their own and each other on a third. When A's address on that link goes, A's connection moves to the
// relay; when a new address comes, it goes back to the direct path. Needs root and network namespaces.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/qvn_process.hpp"

namespace qvn::e2e {
namespace {

constexpr const char* relay_ip = "10.9.9.9";

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

class NetworkChange : public RoomTest {
protected:
    NetworkChange() : RoomTest("qvn-e2e-netchange") {}

    void SetUp() override {
        const std::string tag = std::to_string(::getpid());
        ns_a_ = "qvn" + tag + "a";
        ns_b_ = "qvn" + tag + "b";
        ns_r_ = "qvn" + tag + "r";
        std::string why;
        if (::geteuid() != 0 || !spaces_.add(ns_r_, &why)) {
            if (why.empty()) why = "not running as root";
            if (under_ci()) FAIL() << "this machine cannot make network namespaces: " << why;
            GTEST_SKIP() << "network namespaces are not available here: " << why;
        }
        ASSERT_TRUE(spaces_.add(ns_a_, &why)) << why;
        ASSERT_TRUE(spaces_.add(ns_b_, &why)) << why;
        const std::vector<std::vector<std::string>> steps = {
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
        };
        for (const auto& step : steps) ASSERT_TRUE(test::run_ip(step, &why)) << why;
        ASSERT_TRUE(test::run_ip({"netns", "exec", ns_r_, "sh", "-c", "echo 0 > /proc/sys/net/ipv4/ip_forward"}, &why))
            << why;
        start_relay();
    }

    void TearDown() override {
        RoomTest::TearDown();
        if (relay_pid_ > 0) {
            ::kill(relay_pid_, SIGKILL);
            int status = 0;
            ::waitpid(relay_pid_, &status, 0);
            relay_pid_ = -1;
        }
        spaces_.clear();
    }

    void start_relay() {
        const fs::path dir = dir_.path / "relay";
        fs::create_directories(dir);
        auto certs = quic::make_test_certs(dir, {"localhost"}, {relay_ip});
        ASSERT_TRUE(certs.ok()) << certs.error();
        certs_ = *certs;
        relay_log_ = dir / "relay.log";
        relay_pid_ = spawn_logged({test::ip_tool(), "netns", "exec", ns_r_, QVN_RELAY_BINARY, "--cert",
                                   certs_.cert_file.string(), "--key", certs_.key_file.string(), "--listen",
                                   relay_ip, "--port", "0", "--udp-port", "0"},
                                  relay_log_);
        const std::regex ports("listening on TCP port (\\d+), UDP port (\\d+)");
        ASSERT_TRUE(eventually(
            [&] {
                std::smatch m;
                std::string text = read_file_text(relay_log_);
                if (!std::regex_search(text, m, ports)) return false;
                relay_port_ = std::stoi(m[1]);
                return true;
            },
            20s))
            << read_file_text(relay_log_);
    }

    QvnProcess& start_in(const std::string& name, const std::string& ns) {
        auto pc = std::make_unique<QvnProcess>();
        QvnProcess::Options options;
        const std::string url = "https://" + std::string(relay_ip) + ":" + std::to_string(relay_port_) + "/";
        options.settings = Json{{"name", name}, {"relay_servers", Json::array({url})}};
        options.relay_ca = certs_.ca_file;
        options.netns = ns;
        const bool up = pc->start(dir_.path / name, options);
        EXPECT_TRUE(up) << name << ": " << pc->failure() << "\n" << pc->log_text();
        pcs_.push_back(std::move(pc));
        return *pcs_.back();
    }

    test::NetnsSet spaces_;
    std::string ns_a_, ns_b_, ns_r_;
    quic::TestCerts certs_;
    fs::path relay_log_;
    pid_t relay_pid_ = -1;
    int relay_port_ = 0;
};

TEST_F(NetworkChange, AnAddressGoneMovesToTheRelayAndANewOneBackToDirect) {
    QvnProcess& a = start_in("a", ns_a_);
    QvnProcess& b = start_in("b", ns_b_);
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
