/*
 * Decides, on each sync round of one member session, which tracks to fetch and from which
 * connected member, and records each decision in running_transfers before handing it to the
 * spawner. plan_fetches walks the room's recordings with the focused one first, asks next_fetch
 * for the first gap of each track, and filters connected members by what they hold, by bad copies
 * and by slow marks. pick_source then makes a deterministic choice among them. Every session runs
 * the same selection over the same shared App state, so only the session whose member was picked
 * starts a track, and the insert into running_transfers blocks a second start.
 */
#include "net/fetch_planning.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/siphash.hpp"
#include "net/peer_table.hpp"
#include "net/relays.hpp"
#include "rooms/paths.hpp"

namespace qvn::net {

namespace {

constexpr std::string_view history_prefix = "hist/";

struct Candidate {
    std::string id;
    std::map<std::string, uint64_t> have;  // without "v" labels over a relay
};

// Copies what the plan needs under one hold of the peer-table lock; entries without an open
// connection are left out.
std::vector<Candidate> connected_members(App& app) {
    return app.peers.with([](const std::vector<PeerEntry>& peers) {
        std::vector<Candidate> out;
        for (const PeerEntry& entry : peers) {
            auto conn = open_connection(entry);
            if (conn) out.push_back(Candidate{node_id_of(entry.node_id), reachable_have(entry.have, conn)});
        }
        return out;
    });
}

// The members still marked slow; marks whose time has come are dropped.
std::set<std::string> slow_members_now(App& app) {
    // Expired marks are erased as they are read; a mark whose time equals now is already expired.
    const Instant now = MonoClock::now();
    return app.slow_members.with([&](std::map<std::string, Instant>& marks) {
        std::set<std::string> out;
        for (auto it = marks.begin(); it != marks.end();) {
            if (it->second <= now) {
                it = marks.erase(it);
                continue;
            }
            out.insert(it->first);
            ++it;
        }
        return out;
    });
}

// bad_copies holds (sender, final path) pairs written by finish_received_piece; the path must
// match in the same string form.
bool is_bad_copy(App& app, const std::string& member, const std::filesystem::path& file) {
    return app.bad_copies.with([&](const std::set<std::pair<std::string, std::string>>& bad) {
        return bad.count({member, file.string()}) > 0;
    });
}

bool is_running(App& app, const std::string& key) {
    return app.running_transfers.with([&](const std::set<std::string>& keys) { return keys.count(key) > 0; });
}

// Not ended, and some capture of it is still open with its owner online: the window's live flag.
bool is_live(const RoomRecording& rec) {
    if (rec.stopped) return false;
    return std::any_of(rec.players.begin(), rec.players.end(),
                       [](const RecordingPlayer& p) { return !p.end_us && p.online; });
}

bool holds_some(const App& app, const std::string& room, const RoomRecording& rec) {
    return std::any_of(rec.players.begin(), rec.players.end(),
                       [&](const RecordingPlayer& p) { return recording_bytes(app, room, p).first > 0; });
}

bool is_wanted(App& app, const std::string& room, const RoomRecording& rec, const std::set<std::string>& analysis) {
    const uint8_t choice = download_choice(app, room, rec.id);
    if (choice == download_on) return true;
    if (choice == download_off) return false;
    return holds_some(app, room, rec) || analysis.count(rec.id) > 0 || is_live(rec);
}

// The gap's fields go into the request, and fetch_pieces reads "from", "to", "at" and "init" back
// out of it.
Json follow_request(const std::string& room, const RoomRecording& rec, const RecordingPlayer& player,
                    std::string_view track, const FetchPlan& gap) {
    return Json{{"t", "follow"},   {"room", room},       {"set", rec.id},   {"owner", player.owner},
                {"capture", gap.capture}, {"series", std::string(track)}, {"from", gap.from},
                {"to", gap.to},    {"at", gap.at},       {"init", gap.init}};
}

}  // namespace

FetchHooks& fetch_hooks() {
    static FetchHooks hooks;
    return hooks;
}

// Counts the keys with the "hist/" prefix: two such keys and one other key give 2.
size_t history_transfers_active(App& app) {
    return app.running_transfers.with([](const std::set<std::string>& keys) {
        return size_t(std::count_if(keys.begin(), keys.end(), [](const std::string& key) {
            return key.size() >= history_prefix.size() && key.compare(0, history_prefix.size(), history_prefix) == 0;
        }));
    });
}

std::string transfer_key(std::string_view room, std::string_view set, std::string_view owner,
                         std::string_view capture, std::string_view track) {
    return fmt::format("{}{}/{}/{}/{}/{}", history_prefix, room, set, owner, capture, track);
}

std::optional<std::string> pick_source(std::vector<std::string> candidates, std::string_view owner,
                                       std::string_view own_id, std::string_view key) {
    // The owner is a last resort: {owner} gives the owner, {owner, A} gives A, and {} gives none.
    const bool had_owner = std::find(candidates.begin(), candidates.end(), owner) != candidates.end();
    std::erase(candidates, std::string(owner));
    if (candidates.empty()) return had_owner ? std::optional<std::string>(owner) : std::nullopt;
    // Frozen: every session of this PC, and every later round, must make the same pick.
    std::vector<uint8_t> bytes;
    // The hashed bytes are a fixed 8-byte prefix, this PC's id and the key, each followed by 0xff,
    // so the pick depends only on these and on the candidate list.
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(uint64_t(2) >> (8 * i)));
    bytes.insert(bytes.end(), own_id.begin(), own_id.end());
    bytes.push_back(0xff);
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.push_back(0xff);
    // The hash modulo the number of candidates picks the index, so the same candidates in the same
    // order give the same member; three candidates and a hash of 10 pick index 1.
    return candidates[siphash13(0, 0, bytes) % candidates.size()];
}

void plan_fetches(App& app, const PublicKey& member, const std::string& room, const std::vector<MemberDigest>& digests,
                  const FetchSpawner& spawn) {
    // A nearly full disk plans nothing this round.
    if (disk_almost_full(app)) return;
    const std::string session_member = node_id_of(member);
    const std::string own = own_id_text(app);
    const std::vector<Candidate> peers = connected_members(app);
    const std::set<std::string> slow = slow_members_now(app);
    const std::optional<std::string> focused = app.focused_set.get();

    std::vector<RoomRecording> recordings = room_recordings(app, digests);
    std::set<std::string> analysis;
    if (auto& needs = fetch_hooks().analysis_fetch_needs) analysis = needs(app, room, digests, recordings);
    // stable_partition moves the focused recording to the front and keeps the others in order, so
    // it is planned before the limit can end the loop.
    if (focused)
        std::stable_partition(recordings.begin(), recordings.end(),
                              [&](const RoomRecording& rec) { return rec.id == *focused; });
    const auto room_folder = room_path(app, room);
    if (!room_folder) return;

    bool hold = false;  // a track of the shown recording is being fetched
    for (const RoomRecording& rec : recordings) {
        const bool shown = focused && rec.id == *focused;
        // The limit is checked here and again before each start, because starts in this loop raise
        // the count.
        if (!shown && history_transfers_active(app) >= history_transfer_limit) return;
        if (!is_wanted(app, room, rec, analysis)) continue;
        for (const RecordingPlayer& player : rec.players) {
            for (std::string_view track : {"m", "v"}) {
                auto gap = next_fetch(app.arriving, *room_folder, player, track);
                if (!gap) continue;
                auto folder = capture_path(*room_folder, rec.id, player.owner, gap->capture, track);
                if (!folder) continue;
                const std::string label = have_key(rec.id, player.owner, track);
                const std::string key = transfer_key(room, rec.id, player.owner, gap->capture, track);
                // Tracks of the shown recording are always planned; once one of them is already
                // running, tracks of the recordings after it are skipped this round.
                if (shown) {
                    if (is_running(app, key)) hold = true;
                } else if (hold) {
                    continue;
                }

                const std::filesystem::path first = *folder / piece_name(gap->from);
                const std::filesystem::path init = *folder / std::string(init_segment_name);
                std::vector<std::string> holders, quick;
                for (const Candidate& c : peers) {
                    auto count = c.have.find(label);
                    // A member qualifies only if its count for the label exceeds the gap index: a
                    // count of 5 covers index 4, but not index 5.
                    if (count == c.have.end() || count->second <= gap->index) continue;
                    // A bad copy of the gap's first piece, or of the init file when the gap needs
                    // it, rules the member out for this track.
                    if (is_bad_copy(app, c.id, first) || (gap->init && is_bad_copy(app, c.id, init))) continue;
                    holders.push_back(c.id);
                    if (!slow.count(c.id)) quick.push_back(c.id);
                }
                // Slow members serve only when no quick member holds the track.
                auto source = pick_source(quick.empty() ? holders : quick, player.owner, own, key);
                if (!source) continue;
                if (!shown && history_transfers_active(app) >= history_transfer_limit) return;
                // Every session reaches this same pick; only the chosen member's starts the track.
                if (*source != session_member) continue;
                // The insert is the claim: if the key is already present, this session does not
                // start the fetch.
                const bool added =
                    app.running_transfers.with([&](std::set<std::string>& keys) { return keys.insert(key).second; });
                if (!added) continue;
                spawn(FetchStart{key, follow_request(room, rec, player, track, *gap), expected_files(player, *gap, track),
                                 *folder, *gap});
            }
        }
    }
}

}  // namespace qvn::net
