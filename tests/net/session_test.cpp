// The member session against a scripted member: the join step with every answer, the hello and
// another protocol, and the end step's counters and notices.

#include "net/session.hpp"

#include <gtest/gtest.h>

#include "net/duplicate.hpp"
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

// The invite token stored in the pending room's invite pair.
constexpr const char* token = "0123456789abcdef";
// The room id that the successful join answer names and that open_real_room uses.
constexpr const char* real_room = "0a1b2c3d";

// What the scripted member answers: the join answers in turn (raw bytes), then its hello (or
// nothing); after the hello, or instead of answering it, it closes with `close_reason`.
struct Script {
    // Consumed in order, one per join request. Any join beyond the list is answered with "{}".
    std::vector<std::string> join_answers;
    std::optional<Json> hello;
    std::string close_reason = "bye";
    bool close_after_hello = true;
    // The member's side of the connection, set once it is accepted. Tests read its close reason.
    std::shared_ptr<quic::PeerConn> far;
    // Guards `kinds`, which the member coroutine appends to and the test reads afterwards.
    std::mutex mutex;
    std::vector<std::string> kinds;
};

// Accepts one connection within 2 s, then serves one bidirectional stream at a time. For each
// stream it reads the whole request (at most 1 MiB) and records its "t" ("?" when the field is
// missing or the request is not JSON). It answers joins from the script and ignores every kind
// other than join and hello. The coroutine ends when no stream arrives within 5 s.
asio::awaitable<void> scripted_member(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<Script> script) {
    auto accepted = co_await ep->accept(quic::deadline_in(2s));
    if (!accepted) co_return;
    std::shared_ptr<quic::PeerConn> conn = *accepted;
    script->far = conn;
    size_t joins = 0;
    for (;;) {
        auto s = co_await conn->accept_bi(quic::deadline_in(5s));
        if (!s) co_return;
        std::shared_ptr<quic::BiStream> stream = *s;
        auto bytes = co_await stream->read_to_end(1 << 20, quic::deadline_in(1s));
        // A stream that cannot be read within 1 s is skipped and leaves no entry in `kinds`.
        if (!bytes) continue;
        Json request = parse_json(*bytes).value_or(Json());
        std::string kind = string_field(request, "t").value_or("?");
        {
            std::lock_guard lock(script->mutex);
            script->kinds.push_back(kind);
        }
        if (kind == "join") {
            std::string answer = joins < script->join_answers.size() ? script->join_answers[joins] : "{}";
            ++joins;
            (void)co_await stream->write(std::move(answer), true, quic::deadline_in(1s));
            continue;
        }
        if (kind != "hello") continue;
        if (script->hello) {
            std::string answer = to_json_text(*script->hello);
            (void)co_await stream->write(std::move(answer), true, quic::deadline_in(1s));
            (void)co_await stream->wait_delivered(quic::deadline_in(1s));
        }
        // Without a scripted hello, the member closes in place of answering. This is how the
        // duplicate, "not a member" and other close reasons reach the session under test.
        if (script->close_after_hello || !script->hello) {
            conn->close(0, script->close_reason);
            co_return;
        }
    }
}

Json hello_with(uint32_t proto) {
    return Json{{"t", "hello"}, {"app", "0.65.0"}, {"proto", proto}, {"name", "Al"}, {"room", nullptr}};
}

// Two endpoints share a fake network: mine_ uses this app's identity seed, and member_ uses seed
// 7. member_id_ is the member's node id as text, which is the form room member lists hold.
class Session : public qvn::testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        net_ = std::make_shared<PeerNet>(app_);
        mine_ = fake_->add(app_->identity.seed());
        member_ = fake_->add(seed_of(7));
        member_key_ = member_->node_id();
        member_id_ = node_id_of(member_key_);
    }
    void TearDown() override {
        // Both endpoints are closed before the fixture's own teardown runs.
        mine_->close();
        member_->close();
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    // A room whose join through the member waits for approval, open, with the member's entry.
    std::string open_pending_room() {
        Room room;
        room.id = "pending-00112233";
        room.name = "R";
        room.members = {own_id_text(*app_), member_id_};
        // The invite pair (inviter, token) is what makes the room pending, with the member as its
        // inviter.
        room.invite = std::make_pair(member_id_, std::string(token));
        add_room(*app_, room);
        return room.id;
    }
    void open_real_room() {
        Room room;
        room.id = real_room;
        room.name = "R";
        room.members = {own_id_text(*app_), member_id_};
        add_room(*app_, room);
    }
    // Dials the scripted member and runs the session to its end.
    void run_with(std::shared_ptr<Script> script) {
        // The member is spawned first so that its accept is waiting when the connect arrives.
        rt_.spawn(scripted_member(member_, script));
        auto conn = rt_.run(mine_->connect({member_key_, {}, {}}, quic::deadline_in(1s))).value();
        // check_duplicate must accept the connection before run_session runs it.
        ASSERT_TRUE(rt_.run(check_duplicate(net_, member_key_, conn)));
        rt_.run(run_session(net_, member_key_, conn, Direction::outgoing, timing_));
        // The connection is kept so that tests can read the close reason this side gave.
        last_conn_ = conn;
    }
    PeerEntry entry() {
        // Returns the front peer entry, or a default entry when there are none. These tests add
        // one member, so the front entry is the member's.
        return app_->peers.with([](auto& p) { return p.empty() ? PeerEntry{} : p.front(); });
    }

    Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::shared_ptr<PeerNet> net_;
    std::shared_ptr<quic::Endpoint> mine_, member_;
    PublicKey member_key_{};
    std::string member_id_;
    std::shared_ptr<quic::PeerConn> last_conn_;
    SessionTiming timing_{std::chrono::milliseconds(1000), std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
};

TEST_F(Session, JoinAnswers) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        std::string notice;
        bool pending_stays;
    };
    // A refusal sets its notice and drops the pending room. "declined" wins even next to ok:true,
    // and a "wait" answer leads to another join on the same connection. An answer that is not
    // JSON, or an ok that is not a bool, sets no notice and leaves the room pending. No case sends
    // a hello, so `kinds` holds only joins.
    const std::vector<Case> cases = {
        {"invalid", {R"({"ok":false})"}, std::string(invalid_notice), false},
        {"declined wins over ok", {R"({"declined":true,"ok":true})"}, std::string(declined_notice), false},
        {"removed", {R"({"ok":false,"removed":true})"}, std::string(removed_notice), false},
        {"elsewhere", {R"({"elsewhere":true,"ok":false})"}, std::string(elsewhere_notice), false},
        {"wait then invalid", {R"({"wait":true})", R"({"ok":false})"}, std::string(invalid_notice), false},
        {"not json", {"nope"}, "", true},
        {"ok not a truth value", {R"({"ok":1,"room":{"id":"0a1b2c3d","name":"R"}})"}, "", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared so that a notice from the previous case cannot match this one.
        app_->notice.set("");
        std::string pending = open_pending_room();
        auto script = std::make_shared<Script>();
        script->join_answers = k.answers;
        run_with(script);
        EXPECT_EQ(app_->notice.get(), k.notice);
        EXPECT_EQ(room_by_id(*app_, pending).has_value(), k.pending_stays);
        EXPECT_EQ(script->kinds, std::vector<std::string>(k.answers.size(), "join"));
        // A refusal drops the pending room, whose table change closes the member's connection "left".
        EXPECT_EQ(last_conn_->close_reason().value_or(quic::CloseReason{}).reason, k.pending_stays ? "done" : "left");
        // open_pending_room always uses the same id, so a room this case kept is dropped before
        // the next case adds it again.
        if (room_by_id(*app_, pending)) drop_room(*app_, pending);
    }
}

TEST_F(Session, WaitsThenJoinsAndSaysHelloOnTheSameConnection) {
    std::string pending = open_pending_room();
    auto script = std::make_shared<Script>();
    // The members list carries the number 5 among the ids. The test checks only the room's id,
    // name and invite afterwards.
    const std::string room = Json{{"id", real_room}, {"name", "Team"}, {"members", {member_id_, 5, own_id_text(*app_)}}}.dump();
    // Three "wait" answers come before the ok, and all four arrive on one connection.
    script->join_answers = {R"({"wait":true})", R"({"wait":true})", R"({"wait":true})",
                            R"({"ok":true,"room":)" + room + "}"};
    script->hello = hello_with(7);
    run_with(script);
    // Before the hello the joiner asks the inviter for what it wrote in the room before (a rejoin).
    EXPECT_EQ(script->kinds, (std::vector<std::string>{"join", "join", "join", "join", "pull", "hello"}));
    EXPECT_FALSE(room_by_id(*app_, pending));
    auto open = open_room(*app_);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->id, real_room);
    EXPECT_EQ(open->name, "Team");
    EXPECT_FALSE(open->invite);
    EXPECT_EQ(app_->notice.get(), "");
    PeerEntry e = entry();
    ASSERT_TRUE(e.hello_info);
    EXPECT_EQ(e.hello_info->second, 7u);
    EXPECT_EQ(e.connection, nullptr);  // cleared by the end step
    EXPECT_EQ(e.failures, 1u);         // a session under 10 s counts as a failure
    // The member closed with "bye" right after the hello, which is why the session lasted 0 s on
    // the direct path.
    EXPECT_NE(log_text().find(": closed by the other app: bye on the direct path after 0 s"), std::string::npos);
}

TEST_F(Session, OtherProtocolPausesThenClosesDone) {
    open_real_room();
    auto script = std::make_shared<Script>();
    script->hello = hello_with(8);
    // The member keeps the connection open after its proto 8 hello, so the close reason "done"
    // must come from this side.
    script->close_after_hello = false;
    rt_.spawn(scripted_member(member_, script));
    auto conn = rt_.run(mine_->connect({member_key_, {}, {}}, quic::deadline_in(1s))).value();
    ASSERT_TRUE(rt_.run(check_duplicate(net_, member_key_, conn)));
    rt_.run(run_session(net_, member_key_, conn, Direction::outgoing, timing_));
    EXPECT_NE(log_text().find("outgoing: protocol differs from ours 8"), std::string::npos);
    ASSERT_TRUE(script->far);
    EXPECT_EQ(script->far->close_reason().value_or(quic::CloseReason{}).reason, "done");
    auto status = dial_status(*app_, member_key_);
    ASSERT_TRUE(status);
    // The dial status of the member is marked as running another protocol.
    EXPECT_TRUE(status->other_protocol);
}

TEST_F(Session, DuplicateClosesTwiceInARowGiveTheNotice) {
    open_real_room();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // By round 3 a different notice is already set, and the duplicate count does not replace
        // it.
        if (round == 3) app_->notice.set("other");
        auto script = std::make_shared<Script>();
        script->close_reason = "duplicate";
        run_with(script);
        EXPECT_EQ(entry().duplicate_closes, uint32_t(round));
        // Each "duplicate" close raises duplicate_closes by one, to 1, 2 and 3. The notice appears
        // at the second close in a row.
        EXPECT_EQ(app_->notice.get(), round == 1 ? "" : round == 2 ? std::string(id_in_use_notice) : "other");
    }
    // Any other reason starts the count again.
    auto script = std::make_shared<Script>();
    script->close_reason = "whatever";
    // A close for any other reason sets the count back to 0.
    run_with(script);
    EXPECT_EQ(entry().duplicate_closes, 0u);
}

TEST_F(Session, EveryMemberRefusingGivesTheRemovedNotice) {
    open_real_room();
    auto script = std::make_shared<Script>();
    // The fixture has only this one member, so its single refusal already means that every member
    // refused.
    script->close_reason = "not a member";
    run_with(script);
    EXPECT_EQ(entry().refusals, 1u);
    EXPECT_EQ(app_->notice.get(), removed_notice);
    EXPECT_NE(log_text().find("every member turns this PC away as not a member"), std::string::npos);
}

TEST_F(Session, ConnectionOfMember) {
    open_real_room();
    // There is no connection before dialing.
    EXPECT_EQ(connection_of_member(*app_, member_id_), nullptr);
    auto conn = rt_.run(mine_->connect({member_key_, {}, {}}, quic::deadline_in(1s))).value();
    ASSERT_TRUE(rt_.run(check_duplicate(net_, member_key_, conn)));
    // Once check_duplicate has accepted the connection, the member's id maps to it. An unknown id
    // such as "zz" maps to none.
    EXPECT_EQ(connection_of_member(*app_, member_id_), conn);
    EXPECT_EQ(connection_of_member(*app_, "zz"), nullptr);
    conn->close(0, "x");
    // A closed connection is no longer returned.
    EXPECT_EQ(connection_of_member(*app_, member_id_), nullptr);
}

TEST_F(Session, ForgetBadCopiesOfOneMember) {
    app_->bad_copies.set({{"a", "f1"}, {"b", "f2"}, {"a", "f3"}});
    // Every pair whose first item is "a" is removed (here both f1 and f3), and pairs of other
    // members stay.
    forget_bad_copies(*app_, "a");
    EXPECT_EQ(app_->bad_copies.get(), (std::set<std::pair<std::string, std::string>>{{"b", "f2"}}));
}

}  // namespace
}  // namespace qvn::net
