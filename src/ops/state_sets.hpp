#pragma once
// The recording view of the window state: one object per recording of the open room, with who
// recorded, how much of each member's part this PC holds, whether it is still being recorded, its
// events and matches, its download choice, layout, debriefs and analysis. It only reads.
//
// Everything that does not depend on one recording (the peer-table copies, this PC's piece
// counts, the analysis entries, the assignment of events to recordings) is worked out once per
// call; the per-recording work is look-ups.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ops/state_versions.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

// Track key -> piece count.
using PieceTable = std::map<std::string, uint64_t>;

// "<recording>/<first 10 characters of the owner>/<track>", as the members' have maps name tracks.
std::string track_key(std::string_view set, std::string_view owner, std::string_view track);

// The integrated loudness (LUFS) of a histogram whose bin i counts blocks at -70 + i LUFS, gated
// relatively 10 LU below the ungated mean; none without a block at or above the gate.
std::optional<double> integrated_loudness(const std::vector<uint32_t>& histogram);

// The analysis entries of the room's recordings (recording id -> list); the analysis jobs plug
// theirs in. Unplugged: no recording has any.
using RecordingAnalysisSource = std::function<std::map<std::string, Json>(
    App&, std::string_view room_id, const std::vector<MemberDigest>&, const std::vector<RoomRecording>&,
    const PieceTable&)>;
void set_recording_analysis_source(RecordingAnalysisSource source);

// The views of the room's recordings, newest first, with the room's events (in event order).
Json set_view_json(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests,
                   const std::vector<Json>& events);

// The same list, shared. Each finished recording's view is kept with everything it was built from
// (its parts in the digests, what this PC and the peers hold of it, its events, choices and
// analysis) and reused while all of that is unchanged; while no view changed, calls hand out the
// very same list object. A view without an end reads the time now and is built every time.
// What this PC holds on disk of a recording is read again only when one of the folders it was
// read from changed its time (or a piece is being written into it).
std::shared_ptr<const Json> set_views_shared(App& app, std::string_view room_id,
                                             const std::vector<MemberDigest>& digests, const EventList& events);

// How many recording views were built (not reused) since the process started.
uint64_t recording_view_builds();
// How many times the list was put together from its views (not handed out again whole).
uint64_t recording_list_builds();

}  // namespace qvn
