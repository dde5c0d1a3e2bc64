#pragma once
// "@" mentions of room members in the text of a note. They are found once, when the note (or its
// edit) is written, and stored in the record, so every member reads the same list whatever names
// it knows later.

#include <map>
#include <string>

#include "base/json.hpp"

namespace qvn {

// Member id -> display name, as room_member_ids gives it for the open room.
using MemberNames = std::map<std::string, std::string>;

// The record with "mentions" set to the members its "text" names after an "@": a list of
// {"id", "name"} with the name as written (an empty list when there are none). The longest name
// that fits wins; a name ending in an ASCII letter, digit or "_" must end a word; members sharing
// a name are all mentioned.
Json mentions_in_text(Json record, const MemberNames& names);

}  // namespace qvn
