#pragma once
// A room's recordings on this PC: whether this PC receives a recording from the other members (a
// "want" record and the cached choice), and the removal of a recording from this PC, and from the
// whole room with a "set_del" record, which makes every member move its copy to the trash.
// Recording files are never erased here: the recording's folder goes to the user's trash.
//
// A deletion first declines the download, waits (5 s at most) for files still arriving into the
// folder, asks the analysis job and the recorder to let go of it, moves it, then writes the
// set_del when asked, drops its thumbnails and the cached listings. Its debriefs go the same way;
// a debrief list that loops back is followed once per recording.
//
// Everything runs on the caller's thread and takes one lock at a time.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace qvn {

struct App;

inline constexpr std::string_view recording_not_here_text = "That recording is not on this PC.";
inline constexpr std::string_view recording_in_progress_text = "This recording is still in progress.";
inline constexpr std::string_view recording_exporting_text = "This recording is being exported. Try again when it finishes.";
inline constexpr std::string_view recording_not_trashed_text =
    "Could not move this recording to the Recycle Bin. Close what uses its files and try again.";

// What a deletion asks of the parts of the program above the rooms; plugged in at start. An empty
// hook is a PC without that service: no export, no analysis job, nothing holding the files.
struct SetRemovalHooks {
    // The (room, recording) of the export running now.
    std::function<std::optional<std::pair<std::string, std::string>>(App&)> running_export;
    std::function<void(App&, const std::string& room, const std::string& set)> cancel_job_of_set;
    // Returns once the recorder writes no more files of the recording (bounded waits of its own).
    std::function<void(App&, const std::string& room, const std::string& set)> live_set_state;
    std::function<void(App&, const std::filesystem::path& thumbnail)> forget_thumbnails;
    std::function<void(const std::filesystem::path& folder)> forget_listing;
};
SetRemovalHooks& set_removal_hooks();

// Appends a want record and caches the choice (also when it does not change).
Status set_download_choice(App& app, std::string_view room, std::string_view set, bool on);

// Moves this PC's copy of the recording to the trash; with `write_set_del`, also from the room.
Status delete_set_files(App& app, std::string_view room, std::string_view set, bool write_set_del);

// Deletes the recording here and its debriefs; true when a set_del was written for it: always
// with `everywhere`, else only in the open room when every member is connected and none holds a
// file of it.
Result<bool> delete_recording(App& app, std::string_view room, std::string_view set, bool everywhere);

// The recording's thumbnails in the room folder's "thumbs" (errors ignored).
void remove_set_thumbnails(App& app, const std::filesystem::path& room_folder, std::string_view set);

}  // namespace qvn
