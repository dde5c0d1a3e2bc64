/*
 * Tests migrate_unsigned_logs, which reads a room's unsigned .bin logs (this PC's, other members',
 * and the clock offsets in pending.bin) and writes the records to carry into this PC's signed
 * .log. It also tests the helpers that store outcomes, decide which rooms' unsigned files may be
 * cleaned up, and list member files. Each case seeds a fresh numbered data folder, migrates one
 * room, verifies every frame's signature and compares records in order, then migrates again to
 * show that nothing more is written. Further tests check that a log that cannot be taken is left
 * as it was, and that one room's failure leaves the next room alone.
 */
#include "roomlog/unsigned.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "main/boot.hpp"
#include "base/files.hpp"
#include "roomlog/log_fixture.hpp"
#include "roomlog/records.hpp"
#include "support/unsigned_logs.hpp"

namespace qvn {
namespace {

using UnsignedMigration = test::TempDir;

namespace fs = std::filesystem;
using test::key_of;

// A missing or unreadable file reads as empty, so comparisons with a file that was never written
// still work.
std::string file_bytes(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    return bytes ? *bytes : std::string();
}

const std::string kRoom = "r1";
// The migration stamps remove records with this time in microseconds, and the second run passes
// kNow + 1, so any rewrite would change the bytes.
constexpr int64_t kNow = 1'700'000'000'000'000;
constexpr const char* kIcon = "data:image/png;base64,iVBORw0KGgo=";

// Keys of this PC and two other members. The members sort b < c by id or the other way; the
// tests that care look at which is greater.
const SigningKey& me_key() {
    // Built once and shared, so every fixture signs with the same key.
    static const SigningKey key = key_of(1);
    return key;
}
std::string me() { return me_key().node_id(); }
std::string member_b() { return key_of(2).node_id(); }
std::string member_c() { return key_of(3).node_id(); }

std::string upper(std::string text) {
    // toupper is given an unsigned value so that bytes above 127 never reach it as negative chars.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return char(std::toupper(uint8_t(c))); });
    return text;
}

Json admit(const std::string& member, int64_t t_us) { return Json{{"k", "admit"}, {"member", member}, {"t_us", t_us}}; }

Json board_event(int64_t id, const std::string& card, const std::string& text, double pos) {
    return make_event_record(id, "board", text, Json::object(), Json{{"card", card}, {"pos", pos}},
                             Json::array());
}

// The board event the migration writes for a card that only its id, place and text were given.
Json carried_card(int64_t id, const std::string& card, const std::string& text, double pos, Json tags) {
    // The migration fills in title null, w 4, h 5, gone false and md false. The tags come from the
    // #words in the text, so "rush #mid" gives ["mid"].
    return make_event_record(id, "board", text, Json::object(),
                             Json{{"card", card}, {"title", nullptr}, {"pos", pos}, {"w", 4}, {"h", 5},
                                  {"gone", false}, {"md", false}},
                             tags);
}

Json rec(const std::string& set) { return make_rec_record(kRoom, set, 1'000, me(), false, std::nullopt, Json::object()); }
Json seg(const std::string& set, uint64_t n, uint64_t size) {
    // Segment n starts at n times 2 s and lasts 2 s, so seg("s1", 1, 10) and seg("s1", 1, 11)
    // differ only in size.
    return make_seg_record("1", "v", n, set, int64_t(n) * 2'000'000, 2'000'000, size, std::string(64, 'a'));
}

// One data folder.
struct Fixture {
    fs::path data;
    fs::path room_folder() const { return data / "rooms" / kRoom; }
    // The signed log sits beside the unsigned ones in rooms/<room>/logs and is named by this PC's
    // node id.
    fs::path own_log() const { return room_folder() / "logs" / (me() + ".log"); }
    void own_bin(const std::vector<Json>& records) const { test::write_unsigned_log(room_folder(), me(), records); }
    void bin(const std::string& member, const std::vector<Json>& records) const {
        test::write_unsigned_log(room_folder(), member, records);
    }
    // In these cases pending.bin holds the other members' clock offsets.
    void pending(const std::vector<Json>& records) const { test::write_pending_log(room_folder(), records); }
    void signed_log(const std::vector<Json>& records) const {
        // Appends frames signed for this PC in this room. A failed ASSERT here ends only this
        // helper, so the case goes on.
        for (const Json& record : records) ASSERT_TRUE(append_room_log_record(own_log(), me_key(), kRoom, record));
    }
};

UnsignedServices services_with_extensions() {
    UnsignedServices services = unsigned_services();
    // ext.a is described at 1.2 with true and ext.b at 0.3 with false. Migrated plugin records
    // take these versions, and in the expected records only ext.a gets a runner, which is this
    // PC's id.
    services.extensions = [] {
        return std::vector<DescribedExtension>{{"ext.a", "1.2", true}, {"ext.b", "0.3", false}};
    };
    return services;
}

struct Case {
    const char* what;
    std::function<void(Fixture&, UnsignedRoom&)> seed;
    std::function<std::vector<Json>()> expected;  // the own log's records afterwards
    UnsignedOutcome outcome = UnsignedOutcome::carried;
    // The defaults describe a normal carry that writes a log.
    bool log_file = true;  // whether an own log exists afterwards
};

std::vector<Case> cases() {
    return {
        {"equal corrected times: the greater member id wins",
         [](Fixture& f, UnsignedRoom&) {
             f.bin(member_b(), {make_room_name_record("from b", 5'000)});
             f.bin(member_c(), {make_room_name_record("from c", 5'000)});
         },
         [] { return std::vector<Json>{make_room_name_record(member_b() > member_c() ? "from b" : "from c", 5'000)}; }},
        {"offsets 1,000 and 300 put the times on this PC's clock",
         [](Fixture& f, UnsignedRoom&) {
             // Each offset is subtracted: b's 9000 and 4000 become 8000 and 3000, and c's 1000
             // becomes 700.
             f.pending({make_offset_record(member_b(), 1'000, 10, 1), make_offset_record(member_c(), 300, 10, 2)});
             f.bin(member_b(), {make_room_name_record("Night", 9'000), make_room_icon_record(kIcon, 4'000)});
             // Another member's recording records stay theirs; their deletions are the room's.
             f.bin(member_c(), {make_set_del_record(kRoom, "s1", 1'000), rec("s9"), seg("s9", 1, 10)});
         },
         [] {
             return std::vector<Json>{make_room_name_record("Night", 8'000), make_room_icon_record(kIcon, 3'000),
                                      make_set_del_record(kRoom, "s1", 700)};
         }},
        {"removed, admitted again, and listed as removed",
         [](Fixture& f, UnsignedRoom& room) {
             const std::string x(64, 'e'), w(64, 'd'), y(64, 'c'), z(64, 'f');
             // x is admitted after its removal and stays a member, w's tie keeps it removed, y is
             // removed, and z is passed over for its 1.5 time.
             f.own_bin({make_remove_record(x, 100), admit(x, 200),
                        // equal times: the first stays
                        make_remove_record(w, 300), admit(w, 300),
                        make_remove_record(y, 50),
                        // no integer time: passed over
                        Json{{"k", "remove"}, {"member", z}, {"t_us", 1.5}}});
             // The room's own removed list adds an id that differs from z in its last digit, and
             // repeats y.
             room.removed = {z.substr(0, 63) + "0", y};
         },
         [] {
             // Each removal carries kNow rather than its logged time, and y, found in both places,
             // is written once.
             const std::string w(64, 'd'), y(64, 'c'), z(64, 'f');
             // ascending: c… < d… < f…0
             return std::vector<Json>{make_remove_record(y, kNow), make_remove_record(w, kNow),
                                      make_remove_record(z.substr(0, 63) + "0", kNow)};
         }},
        {"two cards at 7 in a new log get the ids 7 and 8",
         [](Fixture& f, UnsignedRoom& room) {
             room.members = {me(), member_b()};
             // Both files use id 7: the first card keeps 7 and the second moves to 8.
             f.own_bin({board_event(7, "c:a", "rush #mid", 1.0)});
             f.bin(member_b(), {board_event(7, "c:b", "hold", 2.0)});
         },
         [] {
             return std::vector<Json>{carried_card(7, "c:a", "rush #mid", 1.0, Json::array({"mid"})),
                                      carried_card(8, "c:b", "hold", 2.0, Json::array())};
         }},
        {"two cards at 7 in a log that uses the id 7 get 8 and 9",
         [](Fixture& f, UnsignedRoom&) {
             // Id 7 is already taken in the signed log, so the carried cards start at 8.
             f.signed_log({make_event_record(7, "note", "kept", Json::object(), Json::object(), Json::array())});
             f.own_bin({board_event(7, "c:a", "rush", 1.0)});
             f.bin(member_b(), {board_event(7, "c:b", "hold", 2.0)});
         },
         [] {
             return std::vector<Json>{make_event_record(7, "note", "kept", Json::object(), Json::object(), Json::array()),
                                      carried_card(8, "c:a", "rush", 1.0, Json::array()),
                                      carried_card(9, "c:b", "hold", 2.0, Json::array())};
         }},
        {"an existing log takes only new or newer cards and recording records it lacks",
         [](Fixture& f, UnsignedRoom&) {
             f.signed_log({board_event(5, "c:same", "same", 1.0), board_event(4, "c:old", "old", 2.0), seg("s1", 1, 10),
                           make_room_name_record("Signed", 1)});
             // Only c:old at id 6 and the seg with size 11 are new. c:same at the same id is not
             // newer, the equal seg is already there, and the name Old is not carried even though
             // its time 2 is later than 1.
             f.own_bin({board_event(5, "c:same", "same again", 1.0), board_event(6, "c:old", "newer", 2.0),
                        seg("s1", 1, 10), seg("s1", 1, 11), make_room_name_record("Old", 2)});
         },
         [] {
             // New records follow the signed ones already in the file.
             return std::vector<Json>{board_event(5, "c:same", "same", 1.0), board_event(4, "c:old", "old", 2.0),
                                      seg("s1", 1, 10), make_room_name_record("Signed", 1),
                                      carried_card(6, "c:old", "newer", 2.0, Json::array()), seg("s1", 1, 11)};
         }},
        {"own recording records go over unchanged, a deletion met twice once",
         [](Fixture& f, UnsignedRoom&) {
             // This PC's own rec, cap, seg and rec_end records are copied as they are.
             f.own_bin({rec("s1"), make_cap_record(kRoom, "1", 1'000, Json::object(), Json::object(), Json{{"fps", 30}}),
                        seg("s1", 1, 10), make_rec_end_record(kRoom, "s1", true, 9'000),
                        make_set_del_record(kRoom, "s2", 50)});
             f.bin(member_b(), {make_set_del_record(kRoom, "s2", 50)});
         },
         [] {
             // The deletion of s2, logged at 50 by both this PC and b, is written once and comes
             // before the recording records.
             return std::vector<Json>{make_set_del_record(kRoom, "s2", 50), rec("s1"),
                                      make_cap_record(kRoom, "1", 1'000, Json::object(), Json::object(), Json{{"fps", 30}}),
                                      seg("s1", 1, 10), make_rec_end_record(kRoom, "s1", true, 9'000)};
         }},
        {"extension choices and order of described extensions",
         [](Fixture& f, UnsignedRoom&) {
             // ext.gone has no description and is dropped. The order list also loses ext.gone and
             // the repeated ext.b, then ends with ext.a, which it lacked.
             f.own_bin({make_plugin_record("ext.a", true, "0.9", std::nullopt, Json{{"k", "v"}}, 30),
                        make_plugin_record("ext.gone", true, "1", std::nullopt, Json::object(), 31),
                        make_plugin_order_record({"ext.b", "ext.gone", "ext.b"}, 40)});
             // b's choice keeps its on flag and time but takes the described version 0.3 and has
             // no runner.
             f.bin(member_b(), {make_plugin_record("ext.b", false, "0.1", member_b(), Json::object(), 20)});
         },
         [] {
             return std::vector<Json>{make_plugin_record("ext.a", true, "1.2", me(), Json{{"k", "v"}}, 30),
                                      make_plugin_record("ext.b", false, "0.3", std::nullopt, Json::object(), 20),
                                      make_plugin_order_record({"ext.b", "ext.a"}, 40)};
         }},
        {"an upper-case-hex file of this PC's key is another member's log",
         [](Fixture& f, UnsignedRoom&) {
             // The name differs from this PC's id in case, so the file counts as another member's.
             // Its offset 100 applies, its deletion at 500 lands at 400, and its rec and seg stay
             // out.
             f.pending({make_offset_record(upper(me()), 100, 10, 1)});
             f.bin(upper(me()), {rec("s1"), seg("s1", 1, 10), make_set_del_record(kRoom, "s1", 500)});
         },
         [] { return std::vector<Json>{make_set_del_record(kRoom, "s1", 400)}; }},
        {"a damaged frame in the middle ends the file's records",
         [](Fixture& f, UnsignedRoom&) {
             std::string bytes = test::unsigned_frames({make_room_name_record("kept", 10)});
             std::string bad = test::unsigned_frames({make_room_icon_record("lost", 11)});
             // Flipping one bit makes the CRC check fail, and the valid frame after it is not read
             // either.
             bad[4] ^= 0x01;  // its CRC
             bytes += bad + test::unsigned_frames({make_room_icon_record("after", 12)});
             test::write_bytes(f.room_folder() / "logs" / (me() + ".bin"), bytes);
         },
         [] { return std::vector<Json>{make_room_name_record("kept", 10)}; }},
        {"a room with pending.bin alone is not migrated",
         [](Fixture& f, UnsignedRoom&) { f.pending({make_room_name_record("pending", 10)}); },
         [] { return std::vector<Json>{}; }, UnsignedOutcome::nothing, false},
        {"a room waiting for approval is skipped",
         [](Fixture& f, UnsignedRoom& room) {
             // The invite flag makes the room skipped even though its own bin is present, and no
             // log is made.
             room.invite = true;
             f.own_bin({make_room_name_record("invite", 10)});
         },
         [] { return std::vector<Json>{}; }, UnsignedOutcome::skipped, false},
        {"nothing to carry writes no file",
         [](Fixture& f, UnsignedRoom&) { f.own_bin({Json{{"k", "profile"}, {"t_us", 1}}, Json("not a record")}); },
         [] { return std::vector<Json>{}; }, UnsignedOutcome::carried, false},
    };
}

TEST_F(UnsignedMigration, WritesExactlyTheRecordsOfEachCase) {
    // Each case gets its own numbered folder under the temporary dir.
    size_t n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Fixture f{dir / std::to_string(n++)};
        UnsignedRoom room{kRoom, {me()}, {}, false};
        c.seed(f, room);
        // One room goes in and one outcome comes out.
        const auto outcomes = migrate_unsigned_logs(f.data, me_key(), {room}, kNow, services_with_extensions());
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].outcome, c.outcome);
        EXPECT_EQ(fs::exists(f.own_log()), c.log_file);
        // Records are checked only where a log is expected and was written.
        if (!c.log_file || !fs::exists(f.own_log())) continue;

        const std::string bytes = file_bytes(f.own_log());
        // verify_log_frames returns how many bytes from offset 0 verify against this room and key,
        // so a result equal to the size means every frame is signed by this PC for this room.
        EXPECT_EQ(verify_log_frames(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0, kRoom, me_key().public_key()), bytes.size());
        const LogFrames frames = read_log_frames(f.own_log(), 0);
        const std::vector<Json> expected = c.expected();
        EXPECT_EQ(frames.records.size(), expected.size()) << Json(frames.records).dump();
        // Comparing up to the shorter list still shows each differing record when the count is
        // wrong.
        for (size_t i = 0; i < std::min(expected.size(), frames.records.size()); ++i)
            EXPECT_TRUE(same_value(frames.records[i], expected[i]))
                << i << ": " << frames.records[i].dump() << "\nexpected " << expected[i].dump();

        // A second run finds everything there and writes nothing.
        const auto again = migrate_unsigned_logs(f.data, me_key(), {room}, kNow + 1, services_with_extensions());
        // The rerun is still carried, and unchanged bytes show that no record was appended, even
        // with a later time.
        EXPECT_EQ(again[0].outcome, UnsignedOutcome::carried);
        EXPECT_EQ(file_bytes(f.own_log()), bytes);
    }
}

TEST_F(UnsignedMigration, AnOwnLogThatCannotBeTakenIsNeverReplaced) {
    struct Failure {
        const char* what;
        std::function<void(Fixture&)> damage;
    };
    const std::vector<Failure> failures = {
        {"its place holds a folder", [](Fixture& f) { fs::create_directories(f.own_log() / "inside"); }},
        {"it ends in a damaged frame (the length check fails)",
         [](Fixture& f) {
             f.signed_log({make_room_name_record("Signed", 1)});
             // Two extra bytes leave a partial frame at the end of an otherwise valid log.
             test::write_bytes(f.own_log(), file_bytes(f.own_log()) + std::string("\x05\x00", 2));
         }},
        {"it cannot be written", [](Fixture& f) {
             // The logs folder must exist for the part-file folder to be made in it.
             fs::create_directories(f.room_folder() / "logs");
             // The atomic write's part file cannot be made where a folder stands.
             fs::create_directories(fs::path(f.own_log().string() + ".part") / "inside");
         }},
    };
    size_t n = 0;
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.what);
        Fixture f{dir / std::to_string(n++)};
        failure.damage(f);
        // The unsigned bin is written after the damage, so each failure has records to carry.
        f.own_bin({make_room_name_record("Old", 2), seg("s1", 1, 10)});
        std::error_code ec;
        // Read before migrating; this is empty where the log's place holds a folder.
        const std::string before = file_bytes(f.own_log());
        const auto outcomes = migrate_unsigned_logs(f.data, me_key(), {UnsignedRoom{kRoom, {me()}, {}, false}}, kNow,
                                                    services_with_extensions());
        // kept is the outcome that unsigned_files_may_go later treats as not finished.
        EXPECT_EQ(outcomes[0].outcome, UnsignedOutcome::kept);
        // Bytes are compared only where a regular file stands; ec keeps is_regular_file from
        // throwing.
        if (fs::is_regular_file(f.own_log(), ec)) EXPECT_EQ(file_bytes(f.own_log()), before);
        // The unsigned bin must survive, so its records stay available.
        EXPECT_TRUE(fs::exists(f.room_folder() / "logs" / (me() + ".bin")));
    }
}

TEST_F(UnsignedMigration, OneRoomsFailureLeavesTheNextRoomAlone) {
    Fixture f{dir};
    // A folder in the first room's log place makes that room fail.
    fs::create_directories(f.own_log() / "inside");
    f.own_bin({make_room_name_record("Old", 2)});
    const fs::path other = f.data / "rooms" / "r2";
    test::write_unsigned_log(other, me(), {make_room_name_record("Second", 3)});
    const auto outcomes = migrate_unsigned_logs(
        f.data, me_key(), {UnsignedRoom{kRoom, {me()}, {}, false}, UnsignedRoom{"r2", {me()}, {}, false}}, kNow,
        services_with_extensions());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].outcome, UnsignedOutcome::kept);
    // The second room is still carried and gets its own signed log.
    EXPECT_EQ(outcomes[1].outcome, UnsignedOutcome::carried);
    const LogFrames second = read_log_frames(other / "logs" / (me() + ".log"), 0);
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_TRUE(same_value(second.records[0], make_room_name_record("Second", 3)));
}

TEST_F(UnsignedMigration, OnlyRoomsThatFinishedGoToTheCleanup) {
    // Each of these rooms gets an unsigned own log, and pending-only gets just a pending.bin.
    for (const char* id : {"failed", "done", "later", "invite"})
        test::write_unsigned_log(dir / "rooms" / id, me(), {make_room_name_record(id, 1)});
    test::write_pending_log(dir / "rooms" / "pending-only", {make_room_name_record("p", 1)});

    struct Started {
        std::chrono::system_clock::time_point cut_off;
        fs::path folder;
        std::string reason;
    };
    std::vector<Started> started;
    // Records each call so the test can count the cleanups started.
    const CleanupStarter starter = [&](auto cut_off, const fs::path& folder, std::string_view reason) {
        started.push_back(Started{cut_off, folder, std::string(reason)});
    };

    // twice is reported carried and then kept.
    keep_unsigned_outcomes({{"failed", UnsignedOutcome::kept},
                            {"invite", UnsignedOutcome::skipped},
                            {"pending-only", UnsignedOutcome::nothing},
                            {"done", UnsignedOutcome::carried},
                            {"later", UnsignedOutcome::carried},
                            {"twice", UnsignedOutcome::carried},
                            {"twice", UnsignedOutcome::kept}});
    EXPECT_FALSE(unsigned_files_may_go("failed"));
    EXPECT_FALSE(unsigned_files_may_go("invite"));
    // A room reported carried and then kept may not go.
    EXPECT_FALSE(unsigned_files_may_go("twice"));
    EXPECT_FALSE(unsigned_files_may_go("unknown"));
    EXPECT_TRUE(unsigned_files_may_go("done"));
    // nothing counts as finished, like carried; kept, skipped and unknown rooms do not.
    EXPECT_TRUE(unsigned_files_may_go("pending-only"));

    // A room that failed keeps its files, and starts no cleanup; a pending.bin alone starts none.
    EXPECT_FALSE(unsigned_leftovers(dir, {"failed", "pending-only"}, starter));
    EXPECT_TRUE(started.empty());
    // With an empty starter nothing is started and the result is false, even for a finished room.
    EXPECT_FALSE(unsigned_leftovers(dir, {"done"}, CleanupStarter()));

    const auto before = std::chrono::system_clock::now();
    // With done and later finished, one cleanup starts for the whole rooms folder, not one per
    // room.
    EXPECT_TRUE(unsigned_leftovers(dir, {"failed", "done", "later"}, starter));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].folder, dir / "rooms");
    EXPECT_EQ(started[0].reason, "after the signed logs started");
    // The cut-off lies one day, 86400 s, before a moment between the time taken before the call
    // and now.
    EXPECT_GE(started[0].cut_off, before - std::chrono::seconds(86400));
    EXPECT_LE(started[0].cut_off, std::chrono::system_clock::now() - std::chrono::seconds(86400));
}

TEST_F(UnsignedMigration, ListsMemberFilesByExactSuffixAndNodeId) {
    const fs::path logs = dir / "logs";
    // Only names ending in lower-case .bin that are node ids count: the upper-case hex of b is
    // taken, while .BIN, the 64-g name, .log and pending.bin are not.
    for (const std::string& name : {me() + ".bin", upper(member_b()) + ".bin", member_c() + ".BIN",
                                    std::string(64, 'g') + ".bin", me() + ".log", std::string("pending.bin")})
        test::write_bytes(logs / name, "");
    std::vector<std::string> members;
    // Listing order is not assumed, so both lists are sorted before comparing.
    for (const UnsignedFile& file : unsigned_log_files(dir)) members.push_back(file.member);
    std::sort(members.begin(), members.end());
    std::vector<std::string> expected = {me(), upper(member_b())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(members, expected);
    // A missing folder lists nothing instead of failing.
    EXPECT_TRUE(unsigned_log_files(dir / "missing").empty());
}

}  // namespace
}  // namespace qvn
