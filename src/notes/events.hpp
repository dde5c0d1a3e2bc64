#pragma once
// Writing events: the records of notes, marks, board cards and their changes, the ids they get
// and their append to this PC's log of a room.
//
// Every writer of an "event" record (the window's operations, the local API, analysis runs)
// takes its id from next_event_id, so the ids of this PC's log never repeat: the fold keeps only
// the first event of an id, and a repeated id would silently lose the later note.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "notes/mentions.hpp"

namespace qvn {

struct App;

// The "event" record: "id" and "t_us" both `id`, "tags" the #tags of `text`. The text is taken
// as it is: writers clean it and check the kind first.
Json make_event_record(int64_t id, std::string_view kind, std::string_view text, const Json& target,
                       const Json& values);

// The next id after `last`: `now`, or one past `last` when the clock has not moved beyond it.
int64_t next_strict_id(int64_t now_us, int64_t last_id);

// A new event id for this PC's log of the room: the corrected time, made strictly greater than
// every id this process gave for that log and every event id the log already holds (so a clock
// that steps back, also across a restart, never repeats an id). Safe from any thread.
int64_t next_event_id(App& app, std::string_view room_id);

// The greatest event id in this PC's log of the room, or none when it holds no event.
std::optional<int64_t> newest_own_event_id(App& app, std::string_view room_id);

// Appends the record to this PC's log of the room; a failed append answers room_log_not_saved_text.
// After an append, the `written` hook is told (the Watch Party sends its record counts at once).
Status append_event_record(App& app, std::string_view room_id, const Json& record);

// Plugged in at start; empty: nobody is told.
struct EventHooks {
    std::function<void(App&)> written;
};
EventHooks& event_hooks();

// Stamps and appends one "event" record with a fresh id, and answers the id. The inputs are
// used as they are; the callers clean and check them.
Result<int64_t> add_room_event(App& app, std::string_view room_id, std::string_view kind, std::string_view text,
                               const Json& target, const Json& values);

// The record of an edit, deletion or restore ("event_edit", "event_del", "event_restore") of the
// event `id`: {k, id, t_us, text, tags, mentions} with the tags and mentions of `text`.
Json make_event_action_record(std::string_view k, int64_t id, std::string_view text, const MemberNames& names,
                              int64_t t_us);

}  // namespace qvn
