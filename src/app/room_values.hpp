#pragma once
// The room list and the recording session as the App holds them. Reading, writing and every rule
// about them belong to the rooms code; these are only the values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
