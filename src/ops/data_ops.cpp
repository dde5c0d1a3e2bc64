// The data and maintenance operations: the data folder's size, the reset and its restart, the
// recovery notice and crash flag, the ffmpeg retry, and who holds the program file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/data.hpp"
#include "base/exit_phase.hpp"
#include "diag/crash.hpp"
#include "diag/log.hpp"
#include "net/listings.hpp"
#include "ops/handlers.hpp"
#include "ops/maintenance.hpp"
#include "platform/process.hpp"
#include "platform/restart.hpp"
#include "record/ffmpeg.hpp"
#include "rooms/cleanup.hpp"

namespace qvn {

namespace fs = std::filesystem;

MaintenanceHooks& maintenance_hooks() {
    static MaintenanceHooks hooks;
    return hooks;
}

std::vector<std::string> app_file_holders(const std::string& path) {
    auto holders = list_file_holders(path);
    if (!holders) {
        log_warn("ops", "could not check what has the app's file open: {}", holders.error());
        return {};
    }
    return file_holder_names(*holders, static_cast<uint32_t>(::getpid()));
}

OpResult op_data_info(App& app, Json) {
    return Json{{"dir", app.data_dir.string()},
                {"used_bytes", folder_size(app.data_dir)},
                {"free_bytes", app.disk_free_bytes.load()}};
}

OpResult op_reset(App& app, Json args) {
    auto keep_rooms = arg_bool(args, "keep_rooms");
    if (!keep_rooms) return refuse(keep_rooms.error());
    log_info("ops", "resetting the app{}", *keep_rooms ? ", keeping the rooms" : "");
    auto program = program_path();
    auto& hooks = maintenance_hooks();
    if (hooks.shutdown_app) hooks.shutdown_app(app);
    reset_app(app);
    clear_data_folder(app.data_dir, *keep_rooms);
    net::forget_listing(app.data_dir);
    // The folder is ready for the next start: give it back, then become that start.
    unlock_data_folder(app.data_dir);
    kill_all_jobs();
    Status restarted = program ? restart_program(*program) : Status(error(program.error()));
    // Nothing may write the folder any more; the user starts the app again.
    std::fprintf(stderr, "qvn: the restart after the reset failed: %s\n", restarted.error().c_str());
    if (hooks.end_process) hooks.end_process(1);
    std::_Exit(1);
}

OpResult op_dismiss_recovery(App& app, Json) {
    app.startup_notice.set(std::nullopt);
    return op_null();
}

OpResult op_crash_seen(App& app, Json) {
    (void)mark_crash_seen(app.data_dir);
    app.crashed = false;
    return op_null();
}

OpResult op_retry_ffmpeg(App&, Json) {
    request_ffmpeg_retry();
    return op_null();
}

}  // namespace qvn
