#pragma once
// Running one analysis job to its end on the caller's thread (the job loop's): the claim, one
// worker process per run item, progress in tenths, and at the end the job's events and its
// "done" record, or a "fail" or "stop" record. A job writes its events only when every run gave
// its output.
//
// While a worker runs, the runner looks every 2 s at the cancel flag, the stopping flag and the
// stop test (the room's choice of the extension, a newer claim by another member, the room still
// open, no game being recorded), and fails a worker that stays silent for the silence limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "extensions/messages.hpp"
#include "extensions/table.hpp"
#include "jobs/job_choice.hpp"

namespace qvn {

struct App;

struct RunnerSettings {
    std::string program;  // the worker's program; empty: the application's own executable
    std::chrono::seconds silence{600};
};
// In test mode QVN_TEST_WORKER names another worker program and QVN_TEST_WORKER_SILENCE_S a
// shorter silence limit; otherwise the defaults.
RunnerSettings runner_settings();

namespace jobs_testing {
// Replaces runner_settings (none: back to the environment's).
void set_runner_settings(std::optional<RunnerSettings> settings);
}  // namespace jobs_testing

// The hooks the jobs call in the subsystems above them; empty does nothing.
struct JobHooks {
    std::function<void(App&)> party_send_now;  // the Watch Party's state to the members, now
};
JobHooks& job_hooks();

// What the stop test computed last for the running worker; it is asked again only when a member's
// log, a clock offset or the room's members changed.
struct StopTestCache {
    std::vector<std::tuple<std::string, uint64_t, uint64_t, int64_t>> digests;
    std::vector<std::string> candidates;
    std::optional<bool> answer;
};

// True when the running job has to stop.
bool job_must_stop(App& app, const std::string& room_id, const ext::Extension& extension, StopTestCache& cache);

// The event record of one result of a job.
Json job_event_record(int64_t id, const ext::Found& found, int64_t start_us, const JobFile& file,
                      const ext::Extension& extension, const std::string& job_key, int64_t run);

// The job's claim, its runs and its final record. Returns when the job has ended.
void run_job(App& app, const std::string& room_id, const ext::Extension& extension, const std::string& job_key,
             const JobFile& file);

}  // namespace qvn
