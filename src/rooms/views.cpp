/*
 * Builds the room-wide views from per-member log digests. member_log_digests gathers one
 * MemberDigest per log, each with a clock offset, and the other functions fold that list without
 * reading the disk again. Deletions, stops, parts and debriefs are merged across logs, with times
 * moved onto this PC's clock before any comparison. Display names come from several sources
 * layered so that later ones overwrite earlier ones. Only download_choice keeps state between
 * calls: a cache keyed by "room/set" under its own lock.
 */
#include "rooms/views.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "roomlog/record_readers.hpp"
#include "roomlog/unsigned.hpp"
#include "rooms/paths.hpp"
#include "rooms/times.hpp"

namespace qvn {

namespace {

// One shared empty digest stands in for a log with no path or no digest, so callers can always
// dereference the result. The function-local static is made only once, even when several threads
// call.
std::shared_ptr<const Digest> empty_digest() {
    static const auto empty = std::make_shared<const Digest>(new_digest());
    return empty;
}

// The digest of a member's log in the room; empty when no path can be built from the ids.
std::shared_ptr<const Digest> member_digest(App& app, std::string_view room_id, std::string_view member,
                                            std::optional<uint64_t> limit = std::nullopt) {
    auto path = room_log_path(app, room_id, member);
    if (!path) return empty_digest();
    auto digest = room_digest(app, *path, limit);
    return digest ? digest : empty_digest();
}

uint64_t head_of(const Heads& heads, const std::string& member) {
    auto it = heads.find(member);
    return it == heads.end() ? 0 : it->second;
}

// Short id -> offset: what this PC's own log recorded, replaced by live measurements.
std::map<std::string, int64_t> offset_map(App& app, const Digest& own) {
    // Starts from the offsets this PC's own log recorded. A peer whose offset was measured live
    // overwrites its entry, keyed by the short id so that both sources share keys.
    std::map<std::string, int64_t> offsets(own.offsets.begin(), own.offsets.end());
    app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const auto& entry : peers)
            if (entry.offset_us) offsets[short_id(node_id_of(entry.node_id))] = *entry.offset_us;
    });
    return offsets;
}

}  // namespace

std::vector<MemberDigest> member_log_digests(App& app, std::string_view room_id, const std::optional<Heads>& heads) {
    const std::string own_id = own_id_text(app);
    // The full own digest is read first because its recorded offsets feed offset_map; only
    // afterwards is it cut down to the heads.
    auto own = member_digest(app, room_id, own_id);
    const auto offsets = offset_map(app, *own);

    std::vector<std::string> ids;
    if (auto room = room_by_id(app, room_id)) {
        ids = room->members;
        ids.insert(ids.end(), room->removed.begin(), room->removed.end());
    }

    std::vector<MemberDigest> list;
    if (heads) {
        // A heads map without this PC's id gives 0, a digest of no records. The log is reread only
        // when the limit is below what was already folded: heads 5 of a 7-record log rereads 5
        // records, while heads 9 keeps the 7.
        const uint64_t n = head_of(*heads, own_id);
        if (n < own->count) own = member_digest(app, room_id, own_id, n);
    }
    list.push_back({own_id, own, 0});

    for (const auto& id : ids) {
        if (id == own_id || !is_node_id_key(id)) continue;
        auto digest = member_digest(app, room_id, id);
        // An imported log runs on the clock of the PC that imported it; one imported here, on ours.
        int64_t offset = 0;
        // The offset comes from the full digest, before any heads cut, so it does not change with
        // `heads`. A log with no imported view uses its member's own offset, one imported by
        // another PC uses that importer's offset, and one imported here keeps 0, as does any id
        // with no known offset.
        auto view = digest_first_view(*digest);
        if (!view || view->by != own_id) {
            auto it = offsets.find(short_id(view ? view->by : id));
            if (it != offsets.end()) offset = it->second;
        }
        if (heads) digest = member_digest(app, room_id, id, head_of(*heads, id));
        list.push_back({id, std::move(digest), offset});
    }
    return list;
}

Heads member_record_counts(const std::vector<MemberDigest>& digests) {
    Heads counts;
    for (const MemberDigest& md : digests) counts[md.member] = md.digest->count;
    return counts;
}

std::vector<std::string> recording_debriefs(const std::vector<MemberDigest>& digests, const std::string& set,
                                            const std::set<std::string>& deleted) {
    // The list starts with this PC's digest, so its debriefs lead; `seen` drops an id already
    // taken from an earlier digest.
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const MemberDigest& md : digests) {
        auto found = md.digest->debriefs.find(set);
        if (found == md.digest->debriefs.end()) continue;
        for (const std::string& id : found->second)
            if (safe_id(id) && id != set && !deleted.count(id) && seen.insert(id).second) kept.push_back(id);
    }
    return kept;
}

std::set<std::string> deleted_recordings(const std::vector<MemberDigest>& digests) {
    std::map<std::string_view, int64_t> restored, dropped;
    auto keep_latest = [](std::map<std::string_view, int64_t>& into, const auto& from, int64_t offset) {
        for (const auto& [set, t] : from) {
            // Each time is moved onto this PC's clock first, so the latest per set is compared
            // across writers whose clocks differ.
            const int64_t ours = on_this_clock(t, offset);
            auto [it, added] = into.try_emplace(set, ours);
            if (!added && ours > it->second) it->second = ours;
        }
    };
    for (const auto& md : digests) {
        keep_latest(restored, md.digest->restored, md.offset_us);
        keep_latest(dropped, md.digest->dropped, md.offset_us);
    }
    std::set<std::string> deleted;
    for (const auto& [set, dropped_at] : dropped) {
        auto r = restored.find(set);
        // Worked: a restore at 100 with offset 0 and a drop written at 150 by a PC 60 ahead gives
        // 90 here, older than 100, so the set stays. A drop at 160 from that PC gives 100, equal,
        // so the set is deleted. A restore with no drop never deletes.
        if (r == restored.end() || dropped_at >= r->second) deleted.emplace(set);
    }
    return deleted;
}

std::vector<RoomRecording> recordings_of_room(const std::vector<MemberDigest>& digests) {
    const auto deleted = deleted_recordings(digests);
    std::set<std::string_view> stopped;
    for (const auto& md : digests)
        for (const auto& set : md.digest->stopped) stopped.insert(set);

    std::map<std::string_view, RoomRecording> recordings;
    for (const auto& md : digests) {
        const Digest& digest = *md.digest;
        const auto view = digest_first_view(digest);
        for (const auto& [set, shared_part] : digest.parts) {
            if (deleted.count(set)) continue;
            // The map key views the digest's own key; `id` copies it, so the output does not
            // depend on the digests staying alive.
            auto [it, added] = recordings.try_emplace(set);
            RoomRecording& recording = it->second;
            if (added) {
                recording.id = set;
                recording.stopped = stopped.count(set) > 0;
            }
            // One player per member: the first digest of a member listed twice wins.
            bool has_player = std::any_of(recording.players.begin(), recording.players.end(),
                                          [&](const RecordingPlayer& p) { return p.owner == md.member; });
            if (has_player) continue;
            const Part& part = *shared_part;
            RecordingPlayer player;
            player.end_us = part.end_us;
            player.tally = part.tally;
            player.set = set;
            player.owner = md.member;
            player.view = view;
            player.segs = part.segs;
            // A capture gets a cap only if the tally names it and this same digest holds one; a
            // capture without a cap is left out rather than failing.
            for (const auto& capture : part.tally.captures) {
                auto cap = digest.caps.find(capture);
                if (cap != digest.caps.end()) player.caps.emplace(capture, cap->second);
            }
            player.start_us = part.start_us;
            player.offset_us = md.offset_us;
            recording.players.push_back(std::move(player));
        }
    }
    // Ids are start times of fixed width, so descending byte order puts the newest first.
    std::vector<RoomRecording> out;
    out.reserve(recordings.size());
    for (auto it = recordings.rbegin(); it != recordings.rend(); ++it) out.push_back(std::move(it->second));
    return out;
}

std::vector<RoomRecording> room_recordings(App& app, const std::vector<MemberDigest>& digests) {
    // Presence is looked up once per member, so every player of that member gets the same `online`
    // value.
    std::set<std::string> online;
    for (const auto& md : digests)
        if (is_member_online(app, md.member)) online.insert(md.member);
    auto recordings = recordings_of_room(digests);
    for (auto& recording : recordings)
        for (auto& player : recording.players) player.online = online.count(player.owner) > 0;
    return recordings;
}

std::optional<TimedText> newest_room_text(const std::vector<MemberDigest>& digests,
                                          std::optional<TimedText> Digest::*field) {
    return newest_log_value(digests, field);
}

uint8_t download_choice(App& app, std::string_view room_id, std::string_view set_id) {
    // The first call for a key reads the own digest and caches the answer, download_unset
    // included. A want written later is seen only once remember_download_choice replaces the
    // entry.
    std::string key = std::string(room_id) + "/" + std::string(set_id);
    return app.download_choices.with([&](std::map<std::string, uint8_t>& cache) {
        if (auto it = cache.find(key); it != cache.end()) return it->second;
        // Under the download-choice lock: the digest cache lock always comes second.
        auto own = member_digest(app, room_id, own_id_text(app));
        uint8_t choice = download_unset;
        if (auto want = own->wants.find(std::string(set_id)); want != own->wants.end())
            choice = want->second.second ? download_on : download_off;
        cache.emplace(std::move(key), choice);
        return choice;
    });
}

void remember_download_choice(App& app, std::string_view room_id, std::string_view set_id, uint8_t choice) {
    std::string key = std::string(room_id) + "/" + std::string(set_id);
    app.download_choices.with([&](std::map<std::string, uint8_t>& cache) { cache[key] = choice; });
}

std::map<std::string, std::string> room_member_ids(App& app, const std::optional<Room>& room, bool members_only) {
    std::map<std::string, std::string> names;
    // Layers, each overwriting the last: the room's stored names, the hello names of peers that
    // sent one, this PC's name setting, then imported views.
    if (room) names = room->names;
    auto listed = [&](const std::string& id) {
        if (!room) return false;
        return std::find(room->members.begin(), room->members.end(), id) != room->members.end() ||
               std::find(room->removed.begin(), room->removed.end(), id) != room->removed.end();
    };
    app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const auto& entry : peers) {
            if (entry.name.empty()) continue;
            std::string id = node_id_of(entry.node_id);
            if (members_only && !listed(id)) continue;
            names[id] = entry.name;
        }
    });
    names[own_id_text(app)] = app.name.get();
    if (!room) return names;
    // The name an imported recording was made under wins for that log's member.
    if (auto again = room_by_id(app, room->id)) {
        for (const auto& id : again->members) {
            if (!is_node_id_key(id)) continue;
            if (auto view = digest_first_view(*member_digest(app, again->id, id))) names[id] = view->name;
        }
    }
    return names;
}

std::string member_display_name(App& app, std::string_view node_id) {
    // Tried in turn: this PC's name, a peer's hello name, the open room's stored names, the first
    // view of that member's log in the open room, and last the short id. Only the open room is
    // consulted.
    if (node_id == own_id_text(app)) return app.name.get();
    auto hello = app.peers.with([&](const std::vector<PeerEntry>& peers) -> std::optional<std::string> {
        for (const auto& entry : peers)
            if (!entry.name.empty() && node_id_of(entry.node_id) == node_id) return entry.name;
        return std::nullopt;
    });
    if (hello) return *hello;
    if (auto room = open_room(app)) {
        if (auto it = room->names.find(std::string(node_id)); it != room->names.end()) return it->second;
        if (auto view = digest_first_view(*member_digest(app, room->id, node_id))) return view->name;
    }
    return short_id(node_id);
}

bool is_digits(std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::pair<std::string, std::string>> clone_string_entry(std::string_view key, const Json& value) {
    // get_ref checks for emptiness on the stored string without copying it; only a non-empty
    // string is copied into the pair.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return std::make_pair(std::string(key), value.get<std::string>());
}

}  // namespace qvn
