#pragma once
// The members as the window state shows them: one view per peer-table entry, the time this PC
// last wrote to a room's log, the colour of every member (which all members' windows agree on
// without talking), the room name and icon brought into the room list, and the media facts and
// record counts of the member logs. All of them only read, except sync_room_entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;
struct PeerEntry;

// This build's peer protocol number.
inline constexpr uint32_t peer_protocol = 7;

// One peer-table entry as the window shows it. The caller holds the peer-table lock.
Json peer_view_json(const PeerEntry& entry);

// The modification time of this PC's own log of the room in microseconds since 1970; none when
// the file or its time cannot be read, or the time lies before 1970.
std::optional<uint64_t> room_last_used_us(const App& app, std::string_view room_id);

// h = h * 31 + byte over the id text, modulo 8.
uint8_t color_preference(std::string_view member_id);

// Member id -> colour index 0 to 7, one entry per distinct id. Depends only on the set of ids and
// the overrides, not on the order of the list.
std::map<std::string, uint64_t> member_colors(const std::vector<std::string>& ids,
                                              const std::map<std::string, uint64_t>& overrides);

// Brings the room list entry of the room up to date with the newest name and icon of the logs.
void sync_room_entry(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests);

// Member id -> {"width","height","codec","kbps"} of that member's newest capture with a "kbps".
Json recording_media_info(const std::vector<MemberDigest>& digests);

// The waiting join requests known to this PC: this PC's own, then those the connected members
// announced whose "id" is not listed yet.
Json known_join_asks(App& app);

}  // namespace qvn
