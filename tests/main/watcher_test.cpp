/*
 * Tests one watcher round against a temporary data folder, with fake services that only record
 * their names in calls_. SetUp creates rooms.json, settings.json and key.bin, points an App at the
 * folder and wires the fakes. round() always passes the fixture's fixed file time now_, so ages
 * set by age() are measured against the same moment the watcher sees, while the Instant argument
 * drives its timing. Exit state is reset in both SetUp and TearDown, because one test calls
 * shutdown_app.
 */
#include "main/watcher.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "main/exit.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        exit_testing::reset();
        char tmpl[] = "/tmp/qvn-watch-XXXXXX";
        // mkdtemp replaces the six X's and creates the folder; a null return fails SetUp before
        // dir_ is used.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = dir_;
        app_->started = MonoClock::now();
        // All three files exist at the start, so a first round finds nothing missing unless a test
        // removes one.
        for (const char* f : {"rooms.json", "settings.json", "key.bin"}) touch(f);
        services_.end_part = [this](App&) { calls_.push_back("end_part"); };
        services_.save_rooms = [this](App&) {
            calls_.push_back("save_rooms");
            // The fake rewrites rooms.json, so the missing-file test can see that the file came
            // back.
            touch("rooms.json");
        };
        services_.export_running = [this](App&) { return export_running_; };
        state_.last_save = MonoClock::now();
    }
    void TearDown() override {
        exit_testing::reset();
        fs::remove_all(dir_);
    }

    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    // Sets the write time to now_ minus by; a negative by puts the file in the future.
    void age(const std::string& name, std::chrono::seconds by) { fs::last_write_time(dir_ / name, now_ - by); }
    void round(Instant at) { watcher_round(*app_, state_, services_, at, now_); }

    fs::path dir_;
    std::shared_ptr<App> app_;
    WatcherServices services_;
    WatcherState state_;
    // The diagnostic notes the rounds left, without their " (+<seconds>s)" ending.
    std::vector<std::string> notes() {
        std::vector<std::string> texts;
        // If a line lacks " (+", rfind gives npos and substr keeps the whole line.
        for (const auto& note : app_->recent_notes.get()) texts.push_back(note.line.substr(0, note.line.rfind(" (+")));
        return texts;
    }
    void clear_notes() { app_->recent_notes.set({}); }

    std::vector<std::string> calls_;
    bool export_running_ = false;
    // Taken once per test, so every round and every age() use the same file time.
    fs::file_time_type now_ = fs::file_time_type::clock::now();
};

// Per the table: 990 MB free of 100 GB, under 1 %, is full; exactly 1 GB, 1 %, is not; a zero
// total is never full; 0 free of 100 bytes is full.
TEST_F(Watcher, AlmostFullRule) {
    struct Case {
        uint64_t total, free;
        bool full;
    };
    for (const Case& c : std::vector<Case>{{100'000'000'000, 990'000'000, true},
                                           {100'000'000'000, 1'000'000'000, false},
                                           {0, 0, false},
                                           {100, 0, true}}) {
        app_->disk_total_bytes = c.total;
        app_->disk_free_bytes = c.free;
        EXPECT_EQ(disk_almost_full(*app_), c.full) << c.total << " " << c.free;
    }
}

// A full disk alone calls nothing and sets no notice; only a running recording makes the round
// call end_part and set disk_full_notice.
TEST_F(Watcher, FullDiskEndsOnlyARunningPart) {
    app_->disk_total_bytes = 100'000'000'000;
    app_->disk_free_bytes = 990'000'000;
    round(MonoClock::now());
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(app_->notice.get(), "");

    // Setting a recording session is what makes a part count as running here.
    app_->recording_session.set(Session{"rec", "room", "me", 1, false, std::nullopt});
    round(MonoClock::now());
    EXPECT_EQ(calls_, (std::vector<std::string>{"end_part"}));
    EXPECT_EQ(app_->notice.get(), disk_full_notice);
}

TEST_F(Watcher, MissingEssentialFilesComeBackButKeyBinIsOnlyNoticed) {
    fs::remove(dir_ / "rooms.json");
    round(MonoClock::now());
    EXPECT_EQ(calls_, (std::vector<std::string>{"save_rooms"}));
    EXPECT_TRUE(fs::exists(dir_ / "rooms.json"));
    EXPECT_EQ(notes(), (std::vector<std::string>{"the data folder was missing files; recreated them"}));

    fs::remove(dir_ / "key.bin");
    calls_.clear();
    clear_notes();
    // Two rounds show that the key.bin notice is noted on each round, while no service is called
    // and the file stays gone.
    round(MonoClock::now());
    round(MonoClock::now());
    EXPECT_FALSE(fs::exists(dir_ / "key.bin"));
    EXPECT_EQ(app_->notice.get(), key_deleted_notice);
    EXPECT_EQ(notes().size(), 2u) << "every round notes it again";
    EXPECT_TRUE(calls_.empty());
}

// Ages are strict: 8 days is removed, while 6 days and exactly 604800 s (seven days) are kept. A
// future time is kept, and log.txt stays even at 30 days. The export folder goes only on the first
// round. Notes list the folder before crash.txt.
TEST_F(Watcher, CleanupByAgeAndTheExportFolderOnlyAtFirst) {
    fs::create_directories(dir_ / "export" / "old");
    touch("crash.txt");
    touch("log.old.txt");
    touch("log.older.txt");
    touch("report.txt");
    touch("log.txt");
    age("crash.txt", 8 * 86400s);
    age("log.old.txt", 6 * 86400s);
    age("log.older.txt", 604800s);  // exactly seven days is not enough
    age("report.txt", -3600s);      // in the future
    age("log.txt", 30 * 86400s);    // never removed here
    const Instant t0 = MonoClock::now();
    round(t0);
    EXPECT_FALSE(fs::exists(dir_ / "export"));
    EXPECT_FALSE(fs::exists(dir_ / "crash.txt"));
    for (const char* kept : {"log.old.txt", "log.older.txt", "report.txt", "log.txt"}) EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
    EXPECT_EQ(notes(), (std::vector<std::string>{"removed export", "removed crash.txt"}));

    // An export folder made later stays; a file that turned old waits for the next hourly cleanup.
    fs::create_directories(dir_ / "export");
    age("log.old.txt", 8 * 86400s);
    // The next cleanup needs more than 3600 s after t0: at t0 + 3600 s log.old.txt stays, and at
    // t0 + 3601 s it goes.
    round(t0 + 3600s);
    EXPECT_TRUE(fs::exists(dir_ / "log.old.txt")) << "exactly an hour is not enough";
    round(t0 + 3601s);
    EXPECT_FALSE(fs::exists(dir_ / "log.old.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "export"));
}

TEST_F(Watcher, ExportRunningAtFirstCleanupKeepsItsFolder) {
    fs::create_directories(dir_ / "export");
    // With an export running at the first cleanup, the export folder is not removed.
    export_running_ = true;
    round(MonoClock::now());
    EXPECT_TRUE(fs::exists(dir_ / "export"));
}

TEST_F(Watcher, NothingIsWrittenOnceTheExitHasBegun) {
    // A reset has cleared the folder: the watcher must not put rooms.json and settings.json back.
    shutdown_app(*app_);
    fs::remove(dir_ / "rooms.json");
    fs::remove(dir_ / "settings.json");
    round(MonoClock::now());
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(fs::exists(dir_ / "rooms.json"));
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
    EXPECT_TRUE(notes().empty());
}

// An existing folder gives a non-zero total with free at most total; a missing folder sets both to
// 0.
TEST_F(Watcher, MeasuresTheDisk) {
    measure_disk(*app_);
    EXPECT_GT(app_->disk_total_bytes.load(), 0u);
    EXPECT_LE(app_->disk_free_bytes.load(), app_->disk_total_bytes.load());
    app_->data_dir = dir_ / "gone";
    measure_disk(*app_);
    EXPECT_EQ(app_->disk_total_bytes.load(), 0u);
    EXPECT_EQ(app_->disk_free_bytes.load(), 0u);
}

}  // namespace
}  // namespace qvn
