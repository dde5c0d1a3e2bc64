// The request exchange: one JSON request per stream, the answer read to its end within the limit.

#include <gtest/gtest.h>

#include "net/peer_requests.hpp"
#include "quic/quic_helpers.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;

// Answers one stream with `answer` and hands back the request bytes it read.
asio::awaitable<void> answer_once(std::shared_ptr<quic::PeerConn> conn, std::string answer,
                                  std::shared_ptr<std::string> seen) {
    auto s = co_await conn->accept_bi(quic::deadline_in(5s));
    if (!s) co_return;
    std::shared_ptr<quic::BiStream> stream = *s;
    auto req = co_await stream->read_to_end(request_limit, quic::deadline_in(5s));
    if (req) *seen = *req;
    (void)co_await stream->write(std::move(answer), true, quic::deadline_in(5s));
    (void)co_await stream->wait_delivered(quic::deadline_in(5s));
}

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        reset_peer_message_counts();
        ASSERT_TRUE(pair_.connect(rt_));
    }
    Result<std::string> ask(Json request, std::string answer) {
        rt_.spawn(answer_once(pair_.ba, std::move(answer), seen_));
        return rt_.run(exchange_request(pair_.ab, std::move(request), quic::deadline_in(5s)));
    }

    Runtime rt_;
    quic::testing::FakePair pair_;
    std::shared_ptr<std::string> seen_ = std::make_shared<std::string>();
};

TEST_F(Exchange, SendsCompactJsonAndReturnsTheWholeAnswer) {
    auto r = ask(Json{{"t", "asks"}, {"room", "ab12cd34"}, {"asks", Json::array()}}, "ok");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "ok");
    EXPECT_EQ(*seen_, R"({"asks":[],"room":"ab12cd34","t":"asks"})");
    const size_t asks_bytes = seen_->size();
    auto empty = ask(Json{{"t", "pull"}}, "");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());  // an empty answer is no error here

    auto counts = peer_message_counts();
    EXPECT_EQ(counts["out"]["asks"].count, 1u);
    EXPECT_EQ(counts["out"]["asks"].bytes, asks_bytes);
    EXPECT_EQ(counts["out"]["pull"].count, 1u);
}

TEST_F(Exchange, CountsWithoutKindAsQuestionMark) {
    auto r = ask(Json{{"x", 1}}, "");
    ASSERT_TRUE(r.ok());
    auto counts = peer_message_counts();
    EXPECT_EQ(counts["out"]["?"].count, 1u);
    EXPECT_EQ(counts["out"]["?"].bytes, std::string(R"({"x":1})").size());
    count_peer_message("out", std::string("t"), UINT64_MAX);
    count_peer_message("out", std::string("t"), 5);
    EXPECT_EQ(peer_message_counts()["out"]["t"].bytes, UINT64_MAX);  // saturates, never wraps
}

TEST_F(Exchange, AtMostSixtyFourKindsThenOtherPerDirection) {
    reset_peer_message_counts();
    for (int i = 0; i < 65; ++i) count_peer_message("in", "t" + std::to_string(i), 1);
    count_peer_message("in", std::string("t3"), 1);  // a known kind still counts as itself
    count_peer_message("out", std::string("t3"), 1);  // the 64 are (direction, kind) pairs
    auto counts = peer_message_counts();
    EXPECT_EQ(counts["in"].size(), 65u);  // 64 kinds and "other"
    EXPECT_EQ(counts["in"]["other"].count, 1u);
    EXPECT_EQ(counts["in"].count("t64"), 0u);
    EXPECT_EQ(counts["in"]["t3"].count, 2u);
    EXPECT_EQ(counts["out"].size(), 1u);
    EXPECT_EQ(counts["out"]["other"].count, 1u);
    reset_peer_message_counts();
}

TEST_F(Exchange, AnswerLimitIsInclusive) {
    auto at_limit = ask(Json{{"t", "speed"}}, std::string(answer_limit, 'x'));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(at_limit->size(), answer_limit);
    auto over = ask(Json{{"t", "speed"}}, std::string(answer_limit + 1, 'x'));
    EXPECT_FALSE(over.ok());
}

TEST_F(Exchange, TimeOutAbandonsTheStream) {
    // Nobody answers on b.
    auto r = rt_.run(request_with_timeout(pair_.ab, Json{{"t", "ping"}}, 50ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), request_timed_out);
}

TEST(PeerFields, LenientReaders) {
    Json req = parse_json(R"({"s":"x","n":5,"neg":-1,"f":1.5,"b":true,"bs":"true","bn":1})").value();
    EXPECT_EQ(text_of(req, "s"), "x");
    EXPECT_EQ(text_of(req, "n"), "");
    EXPECT_EQ(text_of(req, "missing"), "");
    EXPECT_EQ(count_of(req, "n"), 5u);
    EXPECT_EQ(count_of(req, "neg"), 0u);
    EXPECT_EQ(count_of(req, "f"), 0u);
    EXPECT_TRUE(flag_of(req, "b"));
    EXPECT_FALSE(flag_of(req, "bs"));
    EXPECT_FALSE(flag_of(req, "bn"));
    EXPECT_EQ(text_of(Json::array(), "s"), "");
    EXPECT_EQ(request_kind(Json{{"t", 7}}), std::nullopt);
}

TEST(PeerRequests, PrioritiesMapToDistinctUrgenciesInOrder) {
    // Requests first, an unprioritised stream (the endpoint's urgency 3) after every lane above 0,
    // and each piece lane below it keeps its own place.
    EXPECT_EQ(urgency_for(3), 0);
    EXPECT_EQ(urgency_for(2), 1);
    EXPECT_EQ(urgency_for(1), 2);
    EXPECT_EQ(urgency_for(0), 3);
    EXPECT_EQ(urgency_for(-1), 4);
    EXPECT_EQ(urgency_for(-2), 5);
    EXPECT_EQ(urgency_for(-3), 6);
    EXPECT_EQ(urgency_for(99), 0);
    EXPECT_EQ(urgency_for(-99), 7);
}

}  // namespace
}  // namespace qvn::net
