// The peer table: the tie-break between two connections, the session-end counters, the hello
// fields and the small states, and all of them from many threads at once.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/values.hpp"
#include "net/peer_table.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"
#include "support/temp_dir.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using quic::testing::seed_of;

struct Pc {
    std::shared_ptr<App> app;
    std::shared_ptr<quic::Endpoint> ep;
};

Pc make_pc(quic::FakeNetwork& net, uint8_t seed) {
    auto key = SigningKey::from_seed(seed_of(seed));
    Pc pc{std::make_shared<App>(key), net.add(seed_of(seed))};
    return pc;
}

void add_entry(App& app, const PublicKey& node) {
    app.peers.with([&](std::vector<PeerEntry>& peers) { peers.push_back(peer_entry_new(node, "m")); });
}

// `a` lists `member` and dials it.
std::shared_ptr<quic::PeerConn> dial_member(Runtime& rt, Pc& a, const PublicKey& member) {
    add_entry(*a.app, member);
    return rt.run(a.ep->connect({member, {}, {}}, quic::deadline_in(1s))).value();
}

TEST(PeerTable, BothDialAtOnceKeepTheSameConnection) {
    Runtime rt;
    auto net = quic::FakeNetwork::make();
    Pc a = make_pc(*net, 1), b = make_pc(*net, 2);
    const PublicKey ka = a.ep->node_id(), kb = b.ep->node_id();
    add_entry(*a.app, kb);
    add_entry(*b.app, ka);
    auto a_dials = rt.run(a.ep->connect({kb, {}, {}}, quic::deadline_in(1s))).value();
    auto b_gets = rt.run(b.ep->accept(quic::deadline_in(1s))).value();
    auto b_dials = rt.run(b.ep->connect({ka, {}, {}}, quic::deadline_in(1s))).value();
    auto a_gets = rt.run(a.ep->accept(quic::deadline_in(1s))).value();
    // Each side adopts its own dial first, then the accepted one.
    EXPECT_EQ(adopt_connection(*a.app, kb, a_dials).outcome, Adopted::installed);
    EXPECT_EQ(adopt_connection(*b.app, ka, b_dials).outcome, Adopted::installed);
    adopt_connection(*a.app, kb, a_gets);
    adopt_connection(*b.app, ka, b_gets);
    auto conn_of = [](App& app) { return app.peers.with([](auto& p) { return p.front().connection->id(); }); };
    EXPECT_EQ(conn_of(*a.app), conn_of(*b.app));
    const bool a_smaller = std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
    EXPECT_EQ(conn_of(*a.app), a_smaller ? a_dials->id() : b_dials->id());

    // The very connection again: installed, nothing displaced.
    auto again = adopt_connection(*a.app, kb, a.app->peers.with([](auto& p) { return p.front().connection; }));
    EXPECT_EQ(again.outcome, Adopted::installed);
    EXPECT_EQ(again.old, nullptr);
    EXPECT_EQ(adopt_connection(*a.app, ka, a_dials).outcome, Adopted::no_entry);
}

TEST(PeerTable, HelloConnectionIsNeverDisplaced) {
    Runtime rt;
    auto net = quic::FakeNetwork::make();
    Pc a = make_pc(*net, 1), b = make_pc(*net, 2);
    const PublicKey ka = a.ep->node_id(), kb = b.ep->node_id();
    const bool a_smaller = std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
    auto dialed = dial_member(rt, a, kb);
    auto b_gets = rt.run(b.ep->accept(quic::deadline_in(1s))).value();  // held: the last handle closes
    auto b_dials = rt.run(b.ep->connect({ka, {}, {}}, quic::deadline_in(1s))).value();
    auto accepted = rt.run(a.ep->accept(quic::deadline_in(1s))).value();
    // Install the loser first, mark it as the hello connection: the winner is then refused.
    auto loser = a_smaller ? accepted : dialed;
    auto winner = a_smaller ? dialed : accepted;
    adopt_connection(*a.app, kb, loser);
    ASSERT_TRUE(set_hello_conn(*a.app, kb, *loser));
    auto r = adopt_connection(*a.app, kb, winner);
    EXPECT_EQ(r.outcome, Adopted::kept_old);
    EXPECT_EQ(r.old->id(), loser->id());
}

TEST(PeerTable, SessionEndCounters) {
    Runtime rt;
    auto net = quic::FakeNetwork::make();
    Pc a = make_pc(*net, 1), b = make_pc(*net, 2);
    const PublicKey kb = b.ep->node_id();
    auto conn = dial_member(rt, a, kb);

    // Two "duplicate" closes with no other connection open: the second says so.
    EXPECT_EQ(session_ended(*a.app, kb, conn, true, false, 1s), std::optional<bool>(false));
    EXPECT_EQ(session_ended(*a.app, kb, conn, true, false, 1s), std::optional<bool>(true));
    EXPECT_EQ(session_ended(*a.app, kb, conn, false, false, 1s), std::optional<bool>(false));

    // 10.000 s sets the contact time and clears the failures; 9.999 s counts a failure.
    adopt_connection(*a.app, kb, conn);
    session_ended(*a.app, kb, conn, false, false, 9999ms);
    auto entry = [&] { return a.app->peers.with([](auto& p) { return p.front(); }); };
    EXPECT_EQ(entry().failures, 1u);
    EXPECT_FALSE(entry().last_seen_us);
    EXPECT_EQ(entry().connection, nullptr);
    adopt_connection(*a.app, kb, conn);
    session_ended(*a.app, kb, conn, false, false, 10000ms);
    EXPECT_EQ(entry().failures, 0u);
    EXPECT_TRUE(entry().last_seen_us);

    // Refusals: a short session for another reason keeps them; a long one clears them.
    session_ended(*a.app, kb, conn, false, true, 1s);
    EXPECT_TRUE(all_members_refuse(*a.app));
    session_ended(*a.app, kb, conn, false, false, 9s);
    EXPECT_EQ(entry().refusals, 1u);
    session_ended(*a.app, kb, conn, false, false, 10s);
    EXPECT_EQ(entry().refusals, 0u);
    EXPECT_FALSE(all_members_refuse(*a.app));
}

TEST(PeerTable, AConnectionIsNoMembersWhileThisPcStillJoins) {
    Runtime rt;
    auto net = quic::FakeNetwork::make();
    Pc a = make_pc(*net, 1), b = make_pc(*net, 2);
    const PublicKey kb = b.ep->node_id();
    auto conn = dial_member(rt, a, kb);
    adopt_connection(*a.app, kb, conn);
    auto open = [&](const std::string& id) {
        Room room;
        room.id = id;
        room.members = {own_id_text(*a.app), node_id_of(kb)};
        a.app->rooms.set(RoomList{{room}, id});
    };
    open(std::string(pending_prefix) + std::string(32, 'a'));
    EXPECT_TRUE(peer_list(*a.app).empty());
    open("0a1b2c3d");
    EXPECT_EQ(peer_list(*a.app).size(), 1u);
}

TEST(PeerTable, HelloFieldsAndJoinTime) {
    auto app = std::make_shared<App>(SigningKey::generate());
    PublicKey k{};
    k.fill(7);
    EXPECT_FALSE(apply_hello_fields(*app, k, "0.65.0", 7, std::nullopt, 0));
    EXPECT_TRUE(peer_list(*app).empty());
    EXPECT_FALSE(all_members_refuse(*app));
    add_entry(*app, k);
    EXPECT_FALSE(dial_status(*app, k)->other_protocol);  // before any hello
    EXPECT_TRUE(protocol_accepted(*app, k));
    const int64_t t0 = 1'000'000'000'000;
    auto first = apply_hello_fields(*app, k, "0.65.0", 7, std::vector<std::string>{"av1"}, t0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->has_value());
    EXPECT_FALSE(apply_hello_fields(*app, k, "0.65.0", 7, std::nullopt, t0 + 59'999'999)->has_value());
    EXPECT_TRUE(apply_hello_fields(*app, k, "0.65.0", 7, std::nullopt, t0 + 59'999'999 + 60'000'000)->has_value());
    // Differences saturate instead of wrapping: far behind is recent, far ahead is a joining.
    EXPECT_FALSE(apply_hello_fields(*app, k, "0.65.0", 7, std::nullopt, INT64_MIN)->has_value());
    EXPECT_TRUE(apply_hello_fields(*app, k, "0.65.0", 7, std::nullopt, INT64_MAX)->has_value());
    EXPECT_FALSE(dial_status(*app, k)->other_protocol);
    apply_hello_fields(*app, k, "0.64.0", 6, std::nullopt, 0);
    EXPECT_TRUE(dial_status(*app, k)->other_protocol);
    EXPECT_FALSE(protocol_accepted(*app, k));

    Json hello = parse_json(R"({"have":{"a":3,"b":-1,"c":1.5,"d":"4"},"logs":{"x":10,"y":-2},"asks":[{"id":"q"}]})").value();
    EXPECT_TRUE(apply_hello_maps(*app, k, hello));
    auto e = app->peers.with([](auto& p) { return p.front(); });
    EXPECT_EQ(e.have, (std::map<std::string, uint64_t>{{"a", 3}}));
    EXPECT_EQ(e.logs, (std::map<std::string, uint64_t>{{"x", 10}}));
    EXPECT_EQ(e.asks.size(), 1u);
    EXPECT_TRUE(e.have_reported);
    EXPECT_TRUE(apply_hello_maps(*app, k, Json{{"have", 5}}));
    EXPECT_TRUE(app->peers.with([](auto& p) { return p.front().have.empty() && p.front().asks.empty(); }));
}

TEST(PeerTable, MarksSpeakingAndNames) {
    auto app = std::make_shared<App>(SigningKey::generate());
    PublicKey k{};
    k.fill(9);
    EXPECT_FALSE(peer_mark(*app, k, MonoClock::now()));
    add_entry(*app, k);
    const Instant t = MonoClock::now();
    EXPECT_EQ(peer_mark(*app, k, t), std::optional<bool>(true));
    EXPECT_EQ(peer_mark(*app, k, t + 59s), std::optional<bool>(false));
    EXPECT_EQ(peer_mark(*app, k, t + 119s), std::optional<bool>(true));
    EXPECT_EQ(peer_mark(*app, k, t), std::optional<bool>(false));  // backwards counts as 0

    EXPECT_EQ(set_speaking(*app, k, true, Json{{"level", 0.5}}), std::optional<bool>(false));
    EXPECT_EQ(set_speaking(*app, k, true, std::nullopt), std::optional<bool>(true));
    EXPECT_TRUE(app->peers.with([](auto& p) { return p.front().mic_status.has_value(); }));

    EXPECT_TRUE(set_display_name(*app, k, "Bo", false));
    EXPECT_EQ(app->peers.with([](auto& p) { return p.front().name; }), "m");
    EXPECT_TRUE(set_display_name(*app, k, "Bo", true));
    EXPECT_EQ(app->peers.with([](auto& p) { return p.front().name; }), "Bo");
    for (int i = 0; i < 3; ++i) count_failed_try(*app, k);
    EXPECT_EQ(dial_status(*app, k)->failed_tries, 3u);
}

// The threads that share the table: member sessions adopting and ending connections and storing
// hellos, sync loops copying the advertised log sizes, the window reading, and the room's member
// list changing under them (entries made and dropped).
TEST(PeerTable, ManyThreadsAtOnce) {
    test::TempDir dir("qvn-peer-threads");
    Runtime rt;
    auto network = quic::FakeNetwork::make();
    Pc me = make_pc(*network, 1);
    me.app->data_dir = dir.path;
    App& app = *me.app;
    const std::string room = make_room(app, "R");
    std::vector<Pc> others;
    std::vector<std::shared_ptr<quic::PeerConn>> conns;
    for (uint8_t seed = 2; seed <= 4; ++seed) {
        others.push_back(make_pc(*network, seed));
        add_room_member(app, room, node_id_of(others.back().ep->node_id()));
    }
    refresh_open_room(app);
    for (const Pc& other : others)
        conns.push_back(rt.run(me.ep->connect({other.ep->node_id(), {}, {}}, quic::deadline_in(1s))).value());
    // A member that joins and leaves the room all the time.
    const std::string coming_and_going = node_id_of(SigningKey::from_seed(seed_of(5)).public_key());

    constexpr uint64_t rounds = 1500;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto log_key = [&](const PublicKey& k) { return room + "/" + node_id_of(k); };
    std::vector<std::thread> writers, readers;
    for (size_t i = 0; i < others.size(); ++i) {
        writers.emplace_back([&, i] {
            const PublicKey k = others[i].ep->node_id();
            for (uint64_t n = 1; n <= rounds; ++n) {
                adopt_connection(app, k, conns[i]);
                apply_hello_fields(app, k, "0.65.0", protocol_version, std::nullopt, int64_t(n));
                apply_hello_maps(app, k, Json{{"logs", {{log_key(k), n}}}});
                set_hello_conn(app, k, *conns[i]);
                set_speaking(app, k, n % 2 == 0, std::nullopt);
                set_peer_offset(app, k, int64_t(n));
                peer_mark(app, k, MonoClock::now());
                count_failed_try(app, k);
                session_ended(app, k, conns[i], false, false, 1s);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::vector<uint64_t> last(others.size(), 0);
            while (!done.load()) {
                for (size_t i = 0; i < others.size(); ++i) {
                    const PublicKey k = others[i].ep->node_id();
                    auto logs = peer_logs(app, k);
                    if (!logs) {
                        failures.fetch_add(1);  // a member's entry never goes
                        continue;
                    }
                    auto it = logs->find(log_key(k));
                    const uint64_t n = it == logs->end() ? 0 : it->second;
                    if (n < last[i]) failures.fetch_add(1);  // one writer per member: sizes only grow
                    last[i] = n;
                    (void)protocol_accepted(app, k);
                    (void)dial_status(app, k);
                }
                for (const auto& conn : peer_list(app))
                    if (conn) (void)conn->id();
                (void)all_members_refuse(app);
            }
        });
    }
    std::thread churn([&] {
        const auto key = public_key_from_node_id(coming_and_going).value();
        while (!done.load()) {
            add_room_member(app, room, coming_and_going);
            refresh_open_room(app);
            (void)apply_hello_maps(app, key, Json{{"logs", {{log_key(key), 1}}}});
            app.rooms.with([&](RoomList& rooms) {
                for (Room& r : rooms.list) std::erase(r.members, coming_and_going);
            });
            refresh_open_room(app);
        }
    });
    for (auto& t : writers) t.join();
    done.store(true);
    for (auto& t : readers) t.join();
    churn.join();
    EXPECT_EQ(failures.load(), 0);
    for (const Pc& other : others) {
        const PublicKey k = other.ep->node_id();
        EXPECT_EQ(peer_logs(app, k)->at(log_key(k)), rounds);
        // Each round counted a failed try and a short session.
        EXPECT_EQ(dial_status(app, k)->failed_tries, uint32_t(2 * rounds));
    }
}

}  // namespace
}  // namespace qvn::net
