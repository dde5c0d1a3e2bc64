/*
 * Maps each wait reason to its fixed label, walks recordings one file at a time to list the files
 * this PC owes a job, and turns successive wait maps into log lines. The walk keeps its position
 * inside WaitingWalk, so next_waiting_file resumes where the last call stopped, and waiting_files
 * drains it into a map. WaitsLog compares each new map with the one it kept under its mutex.
 */
#include "jobs/job_waits.hpp"

#include <fmt/format.h>

#include "diag/log.hpp"

namespace qvn {

std::string_view wait_reason_label(const WaitReason& reason) {
    switch (reason.kind) {
        case WaitKind::queue: return "queue";
        case WaitKind::receiving: return "receiving";
        case WaitKind::waiting: return "waiting";
        case WaitKind::no_runner: return "no_runner";
        case WaitKind::recording: return "recording";
        case WaitKind::ffmpeg: return "ffmpeg";
    }
    // Reached only for a kind value outside the listed enumerators, which is reported as "queue".
    return "queue";
}

std::optional<std::pair<std::string, std::string_view>> next_waiting_file(WaitingWalk& walk) {
    while (walk.recording < walk.recordings.size()) {
        if (auto key = format_each(walk.recordings[walk.recording], walk.file, walk.context))
            return std::pair{std::move(*key), wait_reason_label(walk.reason)};
        // When format_each yields nothing, the walk moves to the next recording and restarts its
        // file position at zero.
        ++walk.recording;
        walk.file = 0;
    }
    return std::nullopt;
}

std::map<std::string, std::string_view> waiting_files(WaitingWalk& walk) {
    std::map<std::string, std::string_view> files;
    while (auto pair = next_waiting_file(walk)) files[std::move(pair->first)] = pair->second;
    return files;
}

std::vector<std::string> WaitsLog::note(const WaitsMap& waits) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& [file, reason] : waits) {
        auto before = previous_.find(file);
        // Files that dropped out of the new map give no line, and because previous_ is replaced
        // below, such a file is logged again if it returns later.
        if (before == previous_.end() || before->second != reason)
            lines.push_back(fmt::format("analysis of {} waits: {}", file, reason));
    }
    previous_ = waits;
    return lines;
}

void job_waits_log(const WaitsMap& waits) {
    static WaitsLog* log = new WaitsLog;  // the job loop's thread outlives static destruction
    // The lines come in file key order because WaitsMap is a std::map.
    for (const std::string& line : log->note(waits)) log_info("jobs", "{}", line);
}

}  // namespace qvn
