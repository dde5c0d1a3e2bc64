#include "main/watcher.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <thread>
#include <vector>

#include "app/debug_note.hpp"
#include "app/settings.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "main/exit.hpp"
#include "net/listings.hpp"
#include "platform/process.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/recordings_scan.hpp"
#include "rooms/room.hpp"
#include "rooms/sessions.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

bool has_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void note(App& app, const std::string& text) { debug_note(app, app.started, text); }

// Sleeps in short slices so that a thread sees the exit soon after it begins.
void pause_unless_exiting(std::chrono::seconds total) {
    auto end = MonoClock::now() + total;
    while (!is_exiting() && MonoClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

}  // namespace

WatcherServices& watcher_services() {
    static WatcherServices s = [] {
        WatcherServices plugged;
        plugged.end_part = [](App& app) { (void)end_part(app, false); };
        plugged.save_rooms = [](App& app) { (void)save_rooms(app); };  // logs its own failure
        plugged.remove_dropped_room_folders = [](App& app) { remove_dropped_room_folders(app); };
        plugged.scan_room_folders = [](App& app, const std::string& room) { scan_room_folders(app, room); };
        plugged.forget_listing = [](const fs::path& folder) { net::forget_listing(folder); };
        return plugged;
    }();
    return s;
}

void measure_disk(App& app) {
    struct statvfs st {};
    if (::statvfs(app.data_dir.c_str(), &st) == 0) {
        app.disk_free_bytes.store(static_cast<uint64_t>(st.f_bavail) * st.f_frsize);
        app.disk_total_bytes.store(static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
    } else {
        app.disk_free_bytes.store(0);
        app.disk_total_bytes.store(0);
    }
}

void watcher_round(App& app, WatcherState& state, const WatcherServices& services, Instant now,
                   fs::file_time_type wall_now) {
    const fs::path& dir = app.data_dir;
    // Once the exit has begun nothing here may write: the steps save what must be saved.
    if (is_exiting()) return;

    // 1. Disk almost full while this PC records: end the part before the disk fills.
    if (disk_almost_full(app) && app.recording_session.get()) {
        if (services.end_part) services.end_part(app);
        app.notice.set(disk_full_notice);
    }

    // 2. Essential files.
    const fs::path rooms = dir / "rooms.json", settings = dir / "settings.json", key = dir / "key.bin";
    // While a damaged settings.json is kept aside, the defaults stay in memory: no rewrite.
    auto settings_missing = [&] { return !has_metadata(settings) && !app.settings_held.load(); };
    if (!has_metadata(rooms) || settings_missing() || !has_metadata(key)) {
        if (is_exiting()) return;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (services.forget_listing) services.forget_listing(dir);
        if (!has_metadata(rooms) && services.save_rooms && !is_exiting()) services.save_rooms(app);
        if (settings_missing() && !is_exiting()) (void)save_settings(app, SettingsSave::app);  // reports its own failure
        if (!has_metadata(key)) app.notice.set(key_deleted_notice);  // the key in memory stays in use
        note(app, "the data folder was missing files; recreated them");
    }
    // A save of the room list that failed earlier is owed until one succeeds.
    if (app.rooms_unsaved.load() && services.save_rooms && !is_exiting()) services.save_rooms(app);

    // 3. Cleanup, at the first round and then when more than an hour has passed.
    if (!state.last_cleanup || now - *state.last_cleanup > cleanup_every) {
        const bool skip_export = state.last_cleanup.has_value() || (services.export_running && services.export_running(app));
        std::vector<fs::path> removals;
        std::error_code ec;
        if (!skip_export && fs::exists(fs::symlink_status(dir / "export", ec))) removals.push_back(dir / "export");
        for (const char* name : {"report.txt", "log.old.txt", "log.older.txt", "crash.txt"}) {
            fs::path p = dir / name;
            auto written = fs::last_write_time(p, ec);
            if (ec) continue;
            // A time in the future never qualifies, and exactly seven days is not enough.
            if (wall_now > written && wall_now - written > std::chrono::seconds(cleanup_age_s)) removals.push_back(p);
        }
        for (const auto& p : removals) {
            if (is_exiting()) return;
            std::error_code rm;
            bool is_dir = fs::is_directory(fs::symlink_status(p, rm));
            bool removed = is_dir ? fs::remove_all(p, rm) != static_cast<std::uintmax_t>(-1) && !rm : fs::remove(p, rm);
            if (!removed || rm) continue;  // held open or refused: tried again next hour
            fs::path shown = p.lexically_relative(dir);
            if (shown.empty() || shown.native().starts_with("..")) shown = p;
            note(app, "removed " + shown.string());
        }
        state.last_cleanup = now;
    }

    // 4. The open room's folders follow the room data.
    if (is_exiting()) return;
    std::optional<std::string> room =
        services.active_room_id ? services.active_room_id(app) : app.rooms.with([](RoomList& r) { return r.active; });
    if (room && services.scan_room_folders) services.scan_room_folders(app, *room);
    if (services.remove_dropped_room_folders) services.remove_dropped_room_folders(app);

    // 5. What was read of the room logs, about every five minutes.
    if (now - state.last_save > read_log_save_every && !is_exiting()) {
        save_read_logs(app);
        state.last_save = now;
    }
}

void watch_data_folder(std::shared_ptr<App> app) {
    WatcherState state;
    state.last_save = MonoClock::now();
    while (!is_exiting()) {
        watcher_round(*app, state, watcher_services(), MonoClock::now(), fs::file_time_type::clock::now());
        reap_orphans();
        pause_unless_exiting(watcher_pause);
    }
}

void disk_free_thread(std::shared_ptr<App> app) {
    while (!is_exiting()) {
        measure_disk(*app);
        pause_unless_exiting(disk_free_pause);
    }
}

}  // namespace qvn
