/*
 * Tests the data-folder services: the app.lock that lets one process own the folder, choosing and
 * creating the folder, the resume.json handoff read at start, start-up repair of room logs,
 * reading and setting aside damaged data files, clearing, sizing, disk usage and which folders may
 * be opened. The lock tests fork real processes, since the lock must hold between processes, and
 * count holders in an anonymous shared mapping. Resume tests backdate the file with utimensat to
 * exercise the freshness window. Repair tests build logs with append_room_log_record and digests
 * with write_digest, then damage them byte by byte.
 */
#include "app/data.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/log.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Fixes the folder name prefix used by these tests.
struct TempDir : test::TempDir {
    TempDir() : test::TempDir("qvn-data") {}
};

// Creates missing parent folders first so a test can write a nested path in one call.
void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- the lock, across real processes

// A child that takes the lock, reports on a pipe and then waits to be killed.
pid_t child_holding_lock(const fs::path& folder) {
    int fds[2];
    // The pipe makes the parent wait until the child actually holds the lock before it goes on.
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto out = lock_data_folder(folder);
        // E means the lock was taken but app.lock was already there, L a clean take, and F a
        // refusal; the parent expects L.
        char c = out.locked() ? (out.existed ? 'E' : 'L') : 'F';
        (void)!::write(fds[1], &c, 1);
        // The child never exits by itself, so the lock stays held until the parent kills it.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    EXPECT_EQ(c, 'L');
    return pid;
}

TEST(DataFolderLock, SecondProcessIsRefusedAndKillLeavesUncleanMark) {
    TempDir dir;
    pid_t child = child_holding_lock(dir.path);

    auto refused = lock_data_folder(dir.path);
    // A live holder in another process gives held_elsewhere, not failed.
    EXPECT_EQ(refused.kind, LockOutcome::Kind::held_elsewhere);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL leaves the child no chance to clean up, so app.lock stays behind as an unclean mark.
    ASSERT_TRUE(fs::exists(dir.path / "app.lock"));

    // The holder is dead, so the next take succeeds and existed reports the leftover file;
    // unlocking then removes it, so the take after that sees a clean folder.
    auto after_kill = lock_data_folder(dir.path);
    ASSERT_TRUE(after_kill.locked());
    EXPECT_TRUE(after_kill.existed);
    unlock_data_folder(dir.path);
    EXPECT_FALSE(fs::exists(dir.path / "app.lock"));

    auto after_clean = lock_data_folder(dir.path);
    ASSERT_TRUE(after_clean.locked());
    EXPECT_FALSE(after_clean.existed);
    unlock_data_folder(dir.path);
}

TEST(DataFolderLock, NeverTwoHoldersAmongRacingProcesses) {
    TempDir dir;
    // holders, most seen at once, rounds done
    auto* shared = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, 3 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    // MAP_SHARED with MAP_ANONYMOUS gives one copy that the forked children and the parent all
    // see, and placement new starts the three counters at 0 inside it.
    new (&shared[0]) std::atomic<int>(0);
    new (&shared[1]) std::atomic<int>(0);
    new (&shared[2]) std::atomic<int>(0);

    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // Four children each try 200 times; a refused try goes on to the next round, while
            // failed exits with status 2 so the parent's exit check catches it.
            for (int round = 0; round < 200; ++round) {
                auto out = lock_data_folder(dir.path);
                if (out.kind == LockOutcome::Kind::failed) ::_exit(2);
                if (!out.locked()) continue;
                // While inside, the child raises the stored maximum with a compare-and-swap loop
                // that stops once the stored value is at least now.
                int now = shared[0].fetch_add(1) + 1;
                int most = shared[1].load();
                while (now > most && !shared[1].compare_exchange_weak(most, now)) {
                }
                shared[2].fetch_add(1);
                shared[0].fetch_sub(1);
                unlock_data_folder(dir.path);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A maximum of exactly 1 means no two processes held the lock at once, and a positive round
    // count means it was taken at all.
    EXPECT_EQ(shared[1].load(), 1);
    EXPECT_GT(shared[2].load(), 0);
    // Every holder unlocked, so no app.lock is left.
    EXPECT_FALSE(fs::exists(dir.path / "app.lock"));
    ::munmap(shared, 3 * sizeof(std::atomic<int>));
}

TEST(DataFolderLock, OtherFailuresAreNotAlreadyRunning) {
    TempDir dir;
    write(dir.path / "not-a-folder", "x");
    // A path below a regular file cannot hold the lock; that reports failed with an error text,
    // not held_elsewhere.
    auto out = lock_data_folder(dir.path / "not-a-folder");
    EXPECT_EQ(out.kind, LockOutcome::Kind::failed);
    EXPECT_FALSE(out.error.empty());

    // app.lock as a link is refused rather than followed.
    fs::create_symlink(dir.path / "elsewhere", dir.path / "app.lock");
    EXPECT_EQ(lock_data_folder(dir.path).kind, LockOutcome::Kind::failed);
}

TEST(DataFolderLock, LeftoverContentIsKeptAndUnlockWithoutLockTouchesNothing) {
    TempDir dir;
    write(dir.path / "app.lock", "left");
    // Unlocking while this process holds no lock leaves an existing app.lock and its content
    // alone.
    unlock_data_folder(dir.path);
    EXPECT_EQ(read(dir.path / "app.lock"), "left");

    // A leftover file counts as an unclean mark, and taking the lock keeps its content.
    auto out = lock_data_folder(dir.path);
    ASSERT_TRUE(out.locked());
    EXPECT_TRUE(out.existed);
    EXPECT_EQ(read(dir.path / "app.lock"), "left");
    unlock_data_folder(dir.path);
    unlock_data_folder(dir.path);  // a second call does nothing
}

TEST(DataFolder, ChoiceAndCreation) {
    TempDir dir;
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // The variables are process-wide, so their old values are saved here and restored below.
    auto qvn_dir = saved("QVN_DIR"), xdg = saved("XDG_DATA_HOME"), home = saved("HOME");

    ::setenv("QVN_DIR", "relative/dir", 1);
    // QVN_DIR wins and is used as given, even when relative.
    EXPECT_EQ(*choose_data_folder(), fs::path("relative/dir"));
    ::unsetenv("QVN_DIR");
    ::setenv("XDG_DATA_HOME", "/x/share", 1);
    // Otherwise an absolute XDG_DATA_HOME gets the app's folder name appended.
    EXPECT_EQ(*choose_data_folder(), fs::path("/x/share/dev.qo-mirrowen.app"));
    ::setenv("XDG_DATA_HOME", "not/absolute", 1);
    ::setenv("HOME", "/home/u", 1);
    // A relative XDG_DATA_HOME is ignored and HOME/.local/share is used instead.
    EXPECT_EQ(*choose_data_folder(), fs::path("/home/u/.local/share/dev.qo-mirrowen.app"));

    auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1); else ::unsetenv(name);
    };
    restore("QVN_DIR", qvn_dir);
    restore("XDG_DATA_HOME", xdg);
    restore("HOME", home);

    fs::path folder = dir.path / "a" / "b";
    // Missing parents are created and the folder gets mode 0700; a second call on an existing
    // folder still succeeds.
    ASSERT_TRUE(create_data_folder(folder));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(create_data_folder(folder));  // already there
    // One left open to others by hand or by an older version is closed again.
    for (mode_t open_mode : {0755, 0777, 0710}) {
        // Each looser mode is narrowed back to 0700 by the next call.
        ASSERT_EQ(::chmod(folder.c_str(), open_mode), 0);
        EXPECT_TRUE(create_data_folder(folder));
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << open_mode;
    }
    write(dir.path / "file", "x");
    // A regular file at the path fails.
    EXPECT_FALSE(create_data_folder(dir.path / "file"));
}

// --- resume.json

struct ResumeFixture : ::testing::Test {
    TempDir dir;
    App app{SigningKey::generate()};
    ResumeFixture() { app.data_dir = dir.path; }

    // Sets both access and modification times age_s seconds back; a negative age puts them in the
    // future.
    void write_resume(std::string_view text, int64_t age_s) {
        write(dir.path / "resume.json", text);
        struct timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= age_s;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path / "resume.json").c_str(), times, 0), 0);
    }
};

TEST_F(ResumeFixture, FreshnessDecidesAndTheFileIsAlwaysDeleted) {
    struct Case {
        int64_t age_s;
        bool used;
    } cases[] = {{0, true}, {119, true}, {120, false}, {-60, false}};
    for (const auto& c : cases) {
        app.resume.set(std::nullopt);
        write_resume(R"({"capture":{"mic_muted":false,"source":null},"from":"0.64.0"})", c.age_s);
        check_update_result(app);
        EXPECT_FALSE(fs::exists(dir.path / "resume.json")) << c.age_s;
        EXPECT_EQ(app.resume.get().has_value(), c.used) << c.age_s;
        EXPECT_EQ(app.notice.get(), "") << c.age_s;
    }
}

TEST_F(ResumeFixture, SameVersionGivesNoticeAndStillStoresCapture) {
    write_resume(R"({"capture":{"source":{"index":2,"kind":"display"}},"from":"0.65.0"})", 1);
    check_update_result(app);
    // from equals the version save_resume writes, which gives the notice, yet the capture is still
    // stored with a taken_us above 0.
    EXPECT_EQ(app.notice.get(), "Couldn't update.");
    auto slot = app.resume.get();
    ASSERT_TRUE(slot);
    EXPECT_EQ(to_json_text(slot->capture), R"({"source":{"index":2,"kind":"display"}})");
    EXPECT_GT(slot->taken_us, 0);

    // A null capture, a capture that is not an object, or text that does not parse leave no resume
    // slot.
    for (const char* text : {R"({"capture":null,"from":"0.64.0"})", R"({"capture":[1],"from":"0.64.0"})", "broken"}) {
        app.resume.set(std::nullopt);
        write_resume(text, 1);
        check_update_result(app);
        EXPECT_FALSE(app.resume.get()) << text;
    }
}

TEST(Resume, ReadResumeRules) {
    Json display = Json::parse(R"({"kind":"display","index":1})");
    Json capture{{"source", display}};
    // The two numbers must strictly increase: 10 then 20 passes, while 20 then 20 and 21 then 20
    // are refused.
    auto got = read_resume(capture, 10, 20);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->mic_muted);  // missing flag: muted
    EXPECT_EQ(got->source, display);
    capture["mic_muted"] = false;
    EXPECT_FALSE(read_resume(capture, 10, 20)->mic_muted);
    // A flag that is not a boolean also counts as muted.
    capture["mic_muted"] = "no";
    EXPECT_TRUE(read_resume(capture, 10, 20)->mic_muted);

    EXPECT_FALSE(read_resume(capture, 20, 20));  // started when it was taken
    EXPECT_FALSE(read_resume(capture, 21, 20));
    EXPECT_TRUE(read_resume(Json::object(), 1, 2));  // null source is valid
    // A display index of 0 is refused while 1 passes, and a window source needs both exe and
    // title.
    EXPECT_FALSE(read_resume(Json{{"source", Json::parse(R"({"kind":"display","index":0})")}}, 1, 2));
    EXPECT_TRUE(read_resume(Json{{"source", Json::parse(R"({"kind":"window","exe":"a","title":"b"})")}}, 1, 2));
    EXPECT_FALSE(read_resume(Json{{"source", Json::parse(R"({"kind":"window","exe":"a"})")}}, 1, 2));
}

TEST_F(ResumeFixture, SaveResumeBytes) {
    // With no recording session the capture is null; keys are written sorted and without spaces.
    save_resume(app);
    EXPECT_EQ(read(dir.path / "resume.json"), R"({"capture":null,"from":"0.65.0"})");

    // During a session the capture stores the source as set and takes mic_muted from the mix's
    // mic.muted.
    app.recording_session.set(Session{"r1", "room", "me", 5, false, std::nullopt});
    app.recorder.source.set(Json::parse(R"({"kind":"display","index":1})"));
    app.recorder.mix.set(Json::parse(R"({"mic":{"muted":true,"volume":1.0}})"));
    save_resume(app);
    EXPECT_EQ(read(dir.path / "resume.json"),
              R"({"capture":{"mic_muted":true,"source":{"index":1,"kind":"display"}},"from":"0.65.0"})");
}

// --- folder services

TEST(DataFolder, RepairRoomLogsCutsTornTailsOfMemberLogsOnly) {
    TempDir dir;
    auto key = SigningKey::generate();
    fs::path logs = dir.path / "rooms" / "room1" / "logs";
    fs::path log = logs / (key.node_id() + ".log");
    // The append writes one signed frame; good is the log size with only whole frames in it.
    ASSERT_TRUE(append_room_log_record(log, key, "room1", Json{{"k", "name"}, {"t_us", 1}}));
    uint64_t good = fs::file_size(log);
    {
        // Four stray bytes after the last whole frame act as a torn tail.
        std::ofstream(log, std::ios::binary | std::ios::app) << "torn";
    }
    std::string upper = key.node_id() + ".LOG";
    // Only files named exactly <node id>.log are repaired: a text file, the same id with .LOG, and
    // a .log whose name is not a node id all keep their torn bytes.
    for (const std::string& name : {std::string("notes.txt"), upper, std::string("abc.log")}) write(logs / name, "torn");
    // A digest head longer than the log: the repair starts from 0.
    write(dir.path / "rooms" / "room1" / "digests" / (key.node_id() + ".json"), "{\"format\":1,\"bytes\":999}\n{}");

    std::vector<LogCut> cuts = repair_room_logs(dir.path);
    EXPECT_EQ(fs::file_size(log), good);
    for (const std::string& name : {std::string("notes.txt"), upper, std::string("abc.log")})
        EXPECT_EQ(read(logs / name), "torn") << name;
    // What was cut is kept beside the log.
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].room, "room1");
    EXPECT_EQ(cuts[0].member, key.node_id());
    EXPECT_EQ(cuts[0].valid, good);
    // cut counts the bytes removed, 4 for "torn", and valid is where the log now ends.
    EXPECT_EQ(cuts[0].cut, 4u);
    EXPECT_EQ(cuts[0].kept_as.parent_path(), logs);
    EXPECT_EQ(cuts[0].kept_as.filename().string().rfind(key.node_id() + ".log.cut-", 0), 0u);
    EXPECT_EQ(read(cuts[0].kept_as), "torn");
    // A second start finds nothing more to cut.
    EXPECT_TRUE(repair_room_logs(dir.path).empty());
}

// The start-up repair begins at the digest head when the head's last frame is in the log, whole,
// and the log was not written after the digest was saved; it then walks none of the frames before
// the head. Otherwise it walks from byte 0.
TEST(DataFolder, RepairRoomLogsStartsAtAHeadThatMatchesTheLog) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        int damaged_frame;   // index of the frame whose payload gets one byte flipped, -1 for none
        bool replace_log;    // the log started again with other frames after the digest was saved
        bool digest_newer;   // the digest file was written after the log's last change
        bool walked;         // the repair walked from 0 (and so cut at the damage)
    };
    const Case cases[] = {
        {"head matches", -1, false, true, false},
        {"damage before the head's last frame goes unread", 1, false, true, false},
        {"log written after the digest was saved", 1, false, false, true},
        {"damaged last frame", 4, false, true, true},
        {"log started again", -1, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto key = SigningKey::generate();
        fs::path log = dir.path / "rooms" / "room1" / "logs" / (key.node_id() + ".log");
        std::vector<uint64_t> starts;
        // Records each frame's start offset so a byte inside a chosen frame can be flipped later.
        auto write_names = [&](const std::string& prefix) {
            starts.clear();
            for (int i = 0; i < 5; ++i)
                starts.push_back(*append_room_log_record(log, key, "room1",
                                                         Json{{"k", "room_name"}, {"name", prefix + std::to_string(i)}, {"t_us", i}}));
        };
        write_names("n");
        {
            DigestCache cache;
            // Folds all five frames and saves a digest whose head is the end of the log as it
            // stands.
            ASSERT_TRUE(write_digest(log, *load_digest(cache, log)));
        }
        if (c.replace_log) {
            fs::remove(log);
            // The longer names put the new frames at other offsets than the ones the digest
            // recorded.
            write_names("a longer name ");
        }
        // good is the end of the last whole frame, taken before any damage or torn tail.
        const uint64_t good = fs::file_size(log);
        if (c.damaged_frame >= 0) {
            std::fstream f(log, std::ios::binary | std::ios::in | std::ios::out);
            // Header size plus 3 lands inside the frame's payload, so the flipped byte breaks that
            // frame.
            f.seekp(std::streamoff(starts[size_t(c.damaged_frame)] + log_frame_header_size + 3));
            f.put('\x5a');
        }
        std::ofstream(log, std::ios::binary | std::ios::app) << "torn";
        const auto log_time = fs::last_write_time(log);
        // Sets the digest's time one second after or before the log's last change, which already
        // includes the torn tail.
        fs::last_write_time(*digest_path(log), c.digest_newer ? log_time + 1s : log_time - 1s);

        std::vector<LogCut> cuts = repair_room_logs(dir.path);
        ASSERT_EQ(cuts.size(), 1u);
        // A walk from 0 stops at the damaged frame, so the log is cut at that frame's start;
        // starting at the head, or with no damage, keeps everything up to good. For example, with
        // frame 1 damaged but the head matching, the cut still lands at good because frame 1 is
        // never read.
        const uint64_t valid = c.walked && c.damaged_frame >= 0 ? starts[size_t(c.damaged_frame)] : good;
        EXPECT_EQ(cuts[0].valid, valid);
        EXPECT_EQ(fs::file_size(log), valid);
    }
}

TEST(DamagedFiles, ReadDataFileTellsMissingReadAndDamaged) {
    TempDir dir;
    using Kind = DataFileRead::Kind;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        Kind kind;
    };
    auto text = [](std::string bytes) { return [bytes](const fs::path& p) { write(p, bytes); }; };
    // A document behind two byte-order marks still reads. Empty, truncated, trailing text, invalid
    // UTF-8, and anything that is not a regular file are damaged.
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, Kind::missing},
        {"an object", text(R"({"a":1})"), Kind::read},
        {"two byte-order marks", text("\xEF\xBB\xBF\xEF\xBB\xBF[1]"), Kind::read},
        {"empty", text(""), Kind::damaged},
        {"truncated", text(R"({"list":[{"id":"r)"), Kind::damaged},
        {"text after the document", text("{} x"), Kind::damaged},
        {"not UTF-8", text("\"\xc3\x28\""), Kind::damaged},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, Kind::damaged},
        {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, Kind::damaged},
        {"a pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, Kind::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir.path / (std::string(c.what) + ".json");
        c.make(p);
        DataFileRead got = read_data_file(p);
        EXPECT_EQ(got.kind, c.kind);
        // The problem text is filled in exactly when the file is damaged.
        EXPECT_EQ(got.problem.empty(), c.kind != Kind::damaged) << got.problem;
        if (c.kind != Kind::damaged) continue;
        // Kept aside under a new name, whatever it is; a second one never replaces the first.
        auto kept = keep_damaged_file(p);
        ASSERT_TRUE(kept) << kept.error();
        // symlink_status checks the name itself, so even a self-pointing link must be gone after
        // it is moved aside.
        EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
        EXPECT_EQ(kept->parent_path(), dir.path);
        EXPECT_EQ(kept->filename().string().rfind(p.filename().string() + ".damaged-", 0), 0u) << *kept;
        c.make(p);
        auto again = keep_damaged_file(p);
        ASSERT_TRUE(again) << again.error();
        // The second kept name differs from the first, and the first is still there.
        EXPECT_NE(*again, *kept);
        EXPECT_TRUE(fs::exists(fs::symlink_status(*kept)));
    }
    // A missing file cannot be kept aside and returns an error.
    EXPECT_FALSE(keep_damaged_file(dir.path / "never-there.json"));
}

TEST(DataFolder, ClearDataFolderKeepsTheListedNamesExactly) {
    // Runs once without keeping rooms and once with.
    for (bool keep_rooms : {false, true}) {
        TempDir dir;
        for (const char* name : {"log.txt", "Log.txt", "crash.txt", "app.lock", "settings.json", "key.bin", "rooms.json",
                                 "api.json"})
            write(dir.path / name, "x");
        write(dir.path / "rooms" / "r" / "logs" / "a.log", "x");
        write(dir.path / "EBWebView" / "x", "x");
        write(dir.path / "export" / "x", "x");
        clear_data_folder(dir.path, keep_rooms);
        // These four names survive, and matching is exact, so Log.txt is deleted while log.txt
        // stays.
        for (const char* name : {"log.txt", "crash.txt", "app.lock", "EBWebView"})
            EXPECT_TRUE(fs::exists(dir.path / name)) << name;
        for (const char* name : {"Log.txt", "settings.json", "api.json", "export"})
            EXPECT_FALSE(fs::exists(dir.path / name)) << name;
        // The key, the rooms folder and rooms.json stay only when keep_rooms is set.
        for (const char* name : {"key.bin", "rooms", "rooms.json"})
            EXPECT_EQ(fs::exists(dir.path / name), keep_rooms) << name;
    }
}

TEST(DataFolder, FolderSizeNeverFollowsLinks) {
    TempDir dir;
    write(dir.path / "a" / "one", std::string(100, 'x'));
    write(dir.path / "a" / "b" / "two", std::string(23, 'x'));
    write(dir.path / "big" / "three", std::string(5000, 'x'));
    fs::create_directory_symlink(dir.path / "big", dir.path / "a" / "link");
    // 100 + 23 bytes from the regular files; the 5000 bytes behind the folder link are not
    // counted, and a missing folder gives 0.
    EXPECT_EQ(folder_size(dir.path / "a"), 123u);
    EXPECT_EQ(folder_size(dir.path / "missing"), 0u);
}

TEST(DataFolder, DiskUsage) {
    EXPECT_EQ(to_json_text(disk_usage(50, 100, std::nullopt, false)),
              R"({"free":50,"full":false,"hours_left":null,"low":false,"per_hour":null,"total":100})");
    // A rate of 0 gives no hours left and low equal to full.
    EXPECT_EQ(to_json_text(disk_usage(50, 100, 0.0, true)),
              R"({"free":50,"full":true,"hours_left":null,"low":true,"per_hour":0.0,"total":100})");
    // 50 free at 100 per hour leaves 0.5 hours, which counts as low; a NaN rate is written as
    // null.
    EXPECT_EQ(to_json_text(disk_usage(50, 100, 100.0, false)),
              R"({"free":50,"full":false,"hours_left":0.5,"low":true,"per_hour":100.0,"total":100})");
    EXPECT_EQ(field(disk_usage(1, 2, std::numeric_limits<double>::quiet_NaN(), false), "per_hour"), Json(nullptr));
}

// A path opens only if it resolves, links included, to an existing folder inside the data folder
// or the export base.
TEST(DataFolder, OnlyFoldersOfTheDataFolderAndTheExportBaseOpen) {
    TempDir data, exports, elsewhere;
    App app{SigningKey::generate()};
    app.data_dir = data.path;
    fs::create_directories(data.path / "rooms" / "r1");
    fs::create_directories(exports.path / "2026-10-19 Scrims");
    write(data.path / "file.sh", "#!/bin/sh\n");
    fs::create_directory_symlink(elsewhere.path, data.path / "way-out");
    fs::create_directory_symlink(data.path / "rooms", elsewhere.path / "way-in");

    struct Case {
        fs::path path;
        bool with_export_base;
        bool opens;
    };
    const std::vector<Case> cases{
        {data.path, false, true},
        {data.path / "rooms" / "r1", false, true},
        {data.path / "rooms" / ".." / "rooms", false, true},
        {elsewhere.path / "way-in", false, true},  // a link that leads into the data folder
        {exports.path / "2026-10-19 Scrims", true, true},
        {exports.path / "2026-10-19 Scrims", false, false},
        {exports.path, true, true},
        {elsewhere.path, true, false},
        {data.path / "way-out", false, false},  // a link inside that leads out
        {data.path / "rooms" / ".." / "..", false, false},
        {data.path / "file.sh", false, false},
        {data.path / "missing", false, false},
        {"/", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.with_export_base ? " with an export base" : ""));
        if (c.with_export_base) app.export_base.set(exports.path.string()); else app.export_base.set(std::nullopt);
        // openable_roots is rebuilt for each case, so the export base set just before applies.
        EXPECT_EQ(may_open_folder(c.path, openable_roots(app)), c.opens);
        if (!c.opens) {
            // Every refused path gets the same error text as a missing one.
            EXPECT_EQ(open_in_explorer(app, c.path).error(), "That folder does not exist.");
        }
    }
}

TEST(DataFolder, WithoutABaseTheDefaultExportFolderOpens) {
    TempDir home, data;
    // With no chosen base, the default export folder under HOME/Videos and its subfolders open but
    // Videos itself does not; XDG_CONFIG_HOME is pointed into the temporary home as well.
    fs::create_directories(home.path / "Videos" / "Qo Mirrowen" / "2026-10-19 Scrims");
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path / ".config").c_str(), 1);
    App app{SigningKey::generate()};
    app.data_dir = data.path;
    EXPECT_TRUE(may_open_folder(home.path / "Videos" / "Qo Mirrowen" / "2026-10-19 Scrims", openable_roots(app)));
    EXPECT_FALSE(may_open_folder(home.path / "Videos", openable_roots(app)));
    app.export_base.set(data.path.string());  // a chosen base replaces the default
    EXPECT_FALSE(may_open_folder(home.path / "Videos" / "Qo Mirrowen", openable_roots(app)));
    ::unsetenv("XDG_CONFIG_HOME");
    // Puts HOME back as it was, or unsets it if it was unset.
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(DataFolder, ListDir) {
    TempDir dir;
    write(dir.path / "a", "");
    // A name with a byte that is not valid UTF-8 is listed with U+FFFD in its place.
    write(dir.path / std::string("b\xff"), "");
    auto entries = list_dir(dir.path);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b\xEF\xBF\xBD"}));
    // A missing folder lists as empty.
    EXPECT_TRUE(list_dir(dir.path / "missing").empty());
}

}  // namespace
}  // namespace qvn
