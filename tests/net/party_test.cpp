// The Watch Party on one PC with a clock the test moves and the sends caught: view versions and
// readers, the timer's rhythm, the pushes and the record of a burst of acts, received messages,
// the window state's lists and the party log gathered from several member logs.

#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "net/party.hpp"
#include "net/party_log.hpp"
#include "net/party_window.hpp"
#include "ops/window_commands.hpp"
#include "support/fake_clocks.hpp"

namespace qvn::net {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

class Party : public ::testing::Test {
protected:
    void SetUp() override {
        saved_io_ = party_io();
        party_io().send = [this](App&, const Json& message) { sent_.push_back(message); };
        party_io().wake_sync = [this](App&) { ++wakes_; };
        party_io().snapshot = [this](App&) { return snapshot_; };
        app_ = std::make_shared<App>(SigningKey::generate());
        own_ = own_id_text(*app_);
        snapshot_ = PartySnapshot{"room1", {{own_, 3}, {kB, 5}}};
    }
    void TearDown() override {
        party_io() = saved_io_;
        party_hooks() = PartyHooks{};
    }
    // Joined on recording "R".
    void join(const Json& view = Json{{"set", "R"}}) {
        party_join(*app_, true, "room1", view, test::FakeClocks::wall());
        party_send_now(*app_);
    }
    PartyState party() { return app_->party.get(); }
    Json message(const Json& shared, Json heads = Json::object(), std::string room = "room1") {
        return Json{{"t", "party"}, {"room", room}, {"shared", shared}, {"heads", heads}, {"typing", true}};
    }

    test::FakeClocks clocks_;
    PartyIo saved_io_;
    std::shared_ptr<App> app_;
    std::string own_;
    std::optional<PartySnapshot> snapshot_;
    std::vector<Json> sent_;
    int wakes_ = 0;
};

TEST(PartyViews, VersionOrder) {
    struct Case {
        ViewVersion smaller, greater;
    };
    const Case cases[] = {
        {{2, 900, "z"}, {3, 100, "b"}},
        {{3, 99, "z"}, {3, 100, "b"}},
        {{3, 100, "a"}, {3, 100, "b"}},
        {{0, -9'000, "b"}, {0, -5'000, "a"}},
        {{7, 1, "ab"}, {7, 1, "abc"}},
        {{1, 5, "z"}, {std::numeric_limits<uint64_t>::max(), -5, ""}},  // seq compares unsigned
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(version_less(c.smaller, c.greater)) << c.smaller.origin << " " << c.greater.origin;
        EXPECT_FALSE(version_less(c.greater, c.smaller));
        EXPECT_FALSE(version_less(c.greater, c.greater));  // equal is never greater
    }
}

TEST(PartyViews, ReadersFallBack) {
    struct Case {
        Json view;
        uint64_t seq;
        int64_t stamp;
        std::string origin;
    };
    const Case cases[] = {
        {Json{{"seq", -1}, {"stamp", -7}, {"origin", 5}}, 0, -7, ""},
        {Json{{"seq", 1.5}, {"stamp", 2.0}}, 0, 0, ""},
        {Json{{"seq", 4}, {"stamp", uint64_t(1) << 63}, {"origin", "x"}}, 4, 0, "x"},
        {Json("not a view"), 0, 0, ""},
        {Json(), 0, 0, ""},
    };
    for (const Case& c : cases) {
        ViewVersion v = read_view_version(c.view);
        EXPECT_EQ(v.seq, c.seq) << c.view.dump();
        EXPECT_EQ(v.stamp, c.stamp) << c.view.dump();
        EXPECT_EQ(v.origin, c.origin) << c.view.dump();
    }

    Json made = read_shared_view(Json{{"set", "R"}, {"wall_us", 1}, {"seq", 99}, {"order", {"x", "y"}}}, 2, -3, "me");
    EXPECT_EQ(made.size(), 13u);
    EXPECT_EQ(made["seq"], 2);
    EXPECT_EQ(made["stamp"], -3);
    EXPECT_EQ(made["origin"], "me");
    EXPECT_EQ(made["order"], Json({"x", "y"}));
    EXPECT_FALSE(made.contains("wall_us"));
    Json empty = read_shared_view(Json(42), 0, 0, "me");
    EXPECT_EQ(empty.size(), 13u);
    EXPECT_TRUE(empty["set"].is_null() && empty["rate"].is_null() && empty["at_us"].is_null());

    EXPECT_EQ(read_text_map(Json{{"a", 5}, {"b", -1}, {"c", "x"}, {"d", 2.5}}), (Heads{{"a", 5}}));
    EXPECT_TRUE(read_text_map(Json::array({1})).empty());
}

TEST(PartyViews, AtUsMovesWithSaturation) {
    struct Case {
        Json at;
        int64_t offset;
        Json moved;
    };
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const Case cases[] = {
        {Json(100), 300, Json(-200)},
        {Json(1.5), 300, Json(1.5)},
        {Json(lo + 5), 10, Json(lo)},
        {Json(std::numeric_limits<int64_t>::max()), -1, Json(std::numeric_limits<int64_t>::max())},
        {Json(uint64_t(1) << 63), 1, Json(uint64_t(1) << 63)},  // above the signed range: unchanged
    };
    for (const Case& c : cases) {
        Json view{{"at_us", c.at}};
        move_view_to_clock(view, c.offset);
        EXPECT_EQ(view["at_us"], c.moved) << c.at.dump();
    }
    Json missing{{"set", "R"}};
    move_view_to_clock(missing, 5);
    EXPECT_FALSE(missing.contains("at_us"));
}

TEST_F(Party, SetRoomKeepsTheSameRoomAndEmptiesAnother) {
    PartyState p;
    party_set_room(p, "r");
    merge_party_heads(p, {{kB, 2}}, test::FakeClocks::mono());
    p.members[kB] = PartyMember{};
    party_set_room(p, "r");
    EXPECT_EQ(p.heads.size(), 1u);
    EXPECT_EQ(p.members.size(), 1u);
    p.on = true;
    party_set_room(p, "other");
    EXPECT_TRUE(p.heads.empty() && p.head_grown.empty() && p.members.empty());
    EXPECT_TRUE(p.on);
}

TEST_F(Party, IdleSendsEveryFourthTickAndAtOnceAfterNewRecords) {
    join();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0]["t"], "party");
    EXPECT_EQ(sent_[0]["room"], "room1");
    EXPECT_EQ(sent_[0]["heads"], (Json{{own_, 3}, {kB, 5}}));
    EXPECT_EQ(sent_[0]["typing"], false);
    EXPECT_EQ(sent_[0]["shared"]["set"], "R");

    std::vector<int> sends_at;
    for (int tick = 1; tick <= 9; ++tick) {
        test::FakeClocks::pass(1'000'000);
        const size_t before = sent_.size();
        party_timer_round(*app_);
        if (sent_.size() > before) sends_at.push_back(tick);
    }
    EXPECT_THAT(sends_at, ::testing::ElementsAre(4, 8));

    // A new record of this PC: the next tick sends, and then again 4 ticks later.
    test::FakeClocks::pass(1'000'000);  // tick 10
    snapshot_->heads[own_] = 4;
    party_timer_round(*app_);
    EXPECT_EQ(sent_.back()["heads"][own_], 4);
    const size_t after_new = sent_.size();
    for (int tick = 11; tick <= 13; ++tick) {
        test::FakeClocks::pass(1'000'000);
        party_timer_round(*app_);
    }
    EXPECT_EQ(sent_.size(), after_new);
    test::FakeClocks::pass(1'000'000);
    party_timer_round(*app_);
    EXPECT_EQ(sent_.size(), after_new + 1);

    party_off(*app_);
    test::FakeClocks::pass(5'000'000);
    party_timer_round(*app_);
    party_send_now(*app_);
    EXPECT_EQ(sent_.size(), after_new + 1);

    // No open room: nothing goes out even while on.
    join();
    const size_t joined = sent_.size();
    snapshot_.reset();
    test::FakeClocks::pass(5'000'000);
    party_timer_round(*app_);
    party_send_now(*app_);
    EXPECT_EQ(sent_.size(), joined);
}

TEST_F(Party, ABurstOfActsPushesOnceThenSettlesOnceWithTheLastStamp) {
    // A recording session in a listed room, so the follow-up's record is really appended.
    char pattern[] = "/tmp/qvn-party-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    app_->data_dir = dir;
    std::filesystem::create_directories(dir / "rooms" / "room1" / "logs");
    app_->recording_session.set(Session{"2026-12-15 19-00-00", "room1", "me", 0, true, std::string("R")});
    party_hooks().send_now = [](App& app) { party_send_now(app); };
    party_hooks().append_record = [](App& app, int64_t t_us) { append_party_record(app, t_us); };

    join();
    sent_.clear();
    std::vector<std::pair<Instant, int64_t>> acts;
    for (int i = 0; i < 3; ++i) {
        if (i) test::FakeClocks::pass(100'000);
        const Instant at = test::FakeClocks::mono();
        const int64_t stamp = corrected_now_us();
        if (party_act(*app_, Json{{"set", "R"}, {"pos_s", 10 + i}, {"playing", true}}, at, stamp)) party_send_now(*app_);
        acts.emplace_back(at, stamp);
    }
    ASSERT_EQ(sent_.size(), 1u);  // the first act only
    EXPECT_EQ(sent_[0]["shared"]["pos_s"], 10);
    EXPECT_EQ(sent_[0]["shared"]["seq"], 1);

    test::FakeClocks::pass(1'000'000);
    EXPECT_FALSE(party_follow_up_check(*app_, acts[0].first, acts[0].second));
    EXPECT_FALSE(party_follow_up_check(*app_, acts[1].first, acts[1].second));
    EXPECT_TRUE(party_follow_up_check(*app_, acts[2].first, acts[2].second));
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1]["shared"]["pos_s"], 12);
    EXPECT_EQ(sent_[1]["shared"]["seq"], 3);

    auto own = own_digest(*app_, "room1");
    ASSERT_TRUE(own);
    ASSERT_EQ(own->party.count("2026-12-15 19-00-00"), 1u);
    const auto& records = *own->party.at("2026-12-15 19-00-00");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, acts[2].second);
    EXPECT_EQ(records[0].second["pos_s"], 12);
    EXPECT_EQ(records[0].second["set"], "R");

    // 300 ms apart, both push; while off nothing is stored and the follow-up does nothing.
    test::FakeClocks::pass(300'000);
    EXPECT_TRUE(party_act(*app_, Json{{"set", "R"}}, test::FakeClocks::mono(), corrected_now_us()));
    test::FakeClocks::pass(300'000);
    EXPECT_TRUE(party_act(*app_, Json{{"set", "R"}}, test::FakeClocks::mono(), corrected_now_us()));
    party_off(*app_);
    const Json held = party().shared;
    const Instant off_at = test::FakeClocks::mono() + std::chrono::seconds(1);
    test::FakeClocks::pass(1'000'000);
    party_act(*app_, Json{{"set", "X"}}, off_at, corrected_now_us());
    EXPECT_EQ(party().shared, held);
    EXPECT_FALSE(party_follow_up_check(*app_, off_at, 1));
    EXPECT_EQ(own_digest(*app_, "room1")->party.at("2026-12-15 19-00-00")->size(), 1u);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(Party, ADragPushesAtMostFourTimesASecond) {
    join();
    int pushes = 0;
    for (int i = 0; i < 100; ++i) {
        pushes += party_act(*app_, Json{{"set", "R"}, {"pos_s", i}}, test::FakeClocks::mono(), corrected_now_us());
        test::FakeClocks::pass(10'000);
    }
    EXPECT_EQ(pushes, 4);  // at 0, 250, 500 and 750 ms
    EXPECT_EQ(party().shared["seq"], 100);
}

TEST_F(Party, ReceivedViewsAdoptOnlyGreaterVersionsOfTheSameRecording) {
    join();
    app_->party.with([&](PartyState& p) {
        p.shared = read_shared_view(Json{{"set", "R"}, {"at_us", 1'000}}, 4, 50, kA);
        p.max_seq = 4;
    });
    // Seq 5 of R with a key this PC never makes: adopted as thirteen keys, "at_us" on our clock.
    Json newer = read_shared_view(Json{{"set", "R"}, {"at_us", 10'000}, {"pos_s", 30}}, 5, 60, kB);
    newer["extra"] = "kept out of our log";
    EXPECT_TRUE(on_party_message(*app_, kB, message(newer), 2'000));
    PartyState p = party();
    EXPECT_EQ(p.shared["seq"], 5);
    EXPECT_EQ(p.shared["at_us"], 8'000);
    EXPECT_EQ(p.shared["origin"], kB);
    EXPECT_EQ(p.shared.size(), 13u);
    EXPECT_FALSE(p.shared.contains("extra"));
    EXPECT_TRUE(p.members.at(kB).typing);
    EXPECT_EQ(p.members.at(kB).set, "R");

    // The same version again (as received, before the move): not adopted.
    EXPECT_FALSE(on_party_message(*app_, kB, message(newer), 0));
    EXPECT_EQ(party().shared["at_us"], 8'000);

    // Seq 9 of another recording: kept out, but the next act beats it.
    Json other = read_shared_view(Json{{"set", "Q"}}, 9, 1, kC);
    EXPECT_FALSE(on_party_message(*app_, kC, message(other), 0));
    EXPECT_EQ(party().shared["set"], "R");
    EXPECT_EQ(party().max_seq, 9u);
    party_act(*app_, Json{{"set", "R"}}, test::FakeClocks::mono(), corrected_now_us());
    EXPECT_EQ(party().shared["seq"], 10);

    // A message of another room stores nothing; a missing view is never adopted.
    EXPECT_FALSE(on_party_message(*app_, kC, message(read_shared_view(Json{{"set", "R"}}, 99, 1, kC), {}, "room2"), 0));
    EXPECT_EQ(party().max_seq, 10u);
    Json no_view{{"t", "party"}, {"room", "room1"}};
    EXPECT_FALSE(on_party_message(*app_, kC, no_view, 0));
    EXPECT_TRUE(party().members.at(kC).set.is_null());
    EXPECT_FALSE(party().members.at(kC).typing);

    // A PC that left keeps the member entry and max_seq, merges no heads and adopts nothing.
    party_off(*app_);
    EXPECT_FALSE(on_party_message(*app_, kB, message(read_shared_view(Json{{"set", "R"}}, 20, 1, kB), {{kB, 50}}), 0));
    EXPECT_EQ(party().max_seq, 20u);
    EXPECT_EQ(party().shared["seq"], 10);
    EXPECT_EQ(party().heads.at(kB), 5u);
}

TEST_F(Party, SenderHeadsCountOnlyForTheRoomsLogsAndWakeTheSyncWhenAhead) {
    join();
    const std::string stranger(64, 'f');
    on_party_message(*app_, kB, message(Json(), Json{{kB, 5}, {own_, 3}, {stranger, 100}}), 0);
    EXPECT_EQ(wakes_, 0);
    EXPECT_FALSE(party().heads.contains(stranger));
    on_party_message(*app_, kB, message(Json(), Json{{kB, 10}}), 0);
    EXPECT_EQ(wakes_, 1);
    EXPECT_EQ(party().heads.at(kB), 10u);
    // Still behind on the next message, until the pull brought the records.
    on_party_message(*app_, kB, message(Json(), Json{{kB, 8}}), 0);
    EXPECT_EQ(wakes_, 2);
    snapshot_->heads[kB] = 10;
    on_party_message(*app_, kB, message(Json(), Json{{kB, 10}}), 0);
    EXPECT_EQ(wakes_, 2);
}

TEST_F(Party, WindowStateListsRecentMembersAndOneCatchingEntryPerLog) {
    // Off: the watchers of each recording, never this PC.
    const Instant now = test::FakeClocks::mono();
    app_->party.with([&](PartyState& p) {
        p.members[kB] = PartyMember{now, Json("A"), {}, false};
        p.members[kA] = PartyMember{now, Json("A"), {}, false};
        p.members[kC] = PartyMember{now, Json("B"), {}, true};
    });
    EXPECT_EQ(party_window_state(*app_, {}),
              (Json{{"on", false}, {"watching", {{"A", {kA, kB}}, {"B", {kC}}}}}));

    // On with no other member: own id under the own view's recording, nothing else.
    app_->party.with([](PartyState& p) { p.members.clear(); });
    join(Json{{"set", "A"}});
    Json alone = party_window_state(*app_, snapshot_->heads);
    EXPECT_EQ(alone["watching"], (Json{{"A", {own_}}}));
    EXPECT_EQ(alone["status"], Json::array());
    EXPECT_EQ(alone["typing"], Json::array());
    EXPECT_EQ(alone["shared"]["set"], "A");

    // B's log at 9 records; two members hold only 7 of it: one entry, once the log's grace passed.
    app_->party.with([&](PartyState& p) {
        merge_party_heads(p, {{kB, 9}}, test::FakeClocks::mono());
        p.members[kA] = PartyMember{test::FakeClocks::mono(), Json("A"), {{kB, 7}, {own_, 3}}, true};
        p.members[kC] = PartyMember{test::FakeClocks::mono(), Json(nullptr), {{kB, 7}, {own_, 3}}, false};
    });
    Heads own_heads = snapshot_->heads;
    own_heads[kB] = 9;
    test::FakeClocks::pass(3'900'000);
    EXPECT_EQ(party_window_state(*app_, own_heads)["status"], Json::array());
    test::FakeClocks::pass(100'000);
    Json state = party_window_state(*app_, own_heads);
    EXPECT_EQ(state["status"], (Json::array({Json{{"kind", "catching"}, {"who", kB}}})));
    EXPECT_EQ(state["typing"], Json::array({kA}));
    const Json both = own_ < kA ? Json{own_, kA} : Json{kA, own_};
    EXPECT_EQ(state["watching"], (Json{{"A", both}}));  // C shows no recording

    // Members age out at 10 s: listed at 9.9 s, gone at 10.0 s with their counts and typing.
    test::FakeClocks::pass(5'900'000);
    EXPECT_EQ(party_window_state(*app_, own_heads)["typing"], Json::array({kA}));
    test::FakeClocks::pass(100'000);
    Json later = party_window_state(*app_, own_heads);
    EXPECT_EQ(later["typing"], Json::array());
    EXPECT_EQ(later["status"], Json::array());
    EXPECT_EQ(later["watching"], (Json{{"A", {own_}}}));
    // A log this PC itself lacks gives an entry with nobody else around.
    own_heads[kB] = 8;
    EXPECT_EQ(party_window_state(*app_, own_heads)["status"].size(), 1u);
}

TEST(PartyLog, EntriesAreOnThisClockAndSortedWithOwnFirst) {
    using List = std::vector<std::pair<int64_t, Json>>;
    auto own = std::make_shared<Digest>();
    own->party["S"] = Shared<List>(List{{8'000'000, Json{{"set", "R"}, {"at_us", 100}, {"playing", true}}}});
    auto b = std::make_shared<Digest>();
    b->party["S"] = Shared<List>(List{{10'000'000, Json{{"set", "R"}, {"at_us", 9'500'000}, {"rate", 1.5}}},
                                      {9'000'000, Json{{"set", "R"}, {"at_us", 2.5}}}});
    b->party["T"] = Shared<List>(List{{1, Json::object()}});
    const std::vector<MemberDigest> digests{{kA, own, 0}, {kB, b, 2'000'000}};

    auto entries = party_log_entries(digests);
    ASSERT_EQ(entries.size(), 2u);
    const auto& s = entries.at("S");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].t_us, 7'000'000);
    EXPECT_EQ(s[0].by, kB);
    EXPECT_EQ(s[0].shared["at_us"], 2.5);  // not an integer: unchanged
    EXPECT_EQ(s[1].t_us, 8'000'000);       // B's 10 s and this PC's 8 s: equal, own first
    EXPECT_EQ(s[1].by, kA);
    EXPECT_EQ(s[1].shared["at_us"], 100);
    EXPECT_EQ(s[2].by, kB);
    EXPECT_EQ(s[2].shared["at_us"], 7'500'000);

    EXPECT_EQ(watch_entry_json(s[2]), (Json{{"t_us", 8'000'000},
                                            {"by", kB},
                                            {"set", "R"},
                                            {"at_us", 7'500'000},
                                            {"playing", nullptr},
                                            {"rate", 1.5}}));
    Json list = watch_list_json(s);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["playing"], true);
    EXPECT_TRUE(list[1]["rate"].is_null());
    EXPECT_EQ(watch_list_json({}), Json::array());
}

}  // namespace
}  // namespace qvn::net
