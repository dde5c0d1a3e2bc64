// Following the members' recordings: which live recording of the room is earlier than ours.

#include "rooms/following.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

// Builds one part of a recording; end_us left empty means the part has not ended, and offset_us is
// subtracted from start_us when the recording's start is worked out.
RecordingPlayer player(int64_t start_us, int64_t offset_us, bool online, std::optional<int64_t> end_us = {}) {
    RecordingPlayer p;
    p.start_us = start_us;
    p.offset_us = offset_us;
    p.online = online;
    p.end_us = end_us;
    return p;
}

// The recording is stopped only when asked, and its players keep their given order.
RoomRecording recording(std::string id, std::vector<RecordingPlayer> players, bool stopped = false) {
    RoomRecording r;
    r.id = std::move(id);
    r.players = std::move(players);
    r.stopped = stopped;
    return r;
}

// Every session built here has the same room, so only id and start differ between cases.
Session session_of(std::string id, int64_t start_us) {
    Session s;
    s.id = std::move(id);
    s.room = "0a1b2c3d";
    s.start_us = start_us;
    return s;
}

TEST(Following, LiveRecordingsAndTheirStarts) {
    EXPECT_TRUE(is_live_recording(recording("a", {player(5, 0, true)})));
    EXPECT_FALSE(is_live_recording(recording("a", {player(5, 0, false)})));       // an offline open part
    EXPECT_FALSE(is_live_recording(recording("a", {player(5, 0, true, 9)})));     // ended
    EXPECT_FALSE(is_live_recording(recording("a", {player(5, 0, true)}, true)));  // stopped
    // The member's clock runs 100 us ahead: its start is 100 us earlier here.
    EXPECT_EQ(recording_start(recording("a", {player(500, 0, true), player(450, 100, false)})), 350);
    // With no players there is no start at all.
    EXPECT_EQ(recording_start(recording("a", {})), std::nullopt);
}

TEST(Following, TheEarlierRecordingWins) {
    // An empty own digest, so it rules out no recording.
    const Digest own;
    struct Case {
        const char* what;
        std::vector<RoomRecording> recordings;
        std::optional<std::string> chosen;
    };
    const Session ours = session_of("m", 1000);
    // Our recording m starts at 1000 unless a case says otherwise. A rival wins when it is live
    // and starts earlier, or starts at the same time with a smaller id than ours. When m is in the
    // list its players give our start: 600 in the seventh case, so c at 800 loses. When m is
    // missing, the session's 1000 is used and c at 800 wins.
    const Case cases[] = {
        {"an earlier live recording", {recording("m", {player(1000, 0, true)}), recording("z", {player(900, 0, true)})}, "z"},
        {"a later one stays", {recording("m", {player(1000, 0, true)}), recording("a", {player(1100, 0, true)})}, {}},
        {"equal starts: the smaller id", {recording("m", {player(1000, 0, true)}), recording("b", {player(1000, 0, true)})}, "b"},
        {"equal starts, greater id", {recording("m", {player(1000, 0, true)}), recording("x", {player(1000, 0, true)})}, {}},
        {"an offline part is not live", {recording("m", {player(1000, 0, true)}), recording("a", {player(10, 0, false)})}, {}},
        {"the earliest of two", {recording("m", {player(1000, 0, true)}), recording("c", {player(800, 0, true)}),
                                 recording("d", {player(700, 0, true)})}, "d"},
        {"our start from the room's players", {recording("m", {player(600, 0, true)}), recording("c", {player(800, 0, true)})}, {}},
        {"not in the list: the session's start", {recording("c", {player(800, 0, true)})}, "c"},
    };
    for (const Case& c : cases) {
        // No member digests are passed here, only the empty own digest.
        auto chosen = earlier_recording(ours, c.recordings, own, {});
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen) << c.what;
    }
}

TEST(Following, ARecordingThisPcLeftIsNotJoinedAgain) {
    Digest own;
    own.recs = {"a", "m"};
    own.last_rec = Json("m");
    const std::vector<RoomRecording> list{recording("m", {player(1000, 0, true)}), recording("a", {player(900, 0, true)})};
    // The own digest names both a and m, and a is not chosen even though it starts earlier at 900.
    EXPECT_FALSE(earlier_recording(session_of("m", 1000), list, own, {}));

    // The debrief's `of` comes from the first digest that names one.
    Digest fresh, with_of;
    with_of.of["a"] = "2026-10-19 21-30-00";
    // The first member digest gives no of for a, so the second one's is taken; the chosen entry
    // also carries a's start of 900.
    std::vector<MemberDigest> digests{{"own", std::make_shared<const Digest>(fresh), 0},
                                      {"m1", std::make_shared<const Digest>(with_of), 0}};
    auto chosen = earlier_recording(session_of("m", 1000), list, fresh, digests);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->id, "a");
    EXPECT_EQ(chosen->start_us, 900);
    EXPECT_EQ(chosen->of, "2026-10-19 21-30-00");
}

}  // namespace
}  // namespace qvn
