// The answering side: the one gate, the kinds built so far, and the checks on path parts.

#include "net/peer_handler.hpp"

#include <gtest/gtest.h>

#include "net/peer_requests.hpp"
#include "ops/support.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using quic::testing::seed_of;

class Handler : public qvn::testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        reset_peer_message_counts();
        peer_ = std::make_shared<PeerNet>(app_);
        a_ = fake_->add(app_->identity.seed());
        b_ = fake_->add(seed_of(2));
        b_key_ = b_->node_id();
        ba_ = rt_.run(b_->connect(quic::DialTarget{a_->node_id(), {}, {}}, quic::deadline_in(1s))).value();
        ab_ = rt_.run(a_->accept(quic::deadline_in(1s))).value();
        rt_.spawn(serve_peer_streams(peer_, ab_));
        room_ = make_room(*app_, "R");
    }
    void TearDown() override {
        a_->close();
        b_->close();
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    std::string ask(Json req) {
        auto r = rt_.run(request_with_timeout(ba_, std::move(req), 2s));
        return r ? *r : "failed: " + r.error();
    }
    void make_member() { add_room_member(*app_, room_, node_id_of(b_key_)); }

    Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::shared_ptr<PeerNet> peer_;
    std::shared_ptr<quic::Endpoint> a_, b_;
    std::shared_ptr<quic::PeerConn> ab_, ba_;
    PublicKey b_key_{};
    std::string room_;
};

TEST_F(Handler, NoEntryGetsNothingEvenForHello) {
    for (Json req : {Json{{"t", "hello"}, {"proto", 7}}, Json{{"t", "ping"}}, Json{{"t", "join"}},
                     Json{{"t", "pull"}, {"room", room_}, {"of", own_id_text(*app_)}}})
        EXPECT_EQ(ask(req), "") << req.dump();
    EXPECT_FALSE(peer_message_counts().contains("in"));  // refused requests are not counted
}

TEST_F(Handler, OtherProtocolIsServedHelloOnly) {
    make_member();
    ASSERT_EQ(ask(Json{{"t", "ping"}}).size(), 8u);
    std::string hello = ask(Json{{"t", "hello"}, {"proto", 8}});
    EXPECT_EQ(parse_json(hello).value()["t"], "hello");
    EXPECT_EQ(ask(Json{{"t", "ping"}}), "");
    EXPECT_EQ(parse_json(ask(Json{{"t", "hello"}, {"proto", 8}})).value()["proto"], 7);
}

TEST_F(Handler, KindsMatchExactlyAndAreCounted) {
    make_member();
    EXPECT_EQ(ask(Json{{"t", "Ping"}}), "");
    EXPECT_EQ(ask(Json{{"t", "pings"}}), "");
    EXPECT_EQ(ask(Json{{"x", 1}}), "");
    auto in = peer_message_counts()["in"];
    EXPECT_EQ(in["Ping"].count, 1u);
    EXPECT_EQ(in["?"].count, 1u);
    Json join = parse_json(ask(Json{{"t", "join"}})).value();
    EXPECT_EQ(join["ok"], true);
    EXPECT_EQ(join["room"]["id"], room_);
    EXPECT_EQ(ask(Json{{"t", "answer"}, {"id", "nobody"}}), "ok");
}

TEST_F(Handler, PullChecksEveryPathPart) {
    make_member();
    const std::string own = own_id_text(*app_);
    ASSERT_TRUE(append_room_record(*app_, room_, Json{{"k", "note"}, {"t_us", 1}}));
    std::string whole = ask(Json{{"t", "pull"}, {"room", room_}, {"of", own}, {"from", 0}});
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(ask(Json{{"t", "pull"}, {"room", room_}, {"of", own}, {"from", whole.size()}}), "");
    for (Json bad : {Json{{"room", "../" + room_}, {"of", own}}, Json{{"room", room_}, {"of", "../x"}},
                     Json{{"room", room_}, {"of", own.substr(0, 63) + "G"}}, Json{{"room", "ffffffff"}, {"of", own}}}) {
        bad["t"] = "pull";
        EXPECT_EQ(ask(bad), "") << bad.dump();
    }
}

}  // namespace
}  // namespace qvn::net
