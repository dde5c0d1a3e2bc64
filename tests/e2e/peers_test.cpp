// Two (and three) real qvn processes and one qvn-relay on loopback, driven only through the local
// API: an invite, a join request, its approval and both members connected, over a direct path and
// relay-only; a declined join and a used or forged code leave their notices on the joiner and
// nothing on the inviter.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "e2e/qvn_process.hpp"

namespace qvn::e2e {
namespace {

constexpr const char* invalid_notice = "That invite code can no longer be used. Ask for a new one.";
constexpr const char* declined_notice = "Your request to join was declined.";

const Json* peer_in(const Json& state, const std::string& id) {
    const Json& peers = field(state, "peers");
    if (!peers.is_array()) return nullptr;
    for (const Json& p : peers)
        if (string_field(p, "id") == id) return &p;
    return nullptr;
}

bool connected_to(const QvnProcess& pc, const std::string& other, const std::string& path) {
    Json state = pc.state();
    const Json* p = peer_in(state, other);
    return p && field(*p, "connected") == Json(true) && (path.empty() || string_field(*p, "path") == path);
}

class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay_.start(dir_.path / "relay")) << relay_.log_text();
    }
    void TearDown() override {
        for (auto& pc : pcs_) pc->stop();
        relay_.stop();
    }
    QvnProcess& start_pc(const std::string& name, bool relay_only) {
        auto pc = std::make_unique<QvnProcess>();
        QvnProcess::Options options;
        options.settings = Json{{"name", name}, {"relay_servers", Json::array({relay_.url()})}};
        options.relay_ca = relay_.ca_file();
        if (relay_only) options.env.push_back({"QVN_RELAY_ONLY", "1"});
        fs::path folder = dir_.path / name;
        bool up = pc->start(folder, options);
        EXPECT_TRUE(up) << name << ": " << pc->failure() << "\n" << pc->log_text();
        pcs_.push_back(std::move(pc));
        return *pcs_.back();
    }
    // A's room with an invite code.
    std::string room_and_code(QvnProcess& a) {
        OpAnswer room = a.op("create_room", Json{{"name", "Team"}});
        EXPECT_EQ(room.status, 200) << room.raw;
        OpAnswer code = a.op("create_invite", Json{{"reuse", false}});
        EXPECT_EQ(code.status, 200) << code.raw;
        return code.body.is_string() ? code.body.get<std::string>() : std::string();
    }
    // B asks to join and waits until A holds its request.
    void ask_to_join(QvnProcess& b, const std::string& code) {
        OpAnswer joined = b.op("join_room", Json{{"code", code}});
        ASSERT_EQ(joined.status, 200) << joined.raw;
        ASSERT_TRUE(eventually([&] { return field(field(b.state(), "room"), "waiting") == Json(true); }, 20s))
            << b.log_text();
    }
    void joins_and_connects(bool relay_only, const std::string& path) {
        QvnProcess& a = start_pc("a", relay_only);
        QvnProcess& b = start_pc("b", relay_only);
        ASSERT_FALSE(a.id().empty());
        ASSERT_FALSE(b.id().empty());
        const std::string code = room_and_code(a);
        ASSERT_FALSE(code.empty());
        ask_to_join(b, code);
        OpAnswer approved = a.op("answer_ask", Json{{"id", b.id()}, {"approve", true}});
        ASSERT_EQ(approved.status, 200) << approved.raw;
        EXPECT_TRUE(eventually([&] { return connected_to(a, b.id(), "") && connected_to(b, a.id(), ""); }, 20s))
            << "A:\n" << a.log_text() << "\nB:\n" << b.log_text();
        EXPECT_TRUE(eventually([&] { return connected_to(a, b.id(), path) && connected_to(b, a.id(), path); }, 15s))
            << a.state().dump() << "\n" << b.state().dump();
        Json b_room = field(b.state(), "room");
        EXPECT_EQ(field(b_room, "pending"), Json(false));
        EXPECT_EQ(field(b_room, "name"), Json("Team"));
    }

    test::TempDir dir_{"qvn-e2e-peers"};
    RelayProcess relay_;
    std::vector<std::unique_ptr<QvnProcess>> pcs_;
};

TEST_F(Peers, JoinAndConnectOverTheDirectPath) { joins_and_connects(false, "direct"); }

TEST_F(Peers, JoinAndConnectThroughTheRelayOnly) { joins_and_connects(true, "relay"); }

TEST_F(Peers, DeclinedUsedAndForgedCodesAddNothing) {
    QvnProcess& a = start_pc("a", false);
    QvnProcess& b = start_pc("b", false);
    const std::string code = room_and_code(a);
    ASSERT_FALSE(code.empty());

    ask_to_join(b, code);
    ASSERT_EQ(a.op("answer_ask", Json{{"id", b.id()}, {"approve", false}}).status, 200);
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
