/*
 * Carries out what a sweep found. Each path from find_leftovers is judged again with sweep_path
 * just before anything is done to it, and is acted on only while it is still exactly one leftover
 * of its own. Temporary leftovers are unlinked; everything else goes to the trash.
 * move_leftover_paths holds the loop and the counts, and move_leftovers binds it to the App's busy
 * test and writes one log line. start_cleanup_thread sweeps on the caller's thread and moves on a
 * new one, while reset_app does both at once with the current time.
 */
#include "rooms/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "app/app.hpp"
#include "app/threads.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "diag/log.hpp"
#include "platform/trash.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a dangling symlink still counts as present.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The relative path's names as texts; nothing when the path is not below the folder.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& folder) {
    // Matches the folder's components one by one, skipping its empty ones (from a trailing
    // separator); e.g. folder "/d/" and path "/d/rooms/a.bin" give ["rooms", "a.bin"].
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty()) continue;
        if (p == path.end() || *p != *f) return std::nullopt;
        ++p;
    }
    std::vector<std::string> out;
    for (; p != path.end(); ++p)
        if (!p->empty()) out.push_back(lossy_utf8(p->native()));
    if (out.empty()) return std::nullopt;  // the folder itself is never a leftover
    return out;
}

// Equal when each lies under the other, as path_is_under judges it.
bool same_path(const fs::path& a, const fs::path& b) {
    return path_is_under(a, b) && path_is_under(b, a);
}

}  // namespace

CleanupHooks& cleanup_hooks() {
    static CleanupHooks hooks;
    return hooks;
}

// Success is judged by whether the path is gone, not by the status: an ok status with the path
// still present logs "the trash refused".
bool move_to_recycle_bin(const fs::path& path) {
    Status moved = move_to_trash(path);
    if (!exists_no_follow(path)) return true;
    log_warn("app", "{} did not go to the trash: {}", lossy_utf8(path.native()),
             moved ? std::string("the trash refused") : moved.error());
    return false;
}

bool remove_leftover(const fs::path& path, bool temporary) {
    // The only way a leftover is erased for good, and only one judged temporary.
    if (temporary) return ::unlink(path.c_str()) == 0;
    return move_to_recycle_bin(path);
}

bool cleanup_busy(App& app) {
    if (in_recording_session(app)) return true;
    auto& hooks = cleanup_hooks();
    if (hooks.export_running && hooks.export_running(app)) return true;
    return hooks.job_running && hooks.job_running();
}

Result<MoveCounts> move_leftover_paths(const CleanupInput& input, const std::vector<fs::path>& paths,
                                       SweepTime cut_off, const BusyTest& busy, const LeftoverAction& action) {
    // Busy before the first path is an error; busy later stops the loop and keeps the counts so
    // far.
    if (busy()) return error(std::string(busy_text));
    SweepContext context(input, cut_off);
    MoveCounts counts;
    for (const fs::path& path : paths) {
        if (busy()) break;
        auto components = components_below(path, input.data_folder);
        if (!components) continue;
        SweepResult judged = sweep_path(context, path, *components);
        // Changed since it was found (too new now, a file added to a folder, gone): passed over.
        if (judged.leftovers.size() != 1 || !same_path(judged.leftovers[0].path, path)) continue;
        const Leftover& leftover = judged.leftovers[0];
        const bool temporary = is_temp_rule(leftover.rule);
        // Counted as gone only when the action reports success and lstat no longer finds the path;
        // otherwise all its files count as skipped.
        if (action(path, temporary) && !exists_no_follow(path)) {
            (temporary ? counts.deleted : counts.moved) += leftover.files;
            counts.bytes += leftover.bytes;
        } else {
            counts.skipped += leftover.files;
        }
    }
    return counts;
}

void move_leftovers(App& app, SweepTime cut_off, std::vector<fs::path> paths, std::string_view reason) {
    const CleanupInput input = cleanup_input(app);
    try {
        auto result = move_leftover_paths(input, paths, cut_off, [&] { return cleanup_busy(app); }, remove_leftover);
        if (!result) {
            log_warn("app", "{}: nothing moved ({})", reason, result.error());
            return;
        }
        log_info("app", "{}: {} files to the bin, {} deleted, {} skipped, {} bytes", reason, result->moved,
                 result->deleted, result->skipped, result->bytes);
    } catch (const std::exception&) {
        log_warn("app", "{}: moving old files failed", reason);
    }
}

void start_cleanup_thread(const std::shared_ptr<App>& app, SweepTime cut_off, const fs::path& prefix,
                          std::string reason) {
    // The sweep runs here, so the caller waits for it; only the moving runs on the spawned thread.
    std::vector<fs::path> paths = find_leftovers(cleanup_input(*app), cut_off, prefix);
    spawn_app_thread(app, [cut_off, paths = std::move(paths), reason = std::move(reason)](std::shared_ptr<App> a) mutable {
        move_leftovers(*a, cut_off, std::move(paths), reason);
    });
}

void reset_app(App& app) {
    // A cut-off of now takes every leftover, whatever its age, all on the calling thread.
    const SweepTime now = std::chrono::system_clock::now();
    std::vector<fs::path> paths = find_leftovers(cleanup_input(app), now, app.data_dir);
    move_leftovers(app, now, std::move(paths), reset_cleanup_reason);
}

}  // namespace qvn
