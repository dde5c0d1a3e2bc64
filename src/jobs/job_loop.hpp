#pragma once
// The job loop: the one thread that runs analysis on this PC. Every 2 s it looks at the open
// room, gives up the jobs this PC claimed twice without an end, lists the members' files that
// extensions running here want, logs why wanted files wait, and runs at most one job to its end
// before the next round. Jobs never run in parallel on one PC.
//
// `job_loop_room` names the room of the current round and is empty between rounds; room removal
// and shutdown wait for it. Its lock is taken before the App's room lock and held only to read or
// write it, never while a job runs.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_choice.hpp"

namespace qvn {

struct App;

// Never returns; set-up starts it once on a thread of its own.
void job_loop(std::shared_ptr<App> app);
// One round without the pause after it (tests, benchmarks).
void job_loop_round(App& app);

std::optional<std::string> job_loop_room();
// True once the loop works in no room or in another one; false at the deadline.
bool wait_until_job_loop_left(std::string_view room_id, std::chrono::nanoseconds limit, std::chrono::nanoseconds pause);
// True once the loop works in no room; false at the deadline.
bool wait_until_job_loop_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds pause);

// The files of one track of one capture of a member's part, init.mp4 first, then the pieces in
// order: none while a file is still arriving (".part") or their number is not the piece records'
// plus one; empty for a track without piece records.
std::optional<std::vector<std::string>> build_media(App& app, std::string_view room_id, const RecordingPlayer& part,
                                                    std::string_view capture, std::string_view track);
// The same below a given track folder (no folder: as if empty).
std::optional<std::vector<std::string>> build_media_in(const std::optional<std::filesystem::path>& folder,
                                                       const RecordingPlayer& part, std::string_view capture,
                                                       std::string_view track);

// The round's files: every part with an end and picture pieces that an extension running here
// wants, with a run item per capture that has picture pieces.
std::vector<JobFile> round_job_files(App& app, const JobRoom& room);

}  // namespace qvn
