// The App's room list: saving rooms.json, the open-room accessors, the session slot and presence.

#include <sodium.h>

#include <array>
#include <mutex>

#include "app/app.hpp"
#include "app/settings.hpp"
#include "base/exit_phase.hpp"
#include "base/files.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "quic/endpoint.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"

namespace qvn {

namespace {

constexpr int64_t recent_contact_us = 60'000'000;
constexpr auto start_grace = std::chrono::seconds(60);

bool has_open_connection(const PeerEntry& entry) {
    return entry.connection && !entry.connection->close_reason();
}

const Room* find_room(const RoomList& rooms, std::string_view id) {
    for (const auto& room : rooms.list)
        if (room.id == id) return &room;
    return nullptr;
}

// The first failure, the one that raises the notice, then about every five minutes of retries.
bool worth_logging(uint32_t failures) {
    return failures == 1 || failures == rooms_save_failures_for_notice || failures % 60 == 0;
}

}  // namespace

Status save_rooms(App& app) {
    const auto path = app.data_dir / "rooms.json";
    std::lock_guard save(settings_save_lock());
    // Once the folder is handed back at exit another instance may own it.
    if (data_folder_closed()) return error("the data folder is closed");
    const std::string text = app.rooms.with([](const RoomList& rooms) { return rooms_file_text(rooms); });
    auto written = write_file_atomically(path, text);
    if (written) {
        if (app.rooms_unsaved.exchange(false)) log_info("room", "saved the room list after {} failed tries",
                                                        app.rooms_save_failures.load());
        app.rooms_save_failures = 0;
        return {};
    }
    app.rooms_unsaved = true;
    const uint32_t failures = ++app.rooms_save_failures;
    if (worth_logging(failures)) log_warn("room", "could not save the room list: {}", written.error());
    if (failures == rooms_save_failures_for_notice) app.notice.set(std::string(rooms_unsaved_notice));
    return written;
}

void retry_rooms_save(App& app) {
    if (app.rooms_unsaved.load()) (void)save_rooms(app);
}

std::optional<Room> room_by_id(App& app, std::string_view room_id) {
    return app.rooms.with([&](const RoomList& rooms) -> std::optional<Room> {
        if (const Room* room = find_room(rooms, room_id)) return *room;
        return std::nullopt;
    });
}

std::optional<Room> open_room(App& app) {
    auto active = app.rooms.with([](const RoomList& rooms) { return rooms.active; });
    if (!active) return std::nullopt;
    return room_by_id(app, *active);
}

std::optional<std::string> active_room_id(App& app) {
    return app.rooms.with([](const RoomList& rooms) -> std::optional<std::string> {
        if (rooms.active && find_room(rooms, *rooms.active)) return rooms.active;
        return std::nullopt;
    });
}

bool is_open_room(App& app, std::string_view room_id) {
    auto active = active_room_id(app);
    return active && *active == room_id;
}

Result<std::string> require_room(const RoomList& rooms) {
    if (rooms.active) {
        const Room* room = find_room(rooms, *rooms.active);
        if (room && !room->invite) return room->id;
    }
    return error(std::string(join_room_first));
}

Result<std::string> current_room(App& app) {
    return app.rooms.with([](const RoomList& rooms) { return require_room(rooms); });
}

Status require_open_room(App& app, std::string_view room_id) {
    auto current = current_room(app);
    if (!current || *current != room_id) return error(std::string(join_room_first));
    return {};
}

bool in_recording_session(App& app) {
    return app.recording_session.with([](const std::optional<Session>& s) { return s.has_value(); });
}

bool in_debrief_session(App& app) {
    return app.recording_session.with([](const std::optional<Session>& s) { return s && s->voice; });
}

bool in_game_session(App& app) {
    return app.recording_session.with([](const std::optional<Session>& s) { return s && !s->voice; });
}

bool is_session_set(App& app, std::string_view room_id, std::string_view set_id) {
    return app.recording_session.with(
        [&](const std::optional<Session>& s) { return s && s->room == room_id && s->id == set_id; });
}

Json session_state(App& app) {
    auto session = app.recording_session.get();
    if (!session) return nullptr;
    return Json{{"by", session->by},
                {"id", session->id},
                {"of", session->of ? Json(*session->of) : Json(nullptr)},
                {"room", session->room},
                {"start_us", session->start_us},
                {"voice", session->voice}};
}

std::set<std::string> online_members(App& app) {
    return app.peers.with([](const std::vector<PeerEntry>& peers) {
        std::set<std::string> ids;
        for (const auto& entry : peers)
            if (has_open_connection(entry)) ids.insert(node_id_of(entry.node_id));
        return ids;
    });
}

bool is_member_online_at(App& app, std::string_view node_id, std::chrono::steady_clock::time_point mono_now,
                         int64_t now_us) {
    if (node_id == own_id_text(app)) return true;
    struct Seen {
        bool open = false;
        std::optional<int64_t> last_seen_us;
    };
    Seen seen = app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const auto& entry : peers)
            if (node_id_of(entry.node_id) == node_id) return Seen{has_open_connection(entry), entry.last_seen_us};
        return Seen{};
    });
    if (seen.open) return true;
    if (seen.last_seen_us) return sub_saturating(now_us, *seen.last_seen_us) < recent_contact_us;
    return mono_now - app.started < start_grace;
}

bool is_member_online(App& app, std::string_view node_id) {
    return is_member_online_at(app, node_id, std::chrono::steady_clock::now(), corrected_now_us());
}

std::string random_hex(size_t n) {
    ensure_sodium();
    std::array<uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n && i < bytes.size(); ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    sodium_memzero(bytes.data(), bytes.size());
    return out;
}

}  // namespace qvn
