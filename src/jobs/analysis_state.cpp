#include "jobs/analysis_state.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "base/text.hpp"
#include "jobs/choices.hpp"
#include "jobs/descriptions.hpp"
#include "record/ffmpeg.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

FileStatus left_with(WaitKind kind, std::string member = {}) {
    return FileStatus{FileState::left, {}, WaitReason{kind, std::move(member)}};
}

// One file of one extension in one recording.
struct FileAnalysis {
    std::optional<double> progress;
    FileStatus status;
    std::string file;  // the recorder's member id
    std::optional<std::string> by;
};

FileAnalysis analyse_file(const JobRoom& room, const std::set<std::string>& online,
                          const std::optional<WaitReason>& local_reason, const RoomRecording& recording,
                          const RecordingPlayer& part, const std::string& extension, const Choice& choice) {
    const JobContext& context = room.context;
    const std::string key = file_key(recording.id, part.owner);
    FileAnalysis out;
    out.file = part.owner;
    if (!recent_or_asked(recording, key, extension, context.tracks, context.now_us)) return out;  // idle

    const std::vector<Holder> holders = file_holders(*room.runners, part);
    std::optional<std::string> runner;
    if (choice.runner && *choice.runner == auto_runner)
        runner = pick_auto_runner(key, part.owner, holders, room.runners->busy);
    else
        runner = choice.runner;
    auto found = context.tracks.find(TrackKey{extension, key});
    const RoomTrack* track = found == context.tracks.end() ? nullptr : &found->second;
    out.status = file_status(track, runner, context.member_id, online, holders, local_reason);
    if (out.status.state == FileState::running) {
        out.by = track->author;
        auto progress = track->progress.find(track->author);
        if (progress != track->progress.end() && progress->second.run == track->latest->run)
            out.progress = progress->second.fraction;
    }
    return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The newest latest-outcome time of the extension's tracks over the recording's parts.
std::optional<int64_t> newest_outcome_us(const JobRoom& room, const RoomRecording& recording,
                                         const std::string& extension) {
    std::optional<int64_t> newest;
    for (const RecordingPlayer& part : recording.players) {
        auto track = room.context.tracks.find(TrackKey{extension, file_key(recording.id, part.owner)});
        if (track == room.context.tracks.end() || !track->second.latest) continue;
        newest = std::max(newest.value_or(track->second.latest_us), track->second.latest_us);
    }
    return newest;
}

Json analysis_entry(const JobRoom& room, const RoomRecording& recording, const std::string& extension,
                    const std::vector<FileAnalysis>& files, const std::optional<RunningJob>& running) {
    const FileAnalysis* held = &files.front();
    for (const FileAnalysis& file : files)
        if (file_status_rank(file.status) > file_status_rank(held->status)) held = &file;
    const FileStatus& status = held->status;
    Json entry{{"plugin", extension}};
    switch (status.state) {
        case FileState::done: entry["state"] = "done"; break;
        case FileState::running: entry["state"] = "running"; break;
        case FileState::failed:
        case FileState::missing: entry["state"] = "failed"; break;
        case FileState::left: entry["state"] = "left"; break;
        case FileState::idle: entry["state"] = "idle"; break;
    }
    if (status.state == FileState::failed) entry["error"] = status.error;
    if (status.state == FileState::missing) entry["reason"] = "missing";
    if (status.state == FileState::done || status.state == FileState::failed || status.state == FileState::missing) {
        if (auto at = newest_outcome_us(room, recording, extension)) entry["at_us"] = *at;
        return entry;
    }
    if (status.state == FileState::idle) return entry;

    const bool running_here = running && running->plugin == extension;
    if (status.state == FileState::running) {
        const bool of_recording = running_here && running->file.starts_with(recording.id + "/");
        entry["progress"] = of_recording ? Json(running->progress) : Json(nullptr);
    } else {
        entry["reason"] = std::string(wait_reason_label(status.reason));
        entry["waiting_for"] = status.reason.kind == WaitKind::waiting ? Json(status.reason.member) : Json(nullptr);
    }
    uint64_t left = 0;
    Json working = Json::array();
    for (const FileAnalysis& file : files) {
        const FileState state = file.status.state;
        if (state == FileState::running || state == FileState::left) ++left;
        if (state != FileState::running) continue;
        Json progress = file.progress ? Json(*file.progress) : Json(nullptr);
        if (file.by && *file.by == room.context.member_id && running_here &&
            running->file == file_key(recording.id, file.file))
            progress = running->progress;
        working.push_back(Json{{"file", file.file}, {"by", optional_text(file.by)}, {"progress", std::move(progress)}});
    }
    entry["left"] = left;
    entry["working"] = std::move(working);
    return entry;
}

std::optional<WaitReason> local_reason_of(App& app) {
    const std::string ffmpeg = ffmpeg_exe_path();
    return local_wait_reason(in_game_session(app), !ffmpeg.empty() && ffmpeg.front() == '/');
}

}  // namespace

int file_status_rank(const FileStatus& status) {
    switch (status.state) {
        case FileState::done: return 0;
        case FileState::running: return 2;
        case FileState::failed:
        case FileState::missing: return 3;
        case FileState::left: return 1;
        case FileState::idle: return 0;
    }
    return 0;
}

std::optional<WaitReason> local_wait_reason(bool recording_game, bool has_ffmpeg) {
    if (recording_game) return WaitReason{WaitKind::recording, {}};
    if (!has_ffmpeg) return WaitReason{WaitKind::ffmpeg, {}};
    return std::nullopt;
}

FileStatus file_status(const RoomTrack* track, const std::optional<std::string>& runner, const std::string& own_id,
                       const std::set<std::string>& online, const std::vector<Holder>& holders,
                       const std::optional<WaitReason>& local_reason) {
    auto reachable = [&](const std::string& member) { return member == own_id || online.count(member) > 0; };
    if (track && track->latest) {
        switch (track->latest->kind) {
            case JobOutcome::Kind::Done: return FileStatus{FileState::done, {}, {}};
            case JobOutcome::Kind::Failed: return FileStatus{FileState::failed, track->latest->error, {}};
            case JobOutcome::Kind::Claimed:
                if (runner && track->author == *runner && reachable(track->author))
                    return FileStatus{FileState::running, {}, {}};
                break;
            case JobOutcome::Kind::Retry: break;
        }
    }
    if (!runner) return left_with(WaitKind::no_runner);
    if (!reachable(*runner)) return left_with(WaitKind::waiting, *runner);
    if (*runner == own_id && local_reason) return FileStatus{FileState::left, {}, *local_reason};
    auto holds = [&](const Holder& h) { return h.member == *runner; };
    if (std::any_of(holders.begin(), holders.end(), holds)) return left_with(WaitKind::queue);
    if (std::any_of(holders.begin(), holders.end(), [](const Holder& h) { return h.online; }))
        return left_with(WaitKind::receiving);
    return FileStatus{FileState::missing, {}, {}};
}

AnalysisMap analysis_map(const JobRoom& room, const std::set<std::string>& online,
                         const std::optional<WaitReason>& local_reason, const std::optional<RunningJob>& running) {
    struct Group {
        const RoomRecording* recording;
        std::vector<std::pair<std::string, std::vector<FileAnalysis>>> extensions;
    };
    std::vector<Group> groups;
    for (const RoomRecording& recording : room.recordings) {
        Group group{&recording, {}};
        for (const auto& [extension, choice] : room.context.choices) {
            if (!choice.on) continue;
            std::vector<FileAnalysis> files;
            for (const RecordingPlayer& part : recording.players)
                if (!never_analysed(part) &&
                    extension_wants_file(extension, file_key(recording.id, part.owner), room.context.chosen))
                    files.push_back(analyse_file(room, online, local_reason, recording, part, extension, choice));
            if (!files.empty()) group.extensions.emplace_back(extension, std::move(files));
        }
        if (!group.extensions.empty()) groups.push_back(std::move(group));
    }
    AnalysisMap map;
    for (const Group& group : groups) {
        Json list = Json::array();
        for (const auto& [extension, files] : group.extensions)
            list.push_back(analysis_entry(room, *group.recording, extension, files, running));
        map[group.recording->id] = std::move(list);
    }
    return map;
}

AnalysisMap recording_analysis(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests,
                               const std::vector<RoomRecording>& recordings, const HaveTable& own_table) {
    JobRoom room = read_job_room(app, room_id, digests, recordings, own_table);
    return analysis_map(room, online_members(app), local_reason_of(app), running_job_copy());
}

AnalysisMap recording_analysis_for_api(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests) {
    JobRoom room = read_job_room(app, room_id, digests);
    return analysis_map(room, online_members(app), local_reason_of(app), running_job_copy());
}

uint64_t recordings_in_states(const AnalysisMap& lists, std::string_view extension_id,
                              std::initializer_list<std::string_view> states) {
    uint64_t count = 0;
    for (const auto& [recording, list] : lists) {
        if (!list.is_array()) continue;
        for (const Json& entry : list) {
            const Json& plugin = field(entry, "plugin");
            if (!plugin.is_string() || plugin.get_ref<const std::string&>() != extension_id) continue;
            const Json& state = field(entry, "state");
            const std::string_view text = state.is_string() ? std::string_view(state.get_ref<const std::string&>()) : "";
            if (std::find(states.begin(), states.end(), text) == states.end()) continue;
            ++count;
            break;
        }
    }
    return count;
}

Json room_plugins_list(const JobRoom& room, const AnalysisMap& analysis, const std::vector<ext::Extension>& described) {
    RoomChoices choices = merge_room_choices(room.digests);
    check_runners(choices, runner_candidates(room.room, room.context.member_id));
    Json list = Json::array();
    for (const std::string& id : room_plugin_order(room.digests, described)) {
        const ext::Extension* extension = find_described(described, id);
        if (!extension) continue;
        Json entry = extension_json(*extension);
        auto choice = choices.find(id);
        const bool chosen = choice != choices.end();
        entry["on"] = chosen && choice->second.on;
        entry["runner"] = chosen ? optional_text(choice->second.runner) : Json(nullptr);
        Json settings = Json::object();
        if (chosen)
            for (const auto& [key, value] : choice->second.settings) settings[key] = value;
        entry["settings"] = std::move(settings);
        entry["left"] = recordings_in_states(analysis, id, {"left", "running"});
        entry["failed"] = recordings_in_states(analysis, id, {"failed"});
        Json waiting_for = nullptr;
        for (const auto& [recording, items] : analysis) {
            for (const Json& item : items)
                if (field(item, "plugin") == Json(id) && field(item, "waiting_for").is_string()) {
                    waiting_for = item["waiting_for"];
                    break;
                }
            if (!waiting_for.is_null()) break;
        }
        entry["waiting_for"] = std::move(waiting_for);
        list.push_back(std::move(entry));
    }
    return list;
}

Json room_plugins_list(App& app, std::string_view room_id) {
    std::vector<MemberDigest> digests = member_log_digests(app, room_id);
    JobRoom room = read_job_room(app, room_id, digests);
    AnalysisMap analysis = analysis_map(room, online_members(app), local_reason_of(app), running_job_copy());
    return room_plugins_list(room, analysis, described_extensions());
}

std::string member_name(const std::map<std::string, std::string>& names, std::string_view id) {
    auto named = names.find(std::string(id));
    if (named != names.end() && !named->second.empty()) return named->second;
    return short_id(id);
}

Json api_extension_entry(const Json& entry, const std::map<std::string, std::string>& names) {
    Json out = Json::object();
    for (const char* key : {"id", "name", "version", "view", "crop", "check", "on", "options", "settings", "runner",
                            "left", "failed", "waiting_for"})
        out[key] = field(entry, key);
    auto name_of = [&](const Json& id) {
        return id.is_string() ? Json(member_name(names, id.get_ref<const std::string&>())) : Json(nullptr);
    };
    out["runner_name"] = name_of(out["runner"]);
    out["waiting_for_name"] = name_of(out["waiting_for"]);
    return out;
}

std::vector<CurrentRun> analysis_runs_map(const std::vector<MemberDigest>& digests,
                                          const std::vector<ext::Extension>& described) {
    std::set<std::string> enabled;
    for (const auto& [id, choice] : merge_room_choices(digests)) {
        const ext::Extension* extension = find_described(described, id);
        if (extension && extension->runs && choice.on) enabled.insert(id);
    }
    const ChosenFiles chosen = room_chosen_files(digests);
    std::vector<CurrentRun> runs;
    for (const auto& [key, track] : room_tracks(digests)) {
        if (!enabled.count(key.first) || !extension_wants_file(key.first, key.second, chosen)) continue;
        const RoomDone* newest = nullptr;
        for (const RoomDone& done : track.done) {
            const bool newer = !newest || done.t_us > newest->t_us ||
                               (done.t_us == newest->t_us &&
                                (done.author < newest->author || (done.author == newest->author && done.run < newest->run)));
            if (newer) newest = &done;
        }
        if (newest) runs.push_back(CurrentRun{newest->author, newest->run, newest->tags});
    }
    return runs;
}

std::vector<CurrentRun> analysis_runs_map(const std::vector<MemberDigest>& digests) {
    return analysis_runs_map(digests, described_extensions());
}

Json room_tag_names(const std::vector<MemberDigest>& digests, const std::vector<ext::Extension>& described) {
    Json names = Json::object();
    for (const CurrentRun& run : analysis_runs_map(digests, described)) {
        if (!run.tags.is_object()) continue;
        for (const auto& [id, name] : run.tags.items())
            if (name.is_string()) names[id] = name;
    }
    return names;
}

Json room_tag_names(const std::vector<MemberDigest>& digests) { return room_tag_names(digests, described_extensions()); }

}  // namespace qvn
