// Duplicate connections: the new one is installed, replaces the old one, or is closed
// "duplicate" while the old one is pinged and closed "replaced" when it no longer answers.

#include "net/duplicate.hpp"

#include <gtest/gtest.h>

#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using quic::testing::seed_of;

// Answers every request stream of the connection with an empty answer while `on` is set.
asio::awaitable<void> answer_streams(std::shared_ptr<quic::PeerConn> conn, std::shared_ptr<std::atomic<bool>> on) {
    for (;;) {
        auto s = co_await conn->accept_bi(quic::no_deadline);
        if (!s) co_return;
        std::shared_ptr<quic::BiStream> stream = *s;
        auto got = co_await stream->read_to_end(4096, quic::deadline_in(1s));
        if (got && on->load()) (void)co_await stream->finish(quic::deadline_in(1s));
    }
}

class Duplicate : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = fake_->add(seed_of(1));
        b_ = fake_->add(seed_of(2));
        net_ = std::make_shared<PeerNet>(std::make_shared<App>(SigningKey::from_seed(seed_of(1))));
        kb_ = b_->node_id();
    }
    void TearDown() override {
        a_->close();
        b_->close();
    }
    void add_entry() {
        net_->app->peers.with([&](std::vector<PeerEntry>& p) { p.push_back(peer_entry_new(kb_, "b")); });
    }
    // A dials B; B's side of it answers requests while `answering` is set.
    std::shared_ptr<quic::PeerConn> a_dials() {
        auto c = rt_.run(a_->connect({kb_, {}, {}}, quic::deadline_in(1s))).value();
        auto far = rt_.run(b_->accept(quic::deadline_in(1s))).value();
        far_.push_back(far);
        rt_.spawn(answer_streams(far, answering_));
        return c;
    }
    bool check(std::shared_ptr<quic::PeerConn> c) { return rt_.run(check_duplicate(net_, kb_, std::move(c), 200ms)); }
    std::shared_ptr<quic::PeerConn> installed() {
        return net_->app->peers.with([](auto& p) { return p.front().connection; });
    }
    static std::string closed_with(const std::shared_ptr<quic::PeerConn>& c) {
        auto why = c->close_reason();
        return why ? why->reason : "open";
    }

    Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::shared_ptr<quic::Endpoint> a_, b_;
    std::shared_ptr<PeerNet> net_;
    PublicKey kb_{};
    std::vector<std::shared_ptr<quic::PeerConn>> far_;
    std::shared_ptr<std::atomic<bool>> answering_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(Duplicate, NoEntryClosesTheNewConnection) {
    auto c = a_dials();
    EXPECT_FALSE(check(c));
    EXPECT_EQ(closed_with(c), "duplicate");
    EXPECT_EQ(closed_with(far_.back()), "duplicate");  // what the other PC reads
}

TEST_F(Duplicate, InstallsWithoutLiveOldConnection) {
    add_entry();
    auto first = a_dials();
    EXPECT_TRUE(check(first));
    EXPECT_TRUE(check(first));  // its own connection does not count as an old one
    EXPECT_EQ(closed_with(first), "open");
    first->close(0, "gone");
    auto second = a_dials();
    EXPECT_TRUE(check(second));
    EXPECT_EQ(installed(), second);
    EXPECT_EQ(closed_with(second), "open");
}

TEST_F(Duplicate, SameSideRedialKeepsTheOldOneWhileItAnswers) {
    add_entry();
    auto old = a_dials();
    ASSERT_TRUE(check(old));
    auto redial = a_dials();
    EXPECT_FALSE(check(redial));
    EXPECT_EQ(closed_with(redial), "duplicate");
    EXPECT_EQ(closed_with(old), "open");  // answered its ping
    EXPECT_EQ(installed(), old);

    answering_->store(false);  // the old one stops answering: it gives way within the ping limit
    auto third = a_dials();
    EXPECT_FALSE(check(third));
    EXPECT_EQ(closed_with(third), "duplicate");
    EXPECT_EQ(closed_with(old), "replaced");
    auto fourth = a_dials();
    EXPECT_TRUE(check(fourth));
    EXPECT_EQ(installed(), fourth);
}

TEST_F(Duplicate, WinnerOfASimultaneousDialReplacesTheOldOne) {
    add_entry();
    // B dials A (A accepts it), then A dials B: the survivor is the one the smaller id dialed.
    auto b_dial = rt_.run(b_->connect({a_->node_id(), {}, {}}, quic::deadline_in(1s))).value();
    auto accepted = rt_.run(a_->accept(quic::deadline_in(1s))).value();
    rt_.spawn(answer_streams(b_dial, answering_));
    ASSERT_TRUE(check(accepted));
    auto mine = a_dials();
    const PublicKey ka = a_->node_id();
    const bool a_smaller = std::lexicographical_compare(ka.begin(), ka.end(), kb_.begin(), kb_.end());
    EXPECT_EQ(check(mine), a_smaller);
    EXPECT_EQ(closed_with(accepted), a_smaller ? "replaced" : "open");
    EXPECT_EQ(closed_with(mine), a_smaller ? "open" : "duplicate");
}

}  // namespace
}  // namespace qvn::net
