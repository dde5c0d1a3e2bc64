// Notes and the game plan between two real qvn in one room: a note added, edited and deleted on A
// shows the same way in B's room events under the same key, and a card written on both PCs at once
// ends the same on both.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/qvn_process.hpp"

namespace qvn::e2e {
namespace {

// The card as every member sees it: its clock-dependent time left out.
Json card_in(const Json& state, const std::string& id) {
    const Json& board = field(state, "board");
    if (board.is_array())
        for (const Json& c : board)
            if (string_field(c, "card") == id) {
                Json copy = c;
                copy.erase("at_us");
                return copy;
            }
    return nullptr;
}

// The board events a PC holds, as "key at_us" pairs, for failure messages.
std::string board_events(const Json& state) {
    std::string out;
    const Json& events = field(state, "events");
    if (events.is_array())
        for (const Json& e : events)
            if (field(e, "kind") == "board")
                out += string_field(e, "key").value_or("?") + " " + field(e, "at_us").dump() + "; ";
    return out;
}

class Notes : public JoinedRoomTest {
protected:
    Notes() : JoinedRoomTest("qvn-e2e-notes") {}
};

TEST_F(Notes, ANoteAddedEditedAndDeletedOnAShowsSoOnB) {
    OpAnswer added = a_->op("add_event", Json{{"kind", "note"}, {"text", "push #mid early"}, {"target", Json::object()}});
    ASSERT_EQ(added.status, 200) << added.raw;
    ASSERT_TRUE(added.body.is_number_integer()) << added.raw;
    const int64_t id = added.body.get<int64_t>();
    const std::string key = a_->id() + "/" + std::to_string(id);

    Json on_a = event_with_key(a_->state(), key);
    ASSERT_TRUE(on_a.is_object()) << field(a_->state(), "events").dump();
    Json on_b;
    ASSERT_TRUE(eventually([&] { return (on_b = event_with_key(b_->state(), key)).is_object(); }, 10s))
        << field(b_->state(), "events").dump();
    EXPECT_EQ(field(on_b, "text"), Json("push #mid early"));
    EXPECT_EQ(field(on_b, "author"), Json(a_->id()));
    EXPECT_EQ(field(on_b, "kind"), Json("note"));
    EXPECT_EQ(field(on_b, "tags"), field(on_a, "tags"));
    EXPECT_EQ(field(on_b, "mine"), Json(false));

    OpAnswer edited = a_->op("event_action", Json{{"kind", "edit"}, {"id", id}, {"text", "hold #b instead"}});
    ASSERT_EQ(edited.status, 200) << edited.raw;
    EXPECT_TRUE(eventually([&] { return field(event_with_key(b_->state(), key), "text") == Json("hold #b instead"); },
                           10s))
        << field(b_->state(), "events").dump();
    size_t with_key = 0;
    const Json b_state = b_->state();
    for (const Json& e : field(b_state, "events"))
        if (string_field(e, "key") == key) ++with_key;
    EXPECT_EQ(with_key, 1u) << "the edit replaces the note, it adds none";

    OpAnswer deleted = a_->op("event_action", Json{{"kind", "delete"}, {"id", id}, {"text", ""}});
    ASSERT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_TRUE(eventually([&] { return event_with_key(b_->state(), key).is_null(); }, 10s))
        << field(b_->state(), "events").dump();
    EXPECT_TRUE(event_with_key(a_->state(), key).is_null());
}

TEST_F(Notes, ACardWrittenOnBothPcsAtOnceEndsTheSameOnBoth) {
    OpAnswer on_a, on_b;
    std::thread from_a([&] { on_a = a_->op("put_board_card", Json{{"room", room_}, {"card", "team"}, {"text", "A's plan"}}); });
    std::thread from_b([&] { on_b = b_->op("put_board_card", Json{{"room", room_}, {"card", "team"}, {"text", "B's plan"}}); });
    from_a.join();
    from_b.join();
    ASSERT_EQ(on_a.status, 200) << on_a.raw;
    ASSERT_EQ(on_b.status, 200) << on_b.raw;

    // Both writes reached both PCs once each holds the other's log; then the boards must agree.
    Json card_a, card_b;
    EXPECT_TRUE(eventually(
        [&] {
            card_a = card_in(a_->state(), "team");
            card_b = card_in(b_->state(), "team");
            return card_a.is_object() && card_a == card_b;
        },
        15s))
        << card_a.dump() << "\n" << card_b.dump() << "\nA: " << board_events(a_->state()) << "\nB: "
        << board_events(b_->state());
    const Json text = field(card_a, "text");
    EXPECT_TRUE(text == Json("A's plan") || text == Json("B's plan")) << card_a.dump();
    const std::string by = string_field(card_a, "by").value_or("");
    EXPECT_EQ(by, text == Json("A's plan") ? a_->id() : b_->id());
}

}  // namespace
}  // namespace qvn::e2e
