#pragma once
// Which files of a room the analysis extensions want, and the records that mark a job: the file
// rule of extensions that analyse a whole recording, the chosen file of each recording, the
// room-wide latest outcome of each job, and the walk over a recording's files that this PC owes
// a job. Pure decisions over one snapshot of the room's digests; nothing here fails or locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/values.hpp"
#include "roomlog/digest.hpp"
#include "rooms/views.hpp"

namespace qvn {

// The application's build stamp inside every job key.
inline constexpr std::string_view job_build_stamp = "44136fa355b3";

// "{set}/{member}": one member's part of one recording.
std::string file_key(std::string_view set, std::string_view member);

// "{id}@{version}/{stamp}/".
std::string job_key_prefix(std::string_view extension_id, std::string_view version);
// The same with the version of the built-in extension table ("" when the table has no such
// extension).
std::string job_key_prefix(std::string_view extension_id);

// {"k":"job","job":key,"state":state,"run":run,"t_us":t_us}, then every member of `extra` (when
// it is an object) put in, replacing a member of the same name.
Json job_record(std::string_view state, std::string_view job_key, int64_t run, const Json& extra = Json(),
                int64_t t_us = corrected_now_us());

// Recording id -> the file key of the part with the most picture pieces; equal counts go to the
// smaller file key.
using ChosenFiles = std::map<std::string, std::string>;
ChosenFiles room_chosen_files(const std::vector<MemberDigest>& digests);

// A member part the job loop can offer: ended, with at least one picture piece. An ended part
// without a picture is never analysed, so nothing may show it as waiting.
inline bool offered_for_analysis(const RecordingPlayer& part) { return part.end_us && part.tally.count[0] > 0; }
inline bool never_analysed(const RecordingPlayer& part) { return part.end_us && part.tally.count[0] == 0; }

// True when the extension analyses the file: every file, unless the extension analyses a whole
// recording (or is not in the built-in table), which takes only the recording's chosen file. A
// key without "/" or with a second "/" names no file.
bool extension_wants_file(std::string_view extension_id, std::string_view key, const ChosenFiles& chosen);

// One "done" record of a job, its time on this PC's clock.
struct RoomDone {
    std::string author;
    Json tags;
    int64_t t_us = 0;
    int64_t run = 0;
};

// One job over all members' records: the newest outcome in the whole room (its time on this PC's
// clock, its author and the job key of that record), and what each member's log says of it.
struct RoomTrack {
    std::optional<JobOutcome> latest;
    int64_t latest_us = 0;
    std::string author;
    std::string job;
    std::map<std::string, uint32_t> unfinished;      // member -> claims since its last end of the job
    std::map<std::string, TrackProgress> progress;   // member -> its latest progress record
    std::vector<RoomDone> done;                      // every member's "done" records
};
using RoomTracks = std::map<TrackKey, RoomTrack>;
// Every (extension id, file key) that some member's log has a job record of; a newer corrected
// time wins, equal times go to the greater author id.
RoomTracks room_tracks(const std::vector<MemberDigest>& digests);

// True when some part of the recording ended less than an hour before `now_us` (ends put on this
// PC's clock), or the room already has a job record of the extension for the file.
bool recent_or_asked(const RoomRecording& recording, std::string_view key, std::string_view extension_id,
                     const RoomTracks& tracks, int64_t now_us);

// What one round of the job loop decides with.
struct JobContext {
    std::string member_id;                  // this PC
    std::map<std::string, Choice> choices;  // the room's run choices by extension id
    RoomTracks tracks;
    ChosenFiles chosen;
    int64_t now_us = 0;
    // Whether this PC is the "auto" runner of a part; unset answers no.
    std::function<bool(const RoomRecording&, const RecordingPlayer&)> auto_runner;
};

// True when an extension that runs on this PC for the file (on, runner this PC, or "auto" with
// `auto_runner`) wants it, may still be queued for it, and has no done or failed job for it.
bool plugins_for_file(const RoomRecording& recording, std::string_view key, const JobContext& context,
                      bool auto_runner);

// From `place` on, the next part of the recording that this PC owes a job: it has an end, picture
// pieces, and plugins_for_file says yes. Gives its file key and leaves `place` just behind it; at
// the end of the list gives nothing and leaves `place` there.
std::optional<std::string> format_each(const RoomRecording& recording, size_t& place, const JobContext& context);

}  // namespace qvn
