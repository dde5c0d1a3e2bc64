// The room, member and invite operations through run_op, and one whole join between two PCs in
// this process, with the test carrying the join request in place of the peer connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using testing::is_value;
using testing::refusal_of;

class RoomOps : public testing::OpsFixture {
protected:
    // All room hooks go back to empty before the base teardown, so a lambda capturing a test's
    // locals is never called after that test.
    void TearDown() override {
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    // An unexpected refusal comes back in angle brackets instead of throwing, so it shows in the
    // equality failure.
    std::string value_text(const OpResult& result) {
        auto* value = std::get_if<Json>(&result);
        return value && value->is_string() ? value->get<std::string>() : "<" + refusal_of(result) + ">";
    }
    // The raw bytes of rooms.json, so tests compare the exact saved text, key order included.
    std::string rooms_file(const std::filesystem::path& dir) {
        auto bytes = read_file_bytes(dir / "rooms.json");
        return bytes ? *bytes : "<missing>";
    }
};

// The inviter's side of the peer connection as far as the room code sees it: the open invites
// under their lock, then the join requests, and the answer of an admitted request.
struct JoinCarrier {
    // The inviter's held join requests; answer_ask settles them through the hook the join test
    // installs.
    std::vector<JoinAsk> asks;

    // Plays one request from joiner to inviter and returns register_join_ask's result; on approval
    // it does on both sides what the admitted answer does.
    uint8_t ask(App& inviter, App& joiner, const std::string& token, const std::string& name) {
        auto open = current_room(inviter);
        std::optional<std::string> room = open ? std::optional<std::string>(*open) : std::nullopt;
        // True only when the inviter has a current room, that room is in its list and the joiner's
        // id is among its removed members.
        bool removed = room && room_by_id(inviter, *room) &&
                       std::count(room_by_id(inviter, *room)->removed.begin(),
                                  room_by_id(inviter, *room)->removed.end(), own_id_text(joiner));
        // The copy handed to register_join_ask and the stored pairs are read and written back
        // under the invites lock, so the two cannot drift apart.
        uint8_t result = inviter.invites.with([&](auto& pairs) {
            std::vector<Invite> invites;
            for (auto& [t, r] : pairs) invites.push_back({t, r});
            uint8_t r = register_join_ask(invites, asks, room, token, own_id_text(joiner), name, removed,
                                          MonoClock::now());
            // register_join_ask may take an invite out, as the decided join does, so the stored
            // pairs become exactly what it left.
            pairs.clear();
            for (auto& i : invites) pairs.emplace_back(i.token, i.room);
            return r;
        });
        // The inviter adds the joiner as a member, and the joiner swaps its pending-<token> entry
        // for the real room with its id, name and members.
        if (result == join_result::approved) {
            add_room_member(inviter, *room, own_id_text(joiner));
            auto entry = room_by_id(inviter, *room);
            take_invited_room(joiner, "pending-" + token, entry->id, entry->name, entry->members);
        }
        return result;
    }
};

TEST_F(RoomOps, AJoinBetweenTwoPcs) {
    test::TempDir b_dir("qvn-joiner");
    auto b = std::make_shared<App>(SigningKey::generate());
    b->data_dir = b_dir.path;
    const std::string a_id = own_id_text(*app_), b_id = own_id_text(*b);
    JoinCarrier carrier;
    room_hooks().answer_join_ask = [&](App&, const std::string& id, bool approve) {
        (void)settle_ask(carrier.asks, id, approve);
    };

    std::string room = value_text(run("create_room", Json{{"name", "Team"}}));
    ASSERT_EQ(room.size(), 8u) << room;
    std::string code = value_text(run("create_invite", Json{{"reuse", false}}));
    ASSERT_EQ(code.rfind("qvn-" + a_id + "-", 0), 0u) << code;
    // The code is qvn-, the inviter's 64-character id, a dash and the token, so skipping 4 + 64 +
    // 1 = 69 characters leaves the token.
    const std::string token = code.substr(4 + 64 + 1);
    ASSERT_EQ(token.size(), 16u);  // no home relay: three parts

    // The code is found inside surrounding text; before any answer the joiner lists an active
    // pending-<token> room named Joining... with the invite and both ids.
    EXPECT_TRUE(is_value(run_op(*b, "join_room", Json{{"code", "Join me: " + code}}, window_source), nullptr));
    EXPECT_EQ(rooms_file(b_dir.path), "{\"active\":\"pending-" + token + "\",\"list\":[{\"id\":\"pending-" + token +
                                          "\",\"invite\":[\"" + a_id + "\",\"" + token + "\"],\"members\":[\"" + b_id +
                                          "\",\"" + a_id + "\"],\"name\":\"Joining...\",\"names\":{},\"removed\":[]}]}");

    // The first request waits as new, a repeat just waits, and after answer_ask approves, the next
    // request is approved.
    EXPECT_EQ(carrier.ask(*app_, *b, token, "Bea"), join_result::new_waiting);
    EXPECT_EQ(carrier.ask(*app_, *b, token, "Bea"), join_result::waiting);
    EXPECT_TRUE(is_value(run("answer_ask", Json{{"id", b_id}, {"approve", true}}), nullptr));
    EXPECT_EQ(carrier.ask(*app_, *b, token, "Bea"), join_result::approved);

    EXPECT_TRUE(app_->invites.get().empty());  // the decision used the invite up
    // Both lists now hold the room with both members, each PC's own id first; the joiner's entry
    // keeps no invite, its pending folder is gone and each side has one peer.
    EXPECT_EQ(rooms_file(dir_), "{\"active\":\"" + room + "\",\"list\":[{\"id\":\"" + room + "\",\"members\":[\"" +
                                    a_id + "\",\"" + b_id + "\"],\"name\":\"Team\",\"names\":{},\"removed\":[]}]}");
    EXPECT_EQ(rooms_file(b_dir.path), "{\"active\":\"" + room + "\",\"list\":[{\"id\":\"" + room +
                                          "\",\"members\":[\"" + b_id + "\",\"" + a_id +
                                          "\"],\"name\":\"Team\",\"names\":{},\"removed\":[]}]}");
    EXPECT_FALSE(std::filesystem::exists(b_dir.path / "rooms" / ("pending-" + token)));
    ASSERT_EQ(app_->peers.get().size(), 1u);
    ASSERT_EQ(b->peers.get().size(), 1u);

    // A second try with the used code gets "no longer usable".
    EXPECT_EQ(carrier.ask(*app_, *b, token, "Bea"), join_result::no_invite);
}

TEST_F(RoomOps, Invites) {
    // The checks run in order: a room first, then reuse must be a boolean.
    EXPECT_EQ(refusal_of(run("create_invite", Json::object())), "Join a room first.");
    std::string room = value_text(run("create_room", Json{{"name", "R"}}));
    EXPECT_EQ(refusal_of(run("create_invite", Json::object())), "reuse is missing or not valid.");
    std::string first = value_text(run("create_invite", Json{{"reuse", true}}));
    // With reuse the room's newest code comes back and no invite is added; without it a new code
    // is made.
    EXPECT_EQ(value_text(run("create_invite", Json{{"reuse", true}})), first);
    EXPECT_EQ(app_->invites.get().size(), 1u);
    std::string second = value_text(run("create_invite", Json{{"reuse", false}}));
    EXPECT_NE(second, first);
    EXPECT_EQ(value_text(run("create_invite", Json{{"reuse", true}})), second);  // the newest of the room
    EXPECT_EQ(app_->invites.get().size(), 2u);

    room_hooks().home_relay = [](App&) { return std::optional<std::string>("https://ab/"); };
    // With a home relay the newest code gets one more dash-separated part.
    std::string relayed = value_text(run("create_invite", Json{{"reuse", true}}));
    EXPECT_EQ(relayed, second + "-61622f");

    std::vector<std::string> calls;
    room_hooks().clear_join_asks = [&](App&) { calls.push_back("clear"); };
    room_hooks().announce_asks = [&](App&) { calls.push_back("announce"); };
    (void)run("create_room", Json{{"name", "Other"}});
    (void)run("create_invite", Json{{"reuse", false}});
    // Invites of every room go, both here, and the clear hook runs before the announce hook.
    EXPECT_TRUE(is_value(run("cancel_invites", nullptr), nullptr));
    EXPECT_TRUE(app_->invites.get().empty());
    EXPECT_THAT(calls, ElementsAre("clear", "announce"));
    // 4 + 65 skips the same qvn-, id and dash, so this searches the op log for the second code's
    // token.
    EXPECT_EQ(log_text().find(second.substr(4 + 65)), std::string::npos);  // no token in any line
}

TEST_F(RoomOps, RemovingARoom) {
    std::string a = value_text(run("create_room", Json{{"name", "A"}}));
    std::string b = value_text(run("create_room", Json{{"name", "B"}}));
    // The export hook names room a, so removing a is refused and a stays listed.
    room_hooks().running_export_room = [&](App&) { return std::optional<std::string>(a); };
    EXPECT_EQ(refusal_of(run("remove_room", Json{{"id", "0badc0de"}})), "That room is not in your list.");
    EXPECT_EQ(refusal_of(run("remove_room", Json{{"id", a}})),
              "This recording is being exported. Try again when it finishes.");
    EXPECT_TRUE(room_by_id(*app_, a));

    int checks = 0;
    // Names b for the first two checks and nothing from the third on; removal of b goes ahead only
    // once the check stops naming it.
    room_hooks().running_job_room = [&](App&) {
        return ++checks < 3 ? std::optional<std::string>(b) : std::nullopt;
    };
    // A logs folder inside shows the room's whole folder tree is deleted.
    std::filesystem::create_directories(dir_ / "rooms" / b / "logs");
    EXPECT_TRUE(is_value(run("remove_room", Json{{"id", b}}), nullptr));
    EXPECT_EQ(checks, 3);
    EXPECT_FALSE(room_by_id(*app_, b));
    EXPECT_FALSE(active_room_id(*app_));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "rooms" / b));
    // The removed id is kept in dropped_rooms.
    EXPECT_TRUE(app_->dropped_rooms.get().count(b));
}

TEST_F(RoomOps, ThinOperations) {
    std::string a = value_text(run("create_room", Json{{"name", "A"}}));
    EXPECT_TRUE(is_value(run("enter_room", Json{{"id", a}}), nullptr));
    EXPECT_EQ(refusal_of(run("enter_room", Json{{"id", "0badc0de"}})), "That room is not in your list.");
    // Closing an id not in the list answers null and leaves a active.
    EXPECT_TRUE(is_value(run("close_room", Json{{"id", "0badc0de"}}), nullptr));
    EXPECT_EQ(active_room_id(*app_), a);
    EXPECT_EQ(refusal_of(run("rename_room", Json{{"name", "  "}})), "Enter a room name.");
    EXPECT_TRUE(is_value(run("rename_room", Json{{"name", "New"}}), nullptr));
    EXPECT_EQ(room_by_id(*app_, a)->name, "New");
    EXPECT_EQ(refusal_of(run("set_room_icon", Json{{"icon", "data:image/gif;base64,AA"}})), "That image is not valid.");
    EXPECT_EQ(refusal_of(run("remove_peer", Json{{"id", "junk"}})), "id is missing or not valid.");
    EXPECT_EQ(refusal_of(run("join_room", Json{{"code", "qvn-nothing"}})),
              "That invite code is not valid. Ask for a new one.");
    EXPECT_EQ(refusal_of(run("answer_ask", Json{{"id", "x"}})), "approve is missing or not valid.");
    // With approve given, answer_ask answers null even for an id with no request.
    EXPECT_TRUE(is_value(run("answer_ask", Json{{"id", "x"}, {"approve", false}}), nullptr));

    // Without a speed test hook, and below when the hook fails, the refusal is No answer; a hook
    // result is passed through unchanged.
    EXPECT_EQ(refusal_of(run("measure_speed", Json{{"id", "x"}})), "No answer");
    room_hooks().run_speed_test = [](App&, const std::string& id) -> Result<Json> {
        if (id == "x") return error("no connection");
        return Json{{"down_mbps", 1.5}, {"path", "direct"}, {"rtt_ms", 3}, {"up_mbps", 2.5}};
    };
    EXPECT_EQ(refusal_of(run("measure_speed", Json{{"id", "x"}})), "No answer");
    EXPECT_TRUE(is_value(run("measure_speed", Json{{"id", "y"}}),
                         Json{{"down_mbps", 1.5}, {"path", "direct"}, {"rtt_ms", 3}, {"up_mbps", 2.5}}));
    EXPECT_TRUE(is_value(run("close_room", Json{{"id", a}}), nullptr));
    EXPECT_FALSE(active_room_id(*app_));
}

// The room's name, icon and members travel only as records of this PC's log: a record that did
// not reach it must not show as done.
TEST_F(RoomOps, AChangeThatCannotReachTheLogIsRefusedAndChangesNothing) {
    std::string room = value_text(run("create_room", Json{{"name", "Team"}}));
    const std::string member = SigningKey::generate().node_id();
    add_room_member(*app_, room, member);
    const std::string listed = rooms_file(dir_);
    // The folder holding this PC's log is replaced by a plain file of that name, so every append
    // to the log fails.
    const auto logs = room_log_path(*app_, room, own_id_text(*app_))->parent_path();
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs.parent_path());
    std::ofstream(logs) << "not a folder";
    ASSERT_TRUE(std::filesystem::is_regular_file(logs));

    const std::string not_saved(room_log_not_saved_text);
    EXPECT_EQ(refusal_of(run("rename_room", Json{{"name", "Scrims"}})), not_saved);
    EXPECT_EQ(refusal_of(run("set_room_icon", Json{{"icon", ""}})), not_saved);
    EXPECT_EQ(refusal_of(run("remove_peer", Json{{"id", member}})), not_saved);
    // rooms.json keeps its exact text, and the in-memory name and members stay as they were.
    EXPECT_EQ(rooms_file(dir_), listed);
    EXPECT_EQ(room_by_id(*app_, room)->name, "Team");
    EXPECT_THAT(room_by_id(*app_, room)->members, ElementsAre(own_id_text(*app_), member));
}

// A rejoined room's own log may still come back longer from the inviter: whatever writes to it
// waits for that check, or this PC's history in the room would fork.
TEST_F(RoomOps, NothingIsAddedToAnOwnLogBeforeItWasChecked) {
    std::string room = value_text(run("create_room", Json{{"name", "Team"}}));
    const auto own_log = *room_log_path(*app_, room, own_id_text(*app_));
    const uint64_t before = log_file_length(own_log);
    // Marks the room's own log as not yet checked.
    app_->own_log_unchecked.with([&](std::set<std::string>& rooms) { rooms.insert(room); });

    const std::string not_saved(room_log_not_saved_text);
    EXPECT_EQ(refusal_of(run("rename_room", Json{{"name", "Scrims"}})), not_saved);
    EXPECT_EQ(refusal_of(run("add_event", Json{{"kind", "note"}, {"text", "x"}, {"target", Json::object()}})), not_saved);
    EXPECT_TRUE(is_value(run("set_profile", Json{{"color", 3}}), nullptr));  // a setting, published later
    // A direct append is refused too, and the log's length does not change.
    EXPECT_FALSE(append_room_record(*app_, room, Json{{"t", "relay"}, {"url", "https://r.example/"}}));
    EXPECT_EQ(log_file_length(own_log), before);

    app_->own_log_unchecked.with([&](std::set<std::string>& rooms) { rooms.erase(room); });
    // Once the mark is gone the same rename is written and the log grows.
    EXPECT_TRUE(is_value(run("rename_room", Json{{"name", "Scrims"}}), nullptr));
    EXPECT_GT(log_file_length(own_log), before);
}

TEST_F(RoomOps, SettingTheProfile) {
    struct Case {
        Json args;
        std::string refusal;
    };
    // Anything not an object, or a color that is not a non-negative integer, gets the general
    // text; 8 gets the color text, and the color is checked before the avatar.
    const std::vector<Case> refused = {
        {nullptr, "color or avatar is not valid."},
        {"tiger", "color or avatar is not valid."},
        {Json{{"color", -1}}, "color or avatar is not valid."},
        {Json{{"color", 2.5}}, "color or avatar is not valid."},
        {Json{{"color", "3"}}, "color or avatar is not valid."},
        {Json{{"color", 8}}, "color is not valid."},
        {Json{{"color", 8}, {"avatar", "Bad!"}}, "color is not valid."},
        {Json{{"color", 2}, {"avatar", "Tiger"}}, "That image is not valid."},
        {Json{{"color", 2}, {"avatar", "red--fox"}}, "That image is not valid."},
        {Json{{"avatar", std::string(25, 'a')}}, "That image is not valid."},
    };
    // Tiger with a capital, red--fox with a doubled dash and 25 characters are refused as avatars,
    // while red-fox is accepted below.
    for (const Case& c : refused) EXPECT_EQ(refusal_of(run("set_profile", c.args)), c.refusal) << c.args.dump();
    EXPECT_FALSE(app_->color.get());  // nothing of a refused call is stored
    EXPECT_EQ(app_->avatar.get(), "");

    (void)run("create_room", Json{{"name", "A"}});
    // A valid call stores both values in the App and writes both to settings.json.
    EXPECT_TRUE(is_value(run("set_profile", Json{{"color", 7}, {"avatar", "red-fox"}}), nullptr));
    EXPECT_EQ(app_->color.get(), 7u);
    EXPECT_EQ(app_->avatar.get(), "red-fox");
    auto settings = read_text_file(dir_ / "settings.json");
    EXPECT_EQ(settings["color"], 7);
    EXPECT_EQ(settings["avatar"], "red-fox");
    EXPECT_TRUE(is_value(run("set_profile", Json{{"color", nullptr}}), nullptr));  // null keeps the setting
    EXPECT_EQ(app_->color.get(), 7u);
    // An empty avatar clears the stored one.
    EXPECT_TRUE(is_value(run("set_profile", Json{{"avatar", ""}}), nullptr));
    EXPECT_EQ(app_->avatar.get(), "");
}

}  // namespace
}  // namespace qvn
