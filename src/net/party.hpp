#pragma once
// The Watch Party: the shared view the members of the open room watch together, its versions, and
// the short "party" message every PC in the party sends to the connected members (its view, its
// typing flag and how many records of each member's log it holds), at once after a change and
// otherwise from a one-second timer at least every four seconds.
//
// Locks: the party lock (App::party) guards the whole PartyState. No holder takes the room-list
// or digest locks, sends, wakes the sync loops or appends to a log while holding it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/json.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

inline constexpr std::chrono::seconds party_tick{1};
inline constexpr int64_t party_resend_after_s = 4;  // whole seconds after a send with nothing new
inline constexpr std::chrono::milliseconds party_push_gap{250};

// Whole seconds from `from` to `to` on the monotonic clock, the unit of the party's time limits.
inline int64_t whole_seconds(Instant from, Instant to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// --- Shared views and their versions

struct ViewVersion {
    uint64_t seq = 0;
    int64_t stamp = 0;
    std::string origin;
};

// seq: a non-negative integer, else 0; stamp: an integer in the signed range, else 0; origin: a
// text, else empty.
ViewVersion read_view_version(const Json& view);
// The order: seq, then stamp (signed), then origin byte by byte (a prefix is the smaller).
bool version_less(const ViewVersion& a, const ViewVersion& b);

// A view with exactly the three version keys and the ten view keys copied from `view` (null where
// it lacks one or is not an object).
Json read_shared_view(const Json& view, uint64_t seq, int64_t stamp, std::string_view origin);

// "at_us" minus the offset (the other PC's clock minus ours), saturated, when it is an integer in
// the signed range; otherwise unchanged.
void move_view_to_clock(Json& view, int64_t offset_us);

// A new room empties heads, head_grown and members; the same room changes nothing.
void party_set_room(PartyState& party, std::string_view room);

// Raises heads to the given counts; a member that rises (or is new) is noted in head_grown.
void merge_party_heads(PartyState& party, const Heads& counts, Instant now);

// The entries of an object whose values are non-negative integers.
Heads read_text_map(const Json& value);

// --- What the party does through the rest of the program. The defaults use the open room, the
// connected members and the sync loops; tests put fakes in their place.

struct PartySnapshot {
    std::string room;
    Heads heads;  // this PC's record counts of the room's member logs
};

struct PartyIo {
    std::function<void(App&, const Json& message)> send;           // to every connected member
    std::function<void(App&)> wake_sync;                            // the sync loops pull now
    std::function<std::optional<PartySnapshot>(App&)> snapshot;     // none: no open room
};
PartyIo& party_io();

// The open room's id with this PC's record counts of its logs; none without an open room. Takes
// the room-list and digest locks, never the party lock.
std::optional<PartySnapshot> party_snapshot(App& app);

// Notes the send in the party and sends the party message to the connected members. It does not
// look at `on`; its callers do.
void send_party_state(App& app, const PartySnapshot& snapshot);

// While the party is on and a room is open, sends the party message now. The caller must not hold
// the party lock.
void party_send_now(App& app);

// One round of the party timer: sends when the party is on, a room is open and either 4 whole
// seconds passed since the last send or the record counts changed since then.
void party_timer_round(App& app);

// The timer on the peer runtime, one round a second for the life of the process.
void start_party_timer(std::shared_ptr<App> app);

// A "party" message of a member: notes it, adopts a newer view of the same recording, and wakes
// the sync loops when the sender knows of records this PC lacks. True when the view was adopted.
bool on_party_message(App& app, const std::string& sender, const Json& message, int64_t offset_us);

// --- The party operations' changes of the state (the operations add the sends).

// Joining (`on` true: a fresh seq-0 view from `view` for `room`) or leaving. Both forget the
// last send, so the timer sends at its next round.
void party_join(App& app, bool on, const std::string& room, const Json& view, int64_t now_us);

// A new shared view while on (seq one above every seq seen, stamped `now_us`); in every state the
// latest act becomes `act`. True when the act sends at once: no push yet, or 250 ms or more since
// the last one.
bool party_act(App& app, const Json& view, Instant act, int64_t now_us);

// The party is left (the room was left).
void party_off(App& app);

// The "draw" message of a stroke for the open room while the party is on; none otherwise.
std::optional<Json> party_draw_message(App& app, const Json& stroke);

// --- Peer requests

// "party": always answered "ok". "draw": the window event when it is for the open room and the
// party is on, answered "ok"; no answer otherwise.
std::optional<std::string> answer_party(App& app, const PublicKey& sender, const Json& request);
std::optional<std::string> answer_draw(App& app, const PublicKey& sender, const Json& request);

}  // namespace qvn::net
