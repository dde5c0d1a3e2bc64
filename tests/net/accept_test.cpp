// Accepting connections: a stranger joins through an invite, waits, is approved and becomes a
// member on the same connection; strangers that ask anything else are turned away.

#include <gtest/gtest.h>

#include "net/accept.hpp"
#include "net/hello.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_requests.hpp"
#include "ops/support.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using quic::testing::seed_of;

// The invite code that open_room_with_invite registers; the refusal and budget tests use another
// 16-character code, so only the value differs from a valid one.
constexpr const char* token = "0123456789abcdef";

// Two endpoints on one in-memory network: a_ carries the app's own seed and runs the acceptor, b_
// plays the stranger that dials it.
class Accept : public qvn::testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        // Messages the room code sends to members are recorded in sent_, so a test can see that a
        // new ask was announced.
        room_hooks().send_to_members = [this](App&, const Json& m) { sent_.push_back(m); };
        peer_ = std::make_shared<PeerNet>(app_);
        a_ = fake_->add(app_->identity.seed());
        b_ = fake_->add(seed_of(2));
        b_id_ = node_id_of(b_->node_id());
        // The acceptor is started with limits_ here; tests that change limits_ close a_, add a new
        // endpoint with the same seed and start serving again themselves.
        rt_.spawn(peer_accept_task(peer_, a_, limits_));
    }
    void TearDown() override {
        a_->close();
        b_->close();
        // The hooks are reset because the lambda installed in SetUp captures this fixture.
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    // Creates room R and stores token as its invite; returns the room id.
    std::string open_room_with_invite() {
        std::string room = make_room(*app_, "R");
        app_->invites.with([&](auto& inv) { inv.emplace_back(token, room); });
        return room;
    }
    // Connects b_ to a_ within one second; on failure it records a test failure and returns
    // nullptr.
    std::shared_ptr<quic::PeerConn> dial() {
        auto c = rt_.run(b_->connect(quic::DialTarget{a_->node_id(), {}, {}}, quic::deadline_in(1s)));
        EXPECT_TRUE(c.ok());
        return c.ok() ? *c : nullptr;
    }
    // Turns every outcome into a Json so a test compares with one EXPECT_EQ: a failed request
    // gives "failed: " plus the error, no answer gives "empty" (what a stranger gets for anything
    // but a join), an unparsable answer gives "not json".
    Json ask(const std::shared_ptr<quic::PeerConn>& c, Json req) {
        auto r = rt_.run(request_with_timeout(c, std::move(req), 2s));
        if (!r) return Json("failed: " + r.error());
        if (r->empty()) return Json("empty");
        auto j = parse_json(*r);
        return j ? *j : Json("not json");
    }
    // The name is sent as "Bo\n" while the asks list shows "Bo", so the trailing newline is
    // removed by the code under test.
    Json join(const std::shared_ptr<quic::PeerConn>& c, const std::string& tok = token) {
        return ask(c, Json{{"t", "join"}, {"token", tok}, {"name", "Bo\n"}});
    }

    StrangerLimits limits_;
    Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::shared_ptr<PeerNet> peer_;
    std::shared_ptr<quic::Endpoint> a_, b_;
    std::string b_id_;
    // Every message sent to members, in order; back() is the latest.
    std::vector<Json> sent_;
};

TEST_F(Accept, JoinWaitApproveThenMemberOnTheSameConnection) {
    std::string room = open_room_with_invite();
    auto c = dial();
    // A valid token gets neither yes nor no: it becomes an ask for the owner to answer and the
    // stranger is told to wait.
    EXPECT_EQ(join(*&c), (Json{{"wait", true}}));
    auto asks = asks_list(*peer_);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0], (Json{{"id", b_id_}, {"name", "Bo"}}));
    // The new ask is announced to members as a message of type "asks".
    ASSERT_FALSE(sent_.empty());
    EXPECT_EQ(sent_.back()["t"], "asks");
    EXPECT_EQ(join(c), (Json{{"wait", true}}));  // asked again, same name: still waiting

    // install_join_hooks connects the answer_ask operation to peer_; after the approval the ask is
    // gone and the next join on the same connection answers ok with the room and its members.
    install_join_hooks(peer_);
    (void)run("answer_ask", Json{{"id", b_id_}, {"approve", true}});  // through the operation and its hook
    EXPECT_TRUE(asks_list(*peer_).empty());
    Json approved = join(c);
    ASSERT_EQ(approved["ok"], true) << approved.dump();
    EXPECT_EQ(approved["room"]["id"], room);
    auto members = approved["room"]["members"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(members.begin(), members.end(), b_id_), members.end());
    EXPECT_TRUE(app_->invites.get().empty());  // the token is used up

    // Now a member: the hello is answered with A's own hello.
    Json hello = ask(c, Json{{"t", "hello"}, {"app", "0.65.0"}, {"proto", 7}, {"name", "Bo"}});
    EXPECT_EQ(hello["t"], "hello");
    EXPECT_EQ(hello["room"]["id"], room);
    // The test takes the first peer entry as B's; its hello_info carries the proto 7 from the
    // request and hello_conn the id of this connection.
    auto entry = app_->peers.with([](auto& p) { return p.front(); });
    ASSERT_TRUE(entry.hello_info);
    EXPECT_EQ(entry.hello_info->second, 7u);
    EXPECT_EQ(entry.hello_conn, std::optional<uint64_t>(c->id()));
}

// Each case starts from empty room and invite lists; every refused connection is closed with
// not_member_code, and with not_member_reason unless the case names another reason.
TEST_F(Accept, RefusalsCloseTheConnection) {
    struct Case {
        std::string name;
        bool room_open;
        Json request;
        Json answer;
        std::string_view reason = not_member_reason;
    };
    // A wrong token answers ok false; with no open room the answer adds elsewhere and the close
    // reason is no_room_reason; anything but an exact "join", including "Join", gets no answer.
    const std::vector<Case> cases = {
        {"wrong token", true, Json{{"t", "join"}, {"token", "ffffffffffffffff"}}, Json{{"ok", false}}},
        {"no open room", false, Json{{"t", "join"}, {"token", token}}, Json{{"elsewhere", true}, {"ok", false}},
         no_room_reason},
        {"pull first", true, Json{{"t", "pull"}, {"room", "x"}}, Json("empty")},
        {"join in other case", true, Json{{"t", "Join"}, {"token", token}}, Json("empty")},
    };
    for (const Case& k : cases) {
        app_->rooms.set(RoomList{});
        app_->invites.set({});
        if (k.room_open) open_room_with_invite();
        auto c = dial();
        EXPECT_EQ(ask(c, k.request), k.answer) << k.name;
        auto why = rt_.run(c->closed());
        EXPECT_EQ(why.code, not_member_code) << k.name;
        EXPECT_EQ(why.reason, k.reason) << k.name;
    }
    // None of the refused strangers left an entry in the peer table.
    EXPECT_TRUE(app_->peers.get().empty());
}

TEST_F(Accept, DeclinedJoinUsesTheTokenUp) {
    open_room_with_invite();
    auto c = dial();
    EXPECT_EQ(join(c), (Json{{"wait", true}}));
    // Called directly, without the operation's hook: the decline answers the next join with
    // declined, uses up the invite and closes the connection as a non-member.
    answer_join_ask(*peer_, b_id_, false);
    EXPECT_EQ(join(c), (Json{{"declined", true}}));
    EXPECT_TRUE(app_->invites.get().empty());
    EXPECT_EQ(rt_.run(c->closed()).reason, not_member_reason);
}

TEST_F(Accept, StrangerRequestBudget) {
    limits_.max_requests = 2;
    // The acceptor started in SetUp has the old limits: serve this connection by hand.
    a_->close();
    a_ = fake_->add(app_->identity.seed());
    open_room_with_invite();
    // c_task accepts one connection only, so it is spawned again before the second dial.
    auto c_task = [this]() -> asio::awaitable<void> {
        auto conn = co_await a_->accept(quic::deadline_in(2s));
        if (conn) co_await handle_incoming_connection(peer_, *conn, limits_);
    };
    rt_.spawn(c_task);
    auto c = dial();
    EXPECT_EQ(join(c, "ffffffffffffffff"), (Json{{"ok", false}}));  // closes: refused
    auto why = rt_.run(c->closed());
    EXPECT_EQ(why.reason, not_member_reason);

    // Requests that get nowhere use up the budget: closed, but not as a refusal.
    rt_.spawn(c_task);
    auto d = dial();
    // Sends a malformed request and waits briefly for an answer that never comes; this is the
    // first of the two allowed requests.
    auto not_json = [](std::shared_ptr<quic::PeerConn> conn) -> asio::awaitable<void> {
        auto s = co_await conn->open_bi(quic::deadline_in(1s));
        if (!s) co_return;
        (void)co_await (*s)->write(std::string("{not json"), true, quic::deadline_in(1s));
        (void)co_await (*s)->read_to_end(100, quic::deadline_in(300ms));  // nothing is answered
    };
    rt_.run(not_json(d));
    EXPECT_EQ(ask(d, Json{{"t", "hello"}}), Json("empty"));  // not a join, after the first stream
    // The second request reaches max_requests, so the close reason is stranger_limit_reason
    // instead of the refusal reason.
    EXPECT_EQ(rt_.run(d->closed()).reason, stranger_limit_reason);
}

// A join that waits for a person may wait far longer than the stranger's budget: each waiting answer
// renews it. A stranger that sends nothing is closed when its time is up, not as a refusal.
TEST_F(Accept, WaitingJoinOutlivesTheStrangerBudget) {
    // Both limits are small so the loop below passes them in time and in count.
    limits_.total = 400ms;
    limits_.max_requests = 3;
    a_->close();
    a_ = fake_->add(app_->identity.seed());
    open_room_with_invite();
    rt_.spawn(peer_accept_task(peer_, a_, limits_));
    auto c = dial();
    for (int i = 0; i < 8; ++i) {  // about 1.6 s and 8 requests, both beyond the budget
        EXPECT_EQ(join(c), (Json{{"wait", true}})) << i;
        std::this_thread::sleep_for(200ms);
    }
    install_join_hooks(peer_);
    (void)run("answer_ask", Json{{"id", b_id_}, {"approve", true}});
    EXPECT_EQ(join(c)["ok"], true);

    // A stranger with a new seed, dialed after the approval: it still runs into the 400 ms total.
    auto stranger = fake_->add(seed_of(3));
    auto idle = rt_.run(stranger->connect(quic::DialTarget{a_->node_id(), {}, {}}, quic::deadline_in(1s)));
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ(rt_.run((*idle)->closed()).reason, stranger_limit_reason);
    stranger->close();
}

TEST_F(Accept, AnswerFromOtherRoomOrTheRequesterIsIgnored) {
    std::string room = open_room_with_invite();
    auto c = dial();
    EXPECT_EQ(join(c), (Json{{"wait", true}}));
    PublicKey b_key = b_->node_id();
    // The requester deciding its own join: "ok", nothing settled.
    Json self = {{"t", "answer"}, {"id", b_id_}, {"approve", true}};
    // answer_request answers "ok" even when it settles nothing, so only the size of the asks list
    // shows whether the answer took effect.
    EXPECT_EQ(answer_request(*peer_, b_key, *c, self), std::optional<std::string>("ok"));
    EXPECT_EQ(asks_list(*peer_).size(), 1u);
    // A member of the room may.
    auto m = SigningKey::from_seed(seed_of(3));
    add_room_member(*app_, room, m.node_id());
    EXPECT_EQ(answer_request(*peer_, m.public_key(), *c, self), std::optional<std::string>("ok"));
    EXPECT_TRUE(asks_list(*peer_).empty());
}

TEST_F(Accept, AdmitsMembersAndJoinersWithAValidInvite) {
    std::string room = open_room_with_invite();
    const PublicKey b_key = b_->node_id();
    EXPECT_FALSE(admits_peer(*peer_, b_key));  // nobody asked yet
    auto c = dial();
    EXPECT_EQ(join(c, "ffffffffffffffff"), (Json{{"ok", false}}));
    EXPECT_FALSE(admits_peer(*peer_, b_key));  // a code that is not valid makes no ask

    struct Case {
        const char* what;
        std::string id;
        uint8_t state;
        std::chrono::seconds age;
        bool admitted;
    };
    // A waiting ask still admits at 110 s but not at 121 s; an approved ask still admits at 300 s,
    // a declined one never does, and an ask under another id does not admit b_.
    const std::vector<Case> cases = {
        {"waiting", b_id_, ask_waiting, 0s, true},
        {"waiting, nearly expired", b_id_, ask_waiting, 110s, true},
        {"waiting, expired", b_id_, ask_waiting, 121s, false},
        {"approved", b_id_, ask_approved, 300s, true},
        {"declined", b_id_, ask_declined, 0s, false},
        {"someone else's ask", node_id_of(SigningKey::from_seed(seed_of(5)).public_key()), ask_waiting, 0s, false},
    };
    for (const Case& k : cases) {
        // Each case replaces the whole asks list with a single ask created age ago.
        peer_->join_asks.with([&](std::vector<JoinAsk>& asks) {
            asks = {JoinAsk{token, k.id, "Bo", MonoClock::now() - k.age, k.state}};
        });
        EXPECT_EQ(admits_peer(*peer_, b_key), k.admitted) << k.what;
    }
    peer_->join_asks.with([](std::vector<JoinAsk>& asks) { asks.clear(); });
    // With no asks left, membership in the open room alone admits b_.
    add_room_member(*app_, room, node_id_of(b_key));
    EXPECT_TRUE(admits_peer(*peer_, b_key));  // a member of the open room
}

}  // namespace
}  // namespace qvn::net
