#pragma once
// Small pure helpers behind the window state: size samples for the disk-usage rate, the event
// keys of held recordings, the recording ids that holders have pieces of, the bytes this PC still
// owes its members, the room list entries and the visible board cards. Values of the wrong kind
// are skipped, never an error.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/json.hpp"
#include "rooms/room.hpp"

namespace qvn {

// (progress.total, end_us - start_us) of each view with an unsigned total and integer times.
std::vector<std::pair<uint64_t, int64_t>> recording_size_samples(const Json& views);
// The samples with a total above 0 and a duration above 0.
std::vector<std::pair<uint64_t, int64_t>> usable_size_samples(const std::vector<std::pair<uint64_t, int64_t>>& samples);

// The text items of `events` of every view whose progress.have is an unsigned integer above 0.
std::vector<std::string> state_share_fields(const Json& views);

// The texts before the first "/" of every label with a count above 0.
std::set<std::string> collect_key_prefixes(const std::vector<std::map<std::string, uint64_t>>& have_maps);

// The text items of an array; nothing for anything else.
std::vector<std::string> texts_of(const Json& value);

// What this PC's players of recordings that ended within the hour still owe the given members:
// per player, total times the members missing from verified_by. Saturates instead of wrapping.
uint64_t unsent_bytes(const Json& views, std::string_view own_id, const std::vector<std::string>& members,
                      int64_t now_us);

// {id, name, icon, active, used_us} per room, in order; used_us is null until the room views
// know the last use.
Json room_list_entries(const std::vector<Room>& rooms, const std::optional<std::string>& active);

// The cards whose `gone` is not true, in order.
Json visible_board_cards(const Json& cards);

}  // namespace qvn
