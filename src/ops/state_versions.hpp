#pragma once
// Versions and change lists of the window state. The window pulls the state once a second; an
// answer carries a version, and a caller that names a version still in the short history gets only
// what changed since then. The lists "sets" (by "id") and "events" (by "key") change item by item:
// the new or changed items, plus the new order of ids when the order or the membership changed.
//
// Every caller (the main window, the board window, the local API) shares one counter and one
// history of the last 4 answers, behind one lock taken after the snapshot is built.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvn {

struct App;

// The room's events as the snapshot hands them out: shared and read-only. While the events do not
// change, consecutive snapshots hand out the very same list object.
using EventList = std::shared_ptr<const std::vector<Json>>;

// The recording views as the snapshot hands them out: shared and read-only. While no view
// changed, consecutive snapshots hand out the very same list object.
using SetList = std::shared_ptr<const Json>;

struct StateSnapshot {
    Json state;          // has no key "events"; has "sets" only when `sets` is null
    EventList events;    // never null
    SetList sets;        // the value of "sets", kept out of `state` so that it is never copied
};

// The snapshot's "sets" value (the shared list, else the one in the object), or none.
const Json* snapshot_sets(const StateSnapshot& snapshot);
// The snapshot object with "sets" in it.
Json state_with_sets(const StateSnapshot& snapshot);

// {"upsert": new or changed items in new-list order} plus "order" (the ids of the new list) when
// the id sequence differs from the old list's. A value that is not a list counts as empty.
Json list_diff(const Json& old_list, const Json& new_list, std::string_view id_key);

// The version counter and the history. `answer` takes a snapshot built by the caller, before the
// lock, and gives the full answer {"version","full"} or the change answer {"version","since","changed"}.
class StateHistory {
public:
    Json answer(StateSnapshot snapshot, std::optional<uint64_t> since);

private:
    struct Entry {
        Json state;
        uint64_t version = 0;
        EventList events;
        SetList sets;
    };
    std::mutex mutex_;
    uint64_t counter_ = 0;
    std::deque<Entry> entries_;  // oldest first, at most 4
};

// The process-wide history that the `state` operation answers from.
StateHistory& state_history();

// The snapshot object with "sets" and with "events" set to a copy of the event list.
Json state_with_events(const StateSnapshot& snapshot);

// The full or change answer for the caller's version (none: always full).
Json state_since(App& app, std::optional<uint64_t> since);
// The whole state without a version; the counter and the history are left alone.
Json state_full(App& app);

}  // namespace qvn
