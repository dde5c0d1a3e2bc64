// A recording's span from its parts: live while an online member's part is open, the end from
// the latest piece when nobody ended it, and no overflow from a member's extreme times.

#include <gtest/gtest.h>

#include "rooms/recording_span.hpp"

namespace qvn {
namespace {

// Builds one member's part of a recording: its start and optional end on that member's clock, the
// member's clock offset, whether the member is online, and tally.ends, filled from last_v and
// last_m.
RecordingPlayer part(int64_t start, std::optional<int64_t> end, int64_t offset, bool online,
                     std::optional<int64_t> last_v = std::nullopt, std::optional<int64_t> last_m = std::nullopt) {
    RecordingPlayer p;
    p.start_us = start;
    p.end_us = end;
    p.offset_us = offset;
    p.online = online;
    p.tally.ends = {last_v, last_m};
    return p;
}

TEST(RecordingSpan, StartEndAndLiveFromTheParts) {
    struct Case {
        const char* what;
        std::vector<RecordingPlayer> parts;
        bool stopped;
        int64_t start;
        std::optional<int64_t> end;
    };
    // Worked numbers for the offsets case: the starts become 1000 - 100 = 900 and 800 + 50 = 850,
    // and the earliest, 850, wins. The ends become 4900 and 6050, and the latest, 6050, wins. In
    // the offline open part, the end is the later of 3000 and 4000. In the extreme case, INT64_MIN
    // + 5 stays exact, while INT64_MAX + 5 saturates.
    const std::vector<Case> cases = {
        {"no parts", {}, false, 0, std::nullopt},
        {"ended parts, offsets applied", {part(1000, 5000, 100, true), part(800, 6000, -50, false)}, false, 850, 6050},
        {"open and online: live", {part(1000, std::nullopt, 0, true)}, false, 1000, std::nullopt},
        {"open but offline: latest piece", {part(1000, std::nullopt, 0, false, 3000, 4000)}, false, 1000, 4000},
        {"stopped: latest piece even online", {part(1000, std::nullopt, 0, true, 3500)}, true, 1000, 3500},
        {"no pieces: its start", {part(1000, std::nullopt, 0, false)}, false, 1000, 1000},
        {"extreme times saturate", {part(INT64_MIN, INT64_MAX, -5, false)}, false, INT64_MIN + 5, INT64_MAX},
    };
    for (const Case& c : cases) {
        // A recording is its id, its parts and whether it was stopped; a stopped recording takes
        // its end from the latest piece even when a member is online.
        RoomRecording r{"2026-10-19 21-30-00", c.parts, c.stopped};
        EXPECT_EQ(recording_start_us(r), c.start) << c.what;
        EXPECT_EQ(recording_end_us(r), c.end) << c.what;
        // A recording is live only when it has at least one part and no end could be found.
        EXPECT_EQ(recording_is_live(r), !c.parts.empty() && !c.end) << c.what;
    }
}

TEST(RecordingSpan, EventsBelongBySetOrByMoment) {
    // A string "set" decides on its own: a match belongs, and a mismatch does not belong even when
    // local_us falls inside. With a null or missing "set", local_us must be an integer from 1000
    // to 2000 inclusive.
    RoomRecording r{"s1", {part(1000, 2000, 0, false)}, false};
    EXPECT_TRUE(event_in_recording(Json{{"set", "s1"}}, r));
    EXPECT_FALSE(event_in_recording(Json{{"set", "s2"}, {"local_us", 1500}}, r));
    EXPECT_TRUE(event_in_recording(Json{{"set", nullptr}, {"local_us", 1500}}, r));
    EXPECT_TRUE(event_in_recording(Json{{"local_us", 2000}}, r));
    EXPECT_FALSE(event_in_recording(Json{{"local_us", 999}}, r));
    EXPECT_FALSE(event_in_recording(Json{{"local_us", 2001}}, r));
    // A fractional local_us is refused even though it falls inside the span.
    EXPECT_FALSE(event_in_recording(Json{{"local_us", 1500.5}}, r));
    EXPECT_FALSE(event_in_recording(Json::object(), r));
}

}  // namespace
}  // namespace qvn
