// Invite codes, the pending room, the inviter's judgement of join requests and the joiner's side
// of an approval.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "ops/support.hpp"
#include "quic/quic_helpers.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;

// A 16-character lowercase hex token, the length and alphabet read_invite_code accepts below.
const std::string token = "0123456789abcdef";
// A real node id derived from a fixed seed, so it passes the key check that a string of 64 'b's
// fails.
const std::string inviter = SigningKey::from_seed(quic::testing::seed_of(7)).node_id();
// The relay host hex-encoded without its scheme, as it appears after the token in a code.
const std::string relay_hex = hex_encode(std::string_view("relay.example.com"));

// Runs on the shared ops fixture and clears the room hooks before the fixture's own teardown.
class Invites : public testing::OpsFixture {
protected:
    void TearDown() override {
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    std::string own() const { return own_id_text(*app_); }
};

TEST(InviteCode, WrittenWithAndWithoutARelay) {
    // A code is qvn-, the inviter's node id and the token joined by dashes; a relay adds one more
    // dash and the hex of the relay with its scheme stripped.
    EXPECT_EQ(invite_code(inviter, token, std::nullopt), "qvn-" + inviter + "-" + token);
    EXPECT_EQ(invite_code(inviter, token, std::string("https://ab/")), "qvn-" + inviter + "-" + token + "-61622f");
    // Every leading "https://" goes; nothing but that leaves a code ending in "-".
    EXPECT_EQ(invite_code(inviter, token, std::string("https://https://ab/")),
              "qvn-" + inviter + "-" + token + "-61622f");
    // Stripping leaves nothing here, so the hex part is empty and the code ends in a dash. Reading
    // such a code still succeeds without a relay, as the relay empty case shows.
    EXPECT_EQ(invite_code(inviter, token, std::string("https://")), "qvn-" + inviter + "-" + token + "-");
}

// Upper-cases ASCII letters only, leaving digits, dashes and every other byte alone.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Inserts `filler` after every 8 bytes of an ASCII text.
std::string spread(const std::string& text, const std::string& filler) {
    // Example: abcdefghij with filler - gives abcdefgh-ij. No filler goes before the first byte or
    // after the last, and multi-byte fillers such as the zero-width characters are inserted whole.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i && i % 8 == 0) out += filler;
        out += text[i];
    }
    return out;
}

TEST(InviteCode, ReadingPastedCodes) {
    const std::string own = SigningKey::from_seed(quic::testing::seed_of(8)).node_id();
    const std::string plain = "qvn-" + inviter + "-" + token;
    const std::string with_relay = plain + "-" + relay_hex;
    const std::string relay = "https://relay.example.com/";
    struct Case {
        std::string name, code;
        bool ok;
        std::optional<std::string> relay;
    };
    const std::vector<Case> cases = {
        {"clean", plain, true, std::nullopt},
        {"clean with relay", with_relay, true, relay},
        {"spaces and tabs", spread(with_relay, " \t"), true, relay},
        {"line breaks", spread(with_relay, "\r\n"), true, relay},
        {"zero-width characters", spread(with_relay, "\u200b\u200c\u200d\ufeff\u2060\u00ad"), true, relay},
        {"upper case", upper(with_relay), true, relay},
        {"prose around", "Join us here: " + with_relay + "! See you.", true, relay},
        {"words right after the token", plain + " thanks", true, std::nullopt},
        {"1024 characters", std::string(1024 - plain.size(), ' ') + plain, true, std::nullopt},
        {"1025 characters", std::string(1025 - plain.size(), ' ') + plain, false, std::nullopt},
        {"1025 characters counted before cleaning", std::string(1025 - plain.size(), '\n') + plain, false,
         std::nullopt},
        {"token of 15", "qvn-" + inviter + "-" + token.substr(0, 15), false, std::nullopt},
        {"token with g", "qvn-" + inviter + "-0123456789abcdeg", false, std::nullopt},
        {"17th character ignored", plain + "0", true, std::nullopt},
        {"relay not hex", plain + "-zz", true, std::nullopt},
        {"relay odd length", plain + "-616", true, std::nullopt},
        {"relay not UTF-8", plain + "-ff", true, std::nullopt},
        {"relay over http", plain + "-" + hex_encode(std::string_view("http://relay.example.com")), true,
         std::nullopt},
        {"relay empty", plain + "-", true, std::nullopt},
        {"no qvn-", inviter + "-" + token, false, std::nullopt},
        {"no dash after the id", "qvn-" + inviter, false, std::nullopt},
        {"short inviter id", "qvn-" + inviter.substr(2) + "-" + token, false, std::nullopt},
        {"inviter not a key", "qvn-" + std::string(64, 'b') + "-" + token, false, std::nullopt},
        {"own code", "qvn-" + own + "-" + token, false, std::nullopt},
    };
    // Limits the cases trace: the raw text may be 1024 characters but not 1025, whether padded
    // with spaces or newlines, so it is measured before cleaning. The token must be 16 hex digits,
    // and a 17th character is ignored. The id must be a full node id that is a valid key and not
    // our own. Every failure reports invite_not_valid.
    for (const Case& c : cases) {
        auto read = read_invite_code(c.code, own);
        EXPECT_EQ(read.ok(), c.ok) << c.name;
        if (!read) {
            EXPECT_EQ(read.error(), invite_not_valid) << c.name;
            continue;
        }
        EXPECT_EQ(read->inviter, inviter) << c.name;
        EXPECT_EQ(read->token, token) << c.name;
        // Even the upper-cased code yields the lowercase inviter and token.
        EXPECT_EQ(read->relay, c.relay) << c.name;
    }
}

TEST_F(Invites, JoiningMakesAndReplacesThePendingRoom) {
    // Joining creates a pending room right away, before any answer from the inviter.
    ASSERT_TRUE(join_by_code(*app_, "qvn-" + inviter + "-" + token + "-" + relay_hex));
    auto room = open_room(*app_);
    ASSERT_TRUE(room);
    // The pending room is keyed by the token, lists this machine first and the inviter second, and
    // holds the relay read from the code.
    EXPECT_EQ(room->id, "pending-" + token);
    EXPECT_EQ(room->name, "Joining...");
    EXPECT_THAT(room->members, ElementsAre(own(), inviter));
    EXPECT_EQ(room->invite, std::make_pair(inviter, token));
    EXPECT_EQ(room->via, "https://relay.example.com/");
    // current_room stays empty while the room is only pending, even though open_room returns it.
    EXPECT_FALSE(current_room(*app_));  // still being joined

    // The same code again replaces it; a bad code changes nothing.
    ASSERT_TRUE(join_by_code(*app_, "qvn-" + inviter + "-" + token));
    // The second join with the same token replaced the first entry rather than adding one, and
    // with no relay in the code it cleared via.
    auto rooms = app_->rooms.get();
    ASSERT_EQ(rooms.list.size(), 1u);
    EXPECT_FALSE(rooms.list[0].via);
    // A code carrying our own id fails to read, so the room list is untouched.
    auto bad = join_by_code(*app_, "qvn-" + own() + "-" + token);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), invite_not_valid);
    EXPECT_EQ(app_->rooms.get().list.size(), 1u);
    // The log names only the first ten characters of the inviter's id and never the token.
    EXPECT_NE(log_text().find("joining a room through " + inviter.substr(0, 10)), std::string::npos);
    EXPECT_EQ(log_text().find(token), std::string::npos);
}

TEST(JoinAsks, TheInvitersJudgement) {
    const std::string room = "0123abcd";
    const std::string t1 = "1111111111111111";
    const std::string asker = "ask-er";
    // The call is dated five seconds after t0 so the checks below can see whether a waiting ask's
    // time was refreshed.
    Instant t0{};
    struct Case {
        std::string name;
        std::vector<Invite> invites;
        std::vector<JoinAsk> asks;
        std::optional<std::string> open;
        std::string token;
        bool removed;
        uint8_t result;
        size_t invites_after, asks_after;
    };
    // Builds an ask from the fixed asker on token t1 in the given state, dated t0.
    auto ask = [&](uint8_t state, std::string name = "Bo") { return JoinAsk{t1, asker, name, t0, state}; };
    const std::vector<Invite> one = {{t1, room}};
    // Order the cases trace: with no invites a removed asker gets removed and others get
    // no_invite. An invite of the token for another room, or no open room, gives elsewhere even
    // for a removed asker. Next a removed asker gets removed, and a token not listed gets
    // no_invite. A new asker is added as new_waiting; asking again under the same name gives
    // waiting, under a new name new_waiting with the name updated.
    const std::vector<Case> cases = {
        {"no invites", {}, {}, room, t1, false, join_result::no_invite, 0, 0},
        {"no invites, removed", {}, {}, room, t1, true, join_result::removed, 0, 0},
        {"invite of another room", {{t1, "ffff0000"}}, {}, room, t1, false, join_result::elsewhere, 1, 0},
        {"another room comes before removed", {{t1, "ffff0000"}}, {}, room, t1, true, join_result::elsewhere, 1, 0},
        {"no room open", one, {}, std::nullopt, t1, false, join_result::elsewhere, 1, 0},
        {"removed with a valid token", one, {}, room, t1, true, join_result::removed, 1, 0},
        {"unknown token", one, {}, room, "2222222222222222", false, join_result::no_invite, 1, 0},
        {"new request", one, {}, room, t1, false, join_result::new_waiting, 1, 1},
        {"asked again", one, {ask(ask_waiting)}, room, t1, false, join_result::waiting, 1, 1},
        {"asked again, new name", one, {ask(ask_waiting, "Bob")}, room, t1, false, join_result::new_waiting, 1, 1},
        {"approved", one, {ask(ask_approved)}, room, t1, false, join_result::approved, 0, 0},
        {"declined", {{t1, room}, {"3333333333333333", room}, {t1, room}}, {ask(ask_declined)}, room, t1, false,
         join_result::declined, 1, 0},
    };
    // Each case is copied so the call can change its invites and asks without touching the table.
    // A reported approval or decline removes the ask with every invite of its token, so the
    // declined case keeps only the invite with the other token.
    for (Case c : cases) {
        uint8_t result = register_join_ask(c.invites, c.asks, c.open, c.token, asker, "Bo", c.removed, t0 + std::chrono::seconds(5));
        EXPECT_EQ(int(result), int(c.result)) << c.name;
        EXPECT_EQ(c.invites.size(), c.invites_after) << c.name;
        EXPECT_EQ(c.asks.size(), c.asks_after) << c.name;
        // A waiting ask ends up with the latest name and the time of the latest request.
        if (!c.asks.empty() && c.asks[0].state == ask_waiting) {
            EXPECT_EQ(c.asks[0].name, "Bo") << c.name;
            EXPECT_EQ(c.asks[0].time, t0 + std::chrono::seconds(5)) << c.name;
        }
    }

    // One decision uses up the token: a second requester then gets 2.
    std::vector<Invite> invites = one;
    std::vector<JoinAsk> asks;
    EXPECT_EQ(register_join_ask(invites, asks, room, t1, "first", "A", false, t0), join_result::new_waiting);
    EXPECT_EQ(register_join_ask(invites, asks, room, t1, "second", "B", false, t0), join_result::new_waiting);
    // settle_ask returns false for an asker with no ask and for an ask already decided, so the
    // first decision stands.
    EXPECT_FALSE(settle_ask(asks, "nobody", true));
    EXPECT_TRUE(settle_ask(asks, "first", true));
    EXPECT_FALSE(settle_ask(asks, "first", false));  // decided once and for all
    EXPECT_EQ(asks[0].state, ask_approved);
    // Reporting the approval removes the token's invite, so the second requester, still waiting,
    // now gets no_invite.
    EXPECT_EQ(register_join_ask(invites, asks, room, t1, "first", "A", false, t0), join_result::approved);
    EXPECT_EQ(register_join_ask(invites, asks, room, t1, "second", "B", false, t0), join_result::no_invite);
}

TEST(JoinAsks, OnlyAnotherMemberOfTheOpenRoomMayDecide) {
    Room room;
    room.id = "0123abcd";
    room.members = {"me", "member", "asker"};
    room.removed = {"asker", "gone"};
    room.members.push_back("gone");
    Room pending = room;
    pending.invite = std::make_pair(std::string("x"), std::string("y"));
    // Only member qualifies. The asker cannot decide on itself, a stranger is not a member, and
    // gone is listed but also removed. A pending room, one with an invite, takes no decisions, and
    // with no open room nobody decides.
    EXPECT_TRUE(may_answer_ask(room, "member", "asker"));
    EXPECT_FALSE(may_answer_ask(room, "asker", "asker"));
    EXPECT_FALSE(may_answer_ask(room, "stranger", "asker"));
    EXPECT_FALSE(may_answer_ask(room, "gone", "asker"));
    EXPECT_FALSE(may_answer_ask(pending, "member", "asker"));
    EXPECT_FALSE(may_answer_ask(std::nullopt, "member", "asker"));
}

TEST_F(Invites, TakingTheInvitedRoom) {
    const std::string third = SigningKey::from_seed(quic::testing::seed_of(9)).node_id();
    ASSERT_TRUE(join_by_code(*app_, "qvn-" + inviter + "-" + token));
    // The pending entry is marked waiting so the test can see take_invited_room clear it.
    app_->rooms.with([](RoomList& rooms) { rooms.list[0].waiting = true; });
    const std::string pending = "pending-" + token;

    // An id that is not lowercase hex is ignored, and the pending room stays active.
    take_invited_room(*app_, pending, "0123ABCD", "Nope", {third});  // not lowercase hex: nothing
    EXPECT_EQ(active_room_id(*app_), pending);

    // The name is trimmed and its line break becomes a space. Our own id moves to the front of the
    // members, the inviter and third follow, and junk, not being a node id, is dropped.
    take_invited_room(*app_, pending, "0123abcd", "  Team\nRoom  ", {inviter, own(), third, "junk"});
    auto room = open_room(*app_);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->id, "0123abcd");
    EXPECT_EQ(room->name, "Team Room");
    EXPECT_FALSE(room->invite);
    EXPECT_FALSE(room->waiting);
    EXPECT_THAT(room->members, ElementsAre(own(), inviter, third));
    EXPECT_TRUE(current_room(*app_));
    // The stored list is compact JSON with keys in byte order and carries no invite or waiting
    // field once the room is taken.
    auto stored = read_file_bytes(dir_ / "rooms.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "{\"active\":\"0123abcd\",\"list\":[{\"id\":\"0123abcd\",\"members\":[\"" + own() + "\",\"" +
                           inviter + "\",\"" + third + "\"],\"name\":\"Team Room\",\"names\":{},\"removed\":[]}]}");

    // Joined again while the room is listed: the listed room is kept as it was.
    ASSERT_TRUE(join_by_code(*app_, "qvn-" + inviter + "-" + token));
    // Only the listed room remains, still active and still named Team Room rather than Other.
    take_invited_room(*app_, pending, "0123abcd", "Other", {});
    auto rooms = app_->rooms.get();
    ASSERT_EQ(rooms.list.size(), 1u);
    EXPECT_EQ(rooms.list[0].name, "Team Room");
    EXPECT_EQ(rooms.active, "0123abcd");
    EXPECT_NE(log_text().find("kept room 0123abcd as it was instead of taking it again through an invite"),
              std::string::npos);
}

TEST_F(Invites, AddingMembersAndRememberingNames) {
    const std::string b = SigningKey::from_seed(quic::testing::seed_of(2)).node_id();
    const std::string c = SigningKey::from_seed(quic::testing::seed_of(3)).node_id();
    std::string id = make_room(*app_, "R");
    // Marks c as removed from the new room so add_room_member must turn it away.
    app_->rooms.with([&](RoomList& rooms) { rooms.list[0].removed = {c}; });
    // Of these only b is added: the second b is a duplicate, c is removed, our own id is already
    // first, junk is not a node id and the 64 b's are not a valid key.
    for (const std::string& m : {b, b, c, own(), std::string("junk"), std::string(64, 'b')}) add_room_member(*app_, id, m);
    // An unknown room id changes nothing.
    add_room_member(*app_, "ffff0000", b);  // no such room
    EXPECT_THAT(room_by_id(*app_, id)->members, ElementsAre(own(), b));
    // b got a peer entry because the room it joined is the open one.
    ASSERT_EQ(app_->peers.get().size(), 1u);  // the open room's new member got an entry

    // An empty name is not stored, so the relayed Bea that follows still counts as filling a
    // missing name.
    remember_member_name(*app_, b, "", true);
    remember_member_name(*app_, b, "Bea", false);
    remember_member_name(*app_, b, "Other", false);  // relayed: only fills a missing name
    EXPECT_EQ(room_by_id(*app_, id)->names.at(b), "Bea");
    EXPECT_EQ(app_->peers.get()[0].name, "Bea");
    remember_member_name(*app_, b, "Beatrix", true);  // the member's own announcement
    EXPECT_EQ(room_by_id(*app_, id)->names.at(b), "Beatrix");
    EXPECT_EQ(app_->peers.get()[0].name, "Beatrix");
    remember_member_name(*app_, c, "Cy", true);  // not among the members of any room
    EXPECT_EQ(room_by_id(*app_, id)->names.count(c), 0u);
}

}  // namespace
}  // namespace qvn
