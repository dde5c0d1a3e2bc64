// Member clock offsets: the sample filter, the checked offset arithmetic, and the ping step over
// a connection (published in the peer entry and as an "offset" record).

#include "net/offsets.hpp"

#include <gtest/gtest.h>

#include "net/clock.hpp"
#include "net/sync_support.hpp"
#include "roomlog/log.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using Chosen = std::optional<std::pair<int64_t, int64_t>>;

TEST(OffsetSamples, ChoiceRules) {
    std::vector<OffsetSample> s;
    EXPECT_EQ(choose_offset_sample(s, std::nullopt, 1), Chosen{});
    EXPECT_EQ(choose_offset_sample(s, OffsetSample{40, 5, 0}, 1), (Chosen{{40, 5}}));
    EXPECT_EQ(s.front().epoch, 1u);  // stamped with the current count
    // Same rtt: the smaller offset wins; otherwise the shorter round trip, also when older.
    EXPECT_EQ(choose_offset_sample(s, OffsetSample{40, -3, 1}, 1), (Chosen{{40, -3}}));
    EXPECT_EQ(choose_offset_sample(s, OffsetSample{90, -900, 1}, 1), (Chosen{{40, -3}}));
    EXPECT_EQ(choose_offset_sample(s, std::nullopt, 1), (Chosen{{40, -3}}));
    // Nine valid samples keep only the last 8.
    s.clear();
    for (int i = 0; i < 9; ++i) choose_offset_sample(s, OffsetSample{10 + i, i, 1}, 1);
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(choose_offset_sample(s, std::nullopt, 1), (Chosen{{11, 1}}));
    // A new time-server measurement empties the list.
    EXPECT_EQ(choose_offset_sample(s, std::nullopt, 2), Chosen{});
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(choose_offset_sample(s, OffsetSample{70, 7, 0}, 2), (Chosen{{70, 7}}));
    EXPECT_EQ(s.size(), 1u);
}

TEST(OffsetSamples, OffsetArithmeticIsChecked) {
    EXPECT_EQ(ping_offset_us(1'000'250'000, 40'000, 1'000'000'000 - 20'000), 250'000);
    EXPECT_EQ(ping_offset_us(100, 3, 0), 99);  // 3 / 2 cut to 1
    EXPECT_EQ(ping_offset_us(0, -3, 0), 1);    // cut toward zero
    EXPECT_EQ(ping_offset_us(INT64_MIN, 2, 0), std::nullopt);
    EXPECT_EQ(ping_offset_us(0, 0, INT64_MIN), std::nullopt);
    EXPECT_EQ(ping_offset_us(max_member_offset_us + 1, 0, 0), std::nullopt);
    EXPECT_EQ(ping_offset_us(-max_member_offset_us, 0, 0), -max_member_offset_us);
}

class Ping : public testing::TwoPcs {};

TEST_F(Ping, PublishesTheChosenSample) {
    std::vector<OffsetSample> samples;
    const uint64_t before = log_file_length(log_of(a_, a_.id));
    for (int i = 0; i < 3; ++i) {
        auto done = rt_.run(ping_member(a_.net, b_.ep->node_id(), ab_, room_, samples));
        ASSERT_TRUE(done) << done.error();
    }
    EXPECT_EQ(samples.size(), 3u);
    auto offset = a_.app->peers.with([&](auto& p) { return find_entry(p, b_.ep->node_id())->offset_us; });
    ASSERT_TRUE(offset.has_value());
    EXPECT_LT(std::abs(*offset), 200'000);  // one process, one clock
    auto records = read_log_frames(log_of(a_, a_.id), before).records;
    ASSERT_EQ(records.size(), 3u);  // one record per counted ping
    EXPECT_EQ(records[2]["k"], "offset");
    EXPECT_EQ(records[2]["peer"], b_.id.substr(0, 10));
    EXPECT_EQ(records[2]["offset_us"], *offset);
    EXPECT_TRUE(records[2]["rtt_us"].is_number_integer());
}

TEST_F(Ping, AnswerOfAnyOtherLengthFails) {
    for (size_t length : {0u, 7u, 9u}) {
        auto liar = fake_->add(quic::testing::seed_of(uint8_t(20 + length)));
        auto out = rt_.run(a_.ep->connect(quic::DialTarget{liar->node_id(), {}, {}}, quic::deadline_in(1s))).value();
        auto in = rt_.run(liar->accept(quic::deadline_in(1s))).value();
        rt_.spawn([in, length]() -> asio::awaitable<void> {
            auto stream = co_await in->accept_bi(quic::no_deadline);
            if (!stream) co_return;
            (void)co_await (*stream)->read_to_end(1000, quic::no_deadline);
            (void)co_await (*stream)->write(std::string(length, 'x'), true, quic::no_deadline);
        });
        std::vector<OffsetSample> samples;
        auto done = rt_.run(ping_member(a_.net, liar->node_id(), out, room_, samples));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), ping_not_answered);
        EXPECT_TRUE(samples.empty());
        liar->close();
    }
}

}  // namespace
}  // namespace qvn::net
