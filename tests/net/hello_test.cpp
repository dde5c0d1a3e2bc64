// The hello: what this PC sends, and what it takes from a member's hello (and from a stranger's:
// nothing).

#include "net/hello.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "net/accept.hpp"
#include "ops/support.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net {
namespace {

// The fixture gives each test a PeerNet over the fixture's app. TearDown empties room_hooks()
// before the base teardown, so hooks that one test sets do not reach the next.
class Hello : public qvn::testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        peer_ = std::make_shared<PeerNet>(app_);
    }
    void TearDown() override {
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    // Builds a signing key from a 32-byte seed filled with n. Each n gives its own repeatable
    // identity, so key(4) and key(5) are two distinct PCs on every run.
    static SigningKey key(uint8_t n) {
        std::array<uint8_t, 32> s{};
        s.fill(n);
        return SigningKey::from_seed(s);
    }
    std::shared_ptr<PeerNet> peer_;
};

// With no room, the hello carries a null room and neither "have" nor "logs". After make_room, it
// names the room, maps this PC's id to its own name and lists this PC's own log at length 0.
TEST_F(Hello, WithoutRoomAndWithRoom) {
    app_->name.set("Ann");
    Json h = build_hello(*peer_);
    EXPECT_EQ(h["t"], "hello");
    EXPECT_EQ(h["app"], "0.65.0");
    EXPECT_EQ(h["proto"], 7);
    EXPECT_TRUE(h["room"].is_null());
    EXPECT_FALSE(h.contains("have"));
    EXPECT_FALSE(h.contains("logs"));
    // The whole hello is exactly eight keys, so adding a field to build_hello means updating this
    // count.
    EXPECT_EQ(h.size(), 8u);
    std::string room = make_room(*app_, "R");
    h = build_hello(*peer_);
    EXPECT_EQ(h["room"]["id"], room);
    EXPECT_EQ(h["room"]["names"][own_id_text(*app_)], "Ann");
    EXPECT_EQ(h["logs"][own_id_text(*app_)], 0);
}

// The sender's key belongs to no member of the room. Its member list and name are ignored: the
// room keeps only this PC and no names.
TEST_F(Hello, StrangersHelloChangesNothing) {
    std::string room = make_room(*app_, "R");
    SigningKey stranger = key(4), other = key(5);
    Json h = {{"t", "hello"}, {"app", "0.65.0"}, {"proto", 7}, {"name", "Eve"},
              {"room", {{"id", room}, {"members", {other.node_id()}}, {"names", Json::object()}}}};
    // The proto is still read and returned, even though nothing else from this hello is applied.
    EXPECT_EQ(apply_hello(*peer_, stranger.public_key(), h), 7u);
    EXPECT_EQ(room_by_id(*app_, room)->members.size(), 1u);
    EXPECT_TRUE(room_by_id(*app_, room)->names.empty());
}

TEST_F(Hello, MemberHelloAddsMembersAndNames) {
    std::string room = make_room(*app_, "R");
    SigningKey m = key(4), other = key(5);
    // The ASSERT checks that the peer entry exists, because apply_hello stores the hello's fields
    // into that entry.
    add_room_member(*app_, room, m.node_id());  // makes its peer entry
    ASSERT_TRUE(peer_find(*app_, m.public_key()));
    // Valid and malformed parts are mixed here: a numeric "app", a 40-character name, codecs with
    // non-string items, a log with a bad id and negative length, asks without ids or as bare
    // strings, a junk member, and a name given for this PC itself.
    Json h = {{"t", "hello"}, {"app", 5}, {"proto", 7}, {"name", std::string(40, 'n')}, {"codecs", {"H264", "x", "av1", "av1", 5}},
              {"logs", {{m.node_id(), 12}, {"bad", -1}}},
              {"asks", {{{"id", other.node_id()}, {"name", "  Bea\n" + std::string(30, 'b')}, {"extra", 1}},
                        {{"id", "junk"}, {"name", "Eve"}}, "loose", {{"name", "no id"}}}},
              {"room", {{"id", room}, {"members", {other.node_id(), "junk"}},
                        {"names", {{other.node_id(), "Oz"}, {own_id_text(*app_), "Me?"}}}}}};
    apply_hello(*peer_, m.public_key(), h);
    auto r = room_by_id(*app_, room);
    // The three members are this PC, m and other. "junk" is dropped.
    EXPECT_EQ(r->members.size(), 3u);
    EXPECT_EQ(r->names[other.node_id()], "Oz");
    // m's own "name" field becomes its room name, cut to 24 characters (40 'n' become 24).
    EXPECT_EQ(r->names[m.node_id()], std::string(24, 'n'));
    // A name another PC sends for this PC's own id is never taken.
    EXPECT_FALSE(r->names.contains(own_id_text(*app_)));
    auto e = app_->peers.with([&](auto& p) { return *find_entry(p, m.public_key()); });
    // An "app" that is not a string is kept as "unknown".
    EXPECT_EQ(e.hello_info->first, "unknown");
    // Of the five codec items, only the two "av1" entries remain, duplicate included.
    EXPECT_EQ(e.peer_codecs, (std::optional<std::vector<std::string>>{{"av1", "av1"}}));
    // Log keys become the room id, a slash and the member id. The "bad" entry with -1 is dropped.
    EXPECT_EQ(e.logs, (std::map<std::string, uint64_t>{{room + "/" + m.node_id(), 12}}));
    // Cleaned as an "asks" message is: the window lists them and answers by id.
    ASSERT_EQ(e.asks.size(), 1u);
    // Only the ask with a valid id survives. Its name passes through clean_line with a limit of
    // 24, and its "extra" field is gone.
    EXPECT_TRUE(same_value(e.asks[0], Json{{"id", other.node_id()}, {"name", clean_line("  Bea\n" + std::string(30, 'b'), 24)}}))
        << e.asks[0].dump();
}

TEST_F(Hello, LogsListRemovedMembersToo) {
    std::string room = make_room(*app_, "R");
    SigningKey kept = key(4), gone = key(5);
    add_room_member(*app_, room, kept.node_id());
    // Marks the member as removed straight in the room list, with no lifecycle call.
    app_->rooms.with([&](RoomList& rooms) {
        for (Room& r : rooms.list)
            if (r.id == room) r.removed.push_back(gone.node_id());
    });
    // The 10 bytes written to the removed member's log file are the length the hello must report.
    // Members without a file report 0.
    const auto path = *room_log_path(*app_, room, gone.node_id());
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << std::string(10, 'x');
    // A PC that joins after the removal pulls the removed member's notes from the logs we list.
    Json logs = build_hello(*peer_)["logs"];
    EXPECT_TRUE(same_value(logs, Json{{own_id_text(*app_), 0u}, {kept.node_id(), 0u}, {gone.node_id(), 10u}}))
        << logs.dump();
}

// hello_proto takes only a non-negative integer. A fraction, a negative number, a string or a
// missing field all give 0.
TEST(HelloFields, ProtoAndCodecs) {
    for (const char* text : {R"({"proto":7.5})", R"({"proto":-7})", R"({"proto":"7"})", "{}"})
        EXPECT_EQ(hello_proto(parse_json(text).value()), 0u) << text;
    EXPECT_EQ(hello_proto(Json{{"proto", 7}}), 7u);
    // 2^32 + 7 reads as 7, so only the low 32 bits of the proto are kept.
    EXPECT_EQ(hello_proto(Json{{"proto", (uint64_t(1) << 32) + 7}}), 7u);
    // read_codecs gives no list for an empty array and none for a value that is not an array.
    EXPECT_EQ(read_codecs(Json::array()), std::nullopt);
    EXPECT_EQ(read_codecs(Json("h264")), std::nullopt);
}

}  // namespace
}  // namespace qvn::net
