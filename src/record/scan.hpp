#pragma once
// The start-up scan of this PC's own recording pieces: after a crash the piece being written may
// still be a ".part", finished pieces may lack their seg record, and this PC's log may still show
// a recording as open. The scan cuts ".part" files back to their whole fragments and renames them
// (or deletes them when they hold none), appends the missing seg records, then closes every set
// still open with a rec_end. It runs before any recorder or transfer thread exists, writes no log
// lines and skips whatever it cannot read or change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/json.hpp"

namespace qvn {

// What the scan reads of this PC's digest of a room.
struct ScanPart {
    std::set<std::tuple<std::string, std::string, uint32_t>> segs;  // (capture, series, n) with a seg record
    std::optional<int64_t> end_v;                                   // the tally's two end times
    std::optional<int64_t> end_m;
    int64_t start_us = 0;
};

struct ScanDigest {
    std::set<std::string> recs;               // sets with a rec record in this log
    std::map<std::string, Json> caps;         // capture id -> its cap record
    std::map<std::string, ScanPart> parts;    // set id -> this member's part of it
    std::map<std::string, bool> open;         // set id -> still open
};

struct ScanEnv {
    std::filesystem::path data_dir;
    std::string member_id;  // this PC's node id, 64 lowercase hex
    // This PC's own digest of the room, folded to the end of its log; none counts as empty.
    std::function<std::optional<ScanDigest>(const std::string& room)> own_room_digest;
    std::function<void(const std::string& room, const Json& record)> append_room_record;
    std::function<void(const std::filesystem::path& folder)> forget_listing;
    std::function<int64_t()> corrected_now_us;
};

void scan_recording_files(const ScanEnv& env);

// When a recording left open ends: the later of its part's two track ends, the one present, or
// else the part's start.
int64_t open_set_end_us(std::optional<int64_t> end_v, std::optional<int64_t> end_m, int64_t start_us);

struct Digest;
// What the scan reads of a full digest (for the own_room_digest hook).
ScanDigest scan_digest_of(const Digest& digest);

}  // namespace qvn
