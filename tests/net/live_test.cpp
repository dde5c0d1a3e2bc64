// Reading and building the answer to a "live" request.

#include <gtest/gtest.h>

#include "net/live.hpp"

namespace qvn::net {
namespace {

// A set id that reads back intact from an answer, unlike "a/b".
const std::string set_a = "2026-10-19 21-30-00";

// Builds the SharingInfo an answer should read as. n defaults to zeros, the sets to absent and the
// start to absent.
SharingInfo sharing(std::string capture, std::array<uint32_t, 2> n = {},
                    std::array<std::optional<std::string>, 2> set = {}, std::optional<int64_t> start = std::nullopt) {
    SharingInfo info;
    info.capture = std::move(capture);
    info.n = n;
    info.set = std::move(set);
    info.start_us = start;
    return info;
}

// Only a literal true for "sharing" is accepted. A missing or null capture reads as "" and drops
// n, set and start_us. A present capture must be a string of 1 to 20 digits, or the whole answer
// is refused.
TEST(SharingAnswer, IsReadInTheOrderOfItsRules) {
    struct Case {
        std::string answer;
        std::optional<SharingInfo> read;
    };
    // The later fields never refuse an answer; bad parts just fall back. An n entry outside
    // uint32, a missing n entry or an n that is not an array reads as 0. A bad set slot reads as
    // absent. A start_us that is fractional or beyond int64 is dropped.
    const std::vector<Case> cases = {
        {R"({"sharing":false})", std::nullopt},
        {R"({"sharing":1,"capture":"5"})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"([true])", std::nullopt},
        {R"({"sharing":true})", sharing("")},
        {R"({"sharing":true,"capture":null,"n":[3,3],"set":["x","x"],"start_us":9})", sharing("")},
        {R"({"sharing":true,"capture":"123456789012345678901"})", std::nullopt},
        {R"({"sharing":true,"capture":"12a"})", std::nullopt},
        {R"({"sharing":true,"capture":12})", std::nullopt},
        {R"({"sharing":true,"capture":""})", std::nullopt},
        {R"({"sharing":true,"capture":"12345678901234567890","start_us":-5})",
         sharing("12345678901234567890", {}, {}, -5)},
        {R"({"sharing":true,"capture":"7","n":[5,4294967296]})", sharing("7", {5, 0})},
        {R"({"sharing":true,"capture":"7","n":[-1,4294967295]})", sharing("7", {0, 4294967295u})},
        {R"({"sharing":true,"capture":"7","n":[2]})", sharing("7", {2, 0})},
        {R"({"sharing":true,"capture":"7","n":"5"})", sharing("7")},
        {R"({"sharing":true,"capture":"7","set":["2026-10-19 21-30-00","a/b"]})", sharing("7", {}, {set_a, std::nullopt})},
        {R"({"sharing":true,"capture":"7","set":[null,"2026-10-19 21-30-00"]})", sharing("7", {}, {std::nullopt, set_a})},
        {R"({"sharing":true,"capture":"7","start_us":9223372036854775808})", sharing("7")},
        {R"({"sharing":true,"capture":"7","start_us":1.5})", sharing("7")},
    };
    for (const Case& c : cases) {
        auto parsed = parse_json(c.answer);
        ASSERT_TRUE(parsed) << c.answer;
        EXPECT_EQ(read_sharing_answer(*parsed), c.read) << c.answer;
    }
}

TEST(SharingAnswer, BuiltAnswersReadBackAsTheyWereBuilt) {
    // With no live recording, the answer is just the sharing flag.
    EXPECT_EQ(to_json_text(build_sharing_answer(std::nullopt, false)), R"({"sharing":false})");
    EXPECT_EQ(to_json_text(build_sharing_answer(std::nullopt, true)), R"({"sharing":true})");

    LiveRecordingInfo live;
    live.room_id = "r";
    live.capture_id = "1700000000000";
    live.start_us = 1700000000000000;
    live.pieces[0] = {RecentPiece{3, set_a}, RecentPiece{4, set_a}};
    live.pieces[1] = {};
    const Json built = build_sharing_answer(live, false);
    // Each track's n is the number of its last recent piece, or 0 for an empty list. Its set is
    // that piece's set, or null.
    EXPECT_EQ(built["n"], Json::array({4, 0}));
    EXPECT_EQ(built["set"], Json::array({set_a, nullptr}));
    EXPECT_EQ(read_sharing_answer(built), sharing("1700000000000", {4, 0}, {set_a, std::nullopt}, 1700000000000000));
}

}  // namespace
}  // namespace qvn::net
