/*
 * Boots the app in a temporary data folder and checks what boot_app reads, repairs and writes.
 * Each test begins with ran_in_child, so the boot itself happens in a re-executed copy of this
 * binary filtered to that one test, and the parent only checks its exit status. BootFixture gives
 * each test a fresh mkdtemp folder, removed again in its destructor, with write and read helpers
 * that take paths relative to it. The cases cover an empty folder, a folder left by an earlier
 * start, a missing key, a damaged room list rebuilt from logs, damaged settings with a corrupted
 * own log, and two ways the start fails.
 */
#include "main/boot.hpp"

#include <fstream>
#include <set>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/identity.hpp"
#include "base/files.hpp"
#include "net/relays.hpp"
#include "quic/endpoint.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Declared so the child can receive a full copy of the parent's environment plus the marker
// variable.
extern "C" char** environ;

// Logging is set up once per process, so each boot runs in a fresh run of this test binary that
// runs only the current test. True in the parent (the child's result is checked here).
bool ran_in_child() {
    // Inside the child the marker is set, so the test body runs here.
    if (std::getenv("QVN_BOOT_TEST_CHILD")) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env_text;
    // env stores pointers into env_text's strings, so env_text must stay unchanged until execle.
    // The trailing null ends the list, as execle requires.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("QVN_BOOT_TEST_CHILD=1");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // On Linux, /proc/self/exe names the running test binary, which is started again with only the
    // current test selected.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    pid_t pid = ::fork();
    // If execle fails, the child leaves with 127 through _exit, skipping the atexit handlers it
    // copied from the parent. The parent then sees a nonzero status.
    if (pid == 0) {
        ::execle(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr), env.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A nonzero exit code or death by a signal fails the test in the parent.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its own process";
    return true;
}

struct BootFixture : ::testing::Test {
    fs::path dir;
    // Port 0 lets the OS choose a free port, bound on the loopback address.
    BootOptions loopback{0, "127.0.0.1"};
    BootFixture() {
        std::string tmpl = (fs::temp_directory_path() / "qvn-boot-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of tmpl in place and returns that same buffer.
        dir = ::mkdtemp(tmpl.data());
    }
    ~BootFixture() override {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(dir, ec);
    }
    void write(const fs::path& rel, std::string_view bytes) {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << bytes;
    }
    std::string read(const fs::path& rel) {
        std::ifstream in(dir / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(BootFixture, EmptyFolder) {
    if (ran_in_child()) return;
    auto booted = boot_app(nullptr, dir, false, loopback);
    ASSERT_TRUE(booted) << booted.error();
    App& app = **booted;
    EXPECT_EQ(app.data_dir, dir);
    EXPECT_FALSE(app.crashed);
    EXPECT_FALSE(app.startup_notice.get());
    EXPECT_EQ(app.previous_version, "");
    EXPECT_TRUE(app.rooms.get().list.empty());
    EXPECT_FALSE(app.rooms.get().active);
    EXPECT_TRUE(app.relay_servers.get().empty());
    ASSERT_TRUE(app.endpoint);
    // With no relay servers set, the endpoint uses maker_relay_url alone.
    EXPECT_EQ(app.endpoint->relay_urls(), std::vector<std::string>{maker_relay_url});
    EXPECT_EQ(app.endpoint->node_id(), app.identity.public_key());
    EXPECT_EQ(app.limit_mbps.get(), 20.0);
    EXPECT_EQ(app.hotkey_mark.get(), "Ctrl+Alt+F8");
    EXPECT_TRUE(app.notify_joins.get());

    // A fresh 32-byte key is written on first start.
    EXPECT_EQ(fs::file_size(dir / "key.bin"), 32u);
    EXPECT_EQ(read("version.txt"), "0.65.0");
    // The boot task writes neither settings nor rooms.
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    EXPECT_FALSE(fs::exists(dir / "rooms.json"));

    std::string log = read("log.txt");
    std::string first = log.substr(0, log.find('\n'));
    // find is used rather than a prefix match, so whatever comes before the level on the line is
    // ignored. The line must carry this process's pid and the folder path.
    EXPECT_NE(first.find(" INFO qo_mirrowen::app: qo-mirrowen 0.65.0 started, process " + std::to_string(::getpid()) +
                         ", data folder " + dir.string()),
              std::string::npos)
        << first;
    app.endpoint->close();
}

TEST_F(BootFixture, PopulatedFolder) {
    if (ran_in_child()) return;
    // A folder a previous start left: its key, settings, rooms and a log with a torn tail.
    auto key = SigningKey::generate();
    // key.bin holds the raw 32-byte seed.
    write("key.bin", std::string(reinterpret_cast<const char*>(key.seed().data()), 32));
    std::string id = key.node_id();
    write("version.txt", "0.64.0\n");
    // The settings open with a UTF-8 byte order mark. The name carries padding that boot trims. Of
    // the three relay entries, only the https one is kept, lowercased and given a trailing slash;
    // the http URL and the number 7 are dropped.
    write("settings.json",
          "\xEF\xBB\xBF"
          R"({"name":"  Kai  ","color":4,"limit_mbps":12,"api":true,"api_reach":"lan","notify_joins":false,)"
          R"("relay_servers":["https://Relay.One.example", "http://plain.example/", 7]})");
    // room1 is written as an object and room2 as an array, and both are kept. The "../bad" entry
    // and the bare room3 are dropped, leaving 2 rooms.
    write("rooms.json",
          R"({"active":"room1","list":[{"id":"room1","name":"Team","members":["a"],"names":{},"removed":[]},)"
          R"(["room2","Second",["b"]],{"id":"../bad","name":"x","members":[]},{"id":"room3"}]})");
    fs::path log = dir / "rooms" / "room1" / "logs" / (id + ".log");
    ASSERT_TRUE(append_room_log_record(log, key, "room1", Json{{"k", "name"}}));
    // good is the log size after one valid record. The appended text stands in for a write that
    // was cut off mid-record.
    uint64_t good = fs::file_size(log);
    {
        std::ofstream(log, std::ios::binary | std::ios::app) << "torn tail";
    }

    auto booted = boot_app(nullptr, dir, true, loopback);
    ASSERT_TRUE(booted) << booted.error();
    App& app = **booted;
    EXPECT_EQ(own_id_text(app), id);
    EXPECT_TRUE(app.crashed);
    // The trailing newline of version.txt is not part of the previous version.
    EXPECT_EQ(app.previous_version, "0.64.0");
    EXPECT_FALSE(app.startup_notice.get());
    EXPECT_EQ(app.name.get(), "Kai");
    EXPECT_EQ(app.color.get(), 4u);
    EXPECT_EQ(app.limit_mbps.get(), 12.0);
    EXPECT_TRUE(app.api.get());
    EXPECT_TRUE(app.api_reach_lan.get());
    EXPECT_FALSE(app.notify_joins.get());
    EXPECT_EQ(app.relay_servers.get(), std::vector<std::string>{"https://relay.one.example/"});
    EXPECT_EQ(app.endpoint->relay_urls(), std::vector<std::string>{"https://relay.one.example/"});

    auto rooms = app.rooms.get();
    ASSERT_EQ(rooms.list.size(), 2u);
    EXPECT_EQ(rooms.list[0].name, "Team");
    EXPECT_EQ(rooms.list[1].id, "room2");
    EXPECT_EQ(rooms.active, "room1");
    EXPECT_EQ(fs::file_size(log), good);  // the torn tail was cut
    EXPECT_EQ(read("version.txt"), "0.65.0");
    // The unclean warning comes right after this start's first line.
    std::string log_text = read("log.txt");
    auto start = log_text.rfind("qo-mirrowen 0.65.0 started");
    ASSERT_NE(start, std::string::npos);
    // next is the start of the line right after this start's line.
    auto next = log_text.find('\n', start) + 1;
    EXPECT_NE(log_text.substr(next, log_text.find('\n', next) - next).find(" WARN qo_mirrowen::app: the app did not exit cleanly last time"),
              std::string::npos);
    app.endpoint->close();
}

TEST_F(BootFixture, MissingKeyInUsedFolderGivesTheNotice) {
    if (ran_in_child()) return;
    // rooms.json shows the folder was used before, so a missing key gives the notice instead of a
    // silent fresh key.
    write("rooms.json", R"({"active":null,"list":[]})");
    auto booted = boot_app(nullptr, dir, false, loopback);
    ASSERT_TRUE(booted) << booted.error();
    EXPECT_EQ((*booted)->startup_notice.get(), std::string(key_missing_notice));
    (*booted)->endpoint->close();
}

TEST_F(BootFixture, DamagedRoomListIsKeptAsideAndTheRoomsComeBackFromTheirLogs) {
    if (ran_in_child()) return;
    auto key = SigningKey::generate();
    write("key.bin", std::string(reinterpret_cast<const char*>(key.seed().data()), 32));
    const std::string me = key.node_id();
    auto other = SigningKey::generate(), gone = SigningKey::generate();
    const std::string truncated = R"({"active":"r1","list":[{"id":"r1","name":"Bl)";
    write("rooms.json", truncated);
    // r1: a renamed room with an icon, one member removed by another; r2: never renamed; r3: no logs.
    const fs::path r1 = dir / "rooms" / "r1" / "logs";
    // r1's name is resolved by time. "Blue" is at 10 and "Bluer" at 20, so "Bluer" wins. gone's
    // profile is at 5, and other removes gone at 21, so gone ends up in removed, not in members.
    ASSERT_TRUE(append_room_log_record(r1 / (me + ".log"), key, "r1", make_room_name_record("Blue", 10)));
    const std::string icon = "data:image/png;base64,iVBORw0KGgo=";
    ASSERT_TRUE(append_room_log_record(r1 / (me + ".log"), key, "r1", make_room_icon_record(icon, 11)));
    ASSERT_TRUE(append_room_log_record(r1 / (other.node_id() + ".log"), other, "r1", make_room_name_record("Bluer", 20)));
    ASSERT_TRUE(append_room_log_record(r1 / (other.node_id() + ".log"), other, "r1", make_remove_record(gone.node_id(), 21)));
    ASSERT_TRUE(append_room_log_record(r1 / (gone.node_id() + ".log"), gone, "r1", make_profile_record(2, "", 5)));
    // r2 has only other's profile and no name record, so its name falls back to its id. This PC
    // still appears among its members.
    ASSERT_TRUE(append_room_log_record(dir / "rooms" / "r2" / "logs" / (other.node_id() + ".log"), other, "r2",
                                       make_profile_record(1, "", 5)));
    // r3 has a folder but no logs, so it is not listed again.
    fs::create_directories(dir / "rooms" / "r3" / "recordings");

    auto booted = boot_app(nullptr, dir, false, loopback);
    ASSERT_TRUE(booted) << booted.error();
    App& app = **booted;
    RoomList rooms = app.rooms.get();
    ASSERT_EQ(rooms.list.size(), 2u);
    // The active room from the damaged file is not restored.
    EXPECT_FALSE(rooms.active);
    const Room& blue = rooms.list[0];
    EXPECT_EQ(blue.id, "r1");
    EXPECT_EQ(blue.name, "Bluer");
    EXPECT_EQ(blue.members, (std::vector<std::string>{me, other.node_id()}));
    EXPECT_EQ(blue.removed, std::vector<std::string>{gone.node_id()});
    EXPECT_EQ(rooms.list[1].id, "r2");
    EXPECT_EQ(rooms.list[1].name, "r2");
    EXPECT_EQ(rooms.list[1].members, (std::vector<std::string>{me, other.node_id()}));

    // The damaged file is kept as it was; rooms.json holds the rooms again.
    std::vector<fs::path> kept;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("rooms.json.damaged-", 0) == 0) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0].filename()), truncated);
    // rooms.json has been rewritten with the two rebuilt rooms.
    EXPECT_EQ(read_rooms_file(read_text_file(dir / "rooms.json")).list.size(), 2u);
    auto notice = app.startup_notice.get();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find(kept[0].filename().string()), std::string::npos) << *notice;
    EXPECT_NE(notice->find("2 rooms were listed again"), std::string::npos) << *notice;
    app.endpoint->close();
}

TEST_F(BootFixture, DamagedSettingsAndACutOwnLogAreReported) {
    if (ran_in_child()) return;
    auto key = SigningKey::generate();
    write("key.bin", std::string(reinterpret_cast<const char*>(key.seed().data()), 32));
    // The settings JSON ends after the first field, so parsing fails.
    write("settings.json", "{\"name\":\"Kai\",");
    write("rooms.json", R"({"active":"r1","list":[{"id":"r1","name":"T","members":[],"names":{},"removed":[]}]})");
    const fs::path own = dir / "rooms" / "r1" / "logs" / (key.node_id() + ".log");
    // Three signed name records, with times 0, 1 and 2.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(append_room_log_record(own, key, "r1", make_room_name_record("T" + std::to_string(i), i)));
    std::string bytes = read(own.lexically_relative(dir));
    // Flipping bit 0x20 of the middle byte damages a record inside the log. Boot then cuts the
    // log, so it ends up shorter than bytes.
    bytes[bytes.size() / 2] ^= 0x20;
    write(own.lexically_relative(dir), bytes);

    auto booted = boot_app(nullptr, dir, false, loopback);
    ASSERT_TRUE(booted) << booted.error();
    App& app = **booted;
    EXPECT_TRUE(app.settings_held.load());
    EXPECT_EQ(app.name.get(), "");
    // After the fallback to defaults, no settings.json remains at its name.
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    auto notice = app.startup_notice.get();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("default settings"), std::string::npos) << *notice;
    // Nothing goes into the own log before a member's copy was checked.
    EXPECT_EQ(app.own_log_unchecked.get(), std::set<std::string>{"r1"});
    EXPECT_EQ(app.own_log_cut.get(), std::set<std::string>{"r1"});
    EXPECT_LT(fs::file_size(own), bytes.size());
    EXPECT_NE(read("log.txt").find("this PC's own log was cut"), std::string::npos);
    app.endpoint->close();
}

TEST_F(BootFixture, BindFailureFailsTheStartAfterVersionAndKey) {
    if (ran_in_child()) return;
    // A UDP socket bound to an OS-chosen loopback port, then read back, keeps that port busy.
    // Booting on it must fail.
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    auto booted = boot_app(nullptr, dir, false, BootOptions{ntohs(addr.sin_port), "127.0.0.1"});
    EXPECT_FALSE(booted);
    // The version and the key are written before the bind, so they remain even though the start
    // failed.
    EXPECT_EQ(read("version.txt"), "0.65.0");
    EXPECT_EQ(fs::file_size(dir / "key.bin"), 32u);
    ::close(sock);
}

TEST_F(BootFixture, KeyThatCannotBeWrittenFailsTheStart) {
    if (ran_in_child()) return;
    // A directory named key.bin.part blocks writing the key, so key.bin never appears and boot_app
    // returns an error.
    fs::create_directory(dir / "key.bin.part");
    auto booted = boot_app(nullptr, dir, false, loopback);
    EXPECT_FALSE(booted);
    EXPECT_FALSE(fs::exists(dir / "key.bin"));
}

}  // namespace
}  // namespace qvn
