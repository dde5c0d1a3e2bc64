#pragma once
// Creating, entering, leaving and removing rooms, and keeping the peer table in step with the
// open room. Every change of the open room ends in refresh_open_room, which publishes this PC's
// look in the room and leaves exactly one peer entry (with its dial loop) per other member.
//
// The list changes only under the rooms lock and is written through save_rooms after the lock
// is released; no other lock is taken while the rooms lock is held.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "rooms/room.hpp"

namespace qvn {

struct App;
struct PeerEntry;

inline constexpr std::string_view room_not_listed = "That room is not in your list.";
inline constexpr std::string_view pending_prefix = "pending-";
// Whether a room id is that of a join still under way.
bool is_pending_id(std::string_view id);

// What the room code calls in subsystems that plug themselves in at start (setup). An empty hook
// is what a PC without that service has: no Watch Party, no dial loops.
struct RoomHooks {
    std::function<void(App&)> watch_party_off;
    std::function<void(App&)> stop_unwanted_recording;
    // A new peer entry's dial loop is started / a dropped entry's loop aborted. Both run under the
    // peer-table lock and must not take it.
    std::function<void(App&, PeerEntry&)> start_dial;
    std::function<void(App&, PeerEntry&)> stop_dial;
    // Fire-and-forget message to every connected member of the open room.
    std::function<void(App&, const Json& message)> send_to_members;
    // The endpoint's current home relay URL.
    std::function<std::optional<std::string>(App&)> home_relay;
    // The join requests: a member's decision (recorded and sent to the members), clearing them
    // all, and announcing the waiting ones to the members.
    std::function<void(App&, const std::string& id, bool approve)> answer_join_ask;
    std::function<void(App&)> clear_join_asks;
    std::function<void(App&)> announce_asks;
    // The join requests this PC holds and still waits on, as {"id","name"} objects.
    std::function<std::vector<Json>(App&)> waiting_asks;
    // The room of the running export and of the running analysis job, if any.
    std::function<std::optional<std::string>(App&)> running_export_room;
    std::function<std::optional<std::string>(App&)> running_job_room;
    // The speed test with one member: a SpeedResult object, or a failure.
    std::function<Result<Json>(App&, const std::string& member)> run_speed_test;
    // A member came online (its hello after a minute or more of silence): the shell's join notice.
    // `known_seconds` counts from when the member's peer entry was made.
    std::function<void(App&, const std::string& id, const std::string& name, uint64_t known_seconds)> member_joined;
    // Thumbnails at or below a path were deleted: the thumbnail worker checks them again.
    std::function<void(const std::filesystem::path& path)> forget_thumbnails;
};
RoomHooks& room_hooks();

// A member id as rooms store it: 64 lowercase hex digits forming a valid Ed25519 public key.
bool reads_as_node_id(std::string_view text);

// "being joined" for a pending join's id, the id itself otherwise (log lines).
std::string room_log_name(std::string_view room_id);

// A new room named by the cleaned request (or "{user}'s room") with this PC as its only member,
// added and entered; its id, drawn again while the list already holds it.
std::string make_room(App& app, std::string_view requested_name);
// Replaces every room with the record's id by the record, at the end of the list, and enters it.
void add_room(App& app, Room room);
void enter_room_now(App& app, std::string_view room_id);
// Nothing when the room is already open; "That room is not in your list." for an unknown id.
Status enter_listed_room(App& app, std::string_view room_id);
void leave_room(App& app);
// Leaves the room when it is the open one; nothing otherwise.
void close_listed_room(App& app, std::string_view room_id);
// Leaves (when open) and removes the room from the list; a pending join's folder goes at once.
void drop_room(App& app, std::string_view room_id);
// The folders of rooms queued for removal that are no longer listed; failures retried later.
void remove_dropped_room_folders(App& app);
// Publishes this PC's look and makes the peer table match the open room's other members.
void refresh_open_room(App& app);

// Removes a room's folder: its recordings (and standby pieces) go to the trash first; when that
// fails nothing is deleted and the error is returned. A missing folder is no error.
Status delete_room_folder(App& app, std::string_view room_id);

}  // namespace qvn
