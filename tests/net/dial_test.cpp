// The dial loop: the back-off table, redialing a member that drops the connection, counting
// failed attempts, leaving a member alone while its own connection lasts, and stopping.

#include "net/dial.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/duplicate.hpp"
#include "net/runtime.hpp"
#include "ops/support.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/lifecycle.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using quic::testing::seed_of;

// Worked waits: no failures spans 1.5 s (byte 0) to 2.5 s (byte 255); failures level off, 4 and
// UINT32_MAX both giving 22.5 s at byte 0; one refusal is 30 s and each further one doubles it (7
// gives 30·2⁶ = 1920 s) up to the 3600 s cap from 8 on, with no overflow at 4000000000; other
// gives 300 s but does not lower the refusal cap.
TEST(Backoff, Table) {
    struct Case {
        uint32_t failures, refusals;
        bool other;
        uint8_t byte;
        std::chrono::nanoseconds wait;
    };
    const std::vector<Case> cases = {
        {0, 0, false, 0, 1500ms},    {0, 0, false, 255, 2500ms}, {1, 0, false, 0, 3s},
        {2, 0, false, 255, 10s},     {3, 0, false, 0, 12s},      {4, 0, false, 0, 22500ms},
        {9, 0, false, 255, 37500ms}, {0, 1, false, 255, 30s},    {0, 7, false, 0, 1920s},
        {0, 8, false, 0, 3600s},     {0, 4000000000u, false, 0, 3600s},
        {0, 0, true, 255, 300s},     {0, 8, true, 0, 3600s},
        {UINT32_MAX, 0, false, 0, 22500ms},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.failures << "/" << k.refusals << "/" << k.other << "/" << int(k.byte));
        EXPECT_EQ(backoff_wait(k.failures, k.refusals, k.other, k.byte), k.wait);
    }
    // In between, the jitter moves with the byte.
    auto mid = backoff_wait(0, 0, false, 128);
    EXPECT_GT(mid, 1990ms);
    EXPECT_LT(mid, 2010ms);
}

// Polls every 5 ms until done or the limit passes, then checks once more, so a condition met right
// at the limit still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// The member's side: accepts every connection and closes it at once.
asio::awaitable<void> dropping_member(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<std::atomic<int>> accepted) {
    // Each accepted connection is counted before it is closed, so accepted_ counts dials that got
    // through; the loop ends when accept fails.
    for (;;) {
        auto c = co_await ep->accept(quic::no_deadline);
        if (!c) co_return;
        ++*accepted;
        (*c)->close(0, "bye");
    }
}

// The app's own endpoint is mine_, and the peer table holds one entry, for member_, the key the
// dial loop is started for.
class Dial : public qvn::testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        net_ = std::make_shared<PeerNet>(app_);
        mine_ = fake_->add(app_->identity.seed());
        app_->endpoint = mine_;
        member_ = fake_->add(seed_of(9));
        member_key_ = member_->node_id();
        app_->peers.with([&](std::vector<PeerEntry>& p) { p.push_back(peer_entry_new(member_key_, "m")); });
        // Scales the back-off waits: 1.5 to 2.5 s become 15 to 25 ms, so several rounds fit in
        // these tests' sleeps.
        timing_.wait_scale = 0.01;
    }
    void TearDown() override {
        // The loop is aborted and seen to finish before the endpoints are closed.
        if (loop_) loop_->abort();
        EXPECT_TRUE(!loop_ || eventually([&] { return loop_->finished(); }));
        mine_->close();
        member_->close();
        OpsFixture::TearDown();
    }
    void start_loop() { loop_ = spawn_abortable(rt_.io.get_executor(), dial_loop(net_, member_key_, timing_)); }
    void start_member() { rt_.spawn(dropping_member(member_, accepted_)); }
    // Returns a default PeerEntry when the table is empty.
    PeerEntry entry() {
        return app_->peers.with([](auto& p) { return p.empty() ? PeerEntry{} : p.front(); });
    }
    size_t count_in_log(const std::string& text) {
        std::string log = log_text();
        size_t n = 0;
        // Counts hits in the log, moving one character past each one.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::shared_ptr<PeerNet> net_;
    std::shared_ptr<quic::Endpoint> mine_, member_;
    PublicKey member_key_{};
    DialTiming timing_;
    std::shared_ptr<TaskHandle> loop_;
    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Dial, RedialsAMemberThatDropsAndStopsWhenAborted) {
    start_member();
    start_loop();
    // Three accepts means the loop dialed again at least twice after drops.
    ASSERT_TRUE(eventually([&] { return *accepted_ >= 3; }));
    EXPECT_GE(entry().failures, 2u);  // each short session counts against the member
    // After the abort no accept comes in during 200 ms, so no dial was left running.
    loop_->abort();
    ASSERT_TRUE(eventually([&] { return loop_->finished(); }));
    const int seen = *accepted_;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(*accepted_, seen);
}

TEST_F(Dial, CountsFailedAttemptsAndLogsTheStreakOnce) {
    // While the member is unreachable each failed connect raises failures; once reachable, the
    // streak is logged as one summary line.
    fake_->set_reachable(member_key_, false);
    start_member();
    start_loop();
    ASSERT_TRUE(eventually([&] { return entry().failures >= 3; }));
    fake_->set_reachable(member_key_, true);
    ASSERT_TRUE(eventually([&] { return *accepted_ >= 1; }));
    loop_->abort();
    ASSERT_TRUE(eventually([&] { return loop_->finished(); }));
    EXPECT_EQ(count_in_log(" connect failed: "), 1u);  // one note per streak
    EXPECT_EQ(count_in_log(" connect attempts failed in a row, then reachable"), 1u);
}

TEST_F(Dial, LeavesTheMemberAloneWhileItsOwnConnectionLasts) {
    start_loop();
    auto theirs = rt_.run(member_->connect({mine_->node_id(), {}, {}}, quic::deadline_in(1s))).value();
    auto here = rt_.run(mine_->accept(quic::deadline_in(1s))).value();
    // The member's own inbound connection is registered through check_duplicate; while it stays
    // open the loop does not dial.
    ASSERT_TRUE(rt_.run(check_duplicate(net_, member_key_, here)));
    start_member();
    std::this_thread::sleep_for(150ms);  // several back-off rounds at this scale
    EXPECT_EQ(*accepted_, 0);
    theirs->close(0, "bye");
    EXPECT_TRUE(eventually([&] { return *accepted_ >= 1; }));
}

TEST_F(Dial, EndsWhenTheMemberHasNoEntry) {
    start_member();
    // The peer table is emptied before the loop starts, so the loop finds no entry and ends
    // without dialing.
    app_->peers.set({});
    start_loop();
    EXPECT_TRUE(eventually([&] { return loop_->finished(); }));
    EXPECT_EQ(*accepted_, 0);
}

TEST_F(Dial, NoDialWhileEveryMemberRefuses) {
    // With one refusal the scaled wait is only 3 ms, yet no dial arrives in 100 ms: a refusing
    // member is not dialed.
    app_->peers.with([](auto& p) { p.front().refusals = 1; });
    timing_.wait_scale = 0.0001;  // the 30 s penalty becomes 3 ms
    start_member();
    start_loop();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*accepted_, 0);
}

}  // namespace
}  // namespace qvn::net
