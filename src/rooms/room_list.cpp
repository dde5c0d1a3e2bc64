// The App's room list: saving rooms.json, the open-room accessors, the session slot and presence.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/data.hpp"
#include "app/settings.hpp"
#include "base/exit_phase.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "quic/endpoint.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/looks.hpp"
#include "rooms/members.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// A member whose last contact was within this many microseconds counts as online. A member with no
// last-contact time counts as online during start_grace after start.
constexpr int64_t recent_contact_us = 60'000'000;
constexpr auto start_grace = std::chrono::seconds(60);

// The entry counts only when its connection object exists and close_reason is empty. A closed
// connection that stays in the table does not count.
bool has_open_connection(const PeerEntry& entry) {
    return entry.connection && !entry.connection->close_reason();
}

// Returns the first room with the id, so later duplicates are never found. The pointer is valid
// only while the caller still holds the rooms lock.
const Room* find_room(const RoomList& rooms, std::string_view id) {
    for (const auto& room : rooms.list)
        if (room.id == id) return &room;
    return nullptr;
}

// The first failure, the one that raises the notice, then about every five minutes of retries.
bool worth_logging(uint32_t failures) {
    // With rooms_save_failures_for_notice at 3, failures 1, 3, 60, 120 and so on are logged, while
    // 2 and 4 through 59 are not.
    return failures == 1 || failures == rooms_save_failures_for_notice || failures % 60 == 0;
}

}  // namespace

Status save_rooms(App& app) {
    const auto path = app.data_dir / "rooms.json";
    // The save lock is held for the whole write, so concurrent saves replace the file one after
    // another. The rooms lock is held only inside with(), while the text is built.
    std::lock_guard save(settings_save_lock());
    // Once the folder is handed back at exit another instance may own it.
    if (data_folder_closed()) return error("the data folder is closed");
    // While rooms_file_held is set, this returns an error without writing, without counting a
    // failure and without marking the save as owed.
    if (app.rooms_file_held.load()) return error("the damaged room list is kept in place");
    const std::string text = app.rooms.with([](const RoomList& rooms) { return rooms_file_text(rooms); });
    auto written = write_file_atomically(path, text);
    if (written) {
        // exchange clears the owed flag and says whether it was set, so the recovery line is
        // logged once. The count it prints is read before the next line resets it.
        if (app.rooms_unsaved.exchange(false)) log_info("room", "saved the room list after {} failed tries",
                                                        app.rooms_save_failures.load());
        app.rooms_save_failures = 0;
        return {};
    }
    // The flag is what retry_rooms_save checks. The count resets only on success, so the notice is
    // set on exactly the third consecutive failure and not again until after a successful save.
    app.rooms_unsaved = true;
    const uint32_t failures = ++app.rooms_save_failures;
    if (worth_logging(failures)) log_warn("room", "could not save the room list: {}", written.error());
    if (failures == rooms_save_failures_for_notice) app.notice.set(std::string(rooms_unsaved_notice));
    return written;
}

void retry_rooms_save(App& app) {
    // The result is dropped because save_rooms has already logged and counted any failure.
    if (app.rooms_unsaved.load()) (void)save_rooms(app);
}

// --- A damaged rooms.json

StartRooms read_start_rooms(const fs::path& data_dir) {
    const fs::path path = data_dir / "rooms.json";
    DataFileRead file = read_data_file(path);
    // A file that parses but whose list is not an array is treated as damaged like unparseable
    // text, so it is also renamed aside.
    if (file.kind == DataFileRead::Kind::read && !field(file.value, "list").is_array()) {
        file.kind = DataFileRead::Kind::damaged;
        file.problem = "it holds no room list";
    }
    StartRooms out;
    if (file.kind == DataFileRead::Kind::read) out.rooms = read_rooms_file(file.value);
    // Only a read file contributes rooms, and every kind other than damaged returns here without
    // moving anything.
    if (file.kind != DataFileRead::Kind::damaged) return out;
    out.damaged = true;
    // When the rename fails, kept_as stays empty, and rooms_damaged_notice then says the file is
    // left in place.
    auto kept = keep_damaged_file(path);
    if (kept) {
        log_warn("room", "rooms.json could not be read ({}); kept it as {} and listing the rooms again from their folders",
                 file.problem, kept->filename().string());
        out.kept_as = *kept;
    } else {
        log_warn("room", "rooms.json could not be read ({}) nor kept aside ({}); it is left as it is and room changes "
                 "are not saved in this run", file.problem, kept.error());
    }
    return out;
}

size_t relist_room_folders(App& app) {
    const std::string own = own_id_text(app);
    std::vector<Room> found;
    for (const auto& entry : list_dir(app.data_dir / "rooms")) {
        // This skips names that fail safe_id, pending folders, and rooms already listed, so a room
        // that is already listed is not added again.
        if (!safe_id(entry.name) || entry.name.starts_with(pending_prefix) || room_by_id(app, entry.name)) continue;
        std::set<std::string> writers;
        for (const auto& log : list_dir(entry.path / "logs")) {
            if (log.path.extension() != ".log") continue;
            std::string stem = log.path.stem().string();
            // Only .log files whose stem reads as a node id count as member logs. A folder with
            // none of them is not relisted.
            if (reads_as_node_id(stem)) writers.insert(std::move(stem));
        }
        if (writers.empty()) continue;
        Room room;
        room.id = entry.name;
        room.name = entry.name;
        // This PC comes first in members. The other writers follow in the set's sorted order, and
        // this PC's own log is skipped so it appears only once.
        room.members.push_back(own);
        for (const auto& id : writers)
            if (id != own) room.members.push_back(id);
        found.push_back(std::move(room));
    }
    // Sorting by id appends the relisted rooms in the same order whatever order the directory
    // listing gave.
    std::sort(found.begin(), found.end(), [](const Room& a, const Room& b) { return a.id < b.id; });
    app.rooms.with([&](RoomList& rooms) { rooms.list.insert(rooms.list.end(), found.begin(), found.end()); });

    // The logs can be read only once the room is listed with its members.
    for (const Room& room : found) {
        // The name and icon are the newest ones found in any member's log. The name is cut to the
        // room-name limit. An icon that fails check_image_or_empty leaves the icon empty, and with
        // no logged name the id stays as the name.
        const auto digests = member_log_digests(app, room.id);
        std::string name;
        if (auto text = newest_room_text(digests, &Digest::name)) name = clean_line(text->second, room_name_max_chars);
        std::string icon;
        if (auto text = newest_room_text(digests, &Digest::icon); text && check_image_or_empty(text->second))
            icon = text->second;
        const auto removals = standing_removals(digests);
        // The room is looked up again by id under the lock because the list may have changed since
        // the append. If it is gone, nothing is updated.
        app.rooms.with([&](RoomList& rooms) {
            for (Room& entry : rooms.list) {
                if (entry.id != room.id) continue;
                if (!name.empty()) entry.name = name;
                entry.icon = icon;
                for (const auto& [member, remover] : removals) {
                    // This PC is never taken out of members, but every removed member, this PC
                    // included, is added to removed.
                    if (member != own) std::erase(entry.members, member);
                    entry.removed.push_back(member);
                }
                break;
            }
        });
        log_info("room", "listed room {} again from its folder", room.id);
    }
    return found.size();
}

std::string rooms_damaged_notice(const std::optional<fs::path>& kept_as, size_t relisted) {
    // Matches the verb to the count: 0 gives "no room was", 1 gives "1 room was", 4 gives "4 rooms
    // were".
    const std::string count = relisted == 0   ? std::string("no room was")
                              : relisted == 1 ? std::string("1 room was")
                                              : std::to_string(relisted) + " rooms were";
    if (kept_as)
        return fmt::format("The room list could not be read. The damaged file was kept as {}, and {} listed again "
                           "from the room folders.",
                           kept_as->filename().string(), count);
    return fmt::format("The room list could not be read, nor moved aside, so it is left as it is and room changes are "
                       "not saved until the app starts again; {} listed again from the room folders.",
                       count);
}

namespace {

// Why the file cannot be read, or nothing when it can.
std::optional<std::string> log_read_problem(const fs::path& path) {
    // Not blocking: a pipe in place of a log must not hold up the room.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os_error_text(errno);
    std::optional<std::string> problem;
    struct stat st {};
    char byte = 0;
    // A directory or device fails the regular-file check. A non-empty regular file has its first
    // byte read, so read errors show up and not only open errors; an empty file needs no read.
    if (::fstat(fd, &st) != 0) problem = os_error_text(errno);
    else if (!S_ISREG(st.st_mode)) problem = "it is not a file";
    else if (st.st_size > 0 && ::pread(fd, &byte, 1, 0) < 0) problem = os_error_text(errno);
    ::close(fd);
    return problem;
}

}  // namespace

std::optional<std::string> check_room_logs(App& app, std::string_view room_id) {
    auto folder = room_path(app.data_dir, room_id);
    if (!folder) return std::nullopt;
    const fs::path logs = *folder / "logs";
    std::vector<std::pair<std::string, std::string>> problems;  // (entry, why)
    struct stat st {};
    // lstat is used, so a symlink in place of logs counts as not a folder. A missing logs folder
    // is not reported.
    if (::lstat(logs.c_str(), &st) != 0) {
        if (errno != ENOENT) problems.emplace_back("logs", os_error_text(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        problems.emplace_back("logs", "it is not a folder");
    } else if (DIR* dir = ::opendir(logs.c_str()); !dir) {
        problems.emplace_back("logs", os_error_text(errno));
    } else {
        ::closedir(dir);
        for (const auto& log : list_dir(logs)) {
            // Only entries named like member logs are probed, and all others are ignored.
            if (log.path.extension() != ".log" || !reads_as_node_id(log.path.stem().string())) continue;
            if (auto why = log_read_problem(log.path)) problems.emplace_back(log.name, *why);
        }
    }
    if (problems.empty()) return std::nullopt;
    std::string joined;
    // Two problems join as "a.log: it is not a file; b.log: ...", and this whole text goes to the
    // log.
    for (const auto& [entry, why] : problems) joined += (joined.empty() ? "" : "; ") + entry + ": " + why;
    log_warn("room", "room {}: {} of its logs could not be read: {}", room_id, problems.size(), joined);
    auto room = room_by_id(app, room_id);
    // When the room is not listed, its id is shown in place of the name. The notice quotes only
    // the first problem's reason.
    const std::string name = room ? room->name : std::string(room_id);
    std::string notice = fmt::format("The history of room \"{}\" could not be read from the disk ({}), so the room may "
                                     "show less than it holds.",
                                     name, problems.front().second);
    app.notice.set(notice);
    return notice;
}

std::optional<Room> room_by_id(App& app, std::string_view room_id) {
    return app.rooms.with([&](const RoomList& rooms) -> std::optional<Room> {
        // Returns a copy, so the caller holds no reference into the locked list.
        if (const Room* room = find_room(rooms, room_id)) return *room;
        return std::nullopt;
    });
}

std::optional<Room> open_room(App& app) {
    // Reads active under one lock and looks up the room under a second, so a list changed in
    // between can give none.
    auto active = app.rooms.with([](const RoomList& rooms) { return rooms.active; });
    if (!active) return std::nullopt;
    return room_by_id(app, *active);
}

std::optional<std::string> active_room_id(App& app) {
    return app.rooms.with([](const RoomList& rooms) -> std::optional<std::string> {
        // Gives none when active names no listed room, so a stale active id never reaches callers.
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
        // A room with an invite set is still pending and does not count as the current room.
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
    // voice marks a debrief (review) session, and a session with voice false is a game session.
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
    // get() returns a copy, so the JSON is built without holding the recording lock.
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
    // This PC is always online, whatever the peer table holds.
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
    // The saturating subtraction keeps extreme values from overflowing. A last-seen time in the
    // future gives a negative difference, which counts as online.
    if (seen.last_seen_us) return sub_saturating(now_us, *seen.last_seen_us) < recent_contact_us;
    // The grace applies only without any last-contact time, so a member last seen 2 minutes ago is
    // offline even 10 s after start.
    return mono_now - app.started < start_grace;
}

bool is_member_online(App& app, std::string_view node_id) {
    return is_member_online_at(app, node_id, std::chrono::steady_clock::now(), corrected_now_us());
}

std::string random_hex(size_t n) {
    ensure_sodium();
    // Always draws 32 bytes and uses the first n, so n above 32 is capped: random_hex(40) gives 64
    // digits. The buffer is wiped before returning.
    std::array<uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n && i < bytes.size(); ++i) {
        // High nibble first, so the byte 0xa7 becomes "a7".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    sodium_memzero(bytes.data(), bytes.size());
    return out;
}

}  // namespace qvn
