/*
 * Tests the local API's lifecycle: the pure helpers for port parsing, the start flag, LAN address
 * order and reference-text parsing, and the switch and token operations against a real server on
 * loopback. Harness gives each server test a temporary data directory, a fresh App with a
 * generated key, a log in that directory, and a dispatcher for three operation names, so HTTP
 * requests reach the same operations as direct calls. The port variable is set to "0" once at
 * static initialisation. The first start in the process therefore picks a port, and later starts,
 * as these tests expect, reuse it.
 */
#include "api/lifecycle.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "api/raw_client.hpp"
#include "api/switch_ops.hpp"
#include "app/app.hpp"
#include "base/files.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::exchange;

// The port is decided once per process: every test here runs on one the system picks.
const bool ephemeral_port = [] { return ::setenv("QVN_API_PORT", "0", 1) == 0; }();

// The cases show that a leading '+' and leading zeros are accepted, the range is 0 to 65535, and
// spaces, a sign alone, empty text, letters and values past 16 bits (one even past 64 bits) give
// nullopt.
TEST(ApiLifecycle, PortParse) {
    struct Case {
        const char* text;
        std::optional<uint16_t> port;
    };
    for (Case c : std::initializer_list<Case>{{"8080", 8080}, {"+8080", 8080}, {"0", 0}, {"065535", 65535},
                                              {"65536", std::nullopt}, {"-1", std::nullopt}, {"80a", std::nullopt},
                                              {"", std::nullopt}, {"+", std::nullopt}, {" 80", std::nullopt},
                                              {"80 ", std::nullopt}, {"99999999999999", std::nullopt}}) {
        EXPECT_EQ(parse_api_port(c.text), c.port) << c.text;
    }
}

// Only the exact argument "--api" counts, and QVN_API turns the flag on only for exactly "1". The
// variable is cleared before and after, so other tests never see it.
TEST(ApiLifecycle, FlagFromStart) {
    ::unsetenv("QVN_API");
    EXPECT_TRUE(api_flag_from_start(std::vector<std::string>{"qvn", "--api"}));
    EXPECT_FALSE(api_flag_from_start(std::vector<std::string>{"qvn", "--API", "--api=1", "api"}));
    for (auto [value, on] : {std::pair{"1", true}, {"true", false}, {"", false}, {"1 ", false}}) {
        ::setenv("QVN_API", value, 1);
        EXPECT_EQ(api_flag_from_start(std::vector<std::string>{"qvn"}), on) << value;
    }
    ::unsetenv("QVN_API");
}

// Turns dotted text into an in_addr for the ordering cases below.
in_addr ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST(ApiLifecycle, LanAddressOrder) {
    auto order = [](std::vector<const char*> found, const char* primary) {
        std::vector<in_addr> addresses;
        for (const char* f : found) addresses.push_back(ip(f));
        std::optional<in_addr> p;
        if (primary) p = ip(primary);
        return order_lan_addresses(addresses, p, 47625);
    };
    using V = std::vector<std::string>;
    // The loopback-range and link-local addresses are both dropped, leaving an empty list.
    EXPECT_EQ(order({"127.0.1.1", "169.254.9.9"}, nullptr), V{});
    // The 192.168 address comes before the 100.64 one even though the 100.64 one is the primary.
    EXPECT_EQ(order({"100.64.1.2", "192.168.1.5"}, "100.64.1.2"), (V{"192.168.1.5:47625", "100.64.1.2:47625"}));
    EXPECT_EQ(order({"10.0.0.2", "192.168.1.5", "10.0.0.2", "10.0.0.3"}, "192.168.1.5"),
              (V{"192.168.1.5:47625", "10.0.0.2:47625", "10.0.0.3:47625"}));
    EXPECT_EQ(order({"10.0.0.2", "100.127.0.1", "100.64.0.1"}, "100.64.0.1"),
              (V{"10.0.0.2:47625", "100.64.0.1:47625", "100.127.0.1:47625"}));
}

struct Harness {
    fs::path dir;
    std::unique_ptr<App> app;

    Harness() {
        char pattern[] = "/tmp/qvn-api-XXXXXX";
        // mkdtemp fills in the XXXXXX of the array in place, so each harness gets its own
        // directory.
        dir = ::mkdtemp(pattern);
        app = std::make_unique<App>(SigningKey::generate());
        app->data_dir = dir;
        log_testing::point_log_at(dir);
        // The operations reach the switch operations through the dispatcher seam, as the window's would.
        set_api_dispatcher([](App& a, const std::string& name, const Json& args, const std::string&) -> ApiOpResult {
            if (name == "set_api") return op_set_api(a, args);
            if (name == "new_api_token") return op_new_api_token(a, args);
            if (name == "api_info") return op_api_info(a, args);
            return ApiNoSuchOp{};
        });
    }
    ~Harness() {
        // The server is stopped and the dispatcher cleared before the directory is removed, so the
        // next test starts with no server and no seam left over.
        stop_api(*app);
        set_api_dispatcher({});
        log_testing::stop_log();
        fs::remove_all(dir);
    }

    Json api_file() const { return read_text_file(dir / "api.json"); }

    // Builds the HTTP/1.1 request by hand with the body's byte count as Content-Length; exchange
    // returns a default answer when it cannot connect or send, so the status is then 0.
    int post(const std::string& op, const std::string& body, const std::string& token) const {
        std::string port = std::to_string(api_port());
        std::string request = "POST /v1/ops/" + op + " HTTP/1.1\r\nHost: localhost:" + port +
                              "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        return exchange(api_port(), request).status;
    }
};

TEST(ApiLifecycle, SwitchTokenAndApiFile) {
    ASSERT_TRUE(ephemeral_port);
    Harness h;
    App& app = *h.app;

    // Off: start only cleans up a leftover file and the error text.
    ASSERT_TRUE(write_file_atomically(h.dir / "api.json", "{}", 0644));
    app.api_error.set("old");
    start_api(app);
    EXPECT_FALSE(fs::exists(h.dir / "api.json"));
    EXPECT_EQ(app.api_error.get(), "");
    EXPECT_FALSE(api_running());

    // On: a token is made, the settings say on, the server answers on the port api.json names.
    ASSERT_TRUE(std::holds_alternative<Json>(op_set_api(app, Json{{"on", true}})));
    std::string token = app.api_token.get();
    // The token is 48 lowercase hex characters.
    ASSERT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    uint16_t port = api_port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(to_json_text(h.api_file()),
              "{\"address\":\"127.0.0.1:" + std::to_string(port) + "\",\"token\":\"" + token + "\"}");
    struct stat info {};
    ASSERT_EQ(::stat((h.dir / "api.json").c_str(), &info), 0);
    // The file that holds the token is readable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(bool_field(read_text_file(h.dir / "settings.json"), "api"), true);
    EXPECT_EQ(h.post("api_info", "", token), 200);
    // A well-formed token of the right length but the wrong value gets 401.
    EXPECT_EQ(h.post("api_info", "", std::string(48, 'a')), 401);

    // Again on: same token, same port, a fresh server.
    ASSERT_TRUE(std::holds_alternative<Json>(op_set_api(app, Json{{"on", true}, {"lan", "yes"}})));
    EXPECT_EQ(app.api_token.get(), token);
    EXPECT_EQ(api_port(), port);
    EXPECT_FALSE(app.api_reach_lan.get());
    EXPECT_EQ(h.post("api_info", "", token), 200);

    // A new token works at once, the old one stops, api.json follows.
    ASSERT_TRUE(std::holds_alternative<Json>(op_new_api_token(app, Json::object())));
    std::string renewed = app.api_token.get();
    EXPECT_NE(renewed, token);
    EXPECT_EQ(string_field(h.api_file(), "token"), renewed);
    // The old token is rejected as soon as the new one is issued.
    EXPECT_EQ(h.post("api_info", "", token), 401);
    EXPECT_EQ(h.post("api_info", "", renewed), 200);

    Json info_on = std::get<Json>(op_api_info(app, Json::object()));
    // The expected text lists keys in alphabetical order; with LAN off, addresses is empty and qr
    // is "".
    EXPECT_EQ(to_json_text(info_on), "{\"address\":\"127.0.0.1:" + std::to_string(port) +
                                         "\",\"addresses\":[],\"error\":\"\",\"lan\":false,\"on\":true,\"qr\":\"\","
                                         "\"token\":\"" + renewed + "\"}");

    // A refusal changes nothing.
    auto refused = op_set_api(app, Json{{"lan", true}});
    ASSERT_TRUE(std::holds_alternative<ApiOpRefusal>(refused));
    EXPECT_EQ(std::get<ApiOpRefusal>(refused).text, "on is missing or not valid.");
    EXPECT_FALSE(app.api_reach_lan.get());
    EXPECT_TRUE(api_running());

    // Turned off through the API itself: answered, then gone, the token kept.
    EXPECT_EQ(h.post("set_api", R"({"on":false,"lan":true})", renewed), 200);
    EXPECT_FALSE(api_running());
    EXPECT_FALSE(fs::exists(h.dir / "api.json"));
    EXPECT_TRUE(app.api_reach_lan.get());
    EXPECT_EQ(app.api_token.get(), renewed);
    Json info_off = std::get<Json>(op_api_info(app, Json::object()));
    EXPECT_EQ(info_off["on"], false);
    EXPECT_EQ(info_off["token"], "");
    EXPECT_EQ(info_off["addresses"], Json::array());
    // While the switch is off, the address keeps the last port but the token is reported as "".
    EXPECT_EQ(info_off["address"], "127.0.0.1:" + std::to_string(port));
    // Nothing accepts connections on the port any more.
    EXPECT_FALSE(test::RawConnection(port).connected());

    // A new token while off writes no api.json.
    ASSERT_TRUE(std::holds_alternative<Json>(op_new_api_token(app, Json::object())));
    EXPECT_FALSE(fs::exists(h.dir / "api.json"));
    std::string last = app.api_token.get();

    // No log line holds a token; the listen line names the bound port.
    auto log = read_file_bytes(h.dir / "log.txt");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("the local API listens on 127.0.0.1:" + std::to_string(port)), std::string::npos) << *log;
    for (const std::string& t : {token, renewed, last}) EXPECT_EQ(log->find(t), std::string::npos) << *log;
}

TEST(ApiLifecycle, PortInUse) {
    Harness h;
    App& app = *h.app;
    app.api.set(true);
    // The switch is set directly, without the operations, so start_api alone decides whether to
    // listen.
    start_api(app);  // fixes the process port if no test did yet
    ASSERT_TRUE(api_running());
    uint16_t port = api_port();
    stop_api(app);

    // Another program holds the port.
    ApiServerConfig other;
    other.port = port;
    // A second server on the same port plays the other program; the next start must fail on it.
    auto blocker = ApiServer::listen(std::move(other));
    ASSERT_TRUE(blocker) << blocker.error();
    start_api(app);
    EXPECT_FALSE(api_running());
    // The failure leaves the user-facing text, no api.json and a WARN line naming the port.
    EXPECT_EQ(app.api_error.get(), "The port is in use");
    EXPECT_FALSE(fs::exists(h.dir / "api.json"));
    auto log = read_file_bytes(h.dir / "log.txt");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find(" WARN qo_mirrowen::api: the local API cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << *log;

    // Once it is free again the next start works and clears the error.
    blocker->reset();
    start_api(app);
    EXPECT_TRUE(api_running());
    EXPECT_EQ(app.api_error.get(), "");
    EXPECT_TRUE(fs::exists(h.dir / "api.json"));
}

// A non-refusal yields a placeholder, so a wrong result shows up as a readable mismatch in the
// comparison.
std::string refusal_text_of(const ApiOpResult& result) {
    auto* refusal = std::get_if<ApiOpRefusal>(&result);
    return refusal ? refusal->text : std::string("<not a refusal>");
}

TEST(ApiLifecycle, ASwitchOrTokenThatCannotBeSavedIsRefusedAndChangesNothing) {
    Harness h;
    App& app = *h.app;
    const fs::path settings = h.dir / "settings.json";
    // A directory where settings.json should be makes every settings save fail.
    fs::create_directory(settings);  // no file can be written in its place

    // Turning on is refused as a whole: no switch, no LAN, no token, no server and no api.json.
    EXPECT_EQ(refusal_text_of(op_set_api(app, Json{{"on", true}, {"lan", true}})), settings_not_saved_text);
    EXPECT_FALSE(app.api.get());
    EXPECT_FALSE(app.api_reach_lan.get());
    EXPECT_EQ(app.api_token.get(), "");
    EXPECT_FALSE(api_running());
    EXPECT_FALSE(fs::exists(h.dir / "api.json"));

    fs::remove(settings);
    // With the directory gone the switch works and makes a token; then saving is blocked again.
    ASSERT_TRUE(std::holds_alternative<Json>(op_set_api(app, Json{{"on", true}})));
    const std::string token = app.api_token.get();
    fs::remove(settings);
    fs::create_directory(settings);

    // A token the settings do not hold would stop working at the next start.
    EXPECT_EQ(refusal_text_of(op_new_api_token(app, Json::object())), settings_not_saved_text);
    // The token, api.json and the running server all keep the old token.
    EXPECT_EQ(app.api_token.get(), token);
    EXPECT_EQ(string_field(h.api_file(), "token"), token);
    EXPECT_EQ(h.post("api_info", "", token), 200);

    // Turning off is refused too, and the server keeps answering.
    EXPECT_EQ(refusal_text_of(op_set_api(app, Json{{"on", false}})), settings_not_saved_text);
    EXPECT_TRUE(app.api.get());
    EXPECT_TRUE(api_running());
    EXPECT_EQ(h.post("api_info", "", token), 200);
}

// The expected output shows that CRLF and LF both end lines and that "# Title" and "GETX" are not
// entries. Indented lines after a "METHOD path" line become its lines without the indent. A blank
// line ends the entry, so "  stray" is dropped, and "PUT /b" gets an empty list.
TEST(ApiLifecycle, ReferenceEntries) {
    Json entries = api_reference_entries(
        "# Title\r\nGET /v1\r\n  What it is.\r\n  More.\nPOST /v1/ops/{name}\n  Runs it.\n\n  stray\nGETX\nPUT /b");
    EXPECT_EQ(to_json_text(entries),
              R"([{"lines":["What it is.","More."],"title":"GET /v1"},)"
              R"({"lines":["Runs it."],"title":"POST /v1/ops/{name}"},{"lines":[],"title":"PUT /b"}])");
}

}  // namespace
}  // namespace qvn
