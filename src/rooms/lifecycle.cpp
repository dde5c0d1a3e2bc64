/*
 * Manages the room list, which room is open, and the peer entries for the open room's members.
 * Entering goes through enter_room_now, which leaves any open room first, then saves the new
 * active id, refreshes peers and checks the room's logs. Leaving ends this PC's recording part and
 * calls the optional hooks around a refresh. Removing a room can delete its folder, and recordings
 * are moved to the trash before anything is erased. Subsystems plug in through one static
 * RoomHooks, and each hook is called only when set.
 */
#include "rooms/lifecycle.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/text.hpp"
#include "diag/log.hpp"
#include "platform/trash.hpp"
#include "quic/endpoint.hpp"
#include "roomlog/record_readers.hpp"
#include "rooms/looks.hpp"
#include "rooms/paths.hpp"
#include "rooms/sessions.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// The close code and reason sent on the connection of each peer entry that refresh_open_room
// drops.
constexpr uint64_t left_code = 2;
constexpr std::string_view left_reason = "left";

}  // namespace

bool is_pending_id(std::string_view id) { return id.substr(0, pending_prefix.size()) == pending_prefix; }

RoomHooks& room_hooks() {
    static RoomHooks hooks;
    return hooks;
}

bool reads_as_node_id(std::string_view text) { return is_node_id_hex(text) && is_node_id_key(text); }

std::string room_log_name(std::string_view room_id) {
    // A pending id contains the invite token, so log lines show fixed text in its place.
    return is_pending_id(room_id) ? std::string("being joined") : std::string(room_id);
}

std::string make_room(App& app, std::string_view requested_name) {
    // Four random bytes can repeat; a repeat would replace a listed room with its members.
    std::string id = random_hex(4);
    while (room_by_id(app, id)) id = random_hex(4);
    std::string name = clean_line(requested_name, room_name_max_chars);
    // A name left empty after cleaning falls back to the user's name followed by "'s room".
    if (name.empty()) name = fmt::format("{}'s room", app.name.get());
    Room room;
    room.id = id;
    room.name = std::move(name);
    room.members = {own_id_text(app)};
    add_room(app, std::move(room));
    log_info("room", "created room {}", id);
    return id;
}

void add_room(App& app, Room room) {
    std::string id = room.id;
    app.rooms.with([&](RoomList& rooms) {
        // Removing first keeps at most one room per id, and the new record goes last.
        std::erase_if(rooms.list, [&](const Room& r) { return r.id == id; });
        rooms.list.push_back(std::move(room));
    });
    enter_room_now(app, id);
}

void enter_room_now(App& app, std::string_view room_id) {
    // Leaving first ends the old room's part and peers before the new id is set.
    if (active_room_id(app)) leave_room(app);
    app.rooms.with([&](RoomList& rooms) { rooms.active = std::string(room_id); });
    (void)save_rooms(app);
    log_info("room", "entered room {}", room_log_name(room_id));
    refresh_open_room(app);
    (void)check_room_logs(app, room_id);
}

Status enter_listed_room(App& app, std::string_view room_id) {
    if (active_room_id(app) == room_id) return {};
    if (!room_by_id(app, room_id)) return error(std::string(room_not_listed));
    enter_room_now(app, room_id);
    return {};
}

void leave_room(App& app) {
    auto left = app.rooms.with([](RoomList& rooms) {
        // The id is moved out and reset under the lock, so a second call finds nothing to log.
        auto active = std::move(rooms.active);
        rooms.active.reset();
        return active;
    });
    if (left) log_info("room", "left room {}", room_log_name(*left));
    (void)save_rooms(app);
    // The list is saved with no open room before the part ends. refresh_open_room then drops every
    // peer, since no members are wanted, and stop_unwanted_recording runs last.
    end_part(app, false);
    RoomHooks& hooks = room_hooks();
    if (hooks.watch_party_off) hooks.watch_party_off(app);
    refresh_open_room(app);
    if (hooks.stop_unwanted_recording) hooks.stop_unwanted_recording(app);
}

void close_listed_room(App& app, std::string_view room_id) {
    bool open = app.rooms.with([&](const RoomList& rooms) { return rooms.active == room_id; });
    if (open) leave_room(app);
}

void drop_room(App& app, std::string_view room_id) {
    std::string id(room_id);
    // Leaving before removal means the open id never names a room missing from the list.
    close_listed_room(app, id);
    log_info("room", "removed room {}", room_log_name(id));
    app.rooms.with([&](RoomList& rooms) { std::erase_if(rooms.list, [&](const Room& r) { return r.id == id; }); });
    (void)save_rooms(app);
    forget_room_digests(app, id);
    // Only a pending join's folder is deleted here.
    if (is_pending_id(id)) (void)delete_room_folder(app, id);
}

Status delete_room_folder(App& app, std::string_view room_id) {
    auto folder = room_path(app.data_dir, room_id);
    if (!folder) return error("The room id is not valid.");
    std::error_code ec;
    // A folder that is missing, or that cannot be checked, counts as already gone.
    if (!fs::exists(*folder, ec)) return {};
    // Recordings are never erased: they go to the trash, and stay when that fails.
    for (const char* kept : {"recordings", "standby"}) {
        fs::path sub = *folder / kept;
        // Missing or empty recording folders need no trash step.
        if (!fs::is_directory(sub, ec) || fs::is_empty(sub, ec)) continue;
        if (auto moved = move_to_trash(sub); !moved) {
            log_warn("room", "could not move the recordings of room {} to the trash: {}", room_log_name(room_id),
                     moved.error());
            // Returning here skips remove_all, so nothing is erased; a subfolder already moved
            // stays in the trash.
            return moved;
        }
    }
    fs::remove_all(*folder, ec);
    // The thumbnail hook and the digest cleanup run even when removal set an error, which is
    // returned only afterwards.
    if (auto& forget = room_hooks().forget_thumbnails) forget(*folder);
    forget_room_digests(app, room_id);
    if (ec) return error(ec.message());
    return {};
}

void remove_dropped_room_folders(App& app) {
    auto queued = app.dropped_rooms.get();
    for (const std::string& id : queued) {
        // The queue is never changed here; unsafe ids and rooms listed again are skipped.
        if (!safe_id(id) || room_by_id(app, id)) continue;
        auto folder = room_path(app.data_dir, id);
        std::error_code ec;
        if (!folder || !fs::exists(*folder, ec)) continue;
        // A failure stays queued; the next watcher round tries again.
        (void)delete_room_folder(app, id);
    }
}

void refresh_open_room(App& app) {
    publish_profile(app);
    auto room = open_room(app);
    const std::string own = own_id_text(app);
    std::vector<std::pair<PublicKey, std::string>> wanted;
    if (room) {
        for (const std::string& member : room->members) {
            // Wanted: the open room's other members with valid node ids, one entry per key, each
            // with its stored name or an empty one.
            if (member == own || !reads_as_node_id(member)) continue;
            auto key = public_key_from_node_id(member);
            if (!key) continue;
            bool seen = false;
            for (const auto& w : wanted) seen = seen || w.first == *key;
            if (seen) continue;
            auto name = room->names.find(member);
            wanted.emplace_back(*key, name == room->names.end() ? std::string() : name->second);
        }
    }
    RoomHooks& hooks = room_hooks();
    app.peers.with([&](std::vector<PeerEntry>& peers) {
        // An entry whose key is no longer wanted has its dial loop stopped and its connection
        // closed with the left code, then is erased.
        std::erase_if(peers, [&](PeerEntry& entry) {
            for (const auto& w : wanted)
                if (w.first == entry.node_id) return false;
            if (hooks.stop_dial) hooks.stop_dial(app, entry);
            if (entry.connection) entry.connection->close(left_code, std::string(left_reason));
            return true;
        });
        for (const auto& [key, name] : wanted) {
            bool present = false;
            for (const PeerEntry& entry : peers) present = present || entry.node_id == key;
            if (present) continue;
            PeerEntry entry;
            entry.node_id = key;
            entry.name = name;
            peers.push_back(std::move(entry));
            // The hook gets the entry just pushed, while the peer lock is still held.
            if (hooks.start_dial) hooks.start_dial(app, peers.back());
        }
    });
}

}  // namespace qvn
