#pragma once
// Acting on what the sweep finds: temporary files are deleted, every other leftover goes to the
// user's trash, where it can still be restored. Nothing here erases a non-temporary file for good:
// what the trash will not take stays where it is. Each path is judged again just before it is
// acted on, so a file written since the sweep is never touched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rooms/sweep.hpp"

namespace qvn {

struct App;

struct MoveCounts {
    uint64_t moved = 0;    // files now in the trash (a folder counts all its files)
    uint64_t deleted = 0;  // temporary files deleted
    uint64_t skipped = 0;  // files acted on that are still there
    uint64_t bytes = 0;    // size of what went
};

inline constexpr std::string_view reset_cleanup_reason = "before the reset";
inline constexpr std::string_view busy_text = "busy";

// The work that must not see its files moved, beyond the recording session this floor knows;
// plugged in at start, each treated as idle while empty.
struct CleanupHooks {
    std::function<bool(App&)> export_running;
    std::function<bool()> job_running;
};
CleanupHooks& cleanup_hooks();

// Moves the path to the trash; true when it no longer exists afterwards. Logs a warning when it
// stays.
bool move_to_recycle_bin(const std::filesystem::path& path);

// Deletes a temporary leftover (always one file); trashes any other.
bool remove_leftover(const std::filesystem::path& path, bool temporary);

// True while a recording session, an export or an analysis job runs.
bool cleanup_busy(App& app);

using BusyTest = std::function<bool()>;
using LeftoverAction = std::function<bool(const std::filesystem::path& path, bool temporary)>;

// Judges every path again and acts on those still a leftover of their own; "busy" when `busy`
// holds before the first path, the counts so far when it holds later.
Result<MoveCounts> move_leftover_paths(const CleanupInput& input, const std::vector<std::filesystem::path>& paths,
                                       SweepTime cut_off, const BusyTest& busy, const LeftoverAction& action);

// The same on the App with the real busy test and action; writes one log line starting with `reason`.
void move_leftovers(App& app, SweepTime cut_off, std::vector<std::filesystem::path> paths, std::string_view reason);

// Sweeps at or below `prefix` on the calling thread, then moves what it found on a thread of its own.
void start_cleanup_thread(const std::shared_ptr<App>& app, SweepTime cut_off, const std::filesystem::path& prefix,
                          std::string reason);

// The reset's step: every leftover of the data folder, judged at the current time.
void reset_app(App& app);

}  // namespace qvn
