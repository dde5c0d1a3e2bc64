#include "jobs/job_runner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <variant>

#include "app/app.hpp"
#include "base/saturating.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "jobs/descriptions.hpp"
#include "jobs/extension_process.hpp"
#include "jobs/running_job.hpp"
#include "notes/events.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto check_every = std::chrono::seconds(2);
constexpr auto message_wait = std::chrono::seconds(2);
// A worker that closed its output (or gave its result) and does not exit is ended after this.
constexpr auto exit_grace = std::chrono::seconds(10);

std::mutex g_settings_lock;
std::optional<RunnerSettings> g_settings;

// The whole seconds from `since` to now.
int64_t whole_seconds_since(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
}

struct Stopped {};
struct Failed {
    std::string text;
};
using RunResult = std::variant<ext::Output, Failed, Stopped>;

// Waits for a worker that ends by itself; one that does not is ended with its group.
void wait_for_exit(JobChild& child) { (void)wait_or_terminate(child, exit_grace); }

void add_cpu_time(const JobChild& child) { job_cpu_ms(uint64_t(std::max<int64_t>(0, child.cpu_time().count() / 1000))); }

void append(App& app, const std::string& room, const Json& record) {
    (void)append_room_record(app, room, record);  // a failure is logged there
}

RunResult read_worker(App& app, const std::string& room, const ext::Extension& extension, JobChild& child, size_t d,
                      size_t n, const RunnerSettings& settings, Clock::time_point started);

// One worker over one run item (the d-th of n).
RunResult run_item(App& app, const std::string& room, const ext::Extension& extension, const RunItem& item, size_t d,
                   size_t n, const RunnerSettings& settings) {
    ext::Job job;
    job.extension = extension.id;
    job.duration_s = double(sub_saturating(item.end_us, item.start_us)) / 1'000'000.0;
    job.picture = item.picture;
    job.voice = item.voice;
    job.ffmpeg = ffmpeg_exe_path();

    // Writing the job counts against the silence limit: a worker that never reads is silent.
    const Clock::time_point started = Clock::now();
    auto process = settings.program.empty() ? run_extension(job, settings.silence)
                                            : run_extension_program(settings.program, job, settings.silence);
    if (!process) return Failed{process.error()};
    JobChild& child = process->child;
    RunResult result = read_worker(app, room, extension, child, d, n, settings, started);
    end_job_group(child);  // what the worker started and left behind goes with it
    return result;
}

RunResult read_worker(App& app, const std::string& room, const ext::Extension& extension, JobChild& child, size_t d,
                      size_t n, const RunnerSettings& settings, Clock::time_point started) {
    ExtensionMessages messages = extension_reader_thread(child.take_stdout());
    Clock::time_point last_check = started;
    Clock::time_point last_message = started;
    StopTestCache cache;

    for (;;) {
        if (whole_seconds_since(last_check) >= std::chrono::seconds(check_every).count()) {
            last_check = Clock::now();
            if (take_job_cancel()) {
                terminate_job(child);
                return Failed{"Cancelled"};
            }
            if (jobs_stopping() || job_must_stop(app, room, extension, cache)) {
                terminate_job(child);
                return Stopped{};
            }
        }
        ext::ExtensionMessage message;
        const ExtensionChannel::Wait got = messages.receive_for(message_wait, message);
        if (got == ExtensionChannel::Wait::timeout) {
            if (whole_seconds_since(last_message) >= settings.silence.count()) {
                terminate_job(child);
                return Failed{extension_silent_text};
            }
            continue;
        }
        if (got == ExtensionChannel::Wait::closed) {
            wait_for_exit(child);
            add_cpu_time(child);
            return Failed{extension_no_result_text};
        }
        last_message = Clock::now();
        if (auto* progress = std::get_if<ext::ProgressMessage>(&message)) {
            std::optional<Json> record;
            with_running_job([&](std::optional<RunningJob>& entry) {
                if (!entry) return;
                entry->progress = (double(d) + progress->fraction) / double(n);
                const double clamped = std::clamp(entry->progress, 0.0, 1.0);
                const uint32_t tenth = std::min<uint32_t>(9, uint32_t(std::floor(clamped * 10)));
                if (tenth <= entry->tenths) return;
                entry->tenths = tenth;
                record = job_record(job_state::progress, entry->job, entry->run, Json{{"progress", tenth / 10.0}});
            });
            if (record) append(app, room, *record);
            continue;
        }
        if (auto* failure = std::get_if<ext::ErrorMessage>(&message)) {
            terminate_job(child);
            return Failed{failure->text};
        }
        ext::Output output = std::move(std::get<ext::Output>(message));
        wait_for_exit(child);
        add_cpu_time(child);
        if (take_job_cancel()) return Failed{"Cancelled"};
        if (job_must_stop(app, room, extension, cache)) return Stopped{};
        return output;
    }
}

// The found event's time: the run item's start plus at_s, rounded (halves away from zero).
int64_t event_target_us(int64_t start_us, double at_s) {
    const double us = std::round(at_s * 1'000'000.0);
    int64_t offset = 0;
    if (std::isnan(us)) offset = 0;
    else if (us >= 9.2233720368547758e18) offset = std::numeric_limits<int64_t>::max();
    else if (us <= -9.2233720368547758e18) offset = std::numeric_limits<int64_t>::min();
    else offset = int64_t(us);
    return add_saturating(start_us, offset);
}

}  // namespace

RunnerSettings runner_settings() {
    {
        std::lock_guard lock(g_settings_lock);
        if (g_settings) return *g_settings;
    }
    RunnerSettings settings;
    if (!is_test_mode()) return settings;
    if (const char* program = std::getenv("QVN_TEST_WORKER"); program && *program) settings.program = program;
    if (const char* silence = std::getenv("QVN_TEST_WORKER_SILENCE_S")) {
        char* end = nullptr;
        long value = std::strtol(silence, &end, 10);
        if (end != silence && *end == '\0' && value > 0) settings.silence = std::chrono::seconds(value);
    }
    return settings;
}

void jobs_testing::set_runner_settings(std::optional<RunnerSettings> settings) {
    std::lock_guard lock(g_settings_lock);
    g_settings = std::move(settings);
}

JobHooks& job_hooks() {
    static JobHooks hooks;
    return hooks;
}

bool job_must_stop(App& app, const std::string& room_id, const ext::Extension& extension, StopTestCache& cache) {
    const std::string own = own_id_text(app);
    std::vector<MemberDigest> digests = member_log_digests(app, room_id);
    const std::optional<Room> room = room_by_id(app, room_id);
    std::vector<std::string> candidates = runner_candidates(room, own);
    decltype(cache.digests) fingerprint;
    for (const MemberDigest& md : digests)
        fingerprint.emplace_back(md.member, md.digest->count, md.digest->bytes, md.offset_us);
    if (!cache.answer || cache.digests != fingerprint || cache.candidates != candidates) {
        bool answer = false;
        auto choices = room_run_choices(room, digests, own, described_extensions());
        auto choice = choices.find(extension.id);
        if (choice == choices.end() || !choice->second.on || !choice->second.runner ||
            (*choice->second.runner != own && *choice->second.runner != auto_runner)) {
            answer = true;
        } else {
            std::string file;
            with_running_job([&](std::optional<RunningJob>& entry) {
                if (entry) file = entry->file;
            });
            RoomTracks tracks = room_tracks(digests);
            auto track = tracks.find(TrackKey{extension.id, file});
            answer = track != tracks.end() && track->second.latest &&
                     track->second.latest->kind == JobOutcome::Kind::Claimed && track->second.author != own;
        }
        cache = StopTestCache{std::move(fingerprint), std::move(candidates), answer};
    }
    if (!require_open_room(app, room_id) || in_game_session(app)) return true;
    return *cache.answer;
}

Json job_event_record(int64_t id, const ext::Found& found, int64_t start_us, const JobFile& file,
                      const ext::Extension& extension, const std::string& job_key, int64_t run) {
    Json target{{"set", file.set}, {"file", file.member}};
    if (found.at_s) target["t_us"] = event_target_us(start_us, *found.at_s);
    Json tags = Json::array();
    for (const std::string& tag : found.tags) tags.push_back(tag);
    Json extra{{"plugin", Json{{"id", extension.id}, {"name", extension.name}, {"version", extension.version}}},
               {"job", job_key},
               {"run", run}};
    return make_event_record(id, found.kind, found.text, target, found.values, tags, extra);
}

void run_job(App& app, const std::string& room_id, const ext::Extension& extension, const std::string& job_key,
             const JobFile& file) {
    const int64_t run = corrected_now_us();
    const Json extra{{"plugin", extension.id}, {"version", extension.version}, {"file", file.file}};
    append(app, room_id, job_record(job_state::claim, job_key, run, extra));
    clear_job_cancel();
    log_info("jobs", "job {} started on {}", job_key, file.file);
    with_running_job([&](std::optional<RunningJob>& entry) {
        entry = RunningJob{room_id, job_key, extension.id, file.file, run, 0, 0, 0};
    });

    const RunnerSettings settings = runner_settings();
    const size_t n = std::max<size_t>(1, file.run_items.size());
    std::vector<std::pair<ext::Found, int64_t>> gathered;
    std::map<std::string, std::string> tags;
    RunResult result = ext::Output{};
    for (size_t d = 0; d < file.run_items.size(); ++d) {
        const RunItem& item = file.run_items[d];
        result = run_item(app, room_id, extension, item, d, n, settings);
        auto* output = std::get_if<ext::Output>(&result);
        if (!output) break;
        for (ext::Found& found : output->events) gathered.emplace_back(std::move(found), item.start_us);
        for (auto& [id, name] : output->tags) tags[id] = name;
    }

    std::optional<RunningJob> entry;
    with_running_job([&](std::optional<RunningJob>& held) {
        entry = std::move(held);
        held.reset();
    });
    if (!entry) return;  // stop_jobs took it and wrote the stop

    if (auto* failed = std::get_if<Failed>(&result)) {
        log_error("jobs", "job {} failed: {}", job_key, failed->text);
        Json fields = extra;
        fields["error"] = failed->text;
        append(app, room_id, job_record(job_state::fail, job_key, run, fields));
        return;
    }
    if (std::holds_alternative<Stopped>(result)) {
        log_info("jobs", "job {} stopped", job_key);
        append(app, room_id, job_record(job_state::stop, job_key, run, extra));
        return;
    }
    const double seconds = double(sub_saturating(corrected_now_us(), run)) / 1'000'000.0;
    log_info("jobs", "job {} done with {} events in {} s, cpu {:.1f} s", job_key, gathered.size(),
             std::llround(seconds), double(entry->cpu_ms) / 1000.0);
    for (const auto& [found, start_us] : gathered) {
        // One id allocator for this PC's log, so results never repeat the id of a note.
        const int64_t id = std::max<int64_t>(1, next_event_id(app, room_id));
        append(app, room_id, job_event_record(id, found, start_us, file, extension, job_key, run));
    }
    Json done = extra;
    done["events"] = gathered.size();
    Json tag_map = Json::object();
    for (const auto& [id, name] : tags) tag_map[id] = name;
    done["tags"] = std::move(tag_map);
    append(app, room_id, job_record(job_state::done, job_key, run, done));
    if (auto& send = job_hooks().party_send_now) send(app);
}

}  // namespace qvn
