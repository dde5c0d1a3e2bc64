// The relay watcher's switching rules in virtual time, and the relay list, hints and path views.

#include <gtest/gtest.h>

#include <functional>

#include "net/relay_watcher.hpp"
#include "net/relays.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

const std::string A = "https://a.example/", B = "https://b.example/", C = "https://c.example/";

// Runs the watcher once a second from t = 1 s to `until`; `home(t, current relay)` says whether the endpoint
// reports a home relay at that tick. Records every switch with its second and log line.
struct Sim {
    Instant t0 = Instant{} + 1000s;
    RelayWatchState st;
    std::vector<std::string> list;
    struct Event {
        int at;
        std::string add, remove, logged;
    };
    std::vector<Event> events;

    explicit Sim(std::vector<std::string> l) : st(start_watch_state(l, Instant{} + 1000s)), list(std::move(l)) {}

    std::string current() const { return relay_list(st.stored)[st.current]; }

    void run(int until, const std::function<bool(int, const std::string&)>& home) {
        for (int s = 1; s <= until; ++s) tick(s, home(s, current()));
    }
    void tick(int s, bool home) {
        Instant now = t0 + std::chrono::seconds(s);
        if (home) st.last_seen = now;
        auto step = relay_watch_step(st, list, now);
        if (step.switched)
            events.push_back({s, step.change ? step.change->add : "", step.change ? step.change->remove : "",
                              step.logged});
    }
};

TEST(RelayWatcher, SingleRelayNeverSwitches) {
    Sim sim({A});
    sim.run(400, [](int, const std::string&) { return false; });
    EXPECT_TRUE(sim.events.empty());
}

TEST(RelayWatcher, FirstDownFromStartThenSecondFails) {
    Sim sim({A, B, C});
    // A never answers; B answers until second 50.
    sim.run(80, [](int s, const std::string& cur) { return cur == B && s <= 50; });
    ASSERT_EQ(sim.events.size(), 2u);
    EXPECT_EQ(sim.events[0].at, 20);
    EXPECT_EQ(sim.events[0].add, B);
    EXPECT_EQ(sim.events[0].remove, A);
    EXPECT_EQ(sim.events[0].logged, "");  // A never gave a home relay
    EXPECT_EQ(sim.events[1].at, 70);
    EXPECT_EQ(sim.events[1].add, C);
    EXPECT_EQ(sim.events[1].logged, "relay " + B + " is down, using " + C);
}

TEST(RelayWatcher, BothDownGoesRoundAndLogsTheWrap) {
    Sim sim({A, B});
    sim.run(40, [](int, const std::string&) { return false; });
    ASSERT_EQ(sim.events.size(), 2u);
    EXPECT_EQ(sim.events[0].at, 20);
    EXPECT_EQ(sim.events[0].logged, "");
    EXPECT_EQ(sim.events[1].at, 40);
    EXPECT_EQ(sim.events[1].add, A);
    EXPECT_EQ(sim.events[1].remove, B);
    EXPECT_EQ(sim.events[1].logged, "trying relay " + A + " again");
}

TEST(RelayWatcher, ReturnsToTheFirstAfter300sEvenWhenTheSecondWorks) {
    Sim sim({A, B});
    sim.run(330, [](int, const std::string& cur) { return cur == B; });
    ASSERT_EQ(sim.events.size(), 2u);
    EXPECT_EQ(sim.events[0].at, 20);
    EXPECT_EQ(sim.events[1].at, 320);
    EXPECT_EQ(sim.events[1].add, A);
    EXPECT_EQ(sim.events[1].logged, "trying relay " + A + " again");
}

TEST(RelayWatcher, ChangedListMovesToItsFirstWithoutALine) {
    Sim sim({A, B});
    sim.run(5, [](int, const std::string&) { return true; });
    sim.list = {C, A};
    sim.tick(6, true);
    ASSERT_EQ(sim.events.size(), 1u);
    EXPECT_EQ(sim.events[0].add, C);
    EXPECT_EQ(sim.events[0].remove, A);
    EXPECT_EQ(sim.events[0].logged, "");
    EXPECT_EQ(sim.current(), C);
    // A new list whose first relay is the one in use changes nothing on the endpoint.
    sim.list = {C};
    sim.tick(7, true);
    ASSERT_EQ(sim.events.size(), 2u);
    EXPECT_EQ(sim.events[1].add, "");
    EXPECT_EQ(sim.current(), C);
}

TEST(RelayWatcher, EmptyListUsesTheMakersRelay) {
    auto l = relay_list({});
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], maker_relay_url);
    EXPECT_EQ(startup_relay_set({}), std::vector<std::string>{maker_relay_url});
    EXPECT_EQ(startup_relay_set({B, C}), std::vector<std::string>{B});
    EXPECT_EQ(relay_entry(A).port, 7842);
}

TEST(Relays, SettingKeepsRelayUrlsOnlyInStandardForm) {
    Json v = Json::array({"  https://A.example  ", "http://b.example/", 5, "https://a.example/", "", nullptr});
    EXPECT_EQ(relay_urls_from_setting(v), (std::vector<std::string>{A, A}));
    EXPECT_TRUE(relay_urls_from_setting(Json("https://a.example/")).empty());
}

TEST(Relays, HintsPutTheInviteOrTheAnnouncedRelayFirst) {
    const std::string inviter(64, 'a'), other(64, 'b');
    Room pending;
    pending.id = "r1";
    pending.invite = std::make_pair(inviter, std::string("token"));
    pending.via = " https://c.example ";
    // The inviter of a pending room: the invite's relay first, then the list in use.
    EXPECT_EQ(relay_hint_urls(pending, inviter, std::nullopt, {A, B}), (std::vector<std::string>{C, A, B}));
    // Any other member: the relay it announced; no duplicates.
    EXPECT_EQ(relay_hint_urls(pending, other, B, {A, B}), (std::vector<std::string>{B, A}));
    // No open room: only the list in use (the defaults when empty).
    EXPECT_EQ(relay_hint_urls(std::nullopt, other, B, {A}), std::vector<std::string>{A});
    EXPECT_EQ(relay_hint_urls(std::nullopt, other, std::nullopt, {}), default_relays());
}

TEST(Relays, PathSummaries) {
    quic::PathInfo relayed;
    relayed.kind = "relay";
    relayed.relay_host = "relay.example";
    relayed.rtt_ms = 12.9;
    auto s = path_summary(relayed);
    EXPECT_EQ(s.path, "relay");
    EXPECT_EQ(s.rtt_ms, 12);
    EXPECT_EQ(s.relay, "relay.example");
    quic::PathInfo direct;
    direct.rtt_ms = 0.4;
    EXPECT_EQ(path_summary(direct).path, "direct");
    EXPECT_EQ(path_summary(direct).rtt_ms, 0);
    EXPECT_FALSE(path_summary(direct).relay);
    quic::PathInfo odd;
    odd.kind = "bluetooth";
    EXPECT_EQ(path_summary(odd).path, "other");
    auto none = path_summary(std::nullopt);
    EXPECT_EQ(none.path, "none");
    EXPECT_EQ(none.rtt_ms, 0);
    EXPECT_EQ(path_kind(nullptr).path, "none");
}

TEST(Relays, ReachableHaveDropsVideoWithoutADirectConnection) {
    std::map<std::string, uint64_t> have{{"rec1/node/1/v", 4}, {"rec1/node/1/m", 4}, {"v", 1}, {"rec/vv", 2}};
    auto r = reachable_have(have, nullptr);
    EXPECT_EQ(r, (std::map<std::string, uint64_t>{{"rec1/node/1/m", 4}, {"rec/vv", 2}}));
}

}  // namespace
}  // namespace qvn

#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

size_t relay_records(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    size_t n = 0;
    for (size_t at = text.find("\"k\":\"relay\""); at != std::string::npos; at = text.find("\"k\":\"relay\"", at + 1))
        ++n;
    return n;
}

TEST(AnnounceRelay, OncePerRoomAndRelayAndNotWhenTheLogHasIt) {
    test::TempDir dir("qvn-announce");
    ASSERT_TRUE(log_testing::point_log_at(dir.path));
    auto app = std::make_shared<App>(SigningKey::generate());
    app->data_dir = dir.path;
    std::filesystem::create_directories(dir.path / "rooms" / "r1" / "logs");
    RoomList rooms;
    Room r;
    r.id = "r1";
    rooms.list.push_back(r);
    rooms.active = "r1";
    app->rooms.set(rooms);
    auto log = *room_log_path(*app, "r1", own_id_text(*app));

    RelayWatchState st = start_watch_state({}, MonoClock::now());
    announce_relay(*app, A, st);
    announce_relay(*app, A, st);
    EXPECT_EQ(relay_records(log), 1u);
    // A new start: the log already names the relay.
    RelayWatchState fresh = start_watch_state({}, MonoClock::now());
    announce_relay(*app, A, fresh);
    EXPECT_EQ(relay_records(log), 1u);
    EXPECT_TRUE(fresh.announced.has_value());
    // A change of the home relay writes again.
    announce_relay(*app, B, fresh);
    EXPECT_EQ(relay_records(log), 2u);
    // A pending room is not the current room: nothing is written.
    app->rooms.with([](RoomList& l) { l.list[0].invite = std::make_pair(std::string(64, 'a'), std::string("t")); });
    RelayWatchState third = start_watch_state({}, MonoClock::now());
    announce_relay(*app, C, third);
    EXPECT_EQ(relay_records(log), 2u);
    log_testing::stop_log();
}

}  // namespace
}  // namespace qvn

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "quic/fake.hpp"

namespace qvn {
namespace {

TEST(RelayWatchTick, SwitchAddsTheNextThenRemovesTheOld) {
    auto net = quic::FakeNetwork::make();
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    quic::EndpointConfig cfg;
    cfg.relay_urls = {A};
    std::shared_ptr<quic::Endpoint> ep = net->add(seed, cfg);
    auto app = std::make_shared<App>(SigningKey::generate());
    app->relay_servers.set({A, B});
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    Instant t0 = MonoClock::now();
    RelayWatchState st = start_watch_state({A, B}, t0);
    // The fake reports its first relay as home: A works, nothing changes.
    quic::run_blocking(io, relay_watch_tick(app, ep, st, t0 + 25s));
    EXPECT_EQ(ep->relay_urls(), std::vector<std::string>{A});
    EXPECT_EQ(st.last_seen, t0 + 25s);
    // A new list moves the endpoint to its first relay within one tick.
    app->relay_servers.set({C, B});
    quic::run_blocking(io, relay_watch_tick(app, ep, st, t0 + 26s));
    EXPECT_EQ(ep->relay_urls(), std::vector<std::string>{C});
    EXPECT_EQ(st.current, 0u);
    // A closed endpoint: the state still moves, the set does not.
    ep->close();
    app->relay_servers.set({B});
    quic::run_blocking(io, relay_watch_tick(app, ep, st, t0 + 27s));
    EXPECT_EQ(st.stored, std::vector<std::string>{B});

    guard.reset();
    runner.join();
}

}  // namespace
}  // namespace qvn
