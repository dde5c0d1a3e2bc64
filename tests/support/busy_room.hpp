#pragma once
// A busy room for benchmarks: the members' logs filled with finished recordings (a part of every
// member, three pieces each) and notes, the room open, its members in the peer table, and other
// rooms listed beside it.

#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace qvn::test {

struct BusyRoomSize {
    int members = 6;       // this PC included
    int recordings = 200;  // in every member's log
    int events = 2000;     // notes, spread over the members
    int other_rooms = 0;   // listed, not open
    bool notes_in_first_recording = false;  // the notes target the first recording, else none
};

struct BusyRoom {
    std::string id;
    std::vector<std::string> members;  // node ids, this PC's first
    std::string first_set;             // the first recording's id ("" with none)
    std::string first_capture;         // this PC's capture of it, with its track folders absent
};

// Writes the logs under app.data_dir and sets the room list and the peer table.
BusyRoom make_busy_room(App& app, const BusyRoomSize& size = {});

}  // namespace qvn::test
