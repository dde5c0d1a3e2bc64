// Upload pacing on an injected clock, and the traffic flow lists.

#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "net/flow.hpp"
#include "net/pacing.hpp"
#include "quic/quic_helpers.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Rates are in bytes per second: 2,500,000 B/s is 20 Mbit/s.
constexpr double mbit20 = 2'500'000.0;

struct PaceCase {
    const char* what;
    double rate;
    uint64_t bytes;
    bool background;
    nanoseconds a_ahead, b_ahead;  // where the timelines stand before, relative to now (negative: past)
    // An empty wait means the send is not booked and neither timeline moves.
    std::optional<nanoseconds> wait;
    nanoseconds a_after, b_after;
};

// One 65,536-byte chunk at 2.5 MB/s takes 26,214,400 ns. A timeline in the past books from now.
// Background sends also push timeline b four slots past the later of now and b. At 1 MB/s, with a
// at 100 ms, the wait ends at 165.536 ms and b moves to 4 × 65.536 ms. Rates below 1,250 B/s, and
// NaN, pace at that floor: 1,250 bytes take 1 s.
TEST(PaceSend, Figures) {
    const PaceCase cases[] = {
        {"idle, 20 Mbit/s", mbit20, 65536, false, -1s, -1s, 26'214'400ns, 26'214'400ns, -1s},
        {"second block at the same now", mbit20, 65536, false, 26'214'400ns, -1s, 52'428'800ns, 52'428'800ns, -1s},
        {"background while both are booked", mbit20, 65536, true, 5ms, 5ms, std::nullopt, 5ms, 5ms},
        {"background with an idle shared line", mbit20, 65536, true, -1s, 5ms, 26'214'400ns, 26'214'400ns,
         5ms + 4 * 26'214'400ns},
        {"background with its own line free", 1'000'000.0, 65536, true, 100ms, -1s, 165'536'000ns, 165'536'000ns,
         262'144'000ns},
        {"foreground never moves the background line", mbit20, 65536, false, 5ms, 7ms, 5ms + 26'214'400ns,
         5ms + 26'214'400ns, 7ms},
        {"8 Mbit/s chunk", 1'000'000.0, 65536, false, -1s, -1s, 65'536'000ns, 65'536'000ns, -1s},
        {"a limit below the floor paces at 1,250 B/s", 1e-300, 1250, false, -1s, -1s, 1s, 1s, -1s},
        {"NaN paces at the floor", std::nan(""), 1250, false, -1s, -1s, 1s, 1s, -1s},
    };
    // One now is shared by all cases, so the expected offsets are exact.
    const Instant now = MonoClock::now();
    for (const PaceCase& c : cases) {
        LimitClock clock{now + c.a_ahead, now + c.b_ahead};
        auto wait = pace_send(clock, now, c.bytes, c.background, c.rate);
        EXPECT_EQ(wait, c.wait) << c.what;
        EXPECT_EQ(clock.a - now, c.a_after) << c.what;
        EXPECT_EQ(clock.b - now, c.b_after) << c.what;
    }
}

TEST(PaceSend, IdleTimeIsNotSavedUpAndTheEndOfTimeHolds) {
    const Instant now = MonoClock::now();
    // Ten idle seconds give no credit; the wait is still one full slot.
    LimitClock clock{now - 10s, now - 10s};
    EXPECT_EQ(pace_send(clock, now, 65536, false, mbit20), MonoClock::duration(26'214'400ns));
    // Timelines already at Instant::max stay there and still yield a wait.
    LimitClock full{Instant::max(), Instant::max()};
    EXPECT_TRUE(pace_send(full, now, 65536, false, mbit20).has_value());
    EXPECT_EQ(full.a, Instant::max());
}

TEST(PaceSend, EightMbitPacesChunksAboutSixtyFiveMsApart) {
    // 30 foreground chunks booked back to back on an injected clock: each slot ends 65.536 ms later.
    const Instant start = MonoClock::now();
    LimitClock clock{start, start};
    Instant now = start;
    // Each call's wait moves now forward, so the chunks end 30 × 65.536 ms after the start.
    for (int i = 0; i < 30; ++i) now += *pace_send(clock, now, 65536, false, 1'000'000.0);
    EXPECT_EQ(now - start, MonoClock::duration(30 * 65'536'000ns));
}

TEST(SendPaced, ALimitChangeEndsTheWaitAtOnce) {
    App app(SigningKey::from_seed(std::array<uint8_t, 32>{}));
    // 0.08 Mbit/s is 10,000 B/s, so one chunk books about 6.55 s.
    app.limit_mbps.set(0.08);  // 10,000 B/s: a 65,536-byte chunk books 6.5 s
    // Resetting first puts both timelines at now, so the booking starts fresh.
    reset_upload_pacer(app);
    quic::testing::Runtime rt;
    std::atomic<bool> done{false};
    rt.spawn([&]() -> asio::awaitable<void> {
        co_await send_paced(app, 65536, false);
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load());
    const auto changed = MonoClock::now();
    // Raising the limit must wake the waiting send well before its booked 6.5 s.
    app.limit_mbps.set(100.0);
    ASSERT_TRUE(quic::testing::eventually([&] { return done.load(); }, 2s));
    EXPECT_LT(MonoClock::now() - changed, 1s);
    // The reset puts both timelines at now.
    reset_upload_pacer(app);
    auto c = app.limit_clock.get();
    EXPECT_EQ(c.a, c.b);
    EXPECT_LE(c.a, MonoClock::now());
}

quic::NodeId peer_id(uint8_t n) {
    // A node id with every byte set to n, so each n is a distinct peer.
    quic::NodeId id{};
    id.fill(n);
    return id;
}

TEST(Flow, ResultsOfPiecesAndLogs) {
    reset_flows();
    // A flow of 0 bytes is not listed.
    record_flow("in", peer_id(1), std::string(64, 'a'), 0);
    EXPECT_TRUE(flow_list().empty());
    record_flow("out", peer_id(1), std::string(64, 'a'), 10);
    record_flow("out", peer_id(1), std::string(64, 'a'), 10);

    const Json request{{"t", "follow"}, {"owner", std::string(64, 'b')}, {"capture", "7"}, {"series", "m"}};
    PieceFlowBase base = piece_flow_base(peer_id(2), request);
    // The expected result of each entry as its guard closes: the first, left incomplete, reads
    // "partial". The later two, marked complete, read "retry".
    const char* results[] = {"partial", "retry", "retry"};
    for (int i = 0; i < 3; ++i) {
        // The entry counts as running while its guard lives and is listed when the guard is reset.
        auto guard = note_flow("in", 5, base);
        EXPECT_EQ(running_flows().size(), 1u);
        guard->complete = i > 0;
        guard.reset();
        EXPECT_EQ(flow_list().back()["result"], results[i]);
    }
    { note_flow("in", 0, base)->complete = true; }
    // note_transfer marks the newest listed entry of piece 5 for this owner, capture and series,
    // as list[4] shows.
    note_transfer(std::string(64, 'b'), "7", "m", 5);

    auto list = flow_list();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0]["kind"], "log");
    // Owners appear cut to their first 10 characters.
    EXPECT_EQ(list[0]["owner"], "aaaaaaaaaa");
    EXPECT_EQ(list[1]["result"], "ok");
    EXPECT_EQ(list[2]["kind"], "history voice");
    EXPECT_EQ(list[4]["result"], "hash fail");  // the newest entry of piece 5
    EXPECT_EQ(list[5]["kind"], "init");
    EXPECT_EQ(list[5]["result"], "ok");
    EXPECT_TRUE(running_flows().empty());

    // A request without owner; the 1,501st entry pushes the oldest out.
    PieceFlowBase nobody = piece_flow_base(peer_id(3), Json{{"live", true}, {"series", "v"}});
    EXPECT_EQ(note_flow("out", 3, nobody)->complete, false);
    EXPECT_EQ(flow_list().back()["owner"], "");
    EXPECT_EQ(flow_list().back()["kind"], "live picture");
    // The list keeps at most flow_list_max entries, so these records push out every older one.
    for (int i = 0; i < 1500; ++i) record_flow("in", peer_id(4), "x", 1);
    EXPECT_EQ(flow_list().size(), flow_list_max);
    EXPECT_EQ(flow_list().front()["owner"], "x");
    // Flows are shared across tests, so the list is emptied again at the end.
    reset_flows();
}

}  // namespace
}  // namespace qvn::net
