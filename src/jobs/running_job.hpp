#pragma once
// The one analysis job that runs in this process, and the two process-wide flags that end it.
//
// The entry is present while a job runs. Whoever takes it out (the runner at the job's end, or
// stop_jobs during shutdown) owns the job's final record, so a job never gets two. The
// running-job lock is held only to read, put, change or take the entry; nothing is appended and
// nothing waits under it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "jobs/job_files.hpp"

namespace qvn {

struct App;

struct RunningJob {
    std::string room;
    std::string job;     // job key
    std::string plugin;  // extension id
    std::string file;    // file key
    int64_t run = 0;     // corrected time the job started; every record of the job carries it
    double progress = 0;
    uint64_t cpu_ms = 0;
    uint32_t tenths = 0;  // highest tenth written as a "progress" record
};

// Runs `work` with the entry (none when no job runs) under the running-job lock.
void with_running_job(const std::function<void(std::optional<RunningJob>&)>& work);
std::optional<RunningJob> running_job_copy();

// The stopping flag: set by stop_jobs; no job starts while it is set.
bool jobs_stopping();
// Clears it again (an update installation that ended without installing).
void clear_jobs_stopping();

// The cancel flag, taken and cleared in one step.
bool take_job_cancel();
void clear_job_cancel();

// Sets the stopping flag, takes the running job's entry and writes its "stop" record.
void stop_jobs(App& app);
// Asks the running job to end as cancelled when it analyses a file of that recording of that room
// (this PC deletes the recording's files).
void cancel_job_of_set(std::string_view room_id, std::string_view set_id);
bool is_job_running();

// Adds processor time of a finished worker (it and what it started) to the entry.
void job_cpu_ms(uint64_t ms);

// The "fail" record that gives up a job this PC claimed twice without any end of it in between,
// or none.
std::optional<Json> fail_stopped_twice(const std::string& member_id, const RoomTrack& track);

inline constexpr std::string_view stopped_twice_text = "Stopped twice without finishing.";

}  // namespace qvn
