#pragma once
// The recordings scan: a round of the data-folder watcher that keeps this PC's copies of the open
// room's recordings in line with the room's records. A folder of a recording the room deleted goes
// to the trash (with this PC's own set_del); a folder that shows up again, say restored from the
// trash, is recorded as back (a set_restore when the room had deleted it, the download wanted again
// when it was declined).
//
// The folder is listed again only when its path or its last-write time changes. Directory times
// can be coarse, so a folder whose time is under 2 s old is listed again in every round.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {

struct App;
struct MemberDigest;

enum class ScanAction { none, returning, to_bin };

// The action for one name of the listing. `had_previous` is whether the last listing was of this
// same folder; `in_previous` whether the name was in it.
ScanAction scan_action(bool had_previous, bool in_previous, bool deleted, bool own_latest);

// The recordings whose latest set_del (on this PC's clock) is this PC's own; a tie counts as ours.
// `own_id` names this PC's digest.
std::set<std::string> own_latest_deletions(const std::vector<MemberDigest>& digests, std::string_view own_id);

struct ScanPlan {
    std::vector<std::string> to_bin;                        // ascending
    std::vector<std::pair<std::string, bool>> returning;    // (id, deleted in the room), ascending
};
ScanPlan plan_scan(const std::set<std::string>& names, const std::optional<std::set<std::string>>& previous,
                   const std::set<std::string>& deleted, const std::set<std::string>& own_latest);

// One round for the room; failures are logged.
void scan_room_folders(App& app, const std::string& room);

// Forgets the stored listing (tests; a fresh start).
void forget_last_listing();

}  // namespace qvn
