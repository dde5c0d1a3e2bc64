#pragma once
// The room's analysis as every member's PC shows it, without asking anyone: for each recording,
// which extensions are done, running, waiting or failed, for how many members' files, on whose PC
// and how far; the room's extension list with its choices and counts; and the display names of
// the tags that results use. Built afresh from the room's records, the live connections and this
// PC's own state on every call; nothing here writes.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "jobs/job_choice.hpp"
#include "jobs/job_waits.hpp"
#include "jobs/running_job.hpp"

namespace qvn {

struct App;

enum class FileState { done, running, failed, missing, left, idle };

// The state of one extension on one member's file.
struct FileStatus {
    FileState state = FileState::idle;
    std::string error;  // failed
    WaitReason reason;  // left
    bool operator==(const FileStatus&) const = default;
};
// done 0, left 1, running 2, failed and missing 3, idle 0: the higher rank wins a recording.
int file_status_rank(const FileStatus& status);

// This PC's own reason not to run anything now: "recording" while it records a game, else
// "ffmpeg" without ffmpeg.
std::optional<WaitReason> local_wait_reason(bool recording_game, bool has_ffmpeg);

FileStatus file_status(const RoomTrack* track, const std::optional<std::string>& runner, const std::string& own_id,
                       const std::set<std::string>& online, const std::vector<Holder>& holders,
                       const std::optional<WaitReason>& local_reason);

// Recording id -> its analysis list (recordings without any have no entry).
using AnalysisMap = std::map<std::string, Json>;

// The lists of all the room's recordings at once, with the running job's entry as it is now.
AnalysisMap analysis_map(const JobRoom& room, const std::set<std::string>& online,
                         const std::optional<WaitReason>& local_reason, const std::optional<RunningJob>& running);

// The window state's form: the recordings and this PC's pieces as the state builder read them.
AnalysisMap recording_analysis(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests,
                               const std::vector<RoomRecording>& recordings, const HaveTable& own_table);
// The local API's form: reads the recordings and this PC's pieces itself.
AnalysisMap recording_analysis_for_api(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests);

// The recordings whose list has an entry of the extension in one of the states.
uint64_t recordings_in_states(const AnalysisMap& lists, std::string_view extension_id,
                              std::initializer_list<std::string_view> states);

// The room's extensions in the room's order, each with its choice and its counts.
Json room_plugins_list(App& app, std::string_view room_id);
// The same from a snapshot.
Json room_plugins_list(const JobRoom& room, const AnalysisMap& analysis, const std::vector<ext::Extension>& described);

// The local API's entry of one room extension entry, with the runner's and the waited-for
// member's names.
Json api_extension_entry(const Json& entry, const std::map<std::string, std::string>& names);

// The name a room gives a member, or the first 10 characters of its id.
std::string member_name(const std::map<std::string, std::string>& names, std::string_view id);

// (author, run, tags) of the newest "done" of every job of an extension that is on, that runs,
// on a file it analyses.
struct CurrentRun {
    std::string author;
    int64_t run = 0;
    Json tags;
};
std::vector<CurrentRun> analysis_runs_map(const std::vector<MemberDigest>& digests,
                                          const std::vector<ext::Extension>& described);
std::vector<CurrentRun> analysis_runs_map(const std::vector<MemberDigest>& digests);

// Tag id -> display name, from the current runs' tag maps.
Json room_tag_names(const std::vector<MemberDigest>& digests, const std::vector<ext::Extension>& described);
Json room_tag_names(const std::vector<MemberDigest>& digests);

}  // namespace qvn
