// The speed test: its figures, its request, and the exchange with an answering member and with a
// silent one.

#include <gtest/gtest.h>

#include <cmath>

#include "app/app.hpp"
#include "net/speed.hpp"
#include "quic/quic_helpers.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;

TEST(SpeedResult, Figures) {
    struct Case {
        uint64_t bytes;
        std::chrono::nanoseconds took;
        double mbps;
    };
    const Case cases[] = {
        {2'097'190, 1600ms, 10.5},   // 10.48595
        {2'097'152, 500ms, 33.6},    // 33.554
        {125'000, 1s, 1.0},
        {6'250, 1s, 0.1},            // 0.05 rounds away from zero
        {0, 1s, 0.0},
    };
    for (const Case& c : cases) {
        const Json r = speed_result(c.bytes, c.took, c.bytes, c.took, PathSummary{"direct", 12, {}});
        EXPECT_DOUBLE_EQ(r["up_mbps"].get<double>(), c.mbps) << c.bytes;
        EXPECT_DOUBLE_EQ(r["down_mbps"].get<double>(), c.mbps) << c.bytes;
        EXPECT_EQ(r["rtt_ms"], 12u);
        EXPECT_EQ(r["path"], "direct");
    }
    const Json instant = speed_result(1, 0ns, 0, 0ns, PathSummary{});
    EXPECT_TRUE(std::isfinite(instant["up_mbps"].get<double>()));
    EXPECT_GT(instant["up_mbps"].get<double>(), 1e9);
    EXPECT_EQ(instant["path"], "none");
    EXPECT_EQ(instant["rtt_ms"], 0u);
}

TEST(SpeedRequest, IsTwoMebibytesAndThirtyEightBytes) {
    EXPECT_EQ(to_json_text(speed_request()).size(), 2'097'190u);
    EXPECT_EQ(to_json_text(speed_request()).substr(0, 22), R"({"bytes":2097152,"pad")");
}

class SpeedExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.connect(rt_));
        app_.limit_mbps.set(1000.0);
        member_.limit_mbps.set(1000.0);
    }
    // The member reads the whole request, then answers it (or closes with nothing).
    static asio::awaitable<void> member_side(App& app, std::shared_ptr<quic::PeerConn> conn, bool answer,
                                             std::shared_ptr<uint64_t> asked) {
        auto s = co_await conn->accept_bi(quic::deadline_in(10s));
        if (!s) co_return;
        std::shared_ptr<quic::BiStream> stream = *s;
        auto request = co_await stream->read_to_end(4'194'304, quic::deadline_in(10s));
        if (!request) co_return;
        *asked = request->size();
        auto parsed = parse_json(*request);
        if (answer && parsed)
            (void)co_await answer_speed(app, stream, *parsed);
        else
            (void)co_await stream->finish(quic::deadline_in(10s));
        (void)co_await stream->wait_delivered(quic::deadline_in(10s));
    }
    Result<Json> measure(bool answer) {
        rt_.spawn(member_side(member_, pair_.ba, answer, asked_));
        return rt_.run(speed_exchange(app_, pair_.ab, to_json_text(speed_request()), quic::deadline_in(20s)));
    }

    Runtime rt_;
    quic::testing::FakePair pair_;
    App app_{SigningKey::generate()}, member_{SigningKey::generate()};
    std::shared_ptr<uint64_t> asked_ = std::make_shared<uint64_t>(0);
};

TEST_F(SpeedExchange, AnAnsweringMemberGivesBothRates) {
    auto r = measure(true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*asked_, 2'097'190u);
    EXPECT_GT((*r)["up_mbps"].get<double>(), 0.0);
    EXPECT_GT((*r)["down_mbps"].get<double>(), 0.0);
    EXPECT_TRUE((*r)["path"].is_string());
}

TEST_F(SpeedExchange, ASilentMemberGivesNoReply) {
    auto r = measure(false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), no_reply);
}

}  // namespace
}  // namespace qvn::net
