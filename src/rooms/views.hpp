#pragma once
// Room views: what the room as a whole says, derived afresh on every call from the member logs'
// digests. A room has no central copy of its state; each member's log folds into one Digest, and
// these functions combine them: which logs make up the room and how each writer's clock relates to
// ours, which recordings exist and who holds which part, which were deleted, the newest room name
// or icon, this PC's download choice and the names under which members are shown.
//
// A caller takes member_log_digests once and passes that list to the other views. The list is a
// snapshot of immutable digests: it stays consistent however long it is held, and records that
// arrive later are seen by asking again.
//
// Times in a MemberDigest's digest and in a RecordingPlayer are on the writer's clock; subtract
// `offset_us` (with on_this_clock, which saturates) to put them on this PC's clock.
//
// Locks: each view takes the peer-table lock, the name setting's lock, the rooms lock and the
// digest cache lock one at a time; download_choice holds the download-choice lock across its read
// of the own digest, so that lock always comes before the digest cache lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/member_digest.hpp"
#include "rooms/room.hpp"

namespace qvn {

struct App;

// Member node id text -> number of records of that member's log to cover.
using Heads = std::map<std::string, uint64_t>;

// This PC's own log first (offset 0), then the room's `members`, then its `removed`, skipping
// ids that are not node ids and this PC's own id. With `heads`, each digest covers only the first
// N records of its log (0 for a member the map lacks). A room not in the list gives only the
// own entry.
std::vector<MemberDigest> member_log_digests(App& app, std::string_view room_id,
                                             const std::optional<Heads>& heads = std::nullopt);

// Member id -> the number of records folded from that member's log.
Heads member_record_counts(const std::vector<MemberDigest>& digests);

struct RecordingPlayer {
    std::optional<int64_t> end_us;   // writer's clock; absent while the part has no end
    Tally tally;
    std::string set;
    std::string owner;
    std::optional<ViewInfo> view;    // the log's imported view, absent for a recorded log
    Shared<std::vector<Seg>> segs;   // shared with the digest
    std::map<std::string, Json> caps;  // capture id -> its cap object, for the tally's captures
    int64_t start_us = 0;            // writer's clock
    int64_t offset_us = 0;
    bool online = false;             // set only by room_recordings
};

struct RoomRecording {
    std::string id;
    std::vector<RecordingPlayer> players;  // at most one per member, in list order
    bool stopped = false;                  // some member's log stopped it
};

// The room's recordings that are not deleted, newest first.
std::vector<RoomRecording> recordings_of_room(const std::vector<MemberDigest>& digests);
// The same with each player's `online` set by the presence rule.
std::vector<RoomRecording> room_recordings(App& app, const std::vector<MemberDigest>& digests);

// Recordings whose latest delete (on this PC's clock) is not older than their latest restore.
// A delete and a restore at the same corrected time leave the recording deleted.
std::set<std::string> deleted_recordings(const std::vector<MemberDigest>& digests);

// The debriefs of a recording: the ids any member's digest lists for it (this PC's first), each a
// safe id other than `set`, each once, without the deleted ones.
std::vector<std::string> recording_debriefs(const std::vector<MemberDigest>& digests, const std::string& set,
                                            const std::set<std::string>& deleted);

// The newest (time, text) of a Digest field such as &Digest::name across the logs, its time on
// this PC's clock; ties go to the greater member id, then the greater text.
std::optional<TimedText> newest_room_text(const std::vector<MemberDigest>& digests,
                                          std::optional<TimedText> Digest::*field);

// This PC's download choice for a recording.
inline constexpr uint8_t download_off = 0;    // latest want says on false
inline constexpr uint8_t download_on = 1;     // latest want says on true
inline constexpr uint8_t download_unset = 2;  // no choice made
uint8_t download_choice(App& app, std::string_view room_id, std::string_view set_id);
// Replaces the cached choice once a new want record is written.
void remember_download_choice(App& app, std::string_view room_id, std::string_view set_id, uint8_t choice);

// Node id -> display name for a room: its stored names, the peers' hello names (only the room's
// members and removed members with `members_only`), this PC's name setting, and the views of
// imported logs of the room's members, which win.
std::map<std::string, std::string> room_member_ids(App& app, const std::optional<Room>& room, bool members_only);

// The one name to show for a member; at worst the first 10 characters of the id.
std::string member_display_name(App& app, std::string_view node_id);

// 1 to 20 ASCII digits.
bool is_digits(std::string_view text);

// (key, text) when the value is a non-empty JSON string.
std::optional<std::pair<std::string, std::string>> clone_string_entry(std::string_view key, const Json& value);

}  // namespace qvn
