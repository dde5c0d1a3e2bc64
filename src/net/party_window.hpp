#pragma once
// The Watch Party as the window reads it (the window state's "party"): who watches which
// recording, the view this PC holds, who types, and whose room log some party member is still
// catching up with.

#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

// A member counts as in the party for 10 s after its last message; a log that grew less than 4 s
// ago gets no "catching" entry yet.
inline constexpr int64_t party_recent_s = 10;
inline constexpr int64_t party_grace_s = 4;

// The members whose last message arrived less than 10 s ago, by member id.
std::vector<std::pair<std::string, PartyMember>> recent_party_members(const PartyState& party, Instant now);

// {"on": false, "watching"} or {"on": true, "shared", "status", "watching", "typing"}. `own_heads`
// are this PC's record counts of the open room's logs.
Json party_window_state(App& app, const Heads& own_heads);

}  // namespace qvn::net
