/*
 * Tests the member helpers that feed the window state: the colour slot of each member, the JSON
 * view of one peer, and media info, profile looks and chapter entries taken from member digests.
 * It also tests, through the ops fixture, the join requests this PC holds. id_with_preference
 * scans the ids m0, m1, ... for ones with a wanted colour preference so the slot tests can force
 * collisions. digest_of wraps a Digest into a MemberDigest that holds it as a shared const object.
 */
#include <algorithm>
#include <numeric>

#include <gmock/gmock.h>

#include "app/app.hpp"
#include "net/accept.hpp"
#include "ops/support.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "ops/state_members.hpp"
#include "ops/state_values.hpp"

namespace qvn::testing {
namespace {

// The nth id of the form "m<number>" with the wanted colour preference.
std::string id_with_preference(uint8_t preference, int nth = 0) {
    for (int i = 0;; ++i) {
        std::string id = "m" + std::to_string(i);
        // nth is decremented only on matching ids, so nth = 1 skips the first match and returns
        // the second.
        if (color_preference(id) == preference && nth-- == 0) return id;
    }
}

TEST(MemberColors, PreferenceIsTheHashModuloEight) {
    // h = ((0*31 + 'a')*31 + 'b') = 97*31 + 98 = 3105; 3105 % 8 = 1.
    EXPECT_EQ(color_preference("ab"), 1);
    // An empty id leaves the hash at its start value 0.
    EXPECT_EQ(color_preference(""), 0);
}

TEST(MemberColors, SameMapForEveryOrderOfTheIds) {
    std::vector<std::string> ids = {id_with_preference(2), id_with_preference(2, 1), id_with_preference(3),
                                    id_with_preference(7), id_with_preference(7, 1)};
    // Sorting first lets next_permutation visit all 120 orders of the five ids.
    std::sort(ids.begin(), ids.end());
    const std::map<std::string, uint64_t> overrides{{ids[1], 5}};
    const auto expected = member_colors(ids, overrides);
    do {
        EXPECT_EQ(member_colors(ids, overrides), expected);
    } while (std::next_permutation(ids.begin(), ids.end()));
    // A repeated id must not change the map either.
    std::vector<std::string> repeated = ids;
    repeated.push_back(ids[0]);
    EXPECT_EQ(member_colors(repeated, overrides), expected);
}

// a and b both prefer slot 4 and c prefers 5. The smaller of a and b takes 4, the larger moves on
// to 5, and c then finds 5 taken and gets 6.
TEST(MemberColors, SlotsAndOverrides) {
    const std::string a = id_with_preference(4), b = id_with_preference(4, 1), c = id_with_preference(5);
    const std::string low = std::min(a, b), high = std::max(a, b);
    auto colors = member_colors({high, low, c}, {});
    EXPECT_EQ(colors[low], 4u);   // the smaller id keeps the preference
    EXPECT_EQ(colors[high], 5u);  // the next free slot
    EXPECT_EQ(colors[c], 6u);     // 5 is taken by then

    // An override wins, and the slot the member's preference led to stays taken.
    auto overridden = member_colors({high, low, c}, {{low, 3}});
    EXPECT_EQ(overridden[low], 3u);
    EXPECT_EQ(overridden[high], 5u);
    EXPECT_EQ(overridden[c], 6u);

    // No ids give an empty map.
    EXPECT_TRUE(member_colors({}, {}).empty());
}

// Nine ids all preferring 0: the first eight in sorted order take slots 0 to 7, and with every
// slot taken the ninth wraps back to 0.
TEST(MemberColors, NineMembersShareOneColour) {
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i) ids.push_back(id_with_preference(0, i));
    std::sort(ids.begin(), ids.end());
    auto colors = member_colors(ids, {});
    for (int i = 0; i < 8; ++i) EXPECT_EQ(colors[ids[i]], uint64_t(i)) << i;
    EXPECT_EQ(colors[ids[8]], 0u);
}

TEST(PeerView, AMemberThatNeverConnected) {
    PeerEntry entry;
    // 32 bytes of 0xab, so the expected id is "ab" repeated 32 times, 64 hex characters.
    entry.node_id.fill(0xab);
    entry.name = "Rin";
    entry.speaking = true;  // not connected, so not shown as speaking
    entry.hello_info = std::make_pair(std::string("0.64.0"), 6u);
    Json view = peer_view_json(entry);
    std::string expected_id;
    for (int i = 0; i < 32; ++i) expected_id += "ab";
    EXPECT_EQ(view["id"], expected_id);
    EXPECT_EQ(view["connected"], false);
    for (const char* key : {"path", "rtt_ms", "relay", "sent", "received", "mic", "seen_us", "offset_us"})
        EXPECT_TRUE(view[key].is_null()) << key;
    EXPECT_EQ(view["speaking"], false);
    EXPECT_EQ(view["sharing"], false);
    EXPECT_EQ(view["failures"], 0);
    // other_version follows the second hello value: 6 gives "older", 8 gives "newer", and 7 gives
    // null.
    EXPECT_EQ(view["other_version"], "older");
    entry.hello_info->second = 8;
    EXPECT_EQ(peer_view_json(entry)["other_version"], "newer");
    entry.hello_info->second = 7;
    EXPECT_TRUE(peer_view_json(entry)["other_version"].is_null());
}

MemberDigest digest_of(std::string member, Digest digest, int64_t offset = 0) {
    return MemberDigest{std::move(member), std::make_shared<const Digest>(std::move(digest)), offset};
}

// Member a's newer capture 2 has no bit rate, so capture 1 supplies the info. Member b's only
// capture has kbps -1 and b is left out entirely.
TEST(MediaInfo, NewestCaptureWithABitRate) {
    Digest two;
    two.caps["1"] = Json{{"start_us", 10}, {"kbps", 6000}, {"width", 1920}, {"height", 1080}, {"codec", "h264"}};
    two.caps["2"] = Json{{"start_us", 20}, {"voice", true}};
    Digest none;
    none.caps["3"] = Json{{"start_us", 30}, {"kbps", -1}};
    Json info = recording_media_info({digest_of("a", two), digest_of("b", none)});
    EXPECT_TRUE(same_value(info, Json{{"a", {{"width", 1920}, {"height", 1080}, {"codec", "h264"}, {"kbps", 6000}}}}))
        << info.dump();
}

// Member a appears twice and the later digest's profile wins even though it is empty; b has no
// profile and gets no entry.
TEST(MemberLooks, LaterEntriesWinAndMembersWithoutAProfileAreLeftOut) {
    Digest first, second, none;
    first.profile = Profile{3, "fox"};
    second.profile = Profile{std::nullopt, ""};
    auto looks = member_looks({digest_of("a", first), digest_of("b", none), digest_of("a", second)});
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks["a"], (Profile{std::nullopt, ""}));
}

// An open chapter's end, and an infinite start, both come out as null.
TEST(ChapterEntries, OpenChaptersAndNonFiniteTimesAreNull) {
    Json entries = chapter_entries({Chapter{1, 0.5, 10.0}, Chapter{2, 10.0, std::nullopt},
                                    Chapter{3, std::numeric_limits<double>::infinity(), 1.0}});
    EXPECT_TRUE(same_value(entries, Json::array({{{"n", 1}, {"from_s", 0.5}, {"to_s", 10.0}},
                                                 {{"n", 2}, {"from_s", 10.0}, {"to_s", nullptr}},
                                                 {{"n", 3}, {"from_s", nullptr}, {"to_s", 1.0}}})))
        << entries.dump();
}

class JoinAsks : public OpsFixture {
protected:
    void TearDown() override {
        // install_join_hooks sets room hooks, which must be cleared before the next test.
        room_hooks() = {};
        OpsFixture::TearDown();
    }
};

// The inviter holds the requests itself: its own window must list them to be answered at all.
TEST_F(JoinAsks, TheRequestsThisPcHoldsComeFirst) {
    auto net = std::make_shared<net::PeerNet>(app_);
    net::install_join_hooks(net);
    const std::string waiting(64, 'a'), decided(64, 'b'), old(64, 'c');
    const Instant now = MonoClock::now();
    net->join_asks.with([&](std::vector<JoinAsk>& asks) {
        asks.push_back({"t1", waiting, "Bea", now, ask_waiting});
        asks.push_back({"t1", decided, "Cy", now, ask_approved});
        // This ask's time is exactly ask_expiry old, and it is already left out; the approved one
        // is left out too, so only Bea remains.
        asks.push_back({"t1", old, "Di", now - net::ask_expiry, ask_waiting});
    });
    Json asks = known_join_asks(*app_);
    EXPECT_TRUE(same_value(asks, Json::array({{{"id", waiting}, {"name", "Bea"}}}))) << asks.dump();
}

}  // namespace
}  // namespace qvn::testing
