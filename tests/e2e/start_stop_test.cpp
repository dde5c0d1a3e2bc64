// Starts the real qvn binary on fresh data folders and ends it the ways a user or the system does.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Copies the file's raw bytes into a string; a file that does not exist yet gives an empty string,
// so wait_started can poll before log.txt appears.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file below the folder with its size, mode and change times; log.txt, which the running
// instance keeps writing, apart.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // Throws if the folder is missing, so it is only called once an instance has created it.
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path() == dir / "log.txt") continue;
        // lstat does not follow symbolic links; if it fails, the zeroed struct still gives the
        // path an entry.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // Keyed by full path, so comparing two snapshots catches added or removed files as well as
        // any change of content, mode or metadata, down to nanoseconds.
        out[e.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mode) + " " +
                                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                                 std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    }
    return out;
}

class StartStop : public ::testing::Test {
protected:
    void SetUp() override {
        become_child_subreaper();
        // mkdtemp fills in the Xs in place and creates only the root; the data folder below it is
        // left for qvn to make, which lets WorkerHandOver check that it never appears.
        char tmpl[] = "/tmp/qvn-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "data";
    }
    void TearDown() override { fs::remove_all(root_); }

    Command qvn(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        Command c(QVN_BINARY, std::move(args));
        // The display variables are given no value, so the instance runs headless and logs the
        // no-display line that wait_started waits for.
        c.env = {{"QVN_DIR", dir_.string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                 {"QVN_TEST", std::nullopt}, {"QVN_API", std::nullopt}, {"ASAN_OPTIONS", "detect_leaks=0"}};
        // Extra variables from a test are appended after these defaults.
        for (auto& e : env) c.env.push_back(std::move(e));
        c.in = Stdio::null;
        c.out = Stdio::null;
        c.err = Stdio::null;
        return c;
    }

    // Waits until the started instance has logged its start line and holds app.lock.
    bool wait_started(JobChild& child) {
        // Polls every 20 ms for up to 30 s; a child that has already exited ends the wait at once
        // with false.
        auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (child.try_wait()) return false;
            // The watcher's first round (settings.json rewritten) marks the end of the start-up writes.
            if (read_all(dir_ / "log.txt").find("no display: running without a window") != std::string::npos &&
                fs::exists(dir_ / "app.lock") && fs::exists(dir_ / "settings.json"))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    bool lock_is_held() {
        // Read-only is enough for flock; a missing lock file counts as not held.
        int fd = ::open((dir_ / "app.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The lock counts as held only when a non-blocking exclusive attempt fails with
        // EWOULDBLOCK; any other error counts as not held.
        bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        // Closing the descriptor releases the lock if this probe managed to take it.
        return held;
    }

    fs::path root_, dir_;
};

TEST_F(StartStop, RunsHoldsTheFolderRefusesASecondAndEndsOnSigterm) {
    auto first = spawn_in_job(qvn(), 0);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(wait_started(*first)) << read_all(dir_ / "log.txt");
    std::string log = read_all(dir_ / "log.txt");
    EXPECT_NE(log.find("INFO qo_mirrowen::app: qo-mirrowen 0.65.0 started, process " + std::to_string(first->pid())),
              std::string::npos)
        << log;
    EXPECT_TRUE(lock_is_held());

    // A second start on the same folder says so, exits 0 and changes no file.
    auto before = snapshot(dir_);
    Command second = qvn();
    auto refused = run_captured(second, 0, 30s);
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_NE(refused->find("The app is already running."), std::string::npos) << *refused;
    EXPECT_EQ(snapshot(dir_), before);
    log = read_all(dir_ / "log.txt");
    // find and rfind agree only when the start line appears once, which means the refused start
    // added none.
    EXPECT_EQ(log.find(" started, process "), log.rfind(" started, process ")) << "the second start logged nothing";

    // In test mode the refusal is silent.
    auto silent = run_captured(qvn({}, {{"QVN_TEST", "1"}}), 0, 30s);
    ASSERT_TRUE(silent.ok()) << silent.error();
    EXPECT_EQ(*silent, "");
    // The refused starts must leave the first instance's lock in place.
    EXPECT_TRUE(lock_is_held());

    ::kill(first->pid(), SIGTERM);
    auto status = wait_or_terminate(*first, 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
    EXPECT_FALSE(fs::exists(dir_ / "app.lock"));
    EXPECT_NE(read_all(dir_ / "log.txt").find("the system is ending the app (SIGTERM)"), std::string::npos);

    // The next start finds a clean folder and does not report an unclean exit.
    auto again = spawn_in_job(qvn(), 0);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(wait_started(*again));
    ::kill(again->pid(), SIGHUP);
    EXPECT_EQ(wait_or_terminate(*again, 20s), (ExitStatus{0, 0}));
    EXPECT_EQ(read_all(dir_ / "log.txt").find("did not exit cleanly"), std::string::npos);
}

TEST_F(StartStop, SessionEndRemovesApiFileAndLock) {
    auto child = spawn_in_job(qvn({"--api"}, {{"QVN_API_PORT", "0"}}), 0);
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(wait_started(*child));
    auto deadline = Clock::now() + 10s;
    while (!fs::exists(dir_ / "api.json") && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(dir_ / "api.json"));
    ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(wait_or_terminate(*child, 20s), (ExitStatus{0, 0}));
    EXPECT_FALSE(fs::exists(dir_ / "api.json"));
    EXPECT_FALSE(fs::exists(dir_ / "app.lock"));
}

TEST_F(StartStop, WorkerHandOver) {
    // Each argument list runs twice: once captured, to see it succeed, and once in a job, to read
    // its exit status.
    for (auto args : std::vector<std::vector<std::string>>{{"--extension", "describe"}, {"--extension", "describe", "x"}}) {
        auto r = run_captured_text(qvn(args), 30s);
        ASSERT_TRUE(r.ok()) << r.error();
        auto child = spawn_in_job(qvn(args), 0);
        ASSERT_TRUE(child.ok());
        EXPECT_EQ(wait_or_terminate(*child, 30s), (ExitStatus{0, 0}));
        // Only root_ exists, so the data folder must still be absent after both runs.
        EXPECT_FALSE(fs::exists(dir_)) << "the worker touches no data folder";
    }
}

TEST_F(StartStop, StartFailuresEndWith101) {
    // A data folder that cannot be made, and one whose lock file cannot be opened: start failures,
    // never "already running".
    std::ofstream(root_ / "file") << "x";
    fs::path saved = dir_;
    dir_ = root_ / "file" / "data";
    auto r = run_captured(qvn(), 0, 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Failed to setup app: "), std::string::npos) << r.error();
    auto child = spawn_in_job(qvn(), 0);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(wait_or_terminate(*child, 30s), (ExitStatus{101, 0}));

    dir_ = saved;
    // A directory named app.lock cannot be opened as the lock file, which makes this a start
    // failure rather than "already running".
    fs::create_directories(dir_ / "app.lock");
    auto locked = spawn_in_job(qvn(), 0);
    ASSERT_TRUE(locked.ok());
    EXPECT_EQ(wait_or_terminate(*locked, 30s), (ExitStatus{101, 0}));
}

}  // namespace
}  // namespace qvn
