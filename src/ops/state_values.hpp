#pragma once
// Small pure helpers behind the window state: size samples for the disk-usage rate, the event
// keys of held recordings, the recording ids that holders have pieces of, the bytes this PC still
// owes its members, the room list entries and the visible board cards. Values of the wrong kind
// are skipped, never an error.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_waits.hpp"
#include "notes/chapters.hpp"
#include "roomlog/digest.hpp"
#include "rooms/room.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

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

// {id, name, icon, active, used_us} per room, in order; used_us is the room's last use, null when
// `used_us` is not given or knows none.
using RoomUseTime = std::function<std::optional<uint64_t>(const Room&)>;
Json room_list_entries(const std::vector<Room>& rooms, const std::optional<std::string>& active,
                       const RoomUseTime& used_us = {});

// {n, from_s, to_s} per chapter; a time that is not a finite number becomes null.
Json chapter_entries(const std::vector<Chapter>& chapters);

// Member id -> the look of its log's last profile record; members without one are left out, and
// a later entry for the same id replaces an earlier one.
std::map<std::string, Profile> member_looks(const std::vector<MemberDigest>& digests);

// The cards whose `gone` is not true, in order.
Json visible_board_cards(const Json& cards);

// --- Recordings left open

// The end time of a recording's rec_end from this PC's digest: the later of the part's two track
// ends, the one it has, else the part's start; `now_us` when the digest has no part of it.
int64_t open_recording_end_us(const Digest& digest, const std::string& set, int64_t now_us);
// {k: "rec_end", set, room, t_us} for each id, in ascending order (an id given twice once).
std::vector<Json> open_recording_ends(const Digest& digest, std::vector<std::string> open_ids, std::string_view room,
                                      int64_t now_us);
// Appends those records to this PC's log of the room.
void close_open_recordings(App& app, const Digest& digest, std::vector<std::string> open_ids, std::string_view room);

// --- Analysis retry

// (extension id, job key prefix) of every extension that is on, ascending by id; with `plugin`
// only that one.
std::vector<std::pair<std::string, std::string>> job_plugin_pairs(const std::map<std::string, Choice>& choices,
                                                                  const std::optional<std::string>& plugin);
// From `place` on, the file key of the recording's next part that the extension analyses; `place`
// is left just behind it, or at the end when none is left.
std::optional<std::string> next_wanted_file(std::string_view extension_id, const RoomRecording& recording,
                                            size_t& place, const ChosenFiles& chosen);
// Every "retry" job record of the pairs for the recording, extension by extension, file by file.
std::vector<Json> retry_job_records(const std::map<std::string, Choice>& choices,
                                    const std::optional<std::string>& plugin, const RoomRecording& recording,
                                    const ChosenFiles& chosen, int64_t now_us);

}  // namespace qvn
