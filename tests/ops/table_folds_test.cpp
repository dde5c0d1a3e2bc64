// The small folds behind the extension counts, the capture qualities and the usable holdings,
// pinned to their edge cases in one table each.

#include <limits>

#include <gmock/gmock.h>

#include "jobs/analysis_state.hpp"
#include "net/relays.hpp"
#include "ops/state_members.hpp"
#include "ops/state_snapshot.hpp"
#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

const std::string a(64, 'a');

// A null plugin or state leaves that key out, modelling entries that lack it.
Json entry(Json plugin, Json state) {
    Json e = Json::object();
    if (!plugin.is_null()) e["plugin"] = std::move(plugin);
    if (!state.is_null()) e["state"] = std::move(state);
    return e;
}

// A recording is counted once when any of its entries has exactly that plugin text and a state in
// the given set: left and running give 2 and failed gives 1, while non-text fields, another plugin
// or a different letter case, and a list that is no array all add nothing.
TEST(TableFolds, RecordingsInStatesCountsRecordingsNotEntries) {
    struct Case {
        const char* what;
        AnalysisMap lists;
        uint64_t left, failed;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"one entry each", {{"r1", Json::array({entry("x", "left")})}, {"r2", Json::array({entry("x", "running")})},
                            {"r3", Json::array({entry("x", "failed")})}, {"r4", Json::array({entry("x", "done")})},
                            {"r5", Json::array({entry("x", "idle")})}}, 2, 1},
        {"twice in one recording counts once", {{"r1", Json::array({entry("x", "left"), entry("x", "running")})}}, 1, 0},
        {"state missing or not a text", {{"r1", Json::array({entry("x", nullptr), entry("x", 3)})}}, 0, 0},
        {"another extension, or another case", {{"r1", Json::array({entry("y", "left"), entry("X", "failed")})}}, 0, 0},
        {"plugin not a text", {{"r1", Json::array({entry(7, "left")})}}, 0, 0},
        {"a list that is no array", {{"r1", Json::object()}}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recordings_in_states(c.lists, "x", {"left", "running"}), c.left) << c.what;
        EXPECT_EQ(recordings_in_states(c.lists, "x", {"failed"}), c.failed) << c.what;
    }
}

// Puts the captures in a digest for member a, the key looked up in the info below.
MemberDigest with_caps(std::unordered_map<std::string, Json> caps) {
    Digest digest = new_digest();
    digest.caps = std::move(caps);
    return MemberDigest{a, std::make_shared<const Digest>(std::move(digest)), 0};
}

// Every capture is 1920 by 1080; start and kbps are left out when null, and the codec text marks
// which capture was chosen.
Json cap(Json start_us, Json kbps, std::string codec) {
    Json c{{"width", 1920}, {"height", 1080}, {"codec", std::move(codec)}};
    if (!start_us.is_null()) c["start_us"] = std::move(start_us);
    if (!kbps.is_null()) c["kbps"] = std::move(kbps);
    return c;
}

// A capture qualifies only with a non-negative integer kbps, 0 included; among those, the greatest
// integer start wins, and a start that is missing, a float or beyond the signed range counts as
// none, losing even to a negative start yet still chosen when it is the only capture.
TEST(TableFolds, TheNewestGameCaptureGivesTheQuality) {
    struct Case {
        const char* what;
        std::unordered_map<std::string, Json> caps;
        Json codec;  // of the chosen capture; null: the member is left out
    } cases[] = {
        {"voice only", {{"1", cap(5, nullptr, "voice")}}, nullptr},
        {"kbps 0 qualifies", {{"1", cap(5, 0, "zero")}}, "zero"},
        {"a whole float does not", {{"1", cap(5, 6000.0, "float")}}, nullptr},
        {"a negative kbps does not", {{"1", cap(5, -1, "negative")}}, nullptr},
        {"a text does not", {{"1", cap(5, "6000", "text")}}, nullptr},
        {"the greatest start wins", {{"1", cap(5, 6000, "old")}, {"2", cap(9, 6000, "new")}}, "new"},
        {"no start loses even to a negative one", {{"1", cap(nullptr, 6000, "none")}, {"2", cap(-4, 6000, "neg")}}, "neg"},
        {"a float start counts as none", {{"1", cap(9.5, 6000, "float start")}, {"2", cap(1, 6000, "int")}}, "int"},
        {"an unsigned start above the signed range counts as none",
         {{"1", cap(std::numeric_limits<uint64_t>::max(), 6000, "huge")}, {"2", cap(1, 6000, "int")}}, "int"},
        {"no start, but the only one", {{"1", cap(nullptr, 6000, "only")}}, "only"},
    };
    for (const Case& c : cases) {
        Json info = recording_media_info({with_caps(c.caps)});
        // When no capture qualifies the member is left out of the info altogether.
        if (c.codec.is_null()) {
            EXPECT_FALSE(info.contains(a)) << c.what << " " << info.dump();
            continue;
        }
        EXPECT_EQ(field(field(info, a), "codec"), c.codec) << c.what << " " << info.dump();
        EXPECT_EQ(field(field(info, a), "width"), 1920) << c.what;
    }
}

TEST(TableFolds, WithoutALiveDirectPathThePictureTrackIsLeftOut) {
    const std::map<std::string, uint64_t> have = {{"s/a/v", 3}, {"v", 1}, {"s/a/m", 4}, {"s/a/", 5}, {"s/a/video", 6}};
    // With nullptr passed, the keys whose last segment is exactly v are dropped, s/a/v and a bare
    // v, while s/a/, s/a/m and s/a/video stay, in key order.
    EXPECT_THAT(reachable_have(have, nullptr),
                ::testing::ElementsAre(::testing::Pair("s/a/", 5), ::testing::Pair("s/a/m", 4),
                                       ::testing::Pair("s/a/video", 6)));
    EXPECT_TRUE(reachable_have({}, nullptr).empty());
}

// Colours and avatars as the window state shows them, from the members' profile records.
class ProfileFolds : public testing::OpsFixture {};

// Each member writes its own profile record into its own room log, signed with its key; a colour
// of 0 is still reported, while an empty avatar leaves that member out of the avatars map.
TEST_F(ProfileFolds, AColourZeroCountsAndAnEmptyAvatarDoesNot) {
    const std::string room_id = "ab12cd34";
    const std::string me = own_id_text(*app_);
    struct Member {
        SigningKey key = SigningKey::generate();
        std::optional<int> color;
        std::string avatar;
    } members[] = {{SigningKey::generate(), 0, ""}, {SigningKey::generate(), 0, "cat-face"},
                   {SigningKey::generate(), std::nullopt, "dog-face"}};
    Room room;
    room.id = room_id;
    room.name = "Scrims";
    room.members = {me};
    for (const Member& m : members) room.members.push_back(m.key.node_id());
    // The room lists this PC and the three members, so the state snapshot reads all of their logs.
    app_->rooms.set(RoomList{{room}, room_id});
    for (const Member& m : members)
        ASSERT_TRUE(append_room_log_record(*room_log_path(*app_, room_id, m.key.node_id()), m.key, room_id,
                                           make_profile_record(m.color, m.avatar, 100), LogSync::none));
    const Json state = state_snapshot(*app_).state;
    const std::string zero_a = members[0].key.node_id(), zero_b = members[1].key.node_id();
    EXPECT_EQ(state["colors"][zero_a], 0) << state["colors"].dump();  // both asked for 0, both get it
    EXPECT_EQ(state["colors"][zero_b], 0);
    EXPECT_EQ(state["avatars"], (Json{{zero_b, "cat-face"}, {members[2].key.node_id(), "dog-face"}}));
}

}  // namespace
}  // namespace qvn
