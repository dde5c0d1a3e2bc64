/*
 * Checks how scan_room_folders treats recording folders. scan_action makes the decision for one
 * folder from four facts: whether a previous listing exists, whether the folder was in it, whether
 * the recording is deleted, and whether this PC holds the latest deletion. plan_scan applies that
 * decision to a whole listing and returns sorted lists to bin and to restore. The fixture tests
 * write signed records into the members' logs under a temporary data folder, run real scans, and
 * check the effects on this PC's own digest and on the disk. The last listing persists between
 * scans, so the fixture forgets it when it starts and again when it ends.
 */
#include "rooms/recordings_scan.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/views.hpp"
#include "support/rooms.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Rule read from the rows: a folder in the previous listing goes to the bin if it is deleted and
// is otherwise left alone. A folder that was not in the previous listing and is deleted returns
// when this PC's deletion is the latest, and goes to the bin when it is not. A new folder that is
// not deleted returns only when a previous listing existed, so at start-up it is left alone.
TEST(RecordingsScan, ActionTable) {
    struct Case {
        bool had_previous, in_previous, deleted, own_latest;
        ScanAction action;
    };
    const Case cases[] = {
        {true, false, true, true, ScanAction::returning},
        {true, false, true, false, ScanAction::to_bin},
        {true, false, false, true, ScanAction::returning},
        {true, false, false, false, ScanAction::returning},
        {true, true, true, false, ScanAction::to_bin},
        {true, true, true, true, ScanAction::to_bin},
        {true, true, false, false, ScanAction::none},
        {false, false, true, true, ScanAction::returning},
        {false, false, true, false, ScanAction::to_bin},
        {false, false, false, true, ScanAction::none},
        {false, false, false, false, ScanAction::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan_action(c.had_previous, c.in_previous, c.deleted, c.own_latest), c.action)
            << c.had_previous << c.in_previous << c.deleted << c.own_latest;
}

TEST(RecordingsScan, PlanIsAscendingAndCarriesTheDeletedFlag) {
    const std::set<std::string> names{"c", "a", "b", "d"};
    const std::set<std::string> previous{"b", "d"};
    // Worked case: a is new, deleted and this PC's latest, so it returns with the flag true. b and
    // d were in the previous listing and are deleted, so they go to the bin. c is new and not
    // deleted but a previous listing exists, so it returns with the flag false. Both lists come
    // out in ascending order.
    const ScanPlan plan = plan_scan(names, previous, /*deleted=*/{"a", "b", "d"}, /*own_latest=*/{"a"});
    EXPECT_EQ(plan.to_bin, (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(plan.returning, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"c", false}}));

    // An unchanged listing adds nothing that is not deleted.
    const ScanPlan quiet = plan_scan(names, names, {}, {});
    EXPECT_TRUE(quiet.to_bin.empty());
    EXPECT_TRUE(quiet.returning.empty());
}

// One room, "Team", is open, and one other member belongs to it. Each test gets a fresh temporary
// data folder and a fresh identity for this PC.
struct ScanTest : ::testing::Test {
    test::TempDir dir{"qvn-scan"};
    App app{SigningKey::generate()};
    SigningKey member = SigningKey::generate();
    const std::string room_id = "0a1b2c3d";
    const std::string mine = "2026-10-19 21-30-00", theirs = "2026-10-20 21-30-00";

    ScanTest() {
        app.data_dir = dir.path;
        Room room = test::room_named(room_id, "Team");
        room.members = {member.node_id()};
        app.rooms.with([&](RoomList& rooms) {
            rooms.list = {room};
            rooms.active = room_id;
        });
        // Forgetting the last listing makes the first scan of each test behave as it would at
        // start-up.
        forget_last_listing();
    }
    ~ScanTest() override { forget_last_listing(); }

    // Signs the record with `key` and appends it to that key's own log in the room. A log path
    // that fails its checks stops the test.
    void append(const SigningKey& key, const Json& record) {
        auto path = room_log_path(app, room_id, key.node_id());
        ASSERT_TRUE(path);
        ASSERT_TRUE(append_room_log_record(*path, key, room_id, record, LogSync::none));
    }
    // The tests take the first digest from member_log_digests as this PC's own.
    const Digest& own_digest() { return *member_log_digests(app, room_id).front().digest; }
};

TEST_F(ScanTest, OwnLatestDeletionCountsTiesAsOurs) {
    // The member's clock runs 1000 us ahead of ours.
    append(app.identity, make_offset_record(member.node_id().substr(0, 10), 1000, 1, 1));
    append(app.identity, make_set_del_record(room_id, mine, 5000));
    append(member, make_set_del_record(room_id, mine, 6000));  // 5000 here: a tie
    append(app.identity, make_set_del_record(room_id, theirs, 5000));
    append(member, make_set_del_record(room_id, theirs, 6001));
    append(member, make_set_del_record(room_id, "only-theirs", 1));
    const auto digests = member_log_digests(app, room_id);
    // mine: this PC deleted at 5000, and the member's 6000 is also 5000 here, so the tie counts as
    // this PC's. theirs: the member's 6001 is 5001 here, which is later, so it does not count.
    // only-theirs was never deleted by this PC.
    EXPECT_EQ(own_latest_deletions(digests, app.identity.node_id()), std::set<std::string>{mine});
}

TEST_F(ScanTest, AtStartOurOwnDeletionReturnsAndAQuietFolderAddsNothing) {
    append(app.identity, make_set_del_record(room_id, mine, 5000));
    append(app.identity, make_want_record(room_id, mine, false, 5000));
    const fs::path recordings = dir.path / "rooms" / room_id / "recordings";
    fs::create_directories(recordings / mine);
    // "not(safe)" fails the id check and is skipped, which is why exactly one recording is
    // restored.
    fs::create_directories(recordings / "not(safe)");
    fs::create_directories(recordings / "2026-10-21 21-30-00");  // not deleted: nothing at start

    scan_room_folders(app, room_id);
    const Digest& after = own_digest();
    EXPECT_EQ(after.restored.count(mine), 1u);
    EXPECT_EQ(after.restored.size(), 1u);
    // Restoring also sets the download choice back to on, even though a want record set it to off.
    EXPECT_EQ(download_choice(app, room_id, mine), download_on);
    EXPECT_TRUE(fs::exists(recordings / mine));

    const uint64_t count = own_digest().count;
    // After three more scans of an unchanged folder, no record is added to the own log.
    for (int i = 0; i < 3; ++i) scan_room_folders(app, room_id);
    EXPECT_EQ(own_digest().count, count);
}

TEST_F(ScanTest, ACopyArrivingAsAnotherMemberDeletesItIsBinnedNotRestored) {
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved_xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (dir.path / "share").c_str(), 1);
    struct Restore {
        const std::optional<std::string>& saved;
        ~Restore() { saved ? (void)::setenv("XDG_DATA_HOME", saved->c_str(), 1) : (void)::unsetenv("XDG_DATA_HOME"); }
    } restore{saved_xdg};
    const fs::path recordings = dir.path / "rooms" / room_id / "recordings";
    fs::create_directories(recordings);
    // This scan stores a listing of the empty recordings folder, so the folder that arrives next
    // is not in the previous listing.
    scan_room_folders(app, room_id);  // the listing before the copy arrives

    // The member deletes the recording while this PC's copy of it lands.
    append(member, make_set_del_record(room_id, theirs, 6000));
    fs::create_directories(recordings / theirs);
    // theirs is new, deleted and not this PC's latest deletion, so it goes to the bin: the folder
    // is gone, and the own digest marks it dropped, not restored.
    scan_room_folders(app, room_id);
    EXPECT_FALSE(fs::exists(recordings / theirs));
    const Digest& after = own_digest();
    EXPECT_TRUE(after.restored.empty());
    EXPECT_EQ(after.dropped.count(theirs), 1u);
}

}  // namespace
}  // namespace qvn
