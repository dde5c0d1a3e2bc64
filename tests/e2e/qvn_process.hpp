#pragma once
// Real processes for end-to-end tests: qvn instances, each with its own data folder, test folder and
// ephemeral API port, driven through POST /v1/ops/{name}; and a qvn-relay with test certificates.
// Every process is ended by its id when the test ends (SIGTERM, then its whole job is killed).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/raw_client.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace qvn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the program args[0] with its standard error appended to `log`; the child's pid.
inline pid_t spawn_logged(std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Dies with the test, and holds none of the test's output: a child left behind would keep
        // ctest waiting on the test's output until its time limit.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 50ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One qvn-relay on loopback with a throw-away CA; its URL is https://127.0.0.1:{port}/.
class RelayProcess {
public:
    RelayProcess() = default;
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;
    ~RelayProcess() { stop(); }

    // Makes the certificates in `dir` and starts the relay on free ports; false with the log on failure.
    bool start(const fs::path& dir) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        auto certs = quic::make_test_certs(dir, {"localhost"}, {"127.0.0.1"});
        if (!certs) {
            failure_ = certs.error();
            return false;
        }
        certs_ = *certs;
        log_ = dir / "relay.log";
        std::vector<std::string> args = {QVN_RELAY_BINARY, "--cert", certs_.cert_file.string(), "--key",
                                         certs_.key_file.string(), "--listen", "127.0.0.1", "--port", "0",
                                         "--udp-port", "0"};
        pid_ = spawn_logged(std::move(args), log_);
        const std::regex ports("listening on TCP port (\\d+), UDP port (\\d+)");
        return eventually(
            [&] {
                std::string text = read_file_text(log_);
                std::smatch m;
                if (!std::regex_search(text, m, ports)) return false;
                port_ = uint16_t(std::stoi(m[1]));
                return true;
            },
            10s);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    const fs::path& ca_file() const { return certs_.ca_file; }
    std::string log_text() const { return failure_ + read_file_text(log_); }
    pid_t pid() const { return pid_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    quic::TestCerts certs_;
    fs::path log_;
    uint16_t port_ = 0;
    std::string failure_;
};

struct OpAnswer {
    int status = 0;  // the HTTP status; 0 when no answer came
    Json body;       // the answer's JSON, null when it was not JSON
    std::string raw;
};

// One qvn in test mode with the local API on. Its data folder is {dir}/data, its test folder {dir}/test.
class QvnProcess {
public:
    struct Options {
        EnvChanges env;                            // applied after the defaults
        Json settings = Json::object();            // written as settings.json before the start
        std::optional<fs::path> relay_ca;          // copied to relay-ca.pem in the data folder
        std::vector<std::string> args = {"--api"};
        std::optional<fs::path> binary;            // another copy of qvn to run
        std::string netns;                         // a network namespace to run in (its API is reached there)
    };

    QvnProcess() = default;
    QvnProcess(const QvnProcess&) = delete;
    QvnProcess& operator=(const QvnProcess&) = delete;
    ~QvnProcess() { stop(); }

    // Starts the process and waits for its api.json; false (see `failure`) when it did not come up.
    bool start(const fs::path& dir, const Options& options) {
        data_ = dir / "data";
        test_ = dir / "test";
        std::error_code ec;
        fs::create_directories(data_, ec);
        fs::create_directories(test_, ec);
        if (!options.settings.empty()) std::ofstream(data_ / "settings.json") << options.settings.dump();
        if (options.relay_ca) fs::copy_file(*options.relay_ca, data_ / "relay-ca.pem", fs::copy_options::overwrite_existing, ec);

        Command c(options.binary ? options.binary->string() : std::string(QVN_BINARY), options.args);
        netns_ = options.netns;
        if (!netns_.empty()) {
            c.args.insert(c.args.begin(), {"netns", "exec", netns_, c.program});
            c.program = test::ip_tool();
        }
        c.env = {{"QVN_DIR", data_.string()},     {"QVN_TEST", test_.string()},   {"QVN_API_PORT", "0"},
                 {"DISPLAY", std::nullopt},       {"WAYLAND_DISPLAY", std::nullopt}, {"QVN_API", std::nullopt},
                 {"QVN_RELAY_ONLY", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        for (const auto& change : options.env) c.env.push_back(change);
        c.in = Stdio::null;
        c.out = Stdio::null;
        c.err = Stdio::null;
        auto child = spawn_in_job(c, 0);
        if (!child) {
            failure_ = child.error();
            return false;
        }
        child_ = std::move(*child);
        std::optional<Json> info;
        const bool up = eventually(
            [&] {
                if (!child_->running()) return true;
                if (fs::exists(data_ / "api.json")) info = parse_json(read_file_text(data_ / "api.json"));
                return info.has_value();
            },
            30s, 20ms);
        if (!up || !info) {
            failure_ = "api.json never appeared";
            return false;
        }
        const std::string address = string_field(*info, "address").value_or("");
        token_ = string_field(*info, "token").value_or("");
        if (address.rfind("127.0.0.1:", 0) != 0) {
            failure_ = "api.json gives no loopback address";
            return false;
        }
        port_ = static_cast<uint16_t>(std::stoi(address.substr(10)));
        id_ = string_field(state(), "id").value_or("");
        return port_ != 0;
    }

    // After the process replaced itself (a reset, an update): waits until the same process answers
    // at the address of its new api.json; false when it ended or did not come back in time.
    bool reattach(std::chrono::seconds limit = 60s) {
        return eventually(
            [&] {
                if (!child_ || !child_->running()) return false;
                auto info = parse_json(read_file_text(data_ / "api.json"));
                if (!info) return false;
                const std::string address = string_field(*info, "address").value_or("");
                if (address.rfind("127.0.0.1:", 0) != 0) return false;
                port_ = static_cast<uint16_t>(std::stoi(address.substr(10)));
                token_ = string_field(*info, "token").value_or("");
                OpAnswer answer = op("state", Json::object(), 2s);
                if (answer.status != 200) return false;
                id_ = string_field(answer.body, "id").value_or("");
                return true;
            },
            limit, 100ms);
    }

    OpAnswer op(const std::string& name, const Json& args = Json::object(),
                std::chrono::milliseconds limit = 5s) const {
        return op_raw(name, args.dump(), limit);
    }
    // The same with the body's text as it is.
    OpAnswer op_raw(const std::string& name, const std::string& body, std::chrono::milliseconds limit = 5s) const {
        const std::string request = "POST /v1/ops/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\nAuthorization: Bearer " + token_ +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        test::RawAnswer raw;
        if (netns_.empty())
            raw = test::exchange(port_, request, limit);
        else
            test::run_in_netns(netns_, [&] { raw = test::exchange(port_, request, limit); });
        OpAnswer answer;
        answer.status = raw.ok ? raw.status : 0;
        answer.raw = raw.raw;
        answer.body = parse_json(raw.body).value_or(Json());
        return answer;
    }
    Json state() const { return op("state").body; }

    // SIGTERM and the exit steps; the whole job is killed when they take longer than `limit`.
    void stop(std::chrono::seconds limit = 10s) {
        if (!child_) return;
        if (child_->running()) {
            ::kill(child_->pid(), SIGTERM);
            (void)wait_or_terminate(*child_, limit);
        }
        child_.reset();
    }

    const std::string& id() const { return id_; }
    const std::string& token() const { return token_; }
    uint16_t port() const { return port_; }
    const fs::path& data_dir() const { return data_; }
    const fs::path& test_dir() const { return test_; }
    std::string log_text() const { return read_file_text(data_ / "log.txt"); }
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

private:
    std::optional<JobChild> child_;
    fs::path data_, test_;
    uint16_t port_ = 0;
    std::string token_, id_, failure_, netns_;
};

// The id of the room `pc` shows open, "" for none.
inline std::string room_of(const QvnProcess& pc) { return string_field(field(pc.state(), "room"), "id").value_or(""); }

// `holder`'s copy of `author`'s log of `room`.
inline fs::path log_of(const QvnProcess& holder, const std::string& room, const std::string& author) {
    auto folder = room_path(holder.data_dir(), room);
    if (!folder) return {};
    return log_file_path(*folder, author).value_or(fs::path());
}

// The event with `key` in the window state's events, or null.
inline Json event_with_key(const Json& state, const std::string& key) {
    const Json& events = field(state, "events");
    if (events.is_array())
        for (const Json& e : events)
            if (string_field(e, "key") == key) return e;
    return nullptr;
}

// The key of a note `pc` adds to its open room, "" when it was refused.
inline std::string add_note(const QvnProcess& pc, const std::string& text) {
    OpAnswer added = pc.op("add_event", Json{{"kind", "note"}, {"text", text}, {"target", Json::object()}});
    EXPECT_EQ(added.status, 200) << added.raw;
    return added.body.is_number_integer() ? pc.id() + "/" + std::to_string(added.body.get<int64_t>()) : "";
}

inline const Json* peer_in(const Json& state, const std::string& id) {
    const Json& peers = field(state, "peers");
    if (!peers.is_array()) return nullptr;
    for (const Json& p : peers)
        if (string_field(p, "id") == id) return &p;
    return nullptr;
}

// The records of `kind` in `author`'s log of `room`, as `holder`'s data folder keeps it.
inline std::vector<Json> records_of_kind(const QvnProcess& holder, const std::string& room, const std::string& author,
                                         std::string_view kind) {
    std::vector<Json> out;
    for (const Json& r : read_log_frames(log_of(holder, room, author), 0).records)
        if (string_field(r, "k") == std::string(kind)) out.push_back(r);
    return out;
}

// The records of `kind` in `pc`'s own log of `room`.
inline std::vector<Json> own_records(const QvnProcess& pc, const std::string& room, std::string_view kind) {
    return records_of_kind(pc, room, pc.id(), kind);
}

// Whether `pc` has finished its encoder probe (its log names the usable encoders). A recording
// started before that has no picture to take yet and begins, by the 3 s rule, voice only.
inline bool knows_its_encoders(const QvnProcess& pc) {
    return pc.log_text().find("usable encoders: ") != std::string::npos;
}

// The recording `set` in a PC's state ("sets"); null when it lists none.
inline const Json* set_in(const Json& state, const std::string& set) {
    const Json& sets = field(state, "sets");
    if (!sets.is_array()) return nullptr;
    for (const Json& view : sets)
        if (string_field(view, "id") == set) return &view;
    return nullptr;
}

// Whether `pc`'s own window lists the recording `set`.
inline bool lists_set(const QvnProcess& pc, const std::string& set) {
    Json state = pc.state();
    return set_in(state, set) != nullptr;
}

// `path` empty: any path.
inline bool connected_to(const QvnProcess& pc, const std::string& other, const std::string& path = "") {
    Json state = pc.state();
    const Json* p = peer_in(state, other);
    return p && field(*p, "connected") == Json(true) && (path.empty() || string_field(*p, "path") == path);
}

// A relay and qvn processes under one temporary folder, with the steps of making a room and
// joining it. Every process is stopped when the test ends.
class RoomTest : public ::testing::Test {
protected:
    explicit RoomTest(const char* prefix = "qvn-e2e") : dir_(prefix) {}
    void SetUp() override { ASSERT_TRUE(relay_.start(dir_.path / "relay")) << relay_.log_text(); }
    void TearDown() override {
        for (auto& pc : pcs_) pc->stop();
        relay_.stop();
    }
    QvnProcess& start_pc(const std::string& name, bool relay_only = false) {
        auto pc = std::make_unique<QvnProcess>();
        QvnProcess::Options options;
        options.settings = Json{{"name", name}, {"relay_servers", Json::array({relay_.url()})}};
        options.relay_ca = relay_.ca_file();
        options.env = pc_env_;
        options.args.insert(options.args.end(), pc_args_.begin(), pc_args_.end());
        if (relay_only || relay_only_everywhere_) options.env.push_back({"QVN_RELAY_ONLY", "1"});
        bool up = pc->start(dir_.path / name, options);
        EXPECT_TRUE(up) << name << ": " << pc->failure() << "\n" << pc->log_text();
        pcs_.push_back(std::move(pc));
        return *pcs_.back();
    }
    // Stops `pc` and starts it again on the same folders, keeping what it stored.
    bool restart_pc(QvnProcess& pc, const std::string& name) {
        pc.stop();
        QvnProcess::Options options;
        if (relay_only_everywhere_) options.env.push_back({"QVN_RELAY_ONLY", "1"});
        bool up = pc.start(dir_.path / name, options);
        EXPECT_TRUE(up) << name << ": " << pc.failure() << "\n" << pc.log_text();
        return up;
    }
    // A's room with an invite code.
    std::string room_and_code(QvnProcess& a) {
        OpAnswer room = a.op("create_room", Json{{"name", "Team"}});
        EXPECT_EQ(room.status, 200) << room.raw;
        OpAnswer code = a.op("create_invite", Json{{"reuse", false}});
        EXPECT_EQ(code.status, 200) << code.raw;
        return code.body.is_string() ? code.body.get<std::string>() : std::string();
    }
    // B asks to join and waits until A holds its request.
    void ask_to_join(QvnProcess& b, const std::string& code) {
        OpAnswer joined = b.op("join_room", Json{{"code", code}});
        ASSERT_EQ(joined.status, 200) << joined.raw;
        ASSERT_TRUE(eventually([&] { return field(field(b.state(), "room"), "waiting") == Json(true); }, 20s))
            << b.log_text();
    }
    // The id of the one join request A's own window lists, as its user would answer it; "" when
    // none shows in time.
    static std::string listed_ask(const QvnProcess& a) {
        std::string id;
        eventually(
            [&] {
                const Json asks = field(a.state(), "asks");
                if (!asks.is_array() || asks.size() != 1) return false;
                id = string_field(asks[0], "id").value_or("");
                return true;
            },
            20s);
        return id;
    }
    // B joins A's new room "Team" and both are connected; check with HasFatalFailure after it.
    void join_and_connect(QvnProcess& a, QvnProcess& b, const std::string& path = "") {
        const std::string code = room_and_code(a);
        ASSERT_FALSE(code.empty());
        join_with_code(a, b, code, path);
    }
    // B joins A's open room with A's invite code, A approving the request its window shows; both
    // are connected. Check with HasFatalFailure after it.
    void join_with_code(QvnProcess& a, QvnProcess& b, const std::string& code, const std::string& path = "") {
        ASSERT_FALSE(a.id().empty());
        ASSERT_FALSE(b.id().empty());
        ask_to_join(b, code);
        const std::string asker = listed_ask(a);
        ASSERT_EQ(asker, b.id()) << "A's window lists " << field(a.state(), "asks").dump();
        OpAnswer approved = a.op("answer_ask", Json{{"id", asker}, {"approve", true}});
        ASSERT_EQ(approved.status, 200) << approved.raw;
        ASSERT_TRUE(eventually([&] { return connected_to(a, b.id()) && connected_to(b, a.id()); }, 20s))
            << "A:\n" << a.log_text() << "\nB:\n" << b.log_text();
        ASSERT_TRUE(eventually([&] { return connected_to(a, b.id(), path) && connected_to(b, a.id(), path); }, 15s))
            << a.state().dump() << "\n" << b.state().dump();
        ASSERT_TRUE(eventually([&] { return field(field(b.state(), "room"), "pending") == Json(false); }, 15s))
            << b.state().dump();
    }

    // `pc` joins A's open room with a fresh invite code of A's. Check with HasFatalFailure after it.
    void join_with_new_code(QvnProcess& a, QvnProcess& pc) {
        OpAnswer code = a.op("create_invite", Json{{"reuse", false}});
        ASSERT_EQ(code.status, 200) << code.raw;
        join_with_code(a, pc, code.body.get<std::string>());
    }

    test::TempDir dir_;
    EnvChanges pc_env_;  // for every PC this test starts
    std::vector<std::string> pc_args_;  // added to the arguments of every PC this test starts
    bool relay_only_everywhere_ = false;  // every start and restart without direct paths
    RelayProcess relay_;
    std::vector<std::unique_ptr<QvnProcess>> pcs_;
};

// A and B already joined in one room and connected.
class JoinedRoomTest : public RoomTest {
protected:
    using RoomTest::RoomTest;
    void SetUp() override {
        RoomTest::SetUp();
        if (HasFatalFailure()) return;
        a_ = &start_pc("a");
        b_ = &start_pc("b");
        join_and_connect(*a_, *b_);
        if (HasFatalFailure()) return;
        room_ = string_field(field(a_->state(), "room"), "id").value_or("");
        ASSERT_FALSE(room_.empty());
    }
    QvnProcess* a_ = nullptr;
    QvnProcess* b_ = nullptr;
    std::string room_;
};

}  // namespace qvn::e2e
