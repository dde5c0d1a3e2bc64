#pragma once
// The room list as rooms.json holds it: the `Room` records and the id of the open room, and the
// accessors through which the rest of the program asks about it.
//
// Reading is lenient (unknown keys ignored, the positional array form accepted, bad entries
// skipped), so a damaged or older file never stops the start. Writing is canonical: one compact
// object {"active","list"} with every object's keys in byte order, so reading a file we wrote and
// writing it again gives the same bytes.
//
// Locks: the accessors take the App's rooms lock (or the recording lock, or the peer-table lock)
// only while they look and copy; results are copies. None may be called while holding the lock it
// takes. save_rooms takes the process-wide save lock first and the rooms lock inside it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/room_values.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "rooms/paths.hpp"  // safe_id

namespace qvn {

// One element of "list", in the object form or the positional array form
// [id, name, members, names, icon, invite, via, removed]; none when it does not read as a room
// or its id is not safe.
std::optional<Room> room_from_value(const Json& value);

// The parsed rooms.json (null when missing or broken): the rooms that read, in order, and the
// active id when it is a text. Never fails.
RoomList read_rooms_file(const Json& value);

// The stored form of one room: the object with id, members, name, names and removed always,
// icon only when not empty, invite ([inviter, token]) and via only when present. `waiting` is
// never stored.
Json room_to_value(const Room& room);
// {"active": id or null, "list": [rooms in order]}.
Json rooms_file_value(const RoomList& rooms);
// The exact bytes of rooms.json for the list: compact, keys in byte order.
std::string rooms_file_text(const RoomList& rooms);

}  // namespace qvn

namespace qvn {

struct App;

// --- Saving

// Shown when the room list keeps failing to save (the watcher retries every round meanwhile).
inline constexpr std::string_view rooms_unsaved_notice =
    "The room list could not be saved, so recent room changes may be lost when the app closes. "
    "Check that the data folder can be written.";
// Consecutive failed saves after which the window gets that notice.
inline constexpr uint32_t rooms_save_failures_for_notice = 3;

// Writes rooms.json from the list in memory (save lock, then the rooms lock while the text is
// made). A failure is logged, leaves the list unchanged and marks the save as owed
// (`App::rooms_unsaved`), which the data-folder watcher and the exit steps retry; when it keeps
// failing the window gets rooms_unsaved_notice. Refused without writing once the data folder is
// released at exit.
Status save_rooms(App& app);
// Saves again when an earlier save failed; nothing otherwise.
void retry_rooms_save(App& app);

// --- A damaged rooms.json

// rooms.json as the boot task reads it. A damaged file (unreadable, a folder, not JSON, or not an
// object whose "list" is an array) is renamed aside with the time and the list starts empty; the
// rooms are then listed again from their folders (relist_room_folders).
struct StartRooms {
    RoomList rooms;
    bool damaged = false;
    std::optional<std::filesystem::path> kept_as;  // where the damaged file went; none when it could not move
};
StartRooms read_start_rooms(const std::filesystem::path& data_dir);

// Lists again, after the rooms already listed, every room folder that holds member logs and is
// not listed: the folder's name as id; this PC and every member whose log is there as members,
// those the remove records removed moved to `removed`; the newest room name and icon of the
// logs (the id stands in for a name no log holds). Gives the number of rooms added.
size_t relist_room_folders(App& app);

// The recovery notice after a damaged rooms.json, telling where it was kept and how many rooms
// came back. Without `kept_as` the file stays where it is and nothing saves over it in this run.
std::string rooms_damaged_notice(const std::optional<std::filesystem::path>& kept_as, size_t relisted);

// When logs of the room exist but cannot be read (so it would open looking empty), sets the App's
// notice naming the room and logs a warning; gives that notice, none when everything reads.
std::optional<std::string> check_room_logs(App& app, std::string_view room_id);

// --- The open room

inline constexpr std::string_view join_room_first = "Join a room first.";

// The first room of the list with that id, `waiting` included.
std::optional<Room> room_by_id(App& app, std::string_view room_id);
// The room named by `active`, pending rooms included; none when `active` names no listed room.
std::optional<Room> open_room(App& app);
// `active` when a listed room has that id.
std::optional<std::string> active_room_id(App& app);
bool is_open_room(App& app, std::string_view room_id);
// The current-room rule on a list: the id of the open room when it is listed and not pending,
// else the refusal "Join a room first.".
Result<std::string> require_room(const RoomList& rooms);
Result<std::string> current_room(App& app);
// Nothing, or "Join a room first." when there is no current room or it is another one.
Status require_open_room(App& app, std::string_view room_id);

// --- The recording session slot

bool in_recording_session(App& app);
bool in_debrief_session(App& app);
bool in_game_session(App& app);
bool is_session_set(App& app, std::string_view room_id, std::string_view set_id);
// null, or {"by","id","of","room","start_us","voice"} with "of" null when absent.
Json session_state(App& app);

// --- Presence

// Node ids (64 lowercase hex) of the peer-table entries with an open connection.
std::set<std::string> online_members(App& app);
// This PC; a member with an open connection; one whose last session ended less than 60 s ago;
// and, while the member has no last-contact time, everyone during the first 60 s after start.
bool is_member_online(App& app, std::string_view node_id);
// The same rule at given instants (monotonic for the start grace, corrected wall clock for the
// last contact), for callers that already hold the time.
bool is_member_online_at(App& app, std::string_view node_id, std::chrono::steady_clock::time_point mono_now,
                         int64_t now_us);

// 2n lowercase hex digits from n bytes of the secure generator; n is at most 32.
std::string random_hex(size_t n);

}  // namespace qvn
