// Removing members: the record and message, folding removals from the members' logs, and the
// check before a member's log is served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "ops/support.hpp"
#include "quic/quic_helpers.hpp"
#include "roomlog/log.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/members.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;

// Records every emitted event except "log" together with its payload, with `lock` held while it
// does so. Tests then count only notices such as "flash", however much logging a call does.
struct Events : AppHandle {
    std::vector<std::pair<std::string, Json>> seen;
    std::mutex lock;
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard hold(lock);
        if (event != "log") seen.emplace_back(std::string(event), payload);
    }
};

// The node id of a key built from the fixed seed n. Seeds 2 to 5 give the fixture's b, c, d and x,
// so each id is the same in every test.
std::string id_of(uint8_t n) { return SigningKey::from_seed(quic::testing::seed_of(n)).node_id(); }

// The open room has the members own, b, c and d. Its names map gives Bea, Cy and Di, which are the
// texts the "by" and "name" fields of the notices are checked against.
class Members : public testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        events_ = std::make_shared<Events>();
        // Routing the app's events to events_ lets each test read the notices a call emits.
        app_->handle = events_;
        // "Me" is what notices name when this PC does the removing or is the one removed.
        app_->name.set("Me");
        room_ = make_room(*app_, "R");
        app_->rooms.with([&](RoomList& rooms) {
            Room& r = rooms.list[0];
            r.members = {own(), b, c, d};
            r.names = {{b, "Bea"}, {c, "Cy"}, {d, "Di"}};
        });
    }
    void TearDown() override {
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    std::string own() const { return own_id_text(*app_); }
    Room room() const { return *room_by_id(*app_, room_); }

    // A digest that removed each (member, time) pair.
    MemberDigest removing(std::string author, int64_t offset_us, std::vector<std::pair<std::string, int64_t>> removals) {
        auto digest = std::make_shared<Digest>(new_digest());
        // Assigning into the map means that when a member appears twice in `removals`, its later
        // time replaces the earlier one.
        for (auto& [member, t] : removals) digest->removals[member] = t;
        return MemberDigest{std::move(author), digest, offset_us};
    }

    const std::string b = id_of(2), c = id_of(3), d = id_of(4), x = id_of(5);
    std::shared_ptr<Events> events_;
    std::string room_;
};

TEST_F(Members, RemovingAMember) {
    std::vector<Json> sent;
    // The hook collects each outgoing message here in place of sending it to the members.
    room_hooks().send_to_members = [&](App&, const Json& message) { sent.push_back(message); };

    // A text that is not a node id is refused before anything is written.
    auto junk = remove_member(*app_, "not-a-node-id");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error(), "id is missing or not valid.");
    // Removing this PC's own id reports success but writes no record, as the empty log on the next
    // lines shows.
    EXPECT_TRUE(remove_member(*app_, own()));
    auto log = *room_log_path(*app_, room_, own());
    EXPECT_TRUE(read_log_frames(log, 0).records.empty());

    ASSERT_TRUE(remove_member(*app_, b));
    auto records = read_log_frames(log, 0).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["k"], "remove");
    EXPECT_EQ(records[0]["member"], b);
    EXPECT_TRUE(records[0]["t_us"].is_number_integer());
    ASSERT_EQ(sent.size(), 1u);
    // The message is compact JSON with its keys in byte order: member, room, t.
    EXPECT_EQ(to_json_text(sent[0]), "{\"member\":\"" + b + "\",\"room\":\"" + room_ + "\",\"t\":\"remove\"}");
    EXPECT_THAT(room().members, ElementsAre(own(), c, d));
    EXPECT_THAT(room().removed, ElementsAre(b));
    ASSERT_EQ(events_->seen.size(), 1u);
    EXPECT_EQ(events_->seen[0].first, "flash");
    EXPECT_EQ(to_json_text(events_->seen[0].second), R"({"by":"Me","code":"removed","name":"Bea"})");
    // The log line names only the first 10 characters of the removed id.
    EXPECT_NE(log_text().find("removed " + b.substr(0, 10) + " from room " + room_), std::string::npos);

    // Again: a second record and message, no second notice.
    ASSERT_TRUE(remove_member(*app_, b));
    EXPECT_EQ(read_log_frames(log, 0).records.size(), 2u);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(events_->seen.size(), 1u);

    // Once the room has been left, a removal is refused because no room is open.
    leave_room(*app_);
    auto closed = remove_member(*app_, c);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Join a room first.");
}

TEST_F(Members, TheEarliestStandingRemovalCounts) {
    // c's clock runs 500 us ahead: its 1200 is 700 here, earlier than this PC's 1000.
    apply_removals(*app_, room_, {removing(own(), 0, {{b, 1000}}), removing(c, 500, {{b, 1200}})});
    // b is removed once, and the notice names Cy: c's 1200 becomes 700 on this clock, which is
    // earlier than this PC's 1000.
    EXPECT_THAT(room().members, ElementsAre(own(), c, d));
    ASSERT_EQ(events_->seen.size(), 1u);
    EXPECT_EQ(events_->seen[0].second["by"], "Cy");

    // Equal times: the digest that comes first names the remover.
    events_->seen.clear();
    apply_removals(*app_, room_, {removing(own(), 0, {{c, 50}}), removing(d, 0, {{c, 50}})});
    ASSERT_EQ(events_->seen.size(), 1u);
    EXPECT_EQ(events_->seen[0].second["by"], "Me");

    // An id in neither list only joins `removed`, without a notice.
    events_->seen.clear();
    apply_removals(*app_, room_, {removing(own(), 0, {{x, 5}})});
    // `removed` keeps the order in which ids were added: b, then c, then x.
    EXPECT_THAT(room().removed, ElementsAre(b, c, x));
    EXPECT_TRUE(events_->seen.empty());
}

TEST_F(Members, ARemovedAuthorRemovesNobody) {
    // d was removed at 100; its remove records at 100 and later do not count, earlier ones do.
    apply_removals(*app_, room_,
                   {removing(own(), 0, {{d, 100}}), removing(d, 0, {{b, 100}, {c, 300}}), removing(b, 0, {})});
    // b stays a member: d's removal of b at 100 is not earlier than d's own removal, and its
    // removal of c at 300 is later still. b's digest removes nobody.
    EXPECT_THAT(room().members, ElementsAre(own(), b, c));
    EXPECT_THAT(room().removed, ElementsAre(d));

    events_->seen.clear();
    // At 99, d's removal of c comes before d's own removal at 100, so it counts and the notice
    // names Di as the remover.
    apply_removals(*app_, room_, {removing(own(), 0, {{d, 100}}), removing(d, 0, {{c, 99}})});
    EXPECT_THAT(room().members, ElementsAre(own(), b));
    ASSERT_EQ(events_->seen.size(), 1u);
    EXPECT_EQ(events_->seen[0].second["by"], "Di");
}

TEST_F(Members, ThisPcRemovedStaysInItsOwnRoom) {
    // When this PC is removed, its id goes into `removed` but stays in `members`. The room stays
    // in the list, and the notice uses the code "removed_you".
    apply_removals(*app_, room_, {removing(own(), 0, {}), removing(b, 0, {{own(), 10}})});
    EXPECT_THAT(room().members, ElementsAre(own(), b, c, d));
    EXPECT_THAT(room().removed, ElementsAre(own()));
    ASSERT_EQ(events_->seen.size(), 1u);
    EXPECT_EQ(to_json_text(events_->seen[0].second), R"({"by":"Bea","code":"removed_you","name":"Me"})");
    EXPECT_TRUE(room_by_id(*app_, room_));
}

// is_room_member(room, asker, asked) decides whether `asker` may pull the log of `asked` in
// `room`. Before the cases run, d is removed at time 1.
TEST_F(Members, WhoMayPullWhichLog) {
    apply_removals(*app_, room_, {removing(own(), 0, {{d, 1}})});
    Room pending;
    pending.id = "pending-0123456789abcdef";
    pending.name = "Joining...";
    pending.members = {own(), b};
    pending.invite = std::make_pair(b, std::string("0123456789abcdef"));
    // The pending room is pushed straight into the list with b and this PC as members. It is still
    // refused below, because its join is waiting.
    app_->rooms.with([&](RoomList& rooms) { rooms.list.push_back(pending); });
    struct Case {
        std::string room, asker, asked;
        bool ok;
    };
    const std::vector<Case> cases = {
        {room_, b, c, true},
        {room_, b, d, true},            // a removed member's log stays readable
        {room_, d, b, false},           // a removed member asks
        {room_, x, b, false},           // a stranger asks
        {room_, b, x, false},           // a log that is no member's
        {room_, b, "junk", false},
        {pending.id, b, own(), false},  // a join still waiting
        {"../" + room_, b, c, false},
        {"ffff0000", b, c, false},
    };
    // The "../" and "ffff0000" cases show that a malformed room id and an unknown room id are both
    // refused.
    for (const Case& k : cases) EXPECT_EQ(is_room_member(*app_, k.room, k.asker, k.asked), k.ok) << k.room << " " << k.asker;
}

}  // namespace
}  // namespace qvn
