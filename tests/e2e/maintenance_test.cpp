// The data operations, the reset and the self-update on a real qvn through the local API: the
// reset restarts the same process on a cleared folder; the update downloads a release from a
// local server, checks it against a throw-away signing key and re-executes the replaced program.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include "base/text.hpp"
#include "e2e/qvn_process.hpp"
#include "support/http_responder.hpp"

namespace qvn::e2e {
namespace {

void make_old(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "old";
    const time_t t = ::time(nullptr) - 3 * 86400;
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> room_names(const Json& state) {
    std::vector<std::string> out;
    const Json& rooms = field(state, "rooms");
    if (rooms.is_array())
        for (const Json& r : rooms) out.push_back(string_field(r, "name").value_or(""));
    return out;
}

class ResetTest : public ::testing::Test {
protected:
    void start() {
        QvnProcess::Options options;
        options.settings = Json{{"name", "Ann"}};
        options.env.push_back({"XDG_DATA_HOME", (dir_.path / "share").string()});
        ASSERT_TRUE(pc_.start(dir_.path / "pc", options)) << pc_.failure() << pc_.log_text();
    }
    test::TempDir dir_{"qvn-e2e-reset"};
    QvnProcess pc_;
};

TEST_F(ResetTest, DataInfoAndAResetWithoutItsArgument) {
    start();
    OpAnswer info = pc_.op("data_info");
    ASSERT_EQ(info.status, 200) << info.raw;
    EXPECT_EQ(string_field(info.body, "dir"), pc_.data_dir().string());
    EXPECT_GT(field(info.body, "used_bytes").get<uint64_t>(), 0u);
    EXPECT_TRUE(field(info.body, "free_bytes").is_number_unsigned());

    OpAnswer refused = pc_.op("reset", Json::object());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(string_field(refused.body, "error"), "keep_rooms is missing or not valid.");
    EXPECT_EQ(string_field(pc_.state(), "name"), "Ann");
    EXPECT_TRUE(fs::exists(pc_.data_dir() / "settings.json"));
}

TEST_F(ResetTest, KeepingTheRoomsRestartsTheSameProcessWithDefaultSettings) {
    start();
    ASSERT_EQ(pc_.op("create_room", Json{{"name", "Team"}}).status, 200);
    const Json before = pc_.state();
    const std::string id = string_field(before, "id").value_or("");
    ASSERT_EQ(room_names(before), std::vector<std::string>{"Team"});
    const std::string old_api = read_file_text(pc_.data_dir() / "api.json");
    make_old(pc_.data_dir() / "plugins" / "old.js");
    make_old(pc_.data_dir() / "peer.txt");
    const pid_t pid = pc_.pid();

    OpAnswer reset = pc_.op("reset", Json{{"keep_rooms", true}}, 30s);
    EXPECT_EQ(reset.status, 0) << reset.raw;  // no answer: the process became its next start
    ASSERT_TRUE(pc_.reattach()) << pc_.log_text();
    EXPECT_EQ(pc_.pid(), pid);
    EXPECT_NE(read_file_text(pc_.data_dir() / "api.json"), old_api);
    const Json after = pc_.state();
    EXPECT_EQ(string_field(after, "id"), id);
    EXPECT_EQ(room_names(after), std::vector<std::string>{"Team"});
    EXPECT_NE(string_field(after, "name"), "Ann");
    const fs::path trash = dir_.path / "share" / "Trash";
    EXPECT_TRUE(fs::exists(trash / "files" / "plugins" / "old.js"));
    EXPECT_TRUE(fs::exists(trash / "files" / "peer.txt"));
    EXPECT_TRUE(fs::exists(trash / "info" / "peer.txt.trashinfo"));
    EXPECT_FALSE(fs::exists(pc_.data_dir() / "plugins"));
    const std::string log = pc_.log_text();
    EXPECT_NE(log.find("resetting the app, keeping the rooms"), std::string::npos);
    EXPECT_NE(log.find("before the reset: 2 files to the bin, 0 deleted, 0 skipped, 6 bytes"), std::string::npos) << log;
}

TEST_F(ResetTest, WithoutTheRoomsTheNextStartIsANewMember) {
    start();
    ASSERT_EQ(pc_.op("create_room", Json{{"name", "Team"}}).status, 200);
    const std::string id = pc_.id();
    EXPECT_EQ(pc_.op("reset", Json{{"keep_rooms", false}}, 30s).status, 0);
    ASSERT_TRUE(pc_.reattach()) << pc_.log_text();
    const Json after = pc_.state();
    EXPECT_NE(string_field(after, "id"), id);
    EXPECT_TRUE(room_names(after).empty());
}

// --- The self-update

std::string sha256_hex_of(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_encode(std::span<const uint8_t>(d, sizeof d));
}

bool holds(pid_t pid, const fs::path& path) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(fd.path(), ec) == path) return true;
    return false;
}

// A process that holds `path` open for `seconds`; its pid once it has the file.
pid_t hold_file(const fs::path& path, int seconds) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        (void)fd;
        ::sleep(static_cast<unsigned>(seconds));
        ::_exit(0);
    }
    EXPECT_TRUE(eventually([&] { return holds(pid, path); }, 5s));
    return pid;
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sodium_init() >= 0, true);
        crypto_sign_keypair(public_key_, secret_key_);
        program_ = dir_.path / "bin" / "qvn";
        fs::create_directories(program_.parent_path());
        fs::copy_file(QVN_BINARY, program_);
        release_ = read_file_text(program_);
        const fs::path data = dir_.path / "pc" / "data";
        fs::create_directories(data);
        std::ofstream(data / "update-key.pub") << hex_encode(std::span<const uint8_t>(public_key_, sizeof public_key_));
        serve("0.65.0", {});
        QvnProcess::Options options;
        options.binary = program_;
        options.env.push_back({"QVN_UPDATE_URL", server_.url()});
        ASSERT_TRUE(pc_.start(dir_.path / "pc", options)) << pc_.failure() << pc_.log_text();
        program_inode_ = inode(program_);
    }
    void TearDown() override {
        for (pid_t p : holders_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }

    // The manifest naming `version` with the release's true fields, `change` applied over them.
    void serve(const std::string& version, const Json& change) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(release_.data()), release_.size(),
                             secret_key_);
        Json manifest{{"version", version},
                      {"url", server_.url() + "/qvn-" + version},
                      {"size", release_.size()},
                      {"sha256", sha256_hex_of(release_)},
                      {"sig", hex_encode(std::span<const uint8_t>(sig, sizeof sig))}};
        for (auto& [k, v] : change.items()) manifest[k] = v;
        server_.put("/update/latest.json", manifest.dump());
        server_.put("/qvn-" + version, release_);
    }
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    }
    void expect_nothing_changed() {
        EXPECT_EQ(inode(program_), program_inode_);
        EXPECT_TRUE(fs::exists(pc_.data_dir() / "app.lock"));
        EXPECT_FALSE(fs::exists(pc_.data_dir() / "resume.json"));
        EXPECT_FALSE(fs::exists(program_.string() + ".part"));
        EXPECT_EQ(pc_.state().is_object(), true);
    }

    test::TempDir dir_{"qvn-e2e-update"};
    test::HttpResponder server_;
    unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
    fs::path program_;
    std::string release_;
    ino_t program_inode_ = 0;
    QvnProcess pc_;
    std::vector<pid_t> holders_;
};

TEST_F(UpdateTest, TheNewestVersionNeedsNoUpdate) {
    OpAnswer checked = pc_.op("check_update");
    ASSERT_EQ(checked.status, 200) << checked.raw;
    EXPECT_TRUE(checked.body.is_null());
    OpAnswer install = pc_.op("install_update");
    EXPECT_EQ(string_field(install.body, "error"), "No update is available.");
    EXPECT_NE(pc_.log_text().find("checked for an update: 0.65.0 is the newest"), std::string::npos);
}

TEST_F(UpdateTest, ABadDownloadIsRefusedWithNothingChanged) {
    const std::string other(64, '0');
    const std::string bad_sig(128, '1');
    for (const Json& change : {Json{{"size", release_.size() - 1}}, Json{{"sha256", other}}, Json{{"sig", bad_sig}}}) {
        serve("0.66.0", change);
        OpAnswer checked = pc_.op("check_update");
        EXPECT_EQ(checked.body, Json("0.66.0"));
        OpAnswer install = pc_.op("install_update", Json::object(), 60s);
        EXPECT_EQ(install.status, 400) << change.dump() << install.raw;
        expect_nothing_changed();
    }
}

TEST_F(UpdateTest, AProgramThatKeepsTheFileOpenStopsTheInstall) {
    serve("0.66.0", {});
    holders_.push_back(hold_file(program_, 30));
    OpAnswer install = pc_.op("install_update", Json::object(), 60s);
    ASSERT_EQ(install.status, 200) << install.raw;
    EXPECT_EQ(install.body, (Json{{"installed", false}}));
    EXPECT_EQ(string_field(pc_.state(), "notice"), "Couldn't update.");
    expect_nothing_changed();
}

TEST_F(UpdateTest, TheReleaseReplacesTheProgramAndRunsInTheSameProcess) {
    serve("0.66.0", {});
    const pid_t pid = pc_.pid();
    const pid_t holder = hold_file(program_, 30);
    holders_.push_back(holder);
    OpAnswer install;
    std::thread call([&] { install = pc_.op("install_update", Json::object(), 90s); });
    // The holder lets go while the install waits for it.
    EXPECT_TRUE(eventually([&] { return pc_.log_text().find("has the app's file open, checking again for up to 10 s") != std::string::npos; }, 60s));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    holders_.clear();
    call.join();
    EXPECT_EQ(install.status, 0) << install.raw;
    ASSERT_TRUE(pc_.reattach()) << pc_.log_text();
    EXPECT_EQ(pc_.pid(), pid);
    EXPECT_NE(inode(program_), program_inode_);
    EXPECT_EQ(read_file_text(program_), release_);
    EXPECT_EQ(string_field(pc_.state(), "notice"), "Couldn't update.");
    const std::string log = pc_.log_text();
    EXPECT_NE(log.find("installing version 0.66.0"), std::string::npos) << log;
    EXPECT_NE(log.find("the update did not change the version, still 0.65.0"), std::string::npos) << log;
}

}  // namespace
}  // namespace qvn::e2e
