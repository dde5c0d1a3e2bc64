#include "jobs/job_loop.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "base/exit_phase.hpp"
#include "base/saturating.hpp"
#include "diag/log.hpp"
#include "jobs/descriptions.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/job_waits.hpp"
#include "jobs/running_job.hpp"
#include "platform/process.hpp"
#include "record/ffmpeg.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr auto round_pause = std::chrono::seconds(2);

std::mutex g_loop_room_lock;
std::optional<std::string> g_loop_room;

void set_loop_room(std::optional<std::string> room) {
    std::lock_guard lock(g_loop_room_lock);
    g_loop_room = std::move(room);
}

// The track folder's files in order (init.mp4, then the pieces by number) and whether one is
// still arriving.
struct TrackFiles {
    std::vector<std::pair<uint32_t, fs::path>> files;  // 0 stands for init.mp4
    bool arriving = false;
};

TrackFiles track_files(const fs::path& folder) {
    TrackFiles out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        const bool part = name.ends_with(".part");
        const std::string whole = part ? name.substr(0, name.size() - 5) : name;
        std::optional<uint32_t> n;
        if (whole == init_segment_name) n = 0;
        else if (auto piece = piece_number(whole); piece && *piece > 0 && piece_name(*piece) == whole) n = piece;
        if (!n) continue;
        out.arriving = out.arriving || part;
        out.files.emplace_back(*n, it->path());
    }
    std::sort(out.files.begin(), out.files.end());
    return out;
}

bool is_absolute_path(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The extensions may run here at all this round.
bool any_runs_here(const std::string& member_id, const std::map<std::string, Choice>& choices) {
    for (const auto& [id, choice] : choices)
        if (choice.on && choice.runner && (*choice.runner == member_id || *choice.runner == auto_runner)) return true;
    return false;
}

void run_round(App& app, const std::string& room_id) {
    std::vector<MemberDigest> digests = member_log_digests(app, room_id);
    const std::string own = own_id_text(app);
    const std::vector<ext::Extension>& described = described_extensions();
    if (!any_runs_here(own, room_run_choices(room_by_id(app, room_id), digests, own, described))) return;
    if (jobs_stopping() || is_exiting()) return;

    JobRoom room = read_job_room(app, room_id, std::move(digests));
    // A job claimed twice with no end of it between was ended twice with the app: give it up.
    for (auto& [key, track] : room.context.tracks) {
        auto failed = fail_stopped_twice(own, track);
        if (!failed) continue;
        (void)append_room_record(app, room_id, *failed);
        track.latest = JobOutcome{JobOutcome::Kind::Failed, 0, std::string(stopped_twice_text)};
    }

    const bool recording = in_game_session(app);
    if (recording || !is_absolute_path(ffmpeg_exe_path())) {
        WaitingWalk walk{room.recordings, room.context,
                         WaitReason{recording ? WaitKind::recording : WaitKind::ffmpeg, {}}};
        WaitsMap waits;
        for (const auto& [file, reason] : waiting_files(walk)) waits[file] = std::string(reason);
        job_waits_log(waits);
        return;
    }

    std::vector<JobFile> files = round_job_files(app, room);
    WaitsMap waits;
    for (const JobFile& file : files)
        if (!file.complete) waits[file.file] = std::string(files_wait_label);
    job_waits_log(waits);

    auto picked = next_job_choice(
        job_candidates(files, room.context, room_plugin_order(room.digests, described), described));
    if (!picked) return;
    const ext::Extension* extension = find_described(described, picked->extension);
    if (!extension) return;
    run_job(app, room_id, *extension, picked->job_key, files[picked->file]);
}

}  // namespace

std::optional<std::vector<std::string>> build_media_in(const std::optional<fs::path>& folder,
                                                       const RecordingPlayer& part, std::string_view capture,
                                                       std::string_view track) {
    size_t count = 0;
    for (const Seg& seg : *part.segs) count += seg.capture == capture && seg.series == track;
    if (count == 0) return std::vector<std::string>{};
    TrackFiles listed = folder ? track_files(*folder) : TrackFiles{};
    if (listed.arriving || listed.files.size() != count + 1 || listed.files.front().first != 0) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& [n, path] : listed.files) paths.push_back(path.string());
    return paths;
}

std::optional<std::vector<std::string>> build_media(App& app, std::string_view room_id, const RecordingPlayer& part,
                                                    std::string_view capture, std::string_view track) {
    return build_media_in(capture_dir(app, room_id, part.set, part.owner, capture, track), part, capture, track);
}

std::vector<JobFile> round_job_files(App& app, const JobRoom& room) {
    std::vector<JobFile> files;
    for (const RoomRecording& recording : room.recordings)
        for (const RecordingPlayer& part : recording.players) {
            if (!offered_for_analysis(part)) continue;
            JobFile file;
            file.file = file_key(recording.id, part.owner);
            file.set = recording.id;
            file.member = part.owner;
            file.auto_runner = runs_auto_here(*room.runners, recording, part);
            if (!plugins_for_file(recording, file.file, room.context, file.auto_runner)) continue;
            for (const std::string& capture : part.tally.captures) {
                const Seg* first_v = nullptr;
                const Seg* last_v = nullptr;
                const Seg* first_m = nullptr;
                for (const Seg& seg : *part.segs) {
                    if (seg.capture != capture) continue;
                    if (seg.series == "v") {
                        if (!first_v) first_v = &seg;
                        last_v = &seg;
                    } else if (seg.series == "m" && !first_m) {
                        first_m = &seg;
                    }
                }
                if (!first_v) continue;
                auto picture = build_media(app, room.id, part, capture, "v");
                auto voice = build_media(app, room.id, part, capture, "m");
                if (!picture || picture->empty() || !voice) file.complete = false;
                RunItem item;
                item.picture = ext::Media{picture.value_or(std::vector<std::string>{}), "v:0", 0};
                const double voice_start =
                    first_m ? double(sub_saturating(first_m->t_us, first_v->t_us)) / 1'000'000.0 : 0.0;
                item.voice = ext::Media{voice.value_or(std::vector<std::string>{}), "a:0", voice_start};
                item.start_us = sub_saturating(first_v->t_us, part.offset_us);
                item.end_us = add_saturating(sub_saturating(last_v->t_us, part.offset_us), last_v->d_us);
                file.run_items.push_back(std::move(item));
            }
            std::stable_sort(file.run_items.begin(), file.run_items.end(),
                             [](const RunItem& x, const RunItem& y) { return x.start_us < y.start_us; });
            if (file.run_items.empty()) continue;
            file.start_us = file.run_items.front().start_us;
            files.push_back(std::move(file));
        }
    return files;
}

void job_loop_round(App& app) {
    {
        std::lock_guard lock(g_loop_room_lock);
        auto open = app.rooms.with([](const RoomList& rooms) { return require_room(rooms); });
        g_loop_room = open ? std::optional<std::string>(*open) : std::nullopt;
    }
    if (auto room = job_loop_room()) run_round(app, *room);
    set_loop_room(std::nullopt);
}

void job_loop(std::shared_ptr<App> app) {
    for (;;) {
        job_loop_round(*app);
        std::this_thread::sleep_for(round_pause);
    }
}

std::optional<std::string> job_loop_room() {
    std::lock_guard lock(g_loop_room_lock);
    return g_loop_room;
}

bool wait_until_job_loop_left(std::string_view room_id, std::chrono::nanoseconds limit, std::chrono::nanoseconds pause) {
    return retry_until_deadline(limit, pause, [&] {
        auto room = job_loop_room();
        return !room || *room != room_id;
    });
}

bool wait_until_job_loop_idle(std::chrono::nanoseconds limit, std::chrono::nanoseconds pause) {
    return retry_until_deadline(limit, pause, [] { return !job_loop_room().has_value(); });
}

}  // namespace qvn
