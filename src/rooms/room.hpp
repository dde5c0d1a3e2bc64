#pragma once
// The room list as rooms.json holds it: the `Room` records and the id of the open room.
// Reading is lenient (unknown keys ignored, the positional array form accepted, bad entries
// skipped), so a damaged or older file never stops the start.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/json.hpp"
#include "rooms/paths.hpp"  // safe_id

namespace qvn {

struct Room {
    std::string id;
    std::string name;
    std::vector<std::string> members;                 // node ids, in the order they were added
    std::map<std::string, std::string> names;         // member node id -> announced display name
    std::string icon;                                 // data URL or empty
    std::optional<std::pair<std::string, std::string>> invite;  // (inviter node id, token): a pending room
    std::optional<std::string> via;                   // relay URL from the invite code
    std::vector<std::string> removed;                 // node ids removed for good
    bool waiting = false;                             // in memory only, never stored
};

struct RoomList {
    std::vector<Room> list;
    std::optional<std::string> active;  // may name no listed room; kept as read
};

// One element of "list", in the object form or the positional array form
// [id, name, members, names, icon, invite, via, removed]; none when it does not read as a room
// or its id is not safe.
std::optional<Room> room_from_value(const Json& value);

// The parsed rooms.json (null when missing or broken): the rooms that read, in order, and the
// active id when it is a text. Never fails.
RoomList read_rooms_file(const Json& value);

}  // namespace qvn

namespace qvn {

// The recording this PC takes part in; at most one per process, in the App's recording slot.
struct Session {
    std::string id;  // recording id
    std::string room;
    std::string by;
    int64_t start_us = 0;
    bool voice = false;  // a voice-only recording (a debrief)
    std::optional<std::string> of;  // the recording a debrief reviews
};

}  // namespace qvn
