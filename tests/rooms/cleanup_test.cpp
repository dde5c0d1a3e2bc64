/*
 * Covers the sweep of old files under the app's data folder. find_leftovers returns the paths it
 * would clear, and move_leftovers or move_leftover_paths then sends them to a freedesktop-style
 * trash or deletes them, logging one summary line per run. The fixture points XDG_DATA_HOME at a
 * temporary share folder so the trash lands inside the test's own directory. It also routes the
 * log into a temporary folder that app_lines reads back. The cleanup hooks are reset on both ends,
 * so a hook set by one test cannot reach the next.
 */
#include "rooms/cleanup.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "roomlog/signing.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

class CleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.path / "data";
        logs_ = dir_.path / "logs";
        fs::create_directories(data_);
        fs::create_directories(logs_);
        // setenv changes the whole process's environment, so the previous value is kept and
        // TearDown puts it back, or unsets the variable if there was none.
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old) saved_xdg_ = old;
        ::setenv("XDG_DATA_HOME", (dir_.path / "share").c_str(), 1);
        // Each test gets an App with a freshly generated signing key, and its data folder is the
        // temporary data_ rather than a real one.
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = data_;
        ASSERT_TRUE(log_testing::point_log_at(logs_));
        cleanup_hooks() = {};
    }
    void TearDown() override {
        log_testing::stop_log();
        cleanup_hooks() = {};
        if (saved_xdg_) ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }

    // Writes body to data_/rel, creating parent folders, then backdates both access and
    // modification time by age_s seconds. With 200000 the file looks a little over two days old;
    // with 0 it looks just written. AT_SYMLINK_NOFOLLOW sets the times on the path itself.
    fs::path touch(const std::string& rel, int64_t age_s, const std::string& body = "x") {
        const fs::path p = data_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << body;
        const auto t = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        timespec times[2] = {{s, 0}, {s, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return p;
    }

    // Keeps only lines carrying the app marker, cut just after it, so tests compare the bare
    // message text.
    std::vector<std::string> app_lines() const {
        std::ifstream in(logs_ / "log.txt");
        std::vector<std::string> out;
        std::string line;
        const std::string marker = "qo_mirrowen::app: ";
        while (std::getline(in, line))
            if (auto at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        return out;
    }

    // The trash under the XDG_DATA_HOME set in SetUp.
    fs::path trash() const { return dir_.path / "share" / "Trash"; }

    test::TempDir dir_{"qvn-cleanup"};
    fs::path data_, logs_;
    std::optional<std::string> saved_xdg_;
    std::shared_ptr<App> app_;
};

TEST_F(CleanupTest, OldFilesGoToTheTrashAndTemporaryOnesAreDeleted) {
    for (const char* name : {"plugins/a.js", "plugins/b.js", "plugins/c/d.js"}) touch(name, 200000);
    touch("settings.json", 0);
    touch("settings.json.part", 200000, "half");
    touch("rec-1.mp4", 200000);
    const auto now = std::chrono::system_clock::now();
    // Of the six files only three paths come back: the just-written settings.json is left out, and
    // the plugin files come back as their folder, as the plugins.trashinfo check below bears out.
    std::vector<fs::path> paths = find_leftovers(cleanup_input(*app_), now, data_);
    ASSERT_EQ(paths.size(), 3u);
    paths.push_back(dir_.path / "elsewhere.txt");  // not below the data folder: passed over
    touch("rec-1.mp4", 0);                          // written again since the sweep: passed over

    // Worked counts: the three one-byte plugin files go to the bin as one folder and the four-byte
    // .part file is deleted rather than trashed, so 3 + 4 = 7 bytes. The path outside data_ and
    // the rewritten recording are neither moved nor counted as skipped.
    move_leftovers(*app_, now, paths, reset_cleanup_reason);

    EXPECT_EQ(app_lines(), (std::vector<std::string>{"before the reset: 3 files to the bin, 1 deleted, 0 skipped, 7 bytes"}));
    EXPECT_FALSE(fs::exists(data_ / "plugins"));
    EXPECT_TRUE(fs::exists(trash() / "files/plugins/c/d.js"));
    std::ifstream info(trash() / "info/plugins.trashinfo");
    std::stringstream text;
    text << info.rdbuf();
    // The trashinfo record keeps the folder's original absolute path, which a restore from the
    // trash reads.
    EXPECT_NE(text.str().find("Path=" + (data_ / "plugins").string()), std::string::npos) << text.str();
    EXPECT_FALSE(fs::exists(data_ / "settings.json.part"));
    EXPECT_FALSE(fs::exists(trash() / "files/settings.json.part"));
    EXPECT_TRUE(fs::exists(data_ / "rec-1.mp4"));
    EXPECT_TRUE(fs::exists(data_ / "settings.json"));
}

TEST_F(CleanupTest, CountsSkippedFilesAndStopsWhenBusy) {
    touch("peer.txt", 200000);
    touch("peers.txt", 200000);
    const auto now = std::chrono::system_clock::now();
    const CleanupInput input = cleanup_input(*app_);
    const std::vector<fs::path> paths = find_leftovers(input, now, data_);
    ASSERT_EQ(paths.size(), 2u);
    // A remover that refuses every path, so each one is counted as skipped.
    auto refuse = [](const fs::path&, bool) { return false; };

    auto skipped = move_leftover_paths(input, paths, now, [] { return false; }, refuse);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->skipped, 2u);
    // Refused paths add nothing to moved, deleted or bytes.
    EXPECT_EQ(skipped->moved + skipped->deleted + skipped->bytes, 0u);

    // A busy check that is true from the start fails the whole run with the text busy instead of
    // returning counts.
    auto busy = move_leftover_paths(input, paths, now, [] { return true; }, refuse);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "busy");

    // Busy from the second path on: the counts of the first stand.
    int asked = 0;
    // The busy check answers false to its first two calls and true from the third, which falls at
    // the second path. The run then succeeds with the first move counted and peers.txt left in
    // place.
    auto partly = move_leftover_paths(input, paths, now, [&] { return ++asked > 2; }, remove_leftover);
    ASSERT_TRUE(partly);
    EXPECT_EQ(partly->moved, 1u);
    EXPECT_TRUE(fs::exists(data_ / "peers.txt"));
}

TEST_F(CleanupTest, AResetWhileAJobRunsMovesNothing) {
    touch("peer.txt", 200000);
    // With the job_running hook reporting a running job, a reset logs a busy line and leaves the
    // old file where it is.
    cleanup_hooks().job_running = [] { return true; };
    reset_app(*app_);
    EXPECT_EQ(app_lines(), (std::vector<std::string>{"before the reset: nothing moved (busy)"}));
    EXPECT_TRUE(fs::exists(data_ / "peer.txt"));

    cleanup_hooks().job_running = {};
    // With the hook cleared, an empty path list still logs one line, using the given reason as its
    // prefix and zero for every count.
    move_leftovers(*app_, std::chrono::system_clock::now(), {}, "after the signed logs started");
    EXPECT_EQ(app_lines().back(), "after the signed logs started: 0 files to the bin, 0 deleted, 0 skipped, 0 bytes");
}

}  // namespace
}  // namespace qvn
