// A real qvn with the local API on an ephemeral port, driven the way another program would.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/raw_client.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which
// parse_json then rejects.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ApiEndToEnd, OperationsByNameNeedTheToken) {
    become_child_subreaper();
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created directory's path.
    char tmpl[] = "/tmp/qvn-e2e-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;

    Command c(QVN_BINARY, {"--api"});
    // QVN_API_PORT "0" makes the API take an ephemeral port, which is why the port is then read
    // back from api.json.
    c.env = {{"QVN_DIR", dir.string()}, {"QVN_API_PORT", "0"}, {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt}, {"QVN_API", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    c.in = Stdio::null;
    c.out = Stdio::null;
    c.err = Stdio::null;
    auto child = spawn_in_job(c, 0);
    ASSERT_TRUE(child.ok()) << child.error();

    std::optional<Json> info;
    // api.json is polled every 20 ms for up to 30 s. A file that exists but does not parse yet is
    // simply read again.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (fs::exists(dir / "api.json")) info = parse_json(read_all(dir / "api.json"));
        if (info) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(info) << "api.json never appeared";
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(fs::status(dir / "api.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string address = string_field(*info, "address").value_or("");
    const std::string token = string_field(*info, "token").value_or("");
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    const auto port = static_cast<uint16_t>(std::stoi(address.substr(10)));
    ASSERT_NE(port, 0);

    auto post = [&](std::string auth) {
        std::string request = "POST /v1/ops/state HTTP/1.1\r\nHost: " + address + "\r\n" + auth +
                              "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        return test::exchange(port, request);
    };
    auto with_token = post("Authorization: Bearer " + token + "\r\n");
    ASSERT_TRUE(with_token.ok);
    EXPECT_EQ(with_token.status, 200) << with_token.raw;
    auto state = parse_json(with_token.body);
    ASSERT_TRUE(state && state->is_object()) << with_token.body;
    EXPECT_TRUE(has_field(*state, "id"));

    EXPECT_EQ(post("").status, 401);
    // A token of the right length made of zeros is refused just like a missing one.
    EXPECT_EQ(post("Authorization: Bearer " + std::string(token.size(), '0') + "\r\n").status, 401);

    ::kill(child->pid(), SIGTERM);
    auto status = child->wait();
    EXPECT_TRUE(status.success());
    // A clean SIGTERM exit removes both api.json and the lock file.
    EXPECT_FALSE(fs::exists(dir / "api.json"));
    EXPECT_FALSE(fs::exists(dir / "app.lock"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qvn
