#pragma once
// What this PC holds of a member's recording, compared with what the room logs say exists: the
// track status (pieces held from the start, bytes, complete), the bytes held and in total, the
// have map announced in the hello, and which pieces to ask a member for next.
//
// One rule for all of them: a piece is held when its file is listed with its recorded size, and
// counts towards the run only together with an init.mp4 of its capture that has the size its cap
// record gives (any size when the cap record gives none). Digests are checked when a file
// arrives, never here.
//
// Track statuses are memoised by identity: the very same seg list (and length) and the very same
// listings give the stored status, so an unchanged recording costs a few look-ups. A new seg
// record or a forgotten folder makes the next call compute it again.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "net/listings.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

struct TrackStatus {
    uint64_t run = 0;      // pieces in seg-list order from the first, each held with a held init.mp4
    uint64_t bytes = 0;    // bytes of held pieces, plus each capture's recorded init size once its init is held
    bool complete = true;  // every piece held with its init.mp4 (true for a track without pieces)
    bool operator==(const TrackStatus&) const = default;
};

// What a fetched file must be.
struct ExpectedFile {
    uint64_t size = 0;
    std::string sha256;
    bool operator==(const ExpectedFile&) const = default;
};
// Piece number -> expected file; 0 stands for init.mp4.
using ExpectedFiles = std::map<uint32_t, ExpectedFile>;

// What to ask a member for next on one track.
struct FetchPlan {
    std::string capture;
    uint64_t at = 0;     // bytes of the first asked piece already in its ".part"
    uint32_t index = 0;  // position of the first asked piece among the track's pieces
    uint32_t from = 0;
    uint32_t to = 0;     // from - 1 when only init.mp4 is asked for
    bool init = false;
    bool operator==(const FetchPlan&) const = default;
};

// The cap record's init entry {"size","sha256"} for the capture's track, when well formed.
std::optional<ExpectedFile> init_entry(const RecordingPlayer& player, std::string_view capture, std::string_view track);

// The track's seg records in list order. Records whose ids name no folder (a capture id that is not
// 1 to 20 digits, or a recording or member id that is not one) are skipped here, and so everywhere.
std::vector<const Seg*> series_pieces(const RecordingPlayer& player, std::string_view track);

// Per piece of series_pieces: (piece held, init held).
std::vector<std::pair<bool, bool>> check_track_pieces(const std::filesystem::path& room_folder,
                                                      const RecordingPlayer& player, std::string_view track);

TrackStatus track_status(const std::filesystem::path& room_folder, const RecordingPlayer& player,
                         std::string_view track);

// (held, total) bytes of the member's recording, both tracks.
std::pair<uint64_t, uint64_t> recording_bytes(const App& app, std::string_view room_id, const RecordingPlayer& player);
// The total alone: the recorded piece bytes plus every recorded init size of its capture tracks.
uint64_t recording_total(const RecordingPlayer& player);

// "<recording>/<first 10 of member>/<track>" -> run, for every track with a run above 0.
std::map<std::string, uint64_t> have_map(const App& app, std::string_view room_id,
                                         const std::vector<RoomRecording>& recordings);
// The key of that map.
std::string have_key(std::string_view set, std::string_view member, std::string_view track);

std::optional<FetchPlan> next_fetch(const Locked<std::map<std::string, uint64_t>>& arriving,
                                    const std::filesystem::path& room_folder, const RecordingPlayer& player,
                                    std::string_view track);

ExpectedFiles expected_files(const RecordingPlayer& player, const FetchPlan& plan, std::string_view track);

// Drops the memoised statuses of member folders at or below `path` (forget_listing calls it).
void forget_track_status(const std::filesystem::path& path);

}  // namespace qvn::net
