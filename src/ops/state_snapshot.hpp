#pragma once
// The window state: one JSON object built from the application object, pulled by the main
// window, the board window and the local API through the `state` operation.
//
// Deriving the room's events folds every member's digest, so the events and the tag names derived
// with them live in two process-wide caches of one entry each and are rebuilt only when their
// inputs change. While nothing changed, snapshots hand out the very same event list object, which
// lets the change lists compare event lists by identity.
//
// The snapshot writes nothing, except that it brings the open room's list entry up to date with
// the newest name and icon found in the members' logs (which saves rooms.json when they changed).
// It takes the App's locks one at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "ops/state_versions.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

// The parts of the state that other subsystems compute. Each subsystem plugs its own in at start;
// the defaults give what an idle PC without that subsystem shows.
struct StateSources {
    // The room's events (with the heads-limited digests while the Watch Party is on).
    std::function<std::vector<Json>(const std::vector<MemberDigest>&, const std::vector<MemberDigest>*)> room_events;
    // Tag -> display text of the room's current analysis runs.
    std::function<Json(const std::vector<MemberDigest>&)> tag_names;
    // The capture object, given this PC's live stream in the open room (or null).
    std::function<Json(App&, const Json& live)> capture_state;
    // The Watch Party part, given this PC's record counts of the member logs.
    std::function<Json(App&, const std::map<std::string, uint64_t>& counts)> party_window_state;
    // A member's live stream in a room as {"path","size","start_us"}, or none.
    std::function<std::optional<Json>(App&, const std::string& room, const std::string& member)> live_stream_info;
    // {"offset_us","rtt_us","ago_s","ok"} of the time-server measurement.
    std::function<Json()> clock_status;
};
StateSources default_state_sources();
// Replaces the sources; an empty function keeps the default for that part.
void set_state_sources(StateSources sources);
StateSources state_sources();

// (member, records folded, bytes folded, clock offset) per member digest, in list order.
using DigestKey = std::vector<std::tuple<std::string, uint64_t, uint64_t, int64_t>>;
DigestKey digest_key(const std::vector<MemberDigest>& digests);

// The room's events and tag names, rebuilt only when the room, the digests or the party digests
// changed. The generation counts rebuilds from 1.
class RoomEventsCache {
public:
    struct Entry {
        std::optional<std::string> room;
        DigestKey key;
        std::optional<DigestKey> party_key;
        uint64_t generation = 0;
        EventList events;
        Json tag_names;
    };
    // The events (a shared reference), a copy of the tag names and the generation.
    std::tuple<EventList, Json, uint64_t> get(const std::optional<std::string>& room,
                                              const std::vector<MemberDigest>& digests,
                                              const std::optional<std::vector<MemberDigest>>& party_digests,
                                              const StateSources& sources);

private:
    std::mutex mutex_;
    std::optional<Entry> entry_;
};

// The events of one generation with "seekable" and "mine" set, rebuilt only when the generation,
// the event keys of the held recordings or this PC's id changed.
class WindowEventsCache {
public:
    EventList get(uint64_t generation, const std::vector<std::string>& held_keys, const std::string& me,
                  const EventList& events);

private:
    struct Entry {
        uint64_t generation = 0;
        std::vector<std::string> held_keys;
        std::string me;
        EventList events;
    };
    std::mutex mutex_;
    std::optional<Entry> entry_;
};

// The visible board cards, rebuilt only when the event list (by identity) or the members changed.
class BoardCache {
public:
    Json get(const EventList& events, const std::vector<std::string>& members);
    uint64_t builds();

private:
    struct Entry {
        EventList events;
        std::vector<std::string> members;
        Json board;
    };
    std::mutex mutex_;
    std::optional<Entry> entry_;
    uint64_t builds_ = 0;
};

RoomEventsCache& room_events_cache();
BoardCache& board_cache();
WindowEventsCache& window_events_cache();

// The "disk" object: the measured free and total bytes, the recording rate of the finished
// recordings among the views, and "full" below 1% free (or when the test switch says so).
Json disk_state(uint64_t free_bytes, uint64_t total_bytes, const Json& set_views, bool full_switch);

// The upload warning. While recording: the live picture fell behind twice within the last minute,
// or kbps for every receiver needs more than the limit. Otherwise: sending what the connected
// members still lack would take more than 10 minutes at the limit.
bool uplink_short(bool recording, bool fell_behind, double kbps, size_t receivers, uint64_t pending_bytes,
                  double limit_mbps);

// The whole state object and the event list. Never fails.
StateSnapshot state_snapshot(App& app);

}  // namespace qvn
