#pragma once
// The folder export: a finished recording becomes a folder of plain files, one media file per
// member (plus the member's microphone when it was recorded apart) and the side files. One export
// runs at a time; it runs on the thread of its operation and reports progress through the window
// event "export". Each output is made by an ffmpeg child in the staging folder "export" of the data
// folder, fed the recorded pieces through pipes it inherits, and moved into the export folder
// without ever replacing a file there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "media/export_plan.hpp"
#include "net/track_files.hpp"
#include "ops/ops.hpp"
#include "platform/process.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

struct ExportOptions {
    std::optional<std::string> member;
    Kind kind = Kind::folder;
    bool notes = true, marks = true, matches = true;
    Quality quality = Quality::standard;
};

// --- the export state
Status ensure_export_can_start(App& app);
// Asks the running export to stop: its flag is set and its ffmpeg job ended.
void cancel_export(App& app);
bool export_cancelled(App& app);
// The same, then waits (at most `limit`) until the export has cleaned up and ended; false when it
// is still running then. The process's exit uses it, so that an export leaves nothing behind.
bool cancel_export_and_wait(App& app, std::chrono::milliseconds limit);
void clear_export_state(App& app);
// The room of the running export.
std::optional<std::string> running_export_room(App& app);

// --- plan
// True while some member still records it, or nobody does.
bool recording_in_progress(const RoomRecording& recording);
// The recording a debrief reviews, as the first member log that names one says.
std::optional<std::string> debrief_subject(const std::vector<MemberDigest>& digests, const std::string& set);
// The media of one member this PC holds; none without a usable track.
std::optional<ExportMember> export_media_info(App& app, const std::string& room, const RoomRecording& recording,
                                              const RecordingPlayer& player);
// (span start, span end) in microseconds on this PC's clock.
std::pair<int64_t, int64_t> recording_span_us(const RoomRecording& recording);

Result<std::filesystem::path> export_target_folder(App& app, const std::string& room, const std::string& set,
                                                   const std::optional<std::string>& base,
                                                   const std::optional<std::string>& name);

// The answer {"folder","files","skipped"} or the refusal.
Result<Json> run_folder_export(App& app, const std::string& room, const std::string& set,
                               const std::filesystem::path& folder, const ExportOptions& options);

// Makes the export folder and the staging folder "export" of the data folder: (staging, whether
// the export folder was made now).
Result<std::pair<std::filesystem::path, bool>> export_staging_folder(App& app, const std::filesystem::path& folder);
// A new file `name` in `folder`; the error is "Export failed: ...".
Status write_export_file(const std::filesystem::path& folder, const std::string& name, const std::string& content);
// The end event and the answer of a finished export.
Json finish_export(App& app, const std::filesystem::path& folder, uint64_t files, const std::vector<std::string>& skipped);

// --- running the jobs
struct ExportCleanup {
    std::filesystem::path folder;
    bool created = false;
};
Status export_job(App& app, const std::string& label, const std::vector<ExportJob>& jobs,
                  const std::filesystem::path& staging_folder, const ExportCleanup& cleanup);
// Sends a capture's pieces, taken as one stream, into the write end of a pipe. Ends quietly when
// the reader has gone (ffmpeg is done with the input); an error only when a piece cannot be read.
Status feed_pipe(UniqueFd fd, const std::vector<TrackFile>& pieces);
void export_progress(App& app, double percent, bool done, const std::optional<std::string>& error);
// The percent of job `done` of `total` at `out_time_us` of its `duration_s`.
double export_percent(double out_time_us, double duration_s, uint64_t done, uint64_t total);

// --- the operations
OpResult export_check_handler(App& app, Json args);
OpResult export_folder_handler(App& app, Json args);
OpResult export_target_handler(App& app, Json args);

}  // namespace qvn
