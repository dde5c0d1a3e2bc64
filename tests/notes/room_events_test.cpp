#include <gtest/gtest.h>

#include <limits>

#include "notes/events.hpp"
#include "notes/room_events.hpp"

namespace qvn {
namespace {

const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');

// An event object as the fold keeps it.
Json event(int64_t id, Json local_us, Json set = nullptr) {
    return Json{{"id", id},       {"plugin", nullptr}, {"kind", "note"},   {"local_us", std::move(local_us)},
                {"end_us", nullptr}, {"set", std::move(set)}, {"file", nullptr}, {"text", "n" + std::to_string(id)},
                {"values", nullptr}, {"tags", Json::array()}, {"mentions", nullptr}, {"deleted", false},
                {"run", nullptr}, {"source", nullptr}, {"at_us", id}};
}

struct Member {
    std::string id;
    int64_t offset = 0;
    std::vector<Json> events;
    std::unordered_map<std::string, int64_t> ai_del{};
    std::unordered_map<std::string, int64_t> dropped{};
};

std::vector<MemberDigest> room(const std::vector<Member>& members) {
    std::vector<MemberDigest> out;
    for (const Member& m : members) {
        auto d = std::make_shared<Digest>(new_digest());
        for (const Json& e : m.events) d->events.emplace_back(e);
        d->ai_del = m.ai_del;
        d->dropped = m.dropped;
        out.push_back({m.id, d, m.offset});
    }
    return out;
}

std::vector<std::string> keys(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["key"].get<std::string>());
    return out;
}

TEST(RoomEvents, KeysClockAndOrder) {
    Json late = event(1000, 10'000'000);
    late["end_us"] = 11'000'000;
    auto digests = room({
        {a, 0, {event(1000, 8'000'000), event(2000, nullptr)}},
        {b, 2'000'000, {late, event(3000, nullptr), event(4000, 6'000'000)}},
    });
    auto events = room_events(digests);
    // Untimed first (member order, then log order); equal times keep this PC's event first.
    EXPECT_EQ(keys(events), (std::vector<std::string>{a + "/2000", b + "/3000", b + "/4000", a + "/1000", b + "/1000"}));
    EXPECT_EQ(events[4]["local_us"], 8'000'000);
    EXPECT_EQ(events[4]["end_us"], 9'000'000);
    EXPECT_EQ(events[4]["at_us"], 1000 - 2'000'000);
    EXPECT_EQ(events[4]["author"], b);
    EXPECT_EQ(events[2]["local_us"], 4'000'000);
}

TEST(RoomEvents, ClockMovesSaturateAndSkipNonIntegers) {
    Json e = event(1, std::numeric_limits<int64_t>::min() + 5);
    e["end_us"] = 1.5;
    auto events = room_events(room({{a, 10, {e}}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["local_us"], std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(same_value(events[0]["end_us"], Json(1.5)));
}

TEST(RoomEvents, DeletedHiddenAndStale) {
    const std::string set = "2026-10-19 21-30-00";
    auto ai = [&](int64_t id, int64_t at) {
        Json e = event(id, 50, set);
        e["source"] = "ai";
        e["at_us"] = at;
        return e;
    };
    Json gone = event(7, 1);
    gone["deleted"] = true;
    Json window_note = event(8, 60, set);
    window_note["at_us"] = 100;
    Json result = event(9, 70);
    result["plugin"] = Json{{"id", "x"}};
    result["run"] = 5;
    Json other_recording = event(10, 80, "old");

    // b's ai_del of the recording at 202 counts 2 earlier on this PC's clock: 200.
    auto digests = room({
        {a, 0, {gone, ai(1, 100), ai(2, 300), ai(3, 200), window_note, result, other_recording}},
        {b, 2, {}, {{set, 202}}, {{"old", 5}}},
    });
    EXPECT_EQ(keys(room_events(digests)), (std::vector<std::string>{a + "/2", a + "/3", a + "/8"}));

    set_analysis_runs_source([&](const std::vector<MemberDigest>&) { return std::vector<RunKey>{{a, 5}}; });
    EXPECT_EQ(keys(room_events(digests)), (std::vector<std::string>{a + "/2", a + "/3", a + "/8", a + "/9"}));
    set_analysis_runs_source({});

    // Shown digests: only a's events, but b's ai_del still hides a's AI note.
    std::vector<MemberDigest> shown{digests[0]};
    EXPECT_EQ(keys(room_events(digests, &shown)), (std::vector<std::string>{a + "/2", a + "/3", a + "/8"}));
    // Without b's hiding and deletion the note and the other recording come back.
    EXPECT_EQ(keys(room_events(shown)), (std::vector<std::string>{a + "/1", a + "/2", a + "/3", a + "/8", a + "/10"}));
}

TEST(RoomEvents, HugeAtCountsAsLargest) {
    Json e = event(1, 5, "s");
    e["source"] = "ai";
    e["at_us"] = std::numeric_limits<uint64_t>::max();
    auto digests = room({{a, 0, {e}, {{"s", std::numeric_limits<int64_t>::max()}}}});
    EXPECT_EQ(room_events(digests).size(), 1u);  // max is not below max
    EXPECT_TRUE(room_events(room({})).empty());
}

// The event objects the fold makes of records carry the times and the recording that the room's
// list, the board and chapters go by.
TEST(RoomEvents, FoldedRecordsCarryTimesAndRecording) {
    Digest d = new_digest();
    fold_record(d, make_event_record(500, "note", "a", Json{{"from_us", 40}, {"set", "s"}}, nullptr));
    Json result = make_event_record(600, "kills", "b", Json{{"t_us", 70}}, nullptr);
    result["plugin"] = Json{{"id", "x"}, {"name", "X"}, {"version", "1"}};
    fold_record(d, result);
    fold_record(d, Json{{"k", "event_del"}, {"id", 600}, {"t_us", 700}});
    auto digest = std::make_shared<Digest>(std::move(d));
    std::vector<MemberDigest> digests{{a, digest, 100}};

    auto events = room_events(digests);
    ASSERT_EQ(events.size(), 1u);  // no current run lists the result
    EXPECT_EQ(events[0]["local_us"], -60);
    EXPECT_EQ(events[0]["at_us"], 400);
    EXPECT_EQ(events[0]["set"], "s");
    EXPECT_TRUE(events[0]["plugin"].is_null());
    // An analysis result cannot be deleted; it is listed while its run is current.
    set_analysis_runs_source([&](const std::vector<MemberDigest>&) { return std::vector<RunKey>{{a, 0}}; });
    events = room_events(digests);
    set_analysis_runs_source({});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["key"], a + "/600");
    EXPECT_EQ(events[1]["local_us"], -30);
}

}  // namespace
}  // namespace qvn
