// The event and board operations through the dispatcher, and two PCs sharing a room through
// copies of each other's logs (the bytes sync would carry).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "notes/board.hpp"
#include "notes/events.hpp"
#include "notes/room_events.hpp"
#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/views.hpp"
#include "support/temp_dir.hpp"

namespace qvn::testing {
namespace {

// Gives each test a fresh app through OpsFixture and adds readers of this PC's own log for a room,
// so tests can check exactly which records an operation appended.
class EventOps : public OpsFixture {
protected:
    // This PC's records of the room, in log order.
    std::vector<Json> own_records(App& app, const std::string& room) {
        // Reads every frame from offset 0 of the log kept under this PC's own id; the path is
        // dereferenced without a check, so the room must be one room_log_path gives a path for.
        return read_log_frames(*room_log_path(app, room, own_id_text(app)), 0).records;
    }
    // Keeps the records whose k field equals k, such as event, event_del, event_edit or ai_del
    // below, moving them out of the temporary vector in log order.
    std::vector<Json> own_records_of(const std::string& room, std::string_view k) {
        std::vector<Json> out;
        for (Json& r : own_records(*app_, room))
            if (r["k"] == k) out.push_back(std::move(r));
        return out;
    }
    // Creates a room named Team through make_room and returns the id the log helpers take.
    std::string open_room_now() { return make_room(*app_, "Team"); }
};

// Each refused call must leave this PC's log as it was: the two calls before any room is open are
// refused outright, and the count taken once the room exists is compared after every case has run.
TEST_F(EventOps, RefusalsWriteNothing) {
    EXPECT_EQ(refusal_of(run("add_event", Json{{"kind", "note"}, {"text", "x"}, {"target", Json::object()}})),
              "Join a room first.");
    EXPECT_EQ(refusal_of(run("event_action", Json{{"kind", "edit"}, {"id", 1}, {"text", "x"}})), "Join a room first.");
    const std::string room = open_room_now();
    // Counted after the room exists, so only records from the cases below could change it.
    const size_t before = own_records(*app_, room).size();

    struct Case {
        std::string op;
        Json args;
        std::string want;
    };
    // 32767 characters are one more than the 32766-character values a note accepts in
    // NotesAndBoardTexts, whose JSON text is 32768 bytes.
    const std::string big(32769 - 2, 'x');  // as JSON text, with its quotes: 32769 bytes
    // Cases by operation: kind-specific checks on target and values, text that is only whitespace
    // and a zero-width space counting as empty, ids that are fractional, strings or 2^63, a delete
    // that omits text, card ids with an unknown prefix, an empty member, an underscore or a
    // 79-character tail, a non-numeric w, and an unknown window.
    std::vector<Case> cases = {
        {"add_event", Json{{"kind", "mark"}, {"text", "x"}, {"target", Json::object()}}, "not a valid mark event"},
        {"add_event", Json{{"kind", "note"}, {"text", "x"}, {"target", nullptr}}, "not a valid note event"},
        {"add_event", Json{{"kind", "note"}, {"text", "x"}}, "not a valid note event"},
        {"add_event", Json{{"kind", "board"}, {"text", "x"}, {"target", Json::object()}, {"values", big}},
         "not a valid board event"},
        {"add_event", Json{{"kind", "note"}, {"text", " \n\t \u200B"}, {"target", Json::object()}}, "Write something first."},
        {"add_event", Json{{"text", "x"}, {"target", Json::object()}}, "kind is missing or not valid."},
        {"add_event", Json{{"kind", "note"}, {"target", Json::object()}}, "text is missing or not valid."},
        {"event_action", Json{{"kind", "hide"}, {"id", 1}, {"text", "x"}}, "unknown kind hide"},
        {"event_action", Json{{"kind", "delete"}, {"id", 1}}, "text is missing or not valid."},
        {"event_action", Json{{"kind", "edit"}, {"id", 1}, {"text", "  "}}, "Write something first."},
        {"event_action", Json{{"kind", "delete"}, {"id", 1.5}, {"text", ""}}, "id is missing or not valid."},
        {"event_action", Json{{"kind", "delete"}, {"id", "1"}, {"text", ""}}, "id is missing or not valid."},
        {"event_action", Json{{"kind", "delete"}, {"id", uint64_t(1) << 63}, {"text", ""}}, "id is missing or not valid."},
        {"delete_ai_notes", Json{{"room", room}, {"set", "nope/x"}}, "That recording is not on this PC."},
        {"delete_ai_notes", Json{{"room", "other"}, {"set", "s"}}, "That recording is not on this PC."},
        {"put_board_card", Json{{"room", "other"}, {"card", "team"}}, "Join a room first."},
        {"put_board_card", Json{{"room", room}, {"card", "x:1"}}, "That is not a card."},
        {"put_board_card", Json{{"room", room}, {"card", "m:"}}, "That is not a card."},
        {"put_board_card", Json{{"room", room}, {"card", "c:a_b"}}, "That is not a card."},
        {"put_board_card", Json{{"room", room}, {"card", "c:" + std::string(79, 'a')}}, "That is not a card."},
        {"put_board_card", Json{{"room", room}, {"card", "team"}, {"w", "wide"}}, "w is missing or not valid."},
        {"set_fullscreen", Json{{"window", "settings"}, {"on", true}}, "No such window."},
        {"set_fullscreen", Json{{"window", "main"}}, "on is missing or not valid."},
    };
    // Streams the operation and its arguments so a failure names the case.
    for (const auto& c : cases) EXPECT_EQ(refusal_of(run(c.op, c.args)), c.want) << c.op << " " << c.args;
    // Equal counts show that no refusal appended a record.
    EXPECT_EQ(own_records(*app_, room).size(), before);
}

// Notes are flattened and cut with tags parsed from #, while board texts have a longer cut and
// keep whitespace-only text.
TEST_F(EventOps, NotesAndBoardTexts) {
    const std::string room = open_room_now();
    std::string long_note;
    for (int i = 0; i < 60; ++i) long_note += "line #" + std::to_string(i) + "\n";  // 8 or 9 characters each
    // The values string dumps to 32768 bytes, one below the size refused in RefusalsWriteNothing.
    auto id = run("add_event", Json{{"kind", "note"}, {"text", long_note},
                                    {"target", Json{{"t_us", 5}, {"set", "s"}}}, {"values", std::string(32766, 'v')}});
    // Prints the refusal text if the add was refused instead of returning an id.
    ASSERT_TRUE(std::holds_alternative<Json>(id)) << refusal_of(id);
    // 4990 b's plus a tail give over 4000 characters; the stored board text is exactly the first
    // 4000 b's.
    std::string board(4990, 'b');
    board += "\n\t  end!!!";
    ASSERT_TRUE(std::holds_alternative<Json>(run("add_event", Json{{"kind", "board"}, {"text", board}, {"target", Json::object()}})));
    // A whitespace-only board text is accepted, where a note's is refused with Write something
    // first.
    ASSERT_TRUE(std::holds_alternative<Json>(run("add_event", Json{{"kind", "board"}, {"text", "   "}, {"target", Json::object()}})));

    auto events = own_records_of(room, "event");
    ASSERT_EQ(events.size(), 3u);
    const Json& note = events[0];
    EXPECT_EQ(note["id"], std::get<Json>(id));
    // The id handed back also serves as the record's t_us.
    EXPECT_EQ(note["t_us"], std::get<Json>(id));
    const std::string text = note["text"];
    EXPECT_EQ(char_count(text), 500u);
    // Newlines become single spaces, as the first 17 characters show.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.substr(0, 17), "line #0 line #1 l");
    // #0 in the text yields the tag 0.
    EXPECT_EQ(note["tags"][0], "0");
    EXPECT_EQ(note["mentions"], Json::array());
    EXPECT_EQ(note["target"], (Json{{"t_us", 5}, {"set", "s"}}));
    EXPECT_EQ(events[1]["text"], std::string(4000, 'b'));
    // Board events carry no mentions field at all, where a note has an empty array.
    EXPECT_FALSE(events[1].contains("mentions"));
    EXPECT_EQ(events[2]["text"], "   ");
    // Each later event has a greater id.
    EXPECT_LT(events[0]["id"].get<int64_t>(), events[1]["id"].get<int64_t>());
    EXPECT_LT(events[1]["id"].get<int64_t>(), events[2]["id"].get<int64_t>());
}

// Actions are recorded without looking up the event: -4 and 9 were never added, yet both calls
// succeed and append records.
TEST_F(EventOps, EventActionsAndAiDeletion) {
    const std::string room = open_room_now();
    // The name set here is what the @ mention below is matched against.
    app_->name.set("Kim");
    ASSERT_TRUE(is_value(run("event_action", Json{{"kind", "delete"}, {"id", -4}, {"text", ""}}), nullptr));
    ASSERT_TRUE(is_value(run("event_action", Json{{"kind", "edit"}, {"id", 9}, {"text", "ask @kim about #B"}}), nullptr));
    auto del = own_records_of(room, "event_del");
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0]["id"], -4);
    // A delete keeps its empty text and gets empty tag and mention lists.
    EXPECT_EQ(del[0]["text"], "");
    EXPECT_EQ(del[0]["tags"], Json::array());
    EXPECT_EQ(del[0]["mentions"], Json::array());
    EXPECT_TRUE(del[0]["t_us"].is_number_integer());
    auto edit = own_records_of(room, "event_edit");
    ASSERT_EQ(edit.size(), 1u);
    // #B keeps its case as the tag B.
    EXPECT_EQ(edit[0]["tags"], Json::array({"B"}));
    // The mention resolves to this PC's id and stores the spelling used in the text, not the
    // capitalised name set above.
    EXPECT_EQ(edit[0]["mentions"], (Json::array({Json{{"id", own_id_text(*app_)}, {"name", "kim"}}})));

    // A recording this PC holds is one whose id is safe in a listed room.
    ASSERT_TRUE(is_value(run("delete_ai_notes", Json{{"room", room}, {"set", "2026-10-19 21-30-00"}}), nullptr));
    // The delete is stored as one ai_del record naming the set, with an integer t_us.
    auto ai = own_records_of(room, "ai_del");
    ASSERT_EQ(ai.size(), 1u);
    EXPECT_EQ(ai[0]["set"], "2026-10-19 21-30-00");
    EXPECT_TRUE(ai[0]["t_us"].is_number_integer());
}

// Every operation that appends to the log returns the shared not-saved text as its refusal, and
// the lower-level add_room_event returns false and writes a line to the app log.
TEST_F(EventOps, FailedAppendsAreRefusals) {
    // The open room set directly, so nothing else writes its log; a file where its logs folder
    // should be makes every append fail.
    const std::string room = "r1";
    // Runs under the rooms lock; setting active matters because add_event and event_action take no
    // room and act on the active one.
    app_->rooms.with([&](RoomList& rooms) {
        Room entry;
        entry.id = room;
        entry.members = {own_id_text(*app_)};
        rooms.list.push_back(entry);
        rooms.active = room;
    });
    // The logs folder is the parent of this PC's log path.
    std::filesystem::path logs = room_log_path(*app_, room, own_id_text(*app_))->parent_path();
    // Its parent must exist before a file can be created in the folder's place.
    std::filesystem::create_directories(logs.parent_path());
    {
        // The block closes the file before any append is tried.
        std::ofstream file(logs);
        file << "not a folder";
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(logs)) << logs;
    const std::string not_saved(room_log_not_saved_text);
    EXPECT_EQ(refusal_of(run("add_event", Json{{"kind", "note"}, {"text", "x"}, {"target", Json::object()}})), not_saved);
    EXPECT_EQ(refusal_of(run("event_action", Json{{"kind", "delete"}, {"id", 1}, {"text", ""}})), not_saved);
    EXPECT_EQ(refusal_of(run("delete_ai_notes", Json{{"room", room}, {"set", "s"}})), not_saved);
    EXPECT_EQ(refusal_of(run("put_board_card", Json{{"room", room}, {"card", "team"}, {"text", "plan"}})), not_saved);
    // The direct call fails the same way and reports it as false rather than a refusal.
    EXPECT_FALSE(add_room_event(*app_, room, "mark", "", Json::object(), nullptr));
    EXPECT_NE(log_text().find("could not add a record to the room log"), std::string::npos);
}

// A card update rewrites only the fields a call names, carrying the rest from the card's last
// version, and new cards are placed after the greatest position.
TEST_F(EventOps, BoardCardsKeepWhatACallLeavesOut) {
    const std::string room = open_room_now();
    const std::string me = own_id_text(*app_);
    // Rebuilds the board from every member log each time, with this PC as the only member.
    auto board = [&] { return build_board(room_events(member_log_digests(*app_, room)), {me}); };
    // Returns null Json when no card has the id.
    auto card_of = [&](const std::string& id) {
        for (const Json& c : board())
            if (c["card"] == id) return c;
        return Json();
    };

    // The empty board: team at -1 and this PC's card at 0, so a new card goes to 1.
    auto made = run("put_board_card", Json{{"room", room}, {"card", ""}, {"text", "Rotate\nearly"}, {"title", " Plan A "},
                                           {"w", 20}, {"h", 2.5}});
    ASSERT_TRUE(std::holds_alternative<Json>(made)) << refusal_of(made);
    // The empty card argument produced a new id: c: then eight lowercase hex digits, 10 characters
    // in all.
    const std::string id = std::get<Json>(made);
    EXPECT_EQ(id.size(), 10u);
    EXPECT_EQ(id.substr(0, 2), "c:");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    // The title is trimmed, but newlines in a card's text are kept, unlike a note's; w 20 comes
    // back as 12 and h 2.5 as 3.
    Json first = card_of(id);
    EXPECT_EQ(first["text"], "Rotate\nearly");
    EXPECT_EQ(first["title"], "Plan A");
    EXPECT_TRUE(same_value(first["pos"], Json(1.0)));
    EXPECT_EQ(first["w"], 12);
    EXPECT_EQ(first["h"], 3);

    // Only `gone`: everything else stays.
    ASSERT_TRUE(is_value(run("put_board_card", Json{{"room", room}, {"card", id}, {"gone", true}}), Json(id)));
    // The second event record is the new version.
    auto versions = own_records_of(room, "event");
    ASSERT_EQ(versions.size(), 2u);
    // The dump lists keys in order, so this checks that h, pos, title and w were copied from the
    // first version; text and target are carried too.
    EXPECT_EQ(to_json_text(versions[1]["values"]),
              R"({"card":")" + id + R"(","gone":true,"h":3,"pos":1.0,"title":"Plan A","w":12})");
    EXPECT_EQ(versions[1]["text"], "Rotate\nearly");
    EXPECT_EQ(versions[1]["target"], Json::object());

    // A Markdown card stores no title; the next new card goes after the greatest place.
    ASSERT_TRUE(std::holds_alternative<Json>(
        run("put_board_card", Json{{"room", room}, {"card", "c:md"}, {"md", true}, {"title", "x"}, {"pos", 7.5}})));
    // With md true the given title is dropped, and with no w, h or gone given the card gets w 4, h
    // 5 and gone false.
    versions = own_records_of(room, "event");
    EXPECT_EQ(to_json_text(versions[2]["values"]), R"({"card":"c:md","gone":false,"h":5,"md":true,"pos":7.5,"w":4})");
    ASSERT_TRUE(std::holds_alternative<Json>(run("put_board_card", Json{{"room", room}, {"card", "c:next"}})));
    // c:next has no pos, so it lands at the greatest place 7.5 plus 1, giving 8.5.
    EXPECT_TRUE(same_value(own_records_of(room, "event")[3]["values"]["pos"], Json(8.5)));
    // "m:" with a member id and "team" are cards.
    EXPECT_TRUE(std::holds_alternative<Json>(run("put_board_card", Json{{"room", room}, {"card", "m:" + me}})));
    EXPECT_TRUE(std::holds_alternative<Json>(run("put_board_card", Json{{"room", room}, {"card", "team"}})));
}

// --- Two PCs in one room; B's copy of A's log is made from A's bytes, as sync would.

struct Pc {
    // Each Pc has its own temporary data folder and a freshly generated key, so the two ids
    // differ; dir is declared first so it exists when the constructor points data_dir at it.
    test::TempDir dir{"qvn-pc"};
    std::shared_ptr<App> app = std::make_shared<App>(SigningKey::generate());
    Pc() { app->data_dir = dir.path; }
    std::string id() const { return own_id_text(*app); }
};

// Copies from's own log into to's folder under from's id, which is where to looks for that
// member's log; overwrite_existing lets each later copy replace the shorter earlier one.
void copy_log(Pc& from, Pc& to, const std::string& room) {
    auto source = *room_log_path(*from.app, room, from.id());
    auto target = *room_log_path(*to.app, room, from.id());
    // to has never written under from's id, so the folder may be missing.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
}

// Merges the events from every member log present on that PC.
std::vector<Json> events_on(Pc& pc, const std::string& room) { return room_events(member_log_digests(*pc.app, room)); }

// Returns a pointer into events that is valid only while that vector lives, which is why the test
// keeps the result of events_on in on_b where the pointer is used across statements.
const Json* find_key(const std::vector<Json>& events, const std::string& key) {
    for (const Json& e : events)
        if (e["key"] == key) return &e;
    return nullptr;
}

// Both PCs list the same room with both members, and A's changes reach B only through copy_log.
TEST_F(EventOps, TwoPcsShareNotesAndCards) {
    Pc a, b;
    const std::string room = "r1";
    for (Pc* pc : {&a, &b}) {
        Room entry;
        entry.id = room;
        entry.name = "Team";
        entry.members = {a.id(), b.id()};
        add_room(*pc->app, entry);
    }

    auto added = run_op(*a.app, "add_event",
                        Json{{"kind", "note"}, {"text", "push #left"}, {"target", Json{{"t_us", 1}, {"set", "s1"}}}},
                        window_source);
    ASSERT_TRUE(std::holds_alternative<Json>(added)) << refusal_of(added);
    const int64_t id = std::get<Json>(added).get<int64_t>();
    // Events are keyed by author id and event id, so the same number from two PCs stays apart.
    const std::string key = a.id() + "/" + std::to_string(id);

    copy_log(a, b, room);
    auto on_b = events_on(b, room);
    const Json* note = find_key(on_b, key);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ((*note)["text"], "push #left");
    EXPECT_EQ((*note)["author"], a.id());

    ASSERT_TRUE(is_value(run_op(*a.app, "event_action", Json{{"kind", "edit"}, {"id", id}, {"text", "hold #right"}},
                                window_source),
                         nullptr));
    copy_log(a, b, room);
    // on_b is reassigned so that note points into a vector that is still alive.
    note = find_key(on_b = events_on(b, room), key);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ((*note)["text"], "hold #right");
    // The edit replaces the tags parsed from the old text.
    EXPECT_EQ((*note)["tags"], Json::array({"right"}));

    // B's own edit of A's event changes nothing.
    ASSERT_TRUE(is_value(run_op(*b.app, "event_action", Json{{"kind", "edit"}, {"id", id}, {"text", "mine"}}, window_source),
                         nullptr));
    EXPECT_EQ((*find_key(events_on(b, room), key))["text"], "hold #right");

    ASSERT_TRUE(is_value(run_op(*a.app, "event_action", Json{{"kind", "delete"}, {"id", id}, {"text", ""}}, window_source),
                         nullptr));
    copy_log(a, b, room);
    // After the delete the event is gone from B's merged events, and the restore below brings it
    // back under the same key.
    EXPECT_EQ(find_key(events_on(b, room), key), nullptr);
    ASSERT_TRUE(is_value(run_op(*a.app, "event_action", Json{{"kind", "restore"}, {"id", id}, {"text", ""}}, window_source),
                         nullptr));
    copy_log(a, b, room);
    EXPECT_NE(find_key(events_on(b, room), key), nullptr);

    // The same card written on both PCs before either saw the other's version.
    for (Pc* pc : {&a, &b})
        ASSERT_TRUE(std::holds_alternative<Json>(run_op(*pc->app, "put_board_card",
                                                        Json{{"room", room}, {"card", "team"}, {"text", "plan of " + pc->id()}},
                                                        window_source)));
    // Both copies are needed so each PC holds both versions of the team card.
    copy_log(a, b, room);
    copy_log(b, a, room);
    const std::vector<std::string> members{a.id(), b.id()};
    auto board_a = build_board(events_on(a, room), members);
    auto board_b = build_board(events_on(b, room), members);
    // Three cards: the team card and one per member.
    ASSERT_EQ(board_a.size(), 3u);
    // Identical serialisations show both PCs picked the same version of the team card.
    EXPECT_EQ(to_json_text(Json(board_a)), to_json_text(Json(board_b)));
    // Index 0 is the team card, placed at -1 before the member cards; either PC's text may win.
    const std::string text = board_a[0]["text"];
    EXPECT_TRUE(text == "plan of " + a.id() || text == "plan of " + b.id()) << text;
}

}  // namespace
}  // namespace qvn::testing
