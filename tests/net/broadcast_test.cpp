// Broadcasts from one PC to its members over the in-memory network: every live connection gets
// the message, a member that never answers costs only its own deadline, and the room code's
// messages go out through the plugged hook.

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/broadcast.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_table.hpp"
#include "net/sync_support.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/members.hpp"
#include "rooms/room.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Pc : testing::Pc {
    std::shared_ptr<quic::PeerConn> to_hub;  // the member's side of its connection to the hub
};

// The hub A and three members; D is dialed first (first in A's table) and never serves a stream.
class Broadcast : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvn-broadcast-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        a_ = make_pc(1);
        for (uint8_t n : {4, 2, 3}) members_.push_back(make_pc(n));
        room_ = make_room(*a_.app, "R");
        for (Pc& m : members_) add_room_member(*a_.app, room_, m.id);
        for (Pc& m : members_) add_room(*m.app, *room_by_id(*a_.app, room_));
        for (size_t i = 0; i < members_.size(); ++i) {
            Pc& m = members_[i];
            m.to_hub = rt_.run(m.ep->connect(quic::DialTarget{a_.ep->node_id(), {}, {}}, quic::deadline_in(1s))).value();
            auto at_hub = rt_.run(a_.ep->accept(quic::deadline_in(1s))).value();
            ASSERT_EQ(adopt_connection(*a_.app, m.ep->node_id(), at_hub).outcome, Adopted::installed);
            if (i > 0) rt_.spawn(serve_peer_streams(m.net, m.to_hub));
        }
    }
    void TearDown() override {
        a_.ep->close();
        for (Pc& m : members_) m.ep->close();
        room_hooks() = {};
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Pc make_pc(uint8_t n) {
        Pc pc;
        static_cast<testing::Pc&>(pc) = testing::make_fake_pc(*fake_, dir_, n);
        return pc;
    }
    // The codecs member `m` holds for the hub.
    std::optional<std::vector<std::string>> codecs_at(Pc& m) {
        return with_peers(*m.app, [&](std::vector<PeerEntry>& peers) {
            PeerEntry* e = find_entry(peers, a_.ep->node_id());
            return e ? e->peer_codecs : std::nullopt;
        });
    }
    Pc& dead() { return members_[0]; }

    quic::testing::Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::filesystem::path dir_;
    Pc a_;
    std::vector<Pc> members_;
    std::string room_;
};

TEST_F(Broadcast, DeadMemberCostsOnlyItsOwnDeadline) {
    struct Ends {
        std::mutex m;
        std::vector<std::pair<bool, std::chrono::steady_clock::time_point>> list;
    } ends;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = 600ms;
    send_to_connections(peer_list(*a_.app), Json{{"codecs", {"av1"}}, {"t", "codecs"}}, limit, [&](bool answered) {
        std::lock_guard lock(ends.m);
        ends.list.emplace_back(answered, std::chrono::steady_clock::now());
    });
    // Both live members have it while the dead one's send is still waiting.
    ASSERT_TRUE(wait_until([&] { return codecs_at(members_[1]) && codecs_at(members_[2]); }));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(ends.m);
        return ends.list.size() == 3;
    }));
    std::lock_guard lock(ends.m);
    EXPECT_TRUE(ends.list[0].first);
    EXPECT_TRUE(ends.list[1].first);
    EXPECT_FALSE(ends.list[2].first);  // the dead member's send ends last, on its deadline
    EXPECT_GE(ends.list[2].second - start, limit);
    EXPECT_LT(ends.list[1].second - start, limit);
    EXPECT_EQ(codecs_at(members_[1]), std::vector<std::string>{"av1"});
    EXPECT_EQ(codecs_at(dead()), std::nullopt);
}

TEST_F(Broadcast, ClosedConnectionsAreSkipped) {
    members_[2].ep->close();
    ASSERT_TRUE(wait_until([&] { return peer_list(*a_.app)[2]->close_reason().has_value(); }));
    std::atomic<int> ended{0};
    send_to_connections(peer_list(*a_.app), Json{{"t", "codecs"}, {"codecs", {"h264"}}}, 300ms,
                        [&](bool) { ++ended; });
    ASSERT_TRUE(wait_until([&] { return codecs_at(members_[1]).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return ended == 2; }));  // no task for the closed one
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ended, 2);
}

TEST_F(Broadcast, CodecListGoesOutOnlyWhenItChanges) {
    using List = std::vector<std::string>;
    Pc& b = members_[1];
    EXPECT_TRUE(announce_codecs(*a_.app, {"h264", "hevc"}));
    ASSERT_TRUE(wait_until([&] { return codecs_at(b) == List{"h264", "hevc"}; }));
    EXPECT_FALSE(announce_codecs(*a_.app, {"h264", "hevc"}));
    EXPECT_TRUE(announce_codecs(*a_.app, {"hevc", "h264"}));  // same entries, another order
    ASSERT_TRUE(wait_until([&] { return codecs_at(b) == List{"hevc", "h264"}; }));
    EXPECT_TRUE(announce_codecs(*a_.app, {"hevc"}));
    EXPECT_EQ(a_.app->codecs.get(), List{"hevc"});
    ASSERT_TRUE(wait_until([&] { return codecs_at(b) == List{"hevc"}; }));
}

TEST_F(Broadcast, RoomCodeMessagesGoThroughTheHook) {
    install_broadcast_hooks();
    ASSERT_TRUE(room_hooks().send_to_members);
    Pc& b = members_[1];
    const uint64_t woken = b.app->live_wake.count();
    // Removing C tells the members at once; B's sync loops are woken by the "remove".
    ASSERT_TRUE(remove_member(*a_.app, members_[2].id));
    EXPECT_TRUE(wait_until([&] { return b.app->live_wake.count() > woken; }));
}

}  // namespace
}  // namespace qvn::net

namespace qvn::net {
namespace {

TEST(Watching, WakesForSomeoneNewOrAStaleListOnly) {
    App app(SigningKey::from_seed(quic::testing::seed_of(9)));
    const std::string a(64, 'a'), b(64, 'b');
    const uint64_t before = app.live_wake.count();
    EXPECT_FALSE(set_watching(app, Json{{"watching", "x"}}));             // not a list: nothing stored
    EXPECT_TRUE(set_watching(app, Json{{"watching", {a, "nope", 3}}}));    // first list, stale instant
    EXPECT_EQ(app.watching.get().members, std::vector<std::string>{a});
    EXPECT_FALSE(set_watching(app, Json{{"watching", {a}}}));              // the same within 4 s
    EXPECT_TRUE(set_watching(app, Json{{"watching", {a, b}}}));            // someone new
    EXPECT_FALSE(set_watching(app, Json::array()));                       // not an object: no list
    EXPECT_FALSE(set_watching(app, Json{{"watching", {b}}}));              // fewer: no wake, stored
    EXPECT_EQ(app.watching.get().members, std::vector<std::string>{b});
    app.watching.with([](Watching& w) { w.since = MonoClock::now() - std::chrono::seconds(5); });
    EXPECT_TRUE(set_watching(app, Json{{"watching", {b}}}));               // stale and not empty
    app.watching.with([](Watching& w) { w.since = MonoClock::now() - std::chrono::seconds(5); });
    EXPECT_FALSE(set_watching(app, Json{{"watching", Json::array()}}));    // stale but empty
    EXPECT_EQ(app.live_wake.count(), before + 3);
}

}  // namespace
}  // namespace qvn::net
