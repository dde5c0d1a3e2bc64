// The event and board operations: notes and board events, changes to this PC's own events, the
// hiding of notes that programs added, the game plan's cards and the board window. Each lasting
// change is one record in this PC's log of the room; an append that fails is a refusal, never a
// success the user would trust.

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/values.hpp"
#include "notes/board.hpp"
#include "notes/board_window.hpp"
#include "notes/events.hpp"
#include "notes/mentions.hpp"
#include "notes/room_events.hpp"
#include "ops/handlers.hpp"
#include "ops/ops.hpp"
#include "roomlog/event_read.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"
#include "rooms/views.hpp"

namespace qvn {

namespace {

// filter_text cuts note text and the text of edits to this many characters; board text is limited
// by card_text_max_chars instead.
constexpr size_t note_max_chars = 500;
// The limit is on the JSON text of an added event's values, checked before any record is built.
constexpr size_t values_max_bytes = 32768;
constexpr std::string_view write_something = "Write something first.";

// These member ids are used to find mentions in a new note and are passed into each edit, delete
// or restore record.
MemberNames open_room_names(App& app, std::string_view room_id) {
    return room_member_ids(app, room_by_id(app, room_id), false);
}

// Added board events and card text are both cleaned here, with the card length limit and the note
// rules for allowed characters.
std::string board_text(std::string_view text) { return clean_text(text, card_text_max_chars, note_allows); }

}  // namespace

// Answers with the new event's id. A kind other than "note" or "board", a target that is not an
// object, or values over 32768 bytes of JSON text is refused. Only a note whose filtered text is
// empty is refused; a board event may have empty text.
OpResult op_add_event(App& app, Json args) {
    auto room = current_room(app);
    if (!room) return refuse(room.error());
    auto kind = arg_text(args, "kind");
    if (!kind) return refuse(kind.error());
    auto text = arg_text(args, "text");
    if (!text) return refuse(text.error());
    const Json& target = field(args, "target");
    const Json& values = field(args, "values");
    if ((*kind != "note" && *kind != "board") || !target.is_object() || to_json_text(values).size() > values_max_bytes)
        return refuse(fmt::format("not a valid {} event", *kind));

    const bool note = *kind == "note";
    std::string cleaned = note ? filter_text(*text, note_max_chars) : board_text(*text);
    if (note && cleaned.empty()) return refuse(std::string(write_something));

    const int64_t id = next_event_id(app, *room);
    Json record = make_event_record(id, *kind, cleaned, target, values);
    // Only notes get their mentions resolved, against the member ids of the current room.
    if (note) record = mentions_in_text(std::move(record), open_room_names(app, *room));
    auto appended = append_event_record(app, *room, record);
    if (!appended) return refuse(appended.error());
    return Json(id);
}

// Any kind other than edit, delete or restore is refused before text or id are read. Text must be
// present even for delete and restore. There it may filter to empty, because only an empty edit is
// refused.
OpResult op_event_action(App& app, Json args) {
    auto room = current_room(app);
    if (!room) return refuse(room.error());
    auto kind = arg_text(args, "kind");
    if (!kind) return refuse(kind.error());
    std::string_view k;
    if (*kind == "edit") k = record_kind::event_edit;
    else if (*kind == "delete") k = record_kind::event_del;
    else if (*kind == "restore") k = record_kind::event_restore;
    else return refuse(fmt::format("unknown kind {}", *kind));

    auto text = arg_text(args, "text");
    if (!text) return refuse(text.error());
    std::string cleaned = filter_text(*text, note_max_chars);
    if (cleaned.empty() && k == record_kind::event_edit) return refuse(std::string(write_something));
    // A missing or unreadable id refuses with missing_or_invalid("id").
    auto id = int_field(args, "id");
    if (!id) return refuse(missing_or_invalid("id"));

    // Whose event it is need not be checked: the fold applies the record only to an event of
    // this PC's own log, and never to an analysis result.
    Json record = make_event_action_record(k, *id, cleaned, open_room_names(app, *room), corrected_now_us());
    auto appended = append_event_record(app, *room, record);
    if (!appended) return refuse(appended.error());
    return op_null();
}

// The room must be open. The whole set goes into one record, stamped with corrected_now_us.
OpResult op_delete_ai_notes(App& app, Json args) {
    auto room_set = arg_room_set(app, args);
    if (!room_set) return refuse(room_set.error());
    const auto& [room, set] = *room_set;
    if (auto open = require_open_room(app, room); !open) return refuse(open.error());
    auto appended = append_event_record(app, room, make_ai_del_record(set, corrected_now_us()));
    if (!appended) return refuse(appended.error());
    return op_null();
}

// Creates or changes a card. An empty card argument makes a new id from "c:" and random_hex(4),
// and any id that fails is_card_id is refused. The optional fields are read in turn, and the first
// bad one refuses the call.
OpResult op_put_board_card(App& app, Json args) {
    auto room = arg_text(args, "room");
    if (!room) return refuse(room.error());
    if (auto open = require_open_room(app, *room); !open) return refuse(open.error());
    auto card = arg_text(args, "card");
    if (!card) return refuse(card.error());
    std::string id = card->empty() ? "c:" + random_hex(4) : *card;
    if (!is_card_id(id)) return refuse("That is not a card.");

    auto text = arg_opt_text(args, "text");
    if (!text) return refuse(text.error());
    auto title = arg_opt_text(args, "title");
    if (!title) return refuse(title.error());
    auto pos = arg_opt_number(args, "pos");
    if (!pos) return refuse(pos.error());
    auto gone = arg_opt_bool(args, "gone");
    if (!gone) return refuse(gone.error());
    auto md = arg_opt_bool(args, "md");
    if (!md) return refuse(md.error());
    auto w = arg_opt_number(args, "w");
    if (!w) return refuse(w.error());
    auto h = arg_opt_number(args, "h");
    if (!h) return refuse(h.error());

    // The board a moment ago: fields the call leaves out keep the values they had there.
    std::vector<std::string> members;
    if (auto open = open_room(app)) members = open->members;
    // Members come from the open room and stay empty when no room is open.
    const std::vector<Json> board = build_board(room_events(member_log_digests(app, *room)), members);
    const Json* earlier = nullptr;
    for (const Json& c : board)
        if (field(c, "card") == id) {
            earlier = &c;
            break;
        }
    // A card not yet on the board starts from an empty object, so each field falls back to its
    // default.
    const Json& before = earlier ? *earlier : Json::object();

    std::string new_text = *text ? board_text(**text) : string_field(before, "text").value_or("");
    std::string new_title = *title ? clean_line(**title, card_title_max_chars) : string_field(before, "title").value_or("");

    // A finite given pos is used first, then the card's earlier pos. Failing both, the card goes
    // one past the highest pos on the board: cards at 2 and 5 give 6.0. Because highest starts at
    // 0, an empty board gives 1.0, and so does a board where every pos is negative.
    double place = 0;
    if (*pos && std::isfinite(**pos)) {
        place = **pos;
    } else if (auto held = as_number(field(before, "pos"))) {
        place = *held;
    } else {
        double highest = 0.0;
        for (const Json& c : board)
            if (auto p = as_number(field(c, "pos"))) highest = std::max(highest, *p);
        place = highest + 1.0;
    }
    const bool is_gone = gone->has_value() ? **gone : bool_field(before, "gone").value_or(false);
    const bool is_md = md->has_value() ? **md : bool_field(before, "md").value_or(false);
    const Json given_w = w->has_value() ? Json(**w) : field(before, "w");
    const Json given_h = h->has_value() ? Json(**h) : field(before, "h");
    // Width and height, whether given or held from before, are settled by board_card_size for this
    // id.
    auto [width, height] = board_card_size(id, given_w, given_h);

    // A markdown card stores no title. A title is kept only when md is off and the title is not
    // empty.
    Json values{{"card", id}, {"pos", place}, {"w", width}, {"h", height}, {"gone", is_gone}};
    if (is_md) values["md"] = true;
    else if (!new_title.empty()) values["title"] = new_title;

    // Each call adds a whole new board event with an empty target and every field, not only the
    // ones that changed.
    auto added = add_room_event(app, *room, "board", new_text, Json::object(), values);
    if (!added) return refuse(added.error());
    return Json(id);
}

OpResult op_open_board_window(App& app, Json) {
    // Opening the window succeeds even when no open_board hook is plugged in.
    if (auto& open = board_window_services().open_board) open(app);
    return op_null();
}

OpResult op_close_board_window(App& app, Json) {
    if (auto& close = board_window_services().close_board) close(app);
    return op_null();
}

// Unlike the board window ops, a missing fullscreen hook refuses with no_such_window_text, and a
// failure from the hook is passed on as a refusal.
OpResult op_set_fullscreen(App& app, Json args) {
    auto window = arg_text(args, "window");
    if (!window) return refuse(window.error());
    auto on = arg_bool(args, "on");
    if (!on) return refuse(on.error());
    auto& set = board_window_services().set_window_fullscreen;
    if (!set) return refuse(std::string(no_such_window_text));
    if (auto done = set(app, *window, *on); !done) return refuse(done.error());
    return op_null();
}

}  // namespace qvn
