#include <gtest/gtest.h>

#include <limits>

#include "notes/board.hpp"

namespace qvn {
namespace {

const std::string aa = "aa" + std::string(62, '0'), bb = "bb" + std::string(62, '0');

Json version(Json values, int64_t at_us, std::string author, std::string text = "t") {
    return Json{{"kind", "board"}, {"values", std::move(values)}, {"at_us", at_us}, {"author", std::move(author)},
                {"text", std::move(text)}};
}

// A copy of the card, null when the board has none.
Json card(const std::vector<Json>& board, std::string_view id) {
    for (const Json& c : board)
        if (c["card"] == id) return c;
    return nullptr;
}

TEST(Board, CardIds) {
    for (const std::string& id : std::vector<std::string>{"team", "m:" + aa, "c:1a2B-3", "c:" + std::string(78, 'x')}) EXPECT_TRUE(is_card_id(id)) << id;
    for (const std::string& id : std::vector<std::string>{"", "c:", "m:", "c:a_b", "x:1", "Team", "c:a b", "c:é", "c:" + std::string(79, 'x')})
        EXPECT_FALSE(is_card_id(id)) << id;
}

TEST(Board, CardSizes) {
    struct Case {
        std::string card;
        Json w, h;
        int64_t want_w, want_h;
    };
    std::vector<Case> cases = {
        {"c:x", 1, nullptr, 2, 5},   {"c:x", 12.5, 2.5, 12, 3},   {"c:x", 2.5, -3, 3, 2},
        {"c:x", "7", 17, 4, 16},     {"team", nullptr, 40, 12, 16}, {"team", 20, true, 12, 4},
        {"c:x", -2.5, 15.49, 2, 15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(board_card_size(c.card, c.w, c.h), std::make_pair(c.want_w, c.want_h)) << c.w << " " << c.h;
}

TEST(Board, DefaultCardsForMembers) {
    auto board = build_board({}, {aa, bb});
    ASSERT_EQ(board.size(), 3u);
    EXPECT_EQ(to_json_text(board[0]),
              R"({"card":"team","gone":false,"h":4,"md":false,"pos":-1.0,"text":"","title":null,"w":12})");
    EXPECT_EQ(board[1]["card"], "m:" + aa);
    EXPECT_EQ(to_json_text(board[2]), R"({"card":"m:)" + bb + R"(","gone":false,"h":5,"md":false,"pos":1.0,"text":"","title":null,"w":4})");
}

TEST(Board, NewestVersionWinsWithAuthorTies) {
    std::vector<Json> events = {
        version(Json{{"card", "c:x"}}, 100, bb, "from bb"),
        version(Json{{"card", "c:x"}}, 100, aa, "from aa"),
    };
    EXPECT_EQ((card(build_board(events, {}), "c:x"))["text"], "from bb");
    std::reverse(events.begin(), events.end());
    EXPECT_EQ((card(build_board(events, {}), "c:x"))["text"], "from bb");
    events.push_back(version(Json{{"card", "c:x"}}, 101, aa, "newest"));
    const Json won = card(build_board(events, {}), "c:x");
    EXPECT_EQ(won["text"], "newest");
    EXPECT_EQ(won["by"], aa);
    EXPECT_EQ(won["at_us"], 101);
    // A full tie keeps the first.
    auto tie = build_board({version(Json{{"card", "c:y"}}, 5, aa, "one"), version(Json{{"card", "c:y"}}, 5, aa, "two")}, {});
    EXPECT_EQ((card(tie, "c:y"))["text"], "one");
}

TEST(Board, VersionsRankByTheirAuthorsTimeNotByThisPcsShiftedTime) {
    // bb wrote 50 us after aa, but this PC's measured offsets moved aa's version later: every PC
    // must still pick bb's, and the card shows the time on this PC's clock.
    Json from_aa = version(Json{{"card", "team"}}, 1'000'300, aa, "from aa");
    from_aa["id"] = 1'000'000;
    Json from_bb = version(Json{{"card", "team"}}, 1'000'020, bb, "from bb");
    from_bb["id"] = 1'000'050;
    for (bool reversed : {false, true}) {
        std::vector<Json> events = {from_aa, from_bb};
        if (reversed) std::reverse(events.begin(), events.end());
        const Json won = card(build_board(events, {}), "team");
        EXPECT_EQ(won["text"], "from bb");
        EXPECT_EQ(won["at_us"], 1'000'020);
    }
}

TEST(Board, VersionFieldsAndIgnoredVersions) {
    std::vector<Json> events = {
        version(Json{{"card", "c:"}}, 1, aa),
        version(Json{{"card", "c:a_b"}}, 1, aa),
        version(Json{{"card", "x:1"}}, 1, aa),
        version(Json{{"card", "c:" + std::string(79, 'z')}}, 1, aa),
        version(Json{{"pos", 3}, {"title", "  Rotate  "}, {"w", 1}}, 2, aa, "team text"),
        version(Json{{"card", "c:free"}, {"title", "   "}, {"gone", true}, {"md", "yes"}}, 3, aa),
        Json{{"kind", "note"}, {"values", Json{{"card", "c:note"}}}, {"at_us", 4}, {"author", aa}},
    };
    auto board = build_board(events, {});
    ASSERT_EQ(board.size(), 2u);  // the team card and c:free
    const Json team = card(board, "team");
    EXPECT_EQ(team["title"], "Rotate");
    EXPECT_TRUE(same_value(team["pos"], Json(3.0)));
    EXPECT_EQ(team["w"], 2);
    EXPECT_EQ(team["h"], 4);
    EXPECT_EQ(team["text"], "team text");
    const Json free = card(board, "c:free");
    EXPECT_TRUE(free["title"].is_null());
    EXPECT_EQ(free["gone"], true);
    EXPECT_EQ(free["md"], false);
    EXPECT_EQ(free["pos"], std::numeric_limits<double>::max());
}

TEST(Board, Order) {
    std::vector<Json> events = {
        version(Json{{"card", "c:b"}, {"pos", 0}}, 1, aa),
        version(Json{{"card", "c:a"}, {"pos", 0}}, 1, aa),
        version(Json{{"card", "team"}, {"pos", 0.0}}, 1, aa),
        version(Json{{"card", "c:neg"}, {"pos", -0.0}}, 1, aa),
        version(Json{{"card", "c:first"}, {"pos", -7.5}}, 1, aa),
    };
    std::vector<std::string> order;
    for (const Json& c : build_board(events, {})) order.push_back(c["card"]);
    EXPECT_EQ(order, (std::vector<std::string>{"c:first", "c:neg", "team", "c:a", "c:b"}));
}

}  // namespace
}  // namespace qvn
