/*
 * Keeps the one running analysis job as a process-wide optional under a single mutex, next to two
 * atomic flags, stopping and cancel. stop_jobs raises stopping, moves the entry out under the lock
 * and writes the stop record after the lock is released. cancel_job_of_set only raises the cancel
 * flag, which the job's side reads and clears through take_job_cancel.
 */
#include "jobs/running_job.hpp"

#include <atomic>
#include <mutex>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "roomlog/records.hpp"

namespace qvn {

namespace {

std::mutex g_running_lock;
std::optional<RunningJob> g_running;
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_cancel{false};

}  // namespace

void with_running_job(const std::function<void(std::optional<RunningJob>&)>& work) {
    std::lock_guard lock(g_running_lock);
    // work runs under g_running_lock, which is not recursive, so it must not call the other
    // lock-taking functions here.
    work(g_running);
}

std::optional<RunningJob> running_job_copy() {
    std::lock_guard lock(g_running_lock);
    return g_running;
}

bool jobs_stopping() { return g_stopping.load(); }
void clear_jobs_stopping() { g_stopping.store(false); }

bool take_job_cancel() { return g_cancel.exchange(false); }
void clear_job_cancel() { g_cancel.store(false); }

void stop_jobs(App& app) {
    // The flag is raised before the entry is taken, so no new job starts between the two steps.
    g_stopping.store(true);
    std::optional<RunningJob> taken;
    {
        std::lock_guard lock(g_running_lock);
        taken = std::move(g_running);
        // Moving out of an optional leaves it engaged with a moved-from value; reset empties it,
        // so is_job_running reads false.
        g_running.reset();
    }
    if (!taken) return;
    log_info("jobs", "job {} stopped", taken->job);
    (void)append_room_record(app, taken->room,
                             job_record(job_state::stop, taken->job, taken->run,
                                        Json{{"plugin", taken->plugin}, {"file", taken->file}}));
}

void cancel_job_of_set(std::string_view room_id, std::string_view set_id) {
    // The trailing slash keeps set "ab" from matching a file key such as "abc/x".
    const std::string prefix = std::string(set_id) + "/";
    std::lock_guard lock(g_running_lock);
    if (g_running && g_running->room == room_id && g_running->file.starts_with(prefix)) g_cancel.store(true);
}

bool is_job_running() {
    std::lock_guard lock(g_running_lock);
    return g_running.has_value();
}

void job_cpu_ms(uint64_t ms) {
    std::lock_guard lock(g_running_lock);
    if (g_running) g_running->cpu_ms += ms;
}

std::optional<Json> fail_stopped_twice(const std::string& member_id, const RoomTrack& track) {
    // Applies only when the latest outcome is a claim that this PC authored.
    if (!track.latest || track.latest->kind != JobOutcome::Kind::Claimed || track.author != member_id) return std::nullopt;
    auto unfinished = track.unfinished.find(member_id);
    // A single unfinished claim leaves the job alone; from two on, it is failed.
    if (unfinished == track.unfinished.end() || unfinished->second < 2) return std::nullopt;
    log_warn("jobs", "job {} stopped twice without finishing, marking it failed", track.job);
    return job_record(job_state::fail, track.job, track.latest->run, Json{{"error", std::string(stopped_twice_text)}});
}

}  // namespace qvn
