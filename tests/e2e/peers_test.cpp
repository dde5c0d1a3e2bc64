// Two (and three) real qvn processes and one qvn-relay on loopback, driven only through the local
// API: an invite, a join request, its approval and both members connected, over a direct path and
// relay-only; a declined join and a used or forged code leave their notices on the joiner and
// nothing on the inviter.

#include <gtest/gtest.h>

#include "e2e/qvn_process.hpp"

namespace qvn::e2e {
namespace {

constexpr const char* invalid_notice = "That invite code can no longer be used. Ask for a new one.";
constexpr const char* declined_notice = "Your request to join was declined.";

class Peers : public RoomTest {
protected:
    Peers() : RoomTest("qvn-e2e-peers") {}
    void joins_and_connects(bool relay_only, const std::string& path) {
        QvnProcess& a = start_pc("a", relay_only);
        QvnProcess& b = start_pc("b", relay_only);
        join_and_connect(a, b, path);
        if (HasFatalFailure()) return;
        EXPECT_EQ(field(field(b.state(), "room"), "name"), Json("Team"));
    }
};

TEST_F(Peers, JoinAndConnectOverTheDirectPath) { joins_and_connects(false, "direct"); }

TEST_F(Peers, JoinAndConnectThroughTheRelayOnly) { joins_and_connects(true, "relay"); }

TEST_F(Peers, DeclinedUsedAndForgedCodesAddNothing) {
    QvnProcess& a = start_pc("a", false);
    QvnProcess& b = start_pc("b", false);
    const std::string code = room_and_code(a);
    ASSERT_FALSE(code.empty());

    ask_to_join(b, code);
    const std::string asker = listed_ask(a);
    ASSERT_EQ(asker, b.id()) << field(a.state(), "asks").dump();
    ASSERT_EQ(a.op("answer_ask", Json{{"id", asker}, {"approve", false}}).status, 200);
    EXPECT_TRUE(eventually([&] { return string_field(b.state(), "notice") == declined_notice; }, 20s)) << b.log_text();
    EXPECT_EQ(field(b.state(), "room"), Json(nullptr));

    // The declined request used the code up.
    ASSERT_EQ(b.op("join_room", Json{{"code", code}}).status, 200);
    EXPECT_TRUE(eventually([&] { return string_field(b.state(), "notice") == invalid_notice; }, 20s)) << b.log_text();
    EXPECT_EQ(field(b.state(), "room"), Json(nullptr));

    // A code with a token A never made.
    std::string forged = code;
    const size_t token_at = 4 + 64 + 1;
    ASSERT_GE(forged.size(), token_at + 16);
    forged.replace(token_at, 16, forged.substr(token_at, 1) == "0" ? "1111111111111111" : "0000000000000000");
    ASSERT_EQ(b.op("join_room", Json{{"code", forged}}).status, 200);
    EXPECT_EQ(field(field(b.state(), "room"), "pending"), Json(true));
    EXPECT_TRUE(eventually([&] { return field(b.state(), "room") == Json(nullptr); }, 20s)) << b.log_text();
    EXPECT_EQ(string_field(b.state(), "notice"), invalid_notice);
    const std::string a_log = a.log_text();
    size_t refusals = 0;
    for (size_t at = a_log.find("the invite is not valid"); at != std::string::npos;
         at = a_log.find("the invite is not valid", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 2u);

    Json a_state = a.state();
    EXPECT_EQ(peer_in(a_state, b.id()), nullptr);
    EXPECT_EQ(field(a_state, "peers"), Json::array());
}

}  // namespace
}  // namespace qvn::e2e
