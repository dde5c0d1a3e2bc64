#pragma once
// Rooms whose PCs and relay each run in a network namespace the test makes: the namespaces, a qvn-relay
// inside one of them and qvn processes inside the others. Everything ends with the test, also when an
// assertion fails: the processes by pid, then the namespaces (which takes their links and nft tables along).
// Needs root; a machine that cannot make namespaces skips, or fails under CI=true.

#include <sys/wait.h>

#include <algorithm>
#include <initializer_list>

#include "e2e/qvn_process.hpp"
#include "support/tools.hpp"

namespace qvn::e2e {

class NetnsRoomTest : public RoomTest {
protected:
    using RoomTest::RoomTest;

    // This run's name for namespace `role` ("a", "nat-b"...): tests running at once do not meet.
    static std::string space(const std::string& role) { return "qvn" + std::to_string(::getpid()) + role; }

    // Makes the namespaces of `roles`. Check IsSkipped() and HasFatalFailure() after it.
    void make_spaces(std::initializer_list<std::string> roles) {
        std::string why;
        auto it = roles.begin();
        if (::geteuid() != 0 || !spaces_.add(space(*it), &why)) {
            if (why.empty()) why = "not running as root";
            if (::qvn::testing::under_ci()) GTEST_FAIL() << "this machine cannot make network namespaces: " << why;
            GTEST_SKIP() << "network namespaces are not available here: " << why;
        }
        for (++it; it != roles.end(); ++it) ASSERT_TRUE(spaces_.add(space(*it), &why)) << why;
    }

    // Runs each `ip` command in turn; a failure fails the test.
    static void run_steps(const std::vector<std::vector<std::string>>& steps) {
        std::string why;
        for (const auto& step : steps) ASSERT_TRUE(test::run_ip(step, &why)) << why;
    }

    // Turns IPv4 forwarding of namespace `role` on or off.
    static void set_forwarding(const std::string& role, bool on) {
        std::string why;
        const std::string line = std::string("echo ") + (on ? "1" : "0") + " > /proc/sys/net/ipv4/ip_forward";
        ASSERT_TRUE(test::run_ip({"netns", "exec", space(role), "sh", "-c", line}, &why)) << why;
    }

    // A program started inside namespace `role`, its output in `log`; ended by pid in TearDown.
    pid_t spawn_in(const std::string& role, std::vector<std::string> args, const fs::path& log) {
        args.insert(args.begin(), {test::ip_tool(), "netns", "exec", space(role)});
        const pid_t pid = spawn_logged(std::move(args), log);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    // Ends a child of spawn_in and waits for it.
    void end_child(pid_t pid, int sig = SIGKILL) {
        auto it = std::find(children_.begin(), children_.end(), pid);
        if (it == children_.end()) return;
        children_.erase(it);
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // A qvn-relay at address `ip` (on the namespace's loopback or one of its links) of namespace `role`.
    void start_relay_in(const std::string& role, const std::string& ip) {
        relay_ip_ = ip;
        const fs::path dir = dir_.path / "relay";
        fs::create_directories(dir);
        auto certs = quic::make_test_certs(dir, {"localhost"}, {ip});
        ASSERT_TRUE(certs.ok()) << certs.error();
        certs_ = *certs;
        relay_log_ = dir / "relay.log";
        spawn_in(role,
                 {QVN_RELAY_BINARY, "--cert", certs_.cert_file.string(), "--key", certs_.key_file.string(), "--listen",
                  ip, "--port", "0", "--udp-port", "0"},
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

    // A qvn named `name` inside namespace `role`, with the relay of start_relay_in as its only relay.
    QvnProcess& start_in(const std::string& name, const std::string& role, const EnvChanges& env = {}) {
        auto pc = std::make_unique<QvnProcess>();
        QvnProcess::Options options;
        const std::string url = "https://" + relay_ip_ + ":" + std::to_string(relay_port_) + "/";
        options.settings = Json{{"name", name}, {"relay_servers", Json::array({url})}};
        options.relay_ca = certs_.ca_file;
        options.netns = space(role);
        options.env = env;
        const bool up = pc->start(dir_.path / name, options);
        EXPECT_TRUE(up) << name << ": " << pc->failure() << "\n" << pc->log_text();
        pcs_.push_back(std::move(pc));
        return *pcs_.back();
    }

    void SetUp() override {}  // no loopback relay: each test starts its own in a namespace
    void TearDown() override {
        RoomTest::TearDown();
        while (!children_.empty()) end_child(children_.back());
        spaces_.clear();
    }

    test::NetnsSet spaces_;
    std::vector<pid_t> children_;
    quic::TestCerts certs_;
    std::string relay_ip_;
    fs::path relay_log_;
    int relay_port_ = 0;
};

}  // namespace qvn::e2e
