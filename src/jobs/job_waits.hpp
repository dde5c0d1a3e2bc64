#pragma once
// Why the analysis of a file waits: the six reasons that the analysis state shows, the walk over
// the files this PC owes a job while it cannot run any, and the application-log lines of the job
// loop's waits (a wait is logged when it starts or changes its reason, not every round).

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/job_files.hpp"
#include "rooms/views.hpp"

namespace qvn {

enum class WaitKind { queue, receiving, waiting, no_runner, recording, ffmpeg };
struct WaitReason {
    WaitKind kind = WaitKind::queue;
    std::string member;  // waiting: the member whose PC the file waits for
    bool operator==(const WaitReason&) const = default;
};
// One of the six fixed labels.
std::string_view wait_reason_label(const WaitReason& reason);

// The job loop's own reason for a file whose pieces are not all here yet.
inline constexpr std::string_view files_wait_label = "files";

struct WaitingWalk {
    std::vector<RoomRecording> recordings;  // as the job loop lists them
    JobContext context;
    WaitReason reason;
    size_t recording = 0;  // the place reached
    size_t file = 0;
};

// The next file this PC owes a job with the walk's label, or nothing once the walk is done.
std::optional<std::pair<std::string, std::string_view>> next_waiting_file(WaitingWalk& walk);
// Every pair of the walk by file key (a key met twice keeps its last pair).
std::map<std::string, std::string_view> waiting_files(WaitingWalk& walk);

// File key -> reason.
using WaitsMap = std::map<std::string, std::string>;

// Logs "analysis of {file} waits: {reason}" for every entry that the previous call's map lacks or
// gave another reason, then keeps the map. Safe from any thread.
class WaitsLog {
public:
    // The lines it would log, in file key order (logged by job_waits_log).
    std::vector<std::string> note(const WaitsMap& waits);

private:
    std::mutex mutex_;
    WaitsMap previous_;
};

// The process-wide waits log of the job loop.
void job_waits_log(const WaitsMap& waits);

}  // namespace qvn
