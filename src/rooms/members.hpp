#pragma once
// Removing members for good. A removal is a "remove" record in the remover's log of the room, so
// it reaches every member the way all records do; each PC then applies the removals it folds
// from the logs to its own entry of the room list. This file also holds the check a PC makes
// before it serves one member's room log to another.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

// The refusal for a member id that is not a node id (the argument refusal of `id`).
inline constexpr std::string_view member_id_not_valid = "id is missing or not valid.";

// Writes the remove record, tells the connected members and applies the removal here. Refuses
// "Join a room first." without a real open room and member_id_not_valid for an id that is not a
// node id, and room_log_not_saved_text (changing nothing) when the record could not be written;
// removing this PC itself does nothing.
Status remove_member(App& app, std::string_view member);

// Moves every member that the logs removed from `members` to `removed` (this PC's own id stays
// in `members`), saves, refreshes the open room and tells the window ("flash") about removed
// members. A remove record counts only when its author was not itself removed at an earlier or
// equal time; times are compared on this PC's clock.
void apply_removals(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests);

// Per removed member id, its remover: the earliest remove record whose author still stood at its
// time (the rule apply_removals follows).
std::map<std::string, std::string> standing_removals(const std::vector<MemberDigest>& digests);

// Whether `asker` may pull the log of `asked` in the room: a listed room that is not being
// joined, the asker among its members, the asked id among its members or removed members.
bool is_room_member(App& app, std::string_view room_id, std::string_view asker, std::string_view asked);

}  // namespace qvn
