/*
 * Builds and reads invite codes and keeps rooms and join requests in step with invites.
 * read_invite_code strips what pasting adds, finds the "qvn-" run and splits it into an inviter, a
 * token and an optional hex relay part. join_by_code turns the result into a pending room. On the
 * inviter's PC, register_join_ask and settle_ask move each JoinAsk from waiting to decided. On the
 * joiner's PC, take_invited_room later renames the pending room to the real one. Room changes
 * happen inside app.rooms.with and are saved after it returns.
 */
#include "rooms/invites.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/url.hpp"
#include "diag/log.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/looks.hpp"

namespace qvn {
namespace {

constexpr std::string_view https_prefix = "https://";
constexpr std::string_view code_prefix = "qvn-";
// read_invite_code cuts the token at this many characters and refuses any other length.
constexpr size_t token_chars = 16;

bool is_lower_hex(std::string_view text) {
    // True for an empty view, so callers check the length too.
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_code_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The characters a pasted code loses: white space, controls, joiners and the invisible ones.
bool dropped_from_code(char32_t c) {
    // Drops C0 controls, DEL, C1 controls, the zero-width non-joiner and joiner, and whatever
    // is_white_space and is_hidden_char report.
    return is_white_space(c) || is_hidden_char(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200C ||
           c == 0x200D;
}

std::string cleaned_code(std::string_view code) {
    std::string out;
    for (size_t pos = 0; pos < code.size();) {
        char32_t c = next_char(code, pos);
        if (dropped_from_code(c)) continue;
        // Only ASCII capitals are folded; any other character passes through and later ends the
        // code run.
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        append_utf8(out, c);
    }
    return out;
}

std::optional<std::string> relay_from_part(std::string_view part) {
    // Each byte is two hex digits, so an odd length cannot decode.
    if (part.size() % 2 != 0) return std::nullopt;
    auto bytes = hex_decode(part);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    // The part is the URL after its scheme; one that carries a scheme of its own ("http://...")
    // would read as a host named "http".
    if (bytes->find("://") != std::string::npos) return std::nullopt;
    auto url = is_https_url(std::string(https_prefix) + *bytes);
    if (!url) return std::nullopt;
    return url->text();
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::string invite_code(std::string_view node_id, std::string_view token, const std::optional<std::string>& relay) {
    std::string code = std::string(code_prefix) + std::string(node_id) + "-" + std::string(token);
    if (relay) {
        std::string_view rest = *relay;
        while (rest.substr(0, https_prefix.size()) == https_prefix) rest.remove_prefix(https_prefix.size());
        code += "-" + hex_encode(rest);
    }
    return code;
}

Result<InviteCode> read_invite_code(std::string_view code, std::string_view own_id) {
    auto refuse = [] { return error(std::string(invite_not_valid)); };
    // The limit counts characters of the raw paste, before anything is dropped.
    if (char_count(code) > invite_code_max_chars) return refuse();
    std::string clean = cleaned_code(code);
    // Text before the first "qvn-" is skipped, and the run ends at the first character outside
    // a-z, 0-9 and '-'. Example: "See qvn-abc-0123456789abcdef." cleans to
    // "seeqvn-abc-0123456789abcdef.", which gives the run "abc-0123456789abcdef".
    size_t at = clean.find(code_prefix);
    if (at == std::string::npos) return refuse();
    size_t end = at + code_prefix.size();
    while (end < clean.size() && is_code_char(clean[end])) ++end;
    std::string_view run = std::string_view(clean).substr(at + code_prefix.size(), end - at - code_prefix.size());
    // The inviter ends at the first dash, so it can contain none.
    size_t dash = run.find('-');
    if (dash == std::string_view::npos) return refuse();
    InviteCode read;
    read.inviter = std::string(run.substr(0, dash));
    std::string_view rest = run.substr(dash + 1);
    read.token = std::string(rest.substr(0, token_chars));
    // A relay part that does not read as an https URL leaves relay empty without refusing the
    // code.
    if (rest.size() > token_chars && rest[token_chars] == '-') read.relay = relay_from_part(rest.substr(token_chars + 1));
    if (read.token.size() != token_chars || !is_lower_hex(read.token)) return refuse();
    // An inviter equal to own_id means the paste is this PC's own code.
    if (!reads_as_node_id(read.inviter) || read.inviter == own_id) return refuse();
    return read;
}

Status join_by_code(App& app, std::string_view code) {
    const std::string own = own_id_text(app);
    auto read = read_invite_code(code, own);
    if (!read) return error(read.error());
    log_info("room", "joining a room through {}", short_id(read->inviter));
    Room room;
    // The pending id carries the token, so joining again with the same token replaces that pending
    // room in add_room, which also enters it.
    room.id = std::string(pending_prefix) + read->token;
    room.name = std::string(joining_room_name);
    room.members = {own, read->inviter};
    room.invite = std::make_pair(read->inviter, read->token);
    room.via = read->relay;
    add_room(app, std::move(room));
    return {};
}

uint8_t register_join_ask(std::vector<Invite>& invites, std::vector<JoinAsk>& asks,
                          const std::optional<std::string>& open_room, std::string_view token,
                          std::string_view requester, std::string_view name, bool removed, Instant now) {
    // With no open invites at all, a removed requester gets removed and anyone else gets
    // no_invite.
    if (invites.empty()) return removed ? join_result::removed : join_result::no_invite;
    bool any = false;
    for (const Invite& invite : invites) {
        if (invite.token != token) continue;
        any = true;
        // A matching invite for another room answers at once, before removed is considered.
        // Example: invites {t→A}, open room B, token t: elsewhere.
        if (invite.room != open_room) return join_result::elsewhere;
    }
    if (removed) return join_result::removed;
    if (!any) return join_result::no_invite;
    for (auto it = asks.begin(); it != asks.end(); ++it) {
        if (it->token != token || it->id != requester) continue;
        // A decision is reported once: the request and every invite with its token are removed, so
        // asking again finds no invite with that token.
        if (it->state != ask_waiting) {
            uint8_t result = it->state == ask_approved ? join_result::approved : join_result::declined;
            asks.erase(it);
            drop_invites(invites, token);
            return result;
        }
        // Asking again refreshes the time; only a changed name gives new_waiting.
        bool renamed = it->name != name;
        it->name = std::string(name);
        it->time = now;
        return renamed ? join_result::new_waiting : join_result::waiting;
    }
    asks.push_back(JoinAsk{std::string(token), std::string(requester), std::string(name), now, ask_waiting});
    return join_result::new_waiting;
}

bool settle_ask(std::vector<JoinAsk>& asks, std::string_view requester, bool approve) {
    for (JoinAsk& ask : asks) {
        if (ask.id != requester || ask.state != ask_waiting) continue;
        // Matches by requester alone, whatever the token; decided requests are skipped.
        ask.state = approve ? ask_approved : ask_declined;
        return true;
    }
    return false;
}

void drop_invites(std::vector<Invite>& invites, std::string_view token) {
    std::erase_if(invites, [&](const Invite& invite) { return invite.token == token; });
}

bool may_answer_ask(const std::optional<Room>& open_room, std::string_view sender, std::string_view requester) {
    // A pending room (invite set) has no one who may answer.
    if (!open_room || open_room->invite || sender == requester) return false;
    return contains(open_room->members, sender) && !contains(open_room->removed, sender);
}

void take_invited_room(App& app, std::string_view pending_id, std::string_view room_id, std::string_view name,
                       const std::vector<std::string>& members) {
    // Any other id is ignored, and the pending room stays as it is.
    if (room_id.size() != 8 || !is_lower_hex(room_id)) return;
    const std::string id(room_id);
    const std::string pending(pending_id);
    bool listed = app.rooms.with([&](const RoomList& rooms) {
        return std::any_of(rooms.list.begin(), rooms.list.end(), [&](const Room& r) { return r.id == id; });
    });
    // An already listed id is kept as it is: the pending room is dropped and the listed room
    // entered, and the sent name and members are not used.
    if (listed) {
        log_info("room", "kept room {} as it was instead of taking it again through an invite", id);
        drop_room(app, pending);
        (void)enter_listed_room(app, id);
        return;
    }
    const std::string clean_name = clean_line(name, room_name_max_chars);
    app.rooms.with([&](RoomList& rooms) {
        // Renamed in place, so the room keeps its position in the list.
        for (Room& room : rooms.list) {
            if (room.id != pending) continue;
            room.id = id;
            room.name = clean_name;
            room.invite.reset();
            room.via.reset();
            room.waiting = false;
            break;
        }
        // If the pending room was open, the open id follows the rename without leaving the room.
        if (rooms.active == pending) rooms.active = id;
    });
    (void)save_rooms(app);
    (void)delete_room_folder(app, pending);
    // Each member is added separately; each addition saves and may refresh the open room.
    for (const std::string& member : members) add_room_member(app, id, member);
}

void add_room_member(App& app, std::string_view room_id, std::string_view member) {
    if (!reads_as_node_id(member) || member == own_id_text(app)) return;
    bool added = app.rooms.with([&](RoomList& rooms) {
        for (Room& room : rooms.list) {
            if (room.id != room_id) continue;
            // A member removed from the room is not added back this way.
            if (contains(room.members, member) || contains(room.removed, member)) return false;
            room.members.emplace_back(member);
            return true;
        }
        return false;
    });
    if (!added) return;
    (void)save_rooms(app);
    if (is_open_room(app, room_id)) refresh_open_room(app);
}

void remember_member_name(App& app, std::string_view member, std::string_view name, bool overwrite) {
    if (name.empty()) return;
    bool changed = app.rooms.with([&](RoomList& rooms) {
        bool any = false;
        for (Room& room : rooms.list) {
            if (!contains(room.members, member)) continue;
            auto it = room.names.find(std::string(member));
            // A room with no stored name for the member takes this one; a different stored name is
            // replaced only with overwrite.
            if (it == room.names.end()) {
                room.names.emplace(std::string(member), std::string(name));
                any = true;
            } else if (overwrite && it->second != name) {
                it->second = std::string(name);
                any = true;
            }
        }
        return any;
    });
    // Saved only when a room changed; the peer entry is updated either way.
    if (changed) (void)save_rooms(app);
    if (!reads_as_node_id(member)) return;
    auto key = public_key_from_node_id(member);
    if (!key) return;
    app.peers.with([&](std::vector<PeerEntry>& peers) {
        for (PeerEntry& entry : peers) {
            if (entry.node_id != *key) continue;
            if (entry.name.empty() || overwrite) entry.name = std::string(name);
            break;
        }
    });
}

}  // namespace qvn
