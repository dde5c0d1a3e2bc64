/*
 * Tests the room-log side of App: appending signed records to the node's own log for a room,
 * announcing each append to the attached handle, caching and saving per-room digests, and a few
 * small state helpers. Each test gets a fresh App with its own generated key and a temporary data
 * folder made by mkdtemp and removed afterwards. A RecordingHandle stores every emitted event so
 * tests can check what was announced. Appends go through append_room_record and are read back
 * through room_log_path and the roomlog readers, so the on-disk layout is checked along with the
 * in-memory state.
 */
#include "app/app.hpp"

#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/debug_note.hpp"
#include "roomlog/log.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Takes the place of the real handle: instead of delivering events it keeps each name and payload
// pair in order, so a test can count announcements and compare payloads.
struct RecordingHandle : AppHandle {
    std::vector<std::pair<std::string, Json>> events;
    void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
};

// The handle is made before App so the constructor can attach it, and each fixture signs with a
// newly generated key, so its node id and log file name are its own.
struct AppFixture : ::testing::Test {
    fs::path dir;
    std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
    App app{SigningKey::generate()};

    AppFixture() {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template lives in a
        // mutable string and is passed through data().
        std::string tmpl = (fs::temp_directory_path() / "qvn-app-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        app.data_dir = dir;
        app.handle = handle;
    }
    ~AppFixture() override {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if the folder cannot be
        // removed.
        fs::remove_all(dir, ec);
    }
    std::vector<uint8_t> log_bytes(std::string_view room) {
        // Reads the node's own log for the room as raw bytes; if the file cannot be opened the
        // stream fails and the vector comes back empty.
        std::ifstream in(*room_log_path(app, room, own_id_text(app)), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(AppFixture, AppendedRecordsAreSignedAtTheirOffsetAndAnnounced) {
    Json first{{"k", "name"}, {"name", "A"}, {"t_us", 1}};
    Json second{{"k", "name"}, {"name", "B"}, {"t_us", 2}};
    ASSERT_TRUE(append_room_record(app, "room1", first));
    ASSERT_TRUE(append_room_record(app, "room1", second));

    EXPECT_EQ(*room_log_path(app, "room1", own_id_text(app)),
              dir / "rooms" / "room1" / "logs" / (app.identity.node_id() + ".log"));
    auto bytes = log_bytes("room1");
    // Every frame verifies at the place it sits in the file.
    EXPECT_EQ(verify_log_frames(bytes, 0, "room1", app.identity.public_key()), bytes.size());
    auto frames = read_log_frames(*room_log_path(app, "room1", own_id_text(app)), 0);
    ASSERT_EQ(frames.records.size(), 2u);
    EXPECT_EQ(frames.records[1], second);

    // One "log" event per successful append, with the room id as its payload.
    ASSERT_EQ(handle->events.size(), 2u);
    EXPECT_EQ(handle->events[0].first, "log");
    EXPECT_EQ(handle->events[0].second, Json("room1"));
}

TEST_F(AppFixture, FailedAppendIsReturnedWithoutEventAndReleasesTheLock) {
    fs::create_directories(dir / "rooms" / "room1");
    // A plain file named logs where the folder belongs makes the append fail on disk.
    std::ofstream(dir / "rooms" / "room1" / "logs") << "a file where the folder should be";
    EXPECT_FALSE(append_room_record(app, "room1", Json{{"k", "name"}}));
    EXPECT_TRUE(handle->events.empty());
    // try_lock succeeding shows the failed append did not leave log_lock held; it is released at
    // once so the fixture stays usable.
    ASSERT_TRUE(app.log_lock.try_lock());
    app.log_lock.unlock();

    // An id that is not a folder name never reaches the disk.
    EXPECT_FALSE(append_room_record(app, "../x", Json{{"k", "name"}}));
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_TRUE(handle->events.empty());
}

TEST_F(AppFixture, SaveReadLogsWritesOnlyWhatChanged) {
    fs::path log = *room_log_path(app, "room1", own_id_text(app));
    fs::path digest = dir / "rooms" / "room1" / "digests" / (own_id_text(app) + ".json");
    // Nothing has been appended yet, so nothing is folded and no digest file is written.
    save_read_logs(app);
    EXPECT_FALSE(fs::exists(digest));

    ASSERT_TRUE(append_room_record(app, "room1", Json{{"k", "name"}}));
    // own_digest folds the log: after one record the count is 1 and bytes covers the whole file.
    auto d = own_digest(app, "room1");
    EXPECT_EQ(d->count, 1u);
    EXPECT_EQ(d->bytes, fs::file_size(log));
    save_read_logs(app);
    ASSERT_TRUE(fs::exists(digest));
    // read_digest_head reports the bytes value stored in the saved digest.
    EXPECT_EQ(read_digest_head(log), d->bytes);

    fs::remove(digest);
    save_read_logs(app);  // nothing folded since: not written again
    EXPECT_FALSE(fs::exists(digest));

    ASSERT_TRUE(append_room_record(app, "room1", Json{{"k", "name"}}));
    EXPECT_EQ(own_digest(app, "room1")->count, 2u);
    // d is the pointer taken after the first append; folding the second record yields a new digest
    // object and leaves this one at count 1.
    EXPECT_EQ(d->count, 1u);  // a holder's digest never changes under it
    save_read_logs(app);
    EXPECT_EQ(read_digest_head(log), fs::file_size(log));
}

TEST_F(AppFixture, ForgetRoomDigestsComparesWholeComponents) {
    // Room ids ab and abc share a prefix, so forgetting ab must match the whole /ab/ path
    // component and leave the abc entries in the cache.
    for (const char* room : {"ab", "abc"}) ASSERT_TRUE(append_room_record(app, room, Json{{"k", "name"}}));
    own_digest(app, "ab");
    own_digest(app, "abc");
    forget_room_digests(app, "ab");
    app.digests.with([&](DigestCache& cache) {
        ASSERT_EQ(cache.loaded.size(), 1u);
        EXPECT_NE(cache.loaded.begin()->first.find("/abc/"), std::string::npos);
        EXPECT_EQ(cache.saved.size(), 1u);
    });
}

TEST_F(AppFixture, RecentNotesKeepTheNewestFiveHundred) {
    const Instant since = MonoClock::now();
    // 501 notes against the limit of recent_notes_kept drop only the oldest, so the list runs from
    // note 2 to note 501; each line carries an elapsed "(+" suffix, which is why only prefixes are
    // compared.
    for (int i = 1; i <= 501; ++i) debug_note(app, since, "note " + std::to_string(i));
    const auto notes = app.recent_notes.get();
    ASSERT_EQ(notes.size(), recent_notes_kept);
    EXPECT_EQ(notes.front().line.rfind("note 2 (+", 0), 0u) << notes.front().line;  // the first went
    EXPECT_EQ(notes.back().line.rfind("note 501 (+", 0), 0u) << notes.back().line;
}

TEST_F(AppFixture, SmallHelpers) {
    // With no codecs set, codec_list falls back to h264 alone.
    EXPECT_EQ(codec_list(app), std::vector<std::string>{"h264"});
    app.codecs.set(std::vector<std::string>{"av1", "h264"});
    EXPECT_EQ(codec_list(app), (std::vector<std::string>{"av1", "h264"}));

    EXPECT_FALSE(recording_active(app));
    auto current = std::make_shared<CurrentRecording>();
    app.recorder.current_recording.set(current);
    EXPECT_TRUE(recording_active(app));
    // A recording counts as active only while a current one is set and not stopped.
    current->stopped = true;
    EXPECT_FALSE(recording_active(app));

    EXPECT_FALSE(is_recent_instant(app.hold_a));
    app.hold_a.set(MonoClock::now());
    EXPECT_TRUE(is_recent_instant(app.hold_a));
    // An instant 50 ms old already counts as not recent.
    app.hold_a.set(MonoClock::now() - std::chrono::milliseconds(50));
    EXPECT_FALSE(is_recent_instant(app.hold_a));

    uint64_t seen = app.live_wake.count();
    // With no raise and a deadline of now, wait_for_change returns the count it was given; after
    // one raise it returns seen + 1 well before the 5 s deadline.
    EXPECT_EQ(app.live_wake.wait_for_change(seen, MonoClock::now()), seen);
    app.live_wake.raise();
    EXPECT_EQ(app.live_wake.wait_for_change(seen, MonoClock::now() + std::chrono::seconds(5)), seen + 1);
}

}  // namespace
}  // namespace qvn
