#pragma once
// The data-folder watcher (a round every 5 s) and the disk-free thread (every 20 s). Both run
// until the shutdown steps begin (is_exiting), so neither writes the folder during or after the
// exit or a reset.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace qvn {

// The services a round calls in other subsystems; plugged in at start, skipped while empty
// (save_settings, save_read_logs and debug_note are called directly).
struct WatcherServices {
    std::function<void(App&)> end_part;  // a plain end of this PC's part (not a stop)
    std::function<void(App&)> save_rooms;
    std::function<std::optional<std::string>(App&)> active_room_id;
    std::function<void(App&, const std::string& room)> scan_room_folders;
    std::function<void(App&)> remove_dropped_room_folders;
    std::function<void(const std::filesystem::path& folder)> forget_listing;
    std::function<bool(App&)> export_running;
};
WatcherServices& watcher_services();

inline constexpr auto watcher_pause = std::chrono::seconds(5);
inline constexpr auto disk_free_pause = std::chrono::seconds(20);
inline constexpr auto cleanup_every = std::chrono::seconds(3600);
inline constexpr auto read_log_save_every = std::chrono::seconds(300);
inline constexpr int64_t cleanup_age_s = 604800;

inline constexpr const char* disk_full_notice = "Recording stopped: the disk is almost full.";
inline constexpr const char* key_deleted_notice =
    "key.bin was deleted. The app keeps your ID until it restarts; put key.bin back before then to keep it.";

// Free bytes for this user and total bytes of the data folder's file system; 0 and 0 on failure.
void measure_disk(App& app);

struct WatcherState {
    Instant last_save{};
    std::optional<Instant> last_cleanup;
};

// One round (steps 1-5) at monotonic time `now` and wall-clock time `wall_now`.
void watcher_round(App& app, WatcherState& state, const WatcherServices& services, Instant now,
                   std::filesystem::file_time_type wall_now);

// The thread bodies that set-up starts.
void watch_data_folder(std::shared_ptr<App> app);
void disk_free_thread(std::shared_ptr<App> app);

}  // namespace qvn
