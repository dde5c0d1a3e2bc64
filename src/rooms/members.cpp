/*
 * Works out which members a room's remove records have removed and applies that to this PC's room
 * list entry. remove_member appends the remove record and sends a "remove" message through the
 * hook when one is set. It then rereads the digests and calls apply_removals. apply_removals takes
 * its removals from standing_removals, which orders every remove record on this PC's clock and
 * skips those whose author was already out. is_room_member decides log requests from the entry's
 * members and removed lists alone.
 */
#include "rooms/members.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "app/app.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/times.hpp"

namespace qvn {
namespace {

// A linear search over the list.
bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// One remove record: who wrote it, whom it removes, and when on this PC's clock.
struct Removal {
    int64_t t_us = 0;  // on this PC's clock
    size_t order = 0;  // the digest's place in the list: earlier wins a tie
    std::string author;
    std::string member;
};

}  // namespace

std::map<std::string, std::string> standing_removals(const std::vector<MemberDigest>& digests) {
    std::vector<Removal> all;
    for (size_t i = 0; i < digests.size(); ++i) {
        // Each time is moved onto this PC's clock with its author's offset before any comparison.
        for (const auto& [member, t_us] : digests[i].digest->removals)
            all.push_back({on_this_clock(t_us, digests[i].offset_us), i, digests[i].member, member});
    }
    // Earliest first, so that each record below is judged against the removals that came before
    // it. Equal times fall back to digest order, then to the removed id.
    std::stable_sort(all.begin(), all.end(), [](const Removal& a, const Removal& b) {
        if (a.t_us != b.t_us) return a.t_us < b.t_us;
        if (a.order != b.order) return a.order < b.order;
        return a.member < b.member;
    });
    std::map<std::string, int64_t> removed_at;
    std::map<std::string, std::string> remover;
    for (const Removal& r : all) {
        auto author_out = removed_at.find(r.author);
        // An author removed at or before this record's time has no say. Example: A (digest 0)
        // removes B at 10 and B removes A at 10. A's record sorts first and removes B, so B's
        // record is skipped and A stays.
        if (author_out != removed_at.end() && author_out->second <= r.t_us) continue;
        // Only the earliest standing removal of a member counts, which fixes its time and its
        // remover.
        if (removed_at.count(r.member)) continue;
        removed_at[r.member] = r.t_us;
        remover[r.member] = r.author;
    }
    return remover;
}

Status remove_member(App& app, std::string_view member) {
    auto room = current_room(app);
    if (!room) return error(room.error());
    if (!reads_as_node_id(member)) return error(std::string(member_id_not_valid));
    // Removing this PC's own id succeeds without writing anything. The id check above runs first,
    // so a malformed id is still refused.
    if (member == own_id_text(app)) return {};
    // The removal is the signed record: without it no member, this PC included, would keep it.
    if (!append_room_record(app, *room, make_remove_record(member, corrected_now_us())))
        return error(std::string(room_log_not_saved_text));
    log_info("room", "removed {} from room {}", short_id(member), *room);
    // The hook is optional; without it no message is sent, but the removal is still applied here.
    if (auto& send = room_hooks().send_to_members) {
        Json message = Json::object();
        message["t"] = "remove";
        message["room"] = *room;
        message["member"] = std::string(member);
        send(app, message);
    }
    // The digests are read after the append, for this room.
    apply_removals(app, *room, member_log_digests(app, *room));
    return {};
}

void apply_removals(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests) {
    const std::string own = own_id_text(app);
    auto removals = standing_removals(digests);
    std::vector<std::pair<std::string, std::string>> notices;  // (remover, removed)
    // Notices are only collected inside the lock; the flash events are emitted after it is
    // released.
    bool changed = app.rooms.with([&](RoomList& rooms) {
        Room* entry = nullptr;
        for (Room& room : rooms.list)
            if (room.id == room_id) {
                entry = &room;
                break;
            }
        if (!entry) return false;
        bool any = false;
        for (const auto& [member, author] : removals) {
            // An id already in `removed` is skipped, so each removal is applied once and later
            // rounds change nothing.
            if (contains(entry->removed, member)) continue;
            any = true;
            // A notice is raised only when the removed id was still listed as a member.
            if (contains(entry->members, member)) notices.emplace_back(author, member);
            // This PC's own id stays in `members` but still goes to `removed`, and gets the
            // "removed_you" flash.
            if (member != own) std::erase(entry->members, member);
            entry->removed.push_back(member);
        }
        return any;
    });
    // When nothing new was applied, there is no save, no refresh and no flash.
    if (!changed) return;
    (void)save_rooms(app);
    refresh_open_room(app);
    for (const auto& [author, member] : notices) {
        Json flash = Json::object();
        flash["code"] = member == own ? "removed_you" : "removed";
        flash["by"] = member_display_name(app, author);
        flash["name"] = member_display_name(app, member);
        emit_event(app, "flash", flash);
    }
}

bool is_room_member(App& app, std::string_view room_id, std::string_view asker, std::string_view asked) {
    // Both ids are checked before any lookup.
    if (!safe_id(room_id) || !reads_as_node_id(asked)) return false;
    auto room = room_by_id(app, room_id);
    // An entry still being joined (`invite`) answers no.
    if (!room || room->invite) return false;
    if (!contains(room->members, asker)) return false;
    // Removed members' logs may still be served to a current member.
    return contains(room->members, asked) || contains(room->removed, asked);
}

}  // namespace qvn
