#pragma once
// The data folder: where it is, the lock that gives it to one process, resume.json (what a
// self-update hands to the next start), and the small folder services the rest of the program
// calls. Names inside the folder are matched byte for byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn {

struct App;

// QVN_DIR taken unchanged when present; else $XDG_DATA_HOME/dev.qo-mirrowen.app, with
// ~/.local/share in place of an unset or relative XDG_DATA_HOME. An error when neither that nor
// HOME is known.
Result<std::filesystem::path> choose_data_folder();

// Creates the folder and its missing parents; the folder itself is made 0700 (it holds the
// identity key and the API token), and an existing one is set back to 0700.
Status create_data_folder(const std::filesystem::path& folder);

// The outcome of taking app.lock. Only `held_elsewhere` means another instance has the folder;
// `failed` is a start failure (a read-only or broken folder), never "already running".
struct LockOutcome {
    enum class Kind { locked, held_elsewhere, failed };
    Kind kind = Kind::failed;
    bool existed = false;  // when locked: app.lock was there before, so the last run did not exit cleanly
    std::string error;     // when not locked: the operating system's text

    bool locked() const { return kind == Kind::locked; }
};

// Takes app.lock (flock, exclusive, not waiting) and keeps it in the process-wide lock slot. The
// file's contents are never read or truncated.
LockOutcome lock_data_folder(const std::filesystem::path& folder);

// Deletes app.lock while still holding it, then releases it; nothing when this process holds no
// lock. A failed delete is ignored.
void unlock_data_folder(const std::filesystem::path& folder);

// --- resume.json

// Writes {"capture": {"mic_muted", "source"} or null, "from": "0.65.0"}; failure ignored.
void save_resume(App& app);

// At start: deletes resume.json and, when it was written less than 120 s ago, honours it: the
// notice "Couldn't update." when it came from this same version, and its capture object kept in
// the App's resume slot.
void check_update_result(App& app);

struct ResumedCapture {
    Json source;
    bool mic_muted = true;
};

// The capture to resume for a session that started before the object was taken; nothing for a
// later session or an invalid source.
std::optional<ResumedCapture> read_resume(const Json& capture, int64_t session_start_us, int64_t taken_us);

void remove_resume(const std::filesystem::path& folder);

// What the recorder accepts as a capture source (SourceId): null, {"kind":"display","index": an
// integer above 0} or {"kind":"window","exe": text,"title": text}; other keys are allowed.
bool is_valid_source(const Json& value);

// --- start-up and reset services; failures inside are ignored

// Removes rooms/<room>/standby for every room folder.
void clear_standby_folders(const std::filesystem::path& folder);

// A log that the start-up repair cut.
struct LogCut {
    std::string room;               // the room folder's name
    std::string member;             // the log's node id
    uint64_t valid = 0;             // bytes of whole, valid frames, kept in the log
    uint64_t cut = 0;               // bytes removed after them
    std::filesystem::path kept_as;  // the side file holding the removed bytes
};

// Cuts torn or damaged tails off every member log (rooms/<room>/logs/<node id>.log), starting
// from the digest head's byte count when the log is at least that long. The bytes cut go first
// to a side file beside the log ("<node id>.log.cut-<time>"), with a warning line; a log whose
// bytes cannot be kept is left as it is. Gives the logs that were cut.
std::vector<LogCut> repair_room_logs(const std::filesystem::path& folder);

// --- damaged files

// A JSON file of the data folder as start-up reads it.
struct DataFileRead {
    enum class Kind { missing, read, damaged };
    Kind kind = Kind::missing;
    Json value;           // the document, when read
    std::string problem;  // when damaged: what is wrong with it, for the log
};

// Missing; one JSON document (leading byte-order marks skipped); or damaged: unreadable, not a
// file, not UTF-8 or not exactly one JSON document.
DataFileRead read_data_file(const std::filesystem::path& path);

// "<name>.<what>-<YYYYMMDD-HHMMSS>" beside `path`, in local time, with "-2", "-3"... added when
// that name is taken: where a damaged file, or what was cut off one, is kept.
std::filesystem::path aside_path(const std::filesystem::path& path, std::string_view what);

// rename(2) that never replaces an existing `to`: 0, or the errno (EEXIST when `to` exists).
// Falls back to a hard link on file systems without no-replace renames (files only).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames a damaged file (or folder) to its aside_path "damaged", never replacing anything: the
// new path, or the error.
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path);

// Removes everything but the logs, crash files, app.lock and EBWebView; with keep_rooms also
// key.bin, rooms and rooms.json stay.
void clear_data_folder(const std::filesystem::path& folder, bool keep_rooms);

// Bytes of the files below the folder; links are never followed.
uint64_t folder_size(const std::filesystem::path& folder);

// The window state's "disk" object.
Json disk_usage(uint64_t free_bytes, uint64_t total_bytes, std::optional<double> per_hour, bool full);

// True when `path` names an existing folder that is one of `roots` or lies inside one, links
// resolved on both sides (a link inside a root cannot lead out of it).
bool may_open_folder(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);
// The folders the window may open: the data folder and the export base when one is set.
std::vector<std::filesystem::path> openable_roots(const App& app);

// Opens a folder in the desktop's file manager (xdg-open), without waiting. Only folders inside
// openable_roots are opened, so a path from the page can never open or run a file, nor show any
// other folder; anything else is refused with "That folder does not exist.".
Status open_in_explorer(const App& app, const std::filesystem::path& path);

struct DirEntry {
    std::string name;  // the file name as UTF-8, bad bytes as U+FFFD
    std::filesystem::path path;
};

// The entries of a folder in listing order; empty when it cannot be listed.
std::vector<DirEntry> list_dir(const std::filesystem::path& folder);

}  // namespace qvn
