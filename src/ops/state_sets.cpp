/*
 * Builds the JSON list of a room's recordings that the window shows, with caches at several levels
 * so that unchanged work is not redone. set_views_shared copies the peer table, takes the room's
 * recordings from cached_recordings, reads each recording's disk facts through recordings_disk
 * (reused while the folder times stand still), and gathers everything into a ListKey. If that key
 * equals the one kept from the last call, the last list is returned as is. Otherwise each
 * recording's ViewInputs are compared with the cached ones: ended views with equal inputs are
 * reused, and the rest go through build_view. Every cache is a process-wide static with its own
 * mutex, held only while copying or storing and never while reading disk or building.
 */
#include "ops/state_sets.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/values.hpp"
#include "net/holdings.hpp"
#include "net/relays.hpp"
#include "net/track_files.hpp"
#include "notes/chapters.hpp"
#include "notes/room_events.hpp"
#include "ops/state_values.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"

namespace qvn {
namespace {

// Index 0 is "v" and index 1 is "m". The same order indexes every two-slot array below: pieces,
// tally.count, tally.ends and tally.lu.
constexpr std::array<std::string_view, 2> tracks{"v", "m"};

// set_recording_analysis_source and set_views_shared both take this lock around the static source.
// Callers copy the source under the lock and call the copy after releasing it.
std::mutex analysis_source_lock;
RecordingAnalysisSource& analysis_source() {
    static RecordingAnalysisSource source;
    return source;
}

// Saturates instead of wrapping. For example, a = max - 1 and b = 5 gives max.
uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// None when stat fails or the path is not a regular file, so a directory at the path does not
// count.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return uint64_t(info.st_size);
}

// What this PC holds of one player's part, by the one holdings rule: its bytes, the part's total
// and, per track, the unbroken run of pieces in place from the first one.
struct HeldPart {
    uint64_t have = 0;
    uint64_t total = 0;
    std::array<uint64_t, 2> pieces{0, 0};
};

// The total is always filled in. Bytes and piece runs stay 0 when the player's folder is absent or
// the room has no path.
HeldPart held_part(const App& app, std::string_view room_id, const RecordingPlayer& player, bool folder_present) {
    HeldPart held;
    held.total = net::recording_total(player);
    auto room_folder = room_path(app, room_id);
    if (!folder_present || !room_folder) return held;
    held.have = net::recording_bytes(app, room_id, player).first;
    for (size_t t = 0; t < 2; ++t) held.pieces[t] = net::track_status(*room_folder, player, tracks[t]).run;
    return held;
}

// A folder's modification time, or that it is missing. A folder's time moves whenever a file in it
// is created, renamed or removed, and a piece only ever appears by the rename of its ".part" (or
// goes by an unlink or by its recording's folder moving away), so the finished pieces in a folder
// whose time stands still are the ones already looked at. A ".part" grows in place, so a folder
// with one is looked at again every time.
struct FolderStamp {
    // The default {false, 0} is also what folder_stamp returns for a missing path or a
    // non-directory, so all such cases compare equal.
    bool exists = false;
    int64_t mtime_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};

// Packs seconds and nanoseconds into one count. For example, 10 s and 5 ns gives 10'000'000'005.
FolderStamp folder_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    return {true, int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + int64_t(info.st_mtim.tv_nsec)};
}

// A folder time this close to now may still move within the same clock tick without showing it.
constexpr int64_t settle_ns = 2'000'000'000;

// Uses the realtime clock, the same clock file modification times are kept on, so the two can be
// compared against settle_ns.
int64_t wall_now_ns() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + int64_t(now.tv_nsec);
}

// (capture, track, bytes that can be served, whether a piece is being written).
using StreamSize = std::tuple<std::string, std::string, uint64_t, bool>;

// What this PC has on disk of one recording, with the folders it was read from.
struct RecordingDisk {
    // What the facts were checked against, per player.
    std::vector<std::string> owners;
    // Compared by sharing (shares_with), not by content, to detect a changed piece list cheaply.
    std::vector<Shared<std::vector<Seg>>> segs;
    std::vector<std::map<std::string, Json>> caps;
    // Every folder stamped while reading, in reading order: the recording folder, then each player
    // folder, then its capture folders.
    std::vector<std::pair<std::filesystem::path, FolderStamp>> stamps;
    bool settled = false;  // no piece being written and no folder touched just now

    // Per player: whether its folder exists under the recording folder.
    std::vector<bool> present;
    std::vector<HeldPart> held;
    std::vector<std::vector<StreamSize>> streams;
};

// Both maps are ordered by key, so walking them in lockstep compares matching pairs. The size
// check first makes the lockstep walk stop at both ends together.
bool same_caps(const std::map<std::string, Json>& a, const std::map<std::string, Json>& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x->first != y->first || !same_value(x->second, y->second)) return false;
    return true;
}

// The cached facts still hold: the same parts, and every folder read is as it was. `same_parts`:
// the recording comes from the very list the facts were last checked against; `same_folders`: the
// recordings folder stands still, so a recording folder that was missing still is.
bool disk_still_holds(const RecordingDisk& disk, const RoomRecording& rec, bool same_parts, bool same_folders) {
    // Unsettled facts are never reused, so a recording with an open piece or a freshly touched
    // folder is read again on every call.
    if (!disk.settled || disk.owners.size() != rec.players.size()) return false;
    // When the list is the very one last checked, the player facts cannot differ, so this loop
    // only runs for a different list.
    for (size_t p = 0; p < rec.players.size() && !same_parts; ++p) {
        const RecordingPlayer& player = rec.players[p];
        if (disk.owners[p] != player.owner || !disk.segs[p].shares_with(player.segs) ||
            !same_caps(disk.caps[p], player.caps))
            return false;
    }
    // Shortcut: the only stamp is a missing recording folder and the recordings folder has not
    // moved, so the folder is still missing and no stat is needed.
    if (same_folders && disk.stamps.size() == 1 && !disk.stamps[0].second.exists) return true;
    // Otherwise every folder read is stat'ed again. Any change in existence or time forces a fresh
    // read.
    for (const auto& [path, stamp] : disk.stamps)
        if (!(folder_stamp(path) == stamp)) return false;
    return true;
}

RecordingDisk read_recording_disk(const App& app, const std::string& room, const RoomRecording& rec) {
    RecordingDisk disk;
    // Taken before any folder is stamped, so a folder modified during the read falls inside the
    // settle window.
    const int64_t now_ns = wall_now_ns();
    // Stamped before reading, so that a change while reading shows as a newer time next time.
    auto stamp = [&](const std::filesystem::path& path) {
        FolderStamp s = folder_stamp(path);
        disk.stamps.emplace_back(path, s);
        return s.exists;
    };
    // With no recording path, or no folder there, nothing below is stamped. Every player then
    // counts as absent, with zero-sized streams.
    auto set_dir = recording_dir(app, room, rec.id);
    const bool set_present = set_dir && stamp(*set_dir);
    for (const RecordingPlayer& player : rec.players) {
        disk.owners.push_back(player.owner);
        disk.segs.push_back(player.segs);
        disk.caps.push_back(player.caps);
        const bool here = set_present && stamp(*set_dir / player.owner);
        if (here) {
            // Capture folders are deduplicated by (capture, series) so each is stamped once. Only
            // series whose track_index is at most 1 are stamped.
            std::set<std::pair<std::string, std::string>> folders;
            for (const Seg& seg : *player.segs)
                if (track_index(seg.series) <= 1 && folders.emplace(seg.capture, seg.series).second)
                    if (auto dir = capture_dir(app, room, player.set, player.owner, seg.capture, seg.series))
                        stamp(*dir);
        }
        disk.present.push_back(here);
        disk.held.push_back(held_part(app, room, player, here));
        std::vector<StreamSize> streams;
        // The filter here (cap entry present, integer "start_us") is the same one build_view uses
        // for "parts", so every stream listed here finds its part.
        for (const std::string& capture : player.tally.captures) {
            auto cap = player.caps.find(capture);
            if (cap == player.caps.end()) continue;
            auto cap_start = int_field(cap->second, "start_us");
            if (!cap_start || !field(cap->second, "start_us").is_number_integer()) continue;
            for (std::string_view track : tracks) {
                // A stream is listed only for a track that has at least one piece of this capture
                // in the list. Its size is read from disk only when the player folder is present.
                bool has_piece = std::any_of(player.segs->begin(), player.segs->end(), [&](const Seg& seg) {
                    return seg.capture == capture && seg.series == track;
                });
                if (!has_piece) continue;
                auto [size, open] = here ? track_stream_size(app, room, player, capture, track)
                                         : std::pair<uint64_t, bool>{0, false};
                streams.emplace_back(capture, std::string(track), size, open);
            }
        }
        disk.streams.push_back(std::move(streams));
    }
    // Settled means no stream is open and no existing folder is newer than now - settle_ns. For
    // example, with now at 100 s, a folder at 99 s is later than 98 s, so the facts are unsettled.
    disk.settled = true;
    for (const auto& streams : disk.streams)
        for (const auto& stream : streams)
            if (std::get<3>(stream)) disk.settled = false;
    for (const auto& [path, s] : disk.stamps)
        if (s.exists && s.mtime_ns > now_ns - settle_ns) disk.settled = false;
    return disk;
}

using SharedDisk = std::shared_ptr<const RecordingDisk>;

// Recording id -> its disk facts, for the open room.
struct DiskCache {
    // Guards every field. Readers copy the map out and writers replace it whole.
    std::mutex mutex;
    std::string room;
    // Compared by pointer identity in recordings_disk to decide same_parts.
    std::shared_ptr<const std::vector<RoomRecording>> checked;  // the list last checked
    // Only kept when the recordings folder was missing or older than the settle window. Otherwise
    // it is none, and same_folders can never hold.
    std::optional<FolderStamp> folder;  // the room's recordings folder, when it stood still
    std::map<std::string, SharedDisk> recordings;
};

DiskCache& disk_cache() {
    static DiskCache cache;
    return cache;
}

// The disk facts of every recording, in list order: the cached ones while they hold, else read.
std::vector<SharedDisk> recordings_disk(const App& app, const std::string& room,
                                        const std::shared_ptr<const std::vector<RoomRecording>>& shared) {
    const std::vector<RoomRecording>& recordings = *shared;
    DiskCache& cache = disk_cache();
    std::map<std::string, SharedDisk> before;
    bool same_parts = false, same_folders = false;
    std::optional<FolderStamp> folder;
    // Without a room path, folder stays none and same_folders is false.
    if (auto base = room_path(app, room)) {
        // Stamped before the recordings are looked at, as the folders below are.
        FolderStamp stamp = folder_stamp(*base / "recordings");
        if (!stamp.exists || stamp.mtime_ns <= wall_now_ns() - settle_ns) folder = stamp;
    }
    {
        std::lock_guard lock(cache.mutex);
        // A cache left from another room is ignored entirely, so switching rooms re-reads every
        // recording.
        if (cache.room == room) {
            before = cache.recordings;
            same_parts = cache.checked == shared;
            same_folders = folder && cache.folder == folder;
        }
    }
    std::vector<SharedDisk> out;
    std::map<std::string, SharedDisk> after;
    // after holds only the ids in the current list, so recordings that have left the list drop out
    // of the cache when it is stored.
    for (const RoomRecording& rec : recordings) {
        auto found = before.find(rec.id);
        SharedDisk disk = found != before.end() && disk_still_holds(*found->second, rec, same_parts, same_folders)
                              ? found->second
                              : std::make_shared<const RecordingDisk>(read_recording_disk(app, room, rec));
        after[rec.id] = disk;
        out.push_back(std::move(disk));
    }
    // Stored after all reads, outside the earlier lock. If two calls overlap, whichever stores
    // last wins.
    std::lock_guard lock(cache.mutex);
    cache.room = room;
    cache.checked = shared;
    cache.folder = folder;
    cache.recordings = std::move(after);
    return out;
}

// Order of choice: the player's own end, then the later of the two track ends, then the start. For
// example, ends {5, 8} with no end_us gives 8.
int64_t effective_end(const RecordingPlayer& player) {
    if (player.end_us) return *player.end_us;
    const auto& ends = player.tally.ends;
    if (ends[0]) return ends[1] ? std::max(*ends[0], *ends[1]) : *ends[0];
    if (ends[1]) return *ends[1];
    return player.start_us;
}

// Recording means the player has no end yet and its owner is online.
bool is_recording(const RecordingPlayer& player) { return !player.end_us && player.online; }

// Requires an end, and for both tracks the table's count must be at least the tally count. For
// example, counts {3, 4} with table v=3, m=2 is incomplete. A track with count 0 passes even when
// absent from the table.
bool complete_in(const PieceTable& table, std::string_view set, const RecordingPlayer& player) {
    if (!player.end_us) return false;
    for (size_t t = 0; t < 2; ++t) {
        auto found = table.find(track_key(set, player.owner, tracks[t]));
        uint64_t have = found == table.end() ? 0 : found->second;
        if (have < player.tally.count[t]) return false;
    }
    return true;
}

// A key that is absent counts as 0 pieces.
uint64_t count_in(const PieceTable& table, const std::string& key) {
    auto found = table.find(key);
    return found == table.end() ? 0 : found->second;
}

// A copy of one peer-table entry taken under the peer lock, so later work needs no lock. == lets
// ListKey compare peer lists by value.
struct PeerCopy {
    std::string id;
    PieceTable have;
    bool reported = false;
    bool operator==(const PeerCopy&) const = default;
};

// Does not own the table. It points into own_table or into the peers vector, both of which outlive
// every use in set_views_shared.
struct Holder {
    std::string id;
    const PieceTable* table;
};

// Null when the time is absent. Otherwise the time is converted with the member's offset.
Json optional_time(const std::optional<int64_t>& t, int64_t offset) {
    return t ? Json(on_this_clock(*t, offset)) : Json(nullptr);
}

// The newest layout of the recording across the logs (corrected time; one without a time loses).
Json chosen_layout(const std::vector<MemberDigest>& digests, const std::string& set) {
    // A timed layout replaces any untimed one or an older timed one, and equal times go to the
    // later digest. An untimed layout only replaces another untimed one. For example, A untimed,
    // then B at 5, then C untimed keeps B.
    const Json* best = nullptr;
    std::optional<int64_t> best_time;
    for (const MemberDigest& md : digests) {
        auto found = md.digest->layouts.find(set);
        if (found == md.digest->layouts.end()) continue;
        std::optional<int64_t> t;
        if (found->second.first) t = on_this_clock(*found->second.first, md.offset_us);
        if (!best || (t && (!best_time || *t >= *best_time)) || (!t && !best_time)) {
            best = &found->second.second;
            best_time = t;
        }
    }
    return best ? *best : Json(nullptr);
}

Json reviewed_recording(const std::vector<MemberDigest>& digests, const std::string& set,
                        const std::set<std::string>& deleted) {
    // The first digest with an "of" entry for this recording, other than itself, decides alone.
    // Later digests are not consulted, even when this one yields null.
    for (const MemberDigest& md : digests) {
        auto found = md.digest->of.find(set);
        if (found == md.digest->of.end() || found->second == set) continue;
        const std::string& of = found->second;
        bool known = std::any_of(digests.begin(), digests.end(),
                                 [&](const MemberDigest& other) { return other.digest->recs.count(of) > 0; });
        // The reviewed recording is named only if some digest holds it in recs and it is not
        // deleted.
        return known && !deleted.count(of) ? Json(of) : Json(nullptr);
    }
    return nullptr;
}

Json debrief_list(const std::vector<MemberDigest>& digests, const std::string& set,
                  const std::set<std::string>& deleted) {
    Json out = Json::array();
    for (const std::string& id : recording_debriefs(digests, set, deleted)) out.push_back(id);
    return out;
}

}  // namespace

// Delegates to net::have_key so local keys match the keys in the peers' piece tables.
std::string track_key(std::string_view set, std::string_view owner, std::string_view track) {
    return net::have_key(set, owner, track);
}

// Bin i of the histogram counts blocks at -70 + i LUFS. energy() turns a level into mean-square
// power. The first pass averages all blocks. The gate sits 10 LU below that mean. The second pass
// averages only blocks at or above the gate. For example, all blocks in bin 50 (-20 LUFS) gives a
// gate of -30 and a result of -20. An empty histogram, or one with nothing above the gate, gives
// none.
std::optional<double> integrated_loudness(const std::vector<uint32_t>& histogram) {
    auto energy = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); };
    double sum = 0;
    uint64_t blocks = 0;
    for (size_t i = 0; i < histogram.size(); ++i) {
        sum += double(histogram[i]) * energy(-70.0 + double(i));
        blocks += histogram[i];
    }
    if (blocks == 0) return std::nullopt;
    double gate = 10.0 * std::log10(sum / double(blocks)) - 0.691 - 10.0;
    double gated_sum = 0;
    uint64_t gated_blocks = 0;
    for (size_t i = 0; i < histogram.size(); ++i) {
        double level = -70.0 + double(i);
        if (level < gate) continue;
        gated_sum += double(histogram[i]) * energy(level);
        gated_blocks += histogram[i];
    }
    if (gated_blocks == 0) return std::nullopt;
    return 10.0 * std::log10(gated_sum / double(gated_blocks)) - 0.691;
}

// Replaces the source under the lock. A set_views_shared call already running keeps the copy it
// took.
void set_recording_analysis_source(RecordingAnalysisSource source) {
    std::lock_guard lock(analysis_source_lock);
    analysis_source() = std::move(source);
}

namespace {

// What one player's entry is built from, besides the recording's own facts.
struct PlayerInputs {
    // The pointer stays valid because ViewInputs holds the shared recordings list it points into.
    const RecordingPlayer* player = nullptr;  // kept alive by the view's recordings
    HeldPart held;
    // The player is complete in this PC's own piece table.
    bool here = false;
    bool stuck = false;
    // Ids of holders, own id first, whose table has the player complete.
    std::vector<std::string> verified;
    // (capture, track, size, open) of every stream the entry lists, in listing order.
    std::vector<std::tuple<std::string, std::string, uint64_t, bool>> streams;
};

// The address check short-circuits reuse of the same list. Otherwise fields are compared, segs by
// sharing, and caps in ordered lockstep once sizes match.
bool same_player(const RecordingPlayer& a, const RecordingPlayer& b) {
    if (&a == &b) return true;
    if (a.end_us != b.end_us || a.owner != b.owner || a.start_us != b.start_us || a.offset_us != b.offset_us ||
        a.online != b.online || !a.segs.shares_with(b.segs) || a.view != b.view || !(a.tally == b.tally) ||
        a.caps.size() != b.caps.size())
        return false;
    for (auto x = a.caps.begin(), y = b.caps.begin(); x != a.caps.end(); ++x, ++y)
        if (x->first != y->first || !same_value(x->second, y->second)) return false;
    return true;
}

// The view's inputs for one player are equal only if the disk facts, flags, verifiers and the
// player itself all match.
bool same_inputs(const PlayerInputs& a, const PlayerInputs& b) {
    return a.here == b.here && a.stuck == b.stuck && a.held.have == b.held.have && a.held.total == b.held.total && a.held.pieces == b.held.pieces &&
           a.verified == b.verified && a.streams == b.streams && same_player(*a.player, *b.player);
}

using SharedRecordings = std::shared_ptr<const std::vector<RoomRecording>>;

// Everything one recording's view is built from, except the time now (only an unfinished view
// reads it, and such a view is never reused).
struct ViewInputs {
    std::string room;
    // Not compared in operator==. Players are compared through same_player instead.
    SharedRecordings recordings;
    std::vector<PlayerInputs> players;
    bool stopped = false;
    EventList events;                // kept alive for `chosen`
    // Sorted ascending. Reused views compare the events at these positions.
    std::vector<size_t> chosen;      // positions in `events`
    uint8_t choice = download_unset;
    bool thumb = false;
    Json title, imported_by, layout, of, debriefs, analysis;
    bool shared = false;

    // Sizes of players and chosen are checked first, so the index loops below stay in range for
    // both sides.
    bool operator==(const ViewInputs& o) const {
        if (room != o.room || stopped != o.stopped || choice != o.choice || thumb != o.thumb || shared != o.shared ||
            players.size() != o.players.size() || chosen.size() != o.chosen.size())
            return false;
        for (size_t i = 0; i < players.size(); ++i)
            if (!same_inputs(players[i], o.players[i])) return false;
        // For the same list by identity, equal positions suffice. Otherwise the chosen events are
        // compared by value, so a rebuilt list with equal contents still matches.
        if (events == o.events) {
            if (chosen != o.chosen) return false;
        } else {
            for (size_t i = 0; i < chosen.size(); ++i)
                if (!same_value((*events)[chosen[i]], (*o.events)[o.chosen[i]])) return false;
        }
        return same_value(title, o.title) && same_value(imported_by, o.imported_by) && same_value(layout, o.layout) &&
               same_value(of, o.of) && same_value(debriefs, o.debriefs) && same_value(analysis, o.analysis);
    }
};

struct CachedView {
    ViewInputs inputs;
    Json view;
};

// Recording id -> the view last built and what it was built from, plus the last whole list.
// Everything the whole list is built from. While all of it is as it was and every view had an
// end, the last list is handed out again without a look at any one recording.
struct ListKey {
    // me is this PC's own id text, which enters the holders list.
    std::string room, me;
    std::shared_ptr<const std::vector<RoomRecording>> recordings;  // by identity: the digests and who is online
    std::vector<PeerCopy> peers;
    std::vector<PieceTable> stuck_maps;
    EventList events;                         // by identity
    std::vector<std::shared_ptr<const RecordingDisk>> disk;  // by identity
    std::vector<uint8_t> choices;
    std::vector<bool> thumbs;
    std::map<std::string, std::string> importers;  // node id -> display name
    std::map<std::string, Json> analysis;

    // Recordings, events and disk are compared by pointer identity. The other fields are compared
    // by value, and analysis is compared in ordered lockstep.
    bool operator==(const ListKey& o) const {
        if (room != o.room || me != o.me || recordings != o.recordings || events != o.events || disk != o.disk ||
            choices != o.choices || thumbs != o.thumbs || importers != o.importers || peers != o.peers ||
            stuck_maps != o.stuck_maps || analysis.size() != o.analysis.size())
            return false;
        for (auto x = analysis.begin(), y = o.analysis.begin(); x != analysis.end(); ++x, ++y)
            if (x->first != y->first || !same_value(x->second, y->second)) return false;
        return true;
    }
};

struct ViewCache {
    std::mutex mutex;
    // Only views that had an end are stored. Views without one are rebuilt on every call.
    std::map<std::string, std::shared_ptr<const CachedView>> views;
    // Recording ids of the last list, in list order, used to decide whether that list can be
    // returned again.
    std::vector<std::string> order;
    std::shared_ptr<const Json> list;
    std::optional<ListKey> key;  // set when every view of `list` has an end
    // Counters read by recording_view_builds and recording_list_builds.
    std::atomic<uint64_t> builds{0};
    std::atomic<uint64_t> list_builds{0};
};

ViewCache& view_cache() {
    static ViewCache cache;
    return cache;
}

// has_end_out tells the caller whether the view may be cached. It is true only when there is at
// least one player and the recording is not live.
Json build_view(const std::string& id, const ViewInputs& in, int64_t now, bool& has_end_out) {
    const std::string& room = in.room;
    Json players = Json::array();
    bool live = false;
    std::optional<int64_t> start, end;
    uint64_t have_sum = 0, total_sum = 0;
    bool stuck_all = true, missing = false;
    for (const PlayerInputs& inputs : in.players) {
        const RecordingPlayer& player = *inputs.player;
        const uint64_t total = inputs.held.total;
        // stuck_all stays true only if every player is here or stuck, and missing is set by any
        // player not here. For example, one player here and one stuck gives a stuck recording.
        if (!inputs.here && !inputs.stuck) stuck_all = false;
        if (!inputs.here) missing = true;

        Json verified = Json::array();
        for (const std::string& holder : inputs.verified) verified.push_back(holder);

        Json gain = Json::object();
        for (size_t t = 0; t < 2; ++t) {
            // Gain brings each track toward -20 LUFS, capped at +36 dB. A loudness of -30 gives
            // +10 and -70 gives 36. A track with no loudness gets 0.
            auto loudness = integrated_loudness(player.tally.lu[t]);
            gain[std::string(tracks[t])] = loudness ? std::min(-20.0 - *loudness, 36.0) : 0.0;
        }

        Json parts = Json::array();
        for (const std::string& capture : player.tally.captures) {
            auto cap = player.caps.find(capture);
            if (cap == player.caps.end()) continue;
            auto cap_start = int_field(cap->second, "start_us");
            if (!cap_start || !field(cap->second, "start_us").is_number_integer()) continue;
            Json entry{{"capture", capture}};
            for (const auto& [stream_capture, track, size, open] : inputs.streams) {
                if (stream_capture != capture) continue;
                // Each part carries one entry per listed stream of that capture, keyed by the
                // track name.
                entry[track] = Json{{"path", fmt::format("set/{}/{}/{}/{}/{}", room, id, player.owner, track, capture)},
                                    {"start_us", *cap_start},
                                    {"size", size},
                                    {"open", open}};
            }
            parts.push_back(std::move(entry));
        }

        const bool recording = !player.end_us && player.online;
        live = live || recording;
        // Same choice of end as effective_end: the own end, then the later track end, then the
        // start.
        int64_t player_end_writer = player.start_us;
        if (player.end_us) player_end_writer = *player.end_us;
        else if (player.tally.ends[0])
            player_end_writer = player.tally.ends[1] ? std::max(*player.tally.ends[0], *player.tally.ends[1])
                                                     : *player.tally.ends[0];
        else if (player.tally.ends[1]) player_end_writer = *player.tally.ends[1];
        // Writer times are moved onto this PC's clock before the earliest start and latest end are
        // taken across players.
        const int64_t player_start = on_this_clock(player.start_us, player.offset_us);
        const int64_t player_end = on_this_clock(player_end_writer, player.offset_us);
        start = start ? std::min(*start, player_start) : player_start;
        end = end ? std::max(*end, player_end) : player_end;
        have_sum = add_sat(have_sum, inputs.held.have);
        total_sum = add_sat(total_sum, total);
        players.push_back(Json{
            {"owner", player.owner},
            {"imported", player.view.has_value()},
            {"start_us", player.start_us},
            {"end_us", player.end_us ? Json(*player.end_us) : Json(nullptr)},
            {"offset_us", player.offset_us},
            {"have", inputs.held.have},
            {"total", total},
            {"recording", recording},
            {"verified_by", std::move(verified)},
            {"stuck", inputs.stuck},
            {"parts", std::move(parts)},
            {"last_us", Json{{"v", optional_time(player.tally.ends[0], player.offset_us)},
                             {"m", optional_time(player.tally.ends[1], player.offset_us)}}},
            {"gain_db", std::move(gain)},
        });
    }
    // A stopped recording is never live, even with a player still recording.
    live = live && !in.stopped;
    const int64_t start_us = start.value_or(0);
    const bool has_end = !in.players.empty() && !live;
    has_end_out = has_end;
    // An ended view spans start to end. A live one spans start to now, which is why live views are
    // never cached.
    const int64_t duration = has_end ? sub_saturating(*end, start_us) : sub_saturating(now, start_us);

    Json event_keys = Json::array();
    std::vector<Json> own_events;
    for (size_t index : in.chosen) {
        own_events.push_back((*in.events)[index]);
        event_keys.push_back(field(own_events.back(), "key"));
    }
    // Duration goes in as seconds. For example, 90'000'000 µs is 90.0.
    auto chapters = recording_chapters(own_events, start_us, live, double(duration) / 1'000'000.0);

    Json view = Json::object();
    view["id"] = id;
    view["room"] = room;
    view["start_us"] = start_us;
    view["end_us"] = has_end ? Json(*end) : Json(nullptr);
    view["live"] = live;
    view["thumb"] = in.thumb;
    view["title"] = in.title;
    view["imported_by"] = in.imported_by;
    view["players"] = std::move(players);
    view["events"] = std::move(event_keys);
    view["matches"] = chapter_entries(chapters);
    // Progress sums bytes over all players, saturating at the maximum.
    view["progress"] = Json{{"have", have_sum}, {"total", total_sum}, {"stuck", missing && stuck_all}};
    view["wanted"] = in.choice == download_on;
    view["declined"] = in.choice == download_off;
    view["shared"] = in.shared;
    view["layout"] = in.layout;
    view["of"] = in.of;
    view["debriefs"] = in.debriefs;
    view["analysis"] = in.analysis;
    return view;
}

// The room's recordings, shared while the digests (by identity) and who is online are unchanged.
SharedRecordings cached_recordings(App& app, const std::vector<MemberDigest>& digests) {
    struct Entry {
        std::vector<std::tuple<std::string, std::shared_ptr<const Digest>, int64_t>> key;
        std::set<std::string> online;
        SharedRecordings recordings;
    };
    static std::mutex mutex;
    static std::optional<Entry> entry;
    Entry fresh;
    for (const MemberDigest& md : digests) {
        fresh.key.emplace_back(md.member, md.digest, md.offset_us);
        // Online state is looked up on every call, so a member coming or going rebuilds the list.
        if (is_member_online(app, md.member)) fresh.online.insert(md.member);
    }
    {
        std::lock_guard lock(mutex);
        if (entry && entry->key == fresh.key && entry->online == fresh.online) return entry->recordings;
    }
    // The online flags are written into the fresh list. A new key therefore always yields a new
    // list pointer, which the disk cache and ListKey compare by identity.
    auto recordings = recordings_of_room(digests);
    for (auto& recording : recordings)
        for (auto& player : recording.players) player.online = fresh.online.count(player.owner) > 0;
    fresh.recordings = std::make_shared<const std::vector<RoomRecording>>(std::move(recordings));
    std::lock_guard lock(mutex);
    entry = std::move(fresh);
    return entry->recordings;
}

// Which recordings have a thumbnail: one look at the thumbs folder while it stands still.
std::vector<bool> recording_thumbs(const std::optional<std::filesystem::path>& room_folder,
                                   const std::vector<RoomRecording>& recordings) {
    // One entry, kept only while the thumbs folder is settled. It maps each recording id to
    // whether a thumbnail was found.
    struct Entry {
        std::filesystem::path folder;
        FolderStamp stamp;
        std::map<std::string, bool> thumbs;
    };
    static std::mutex mutex;
    static std::optional<Entry> entry;
    std::vector<bool> out;
    // Without a room folder every recording has no thumbnail, and the cache is left as it was.
    if (!room_folder) return std::vector<bool>(recordings.size(), false);
    const std::filesystem::path folder = *room_folder / "thumbs";
    const FolderStamp stamp = folder_stamp(folder);
    const bool settled = !stamp.exists || stamp.mtime_ns <= wall_now_ns() - settle_ns;
    Entry fresh{folder, stamp, {}};
    {
        std::lock_guard lock(mutex);
        // The old answers are reused only for the same folder with the same stamp, and only when
        // it is settled. Otherwise every id is checked again.
        if (settled && entry && entry->folder == folder && entry->stamp == stamp) fresh.thumbs = entry->thumbs;
    }
    for (const RoomRecording& rec : recordings) {
        auto found = fresh.thumbs.find(rec.id);
        if (found == fresh.thumbs.end())
            found = fresh.thumbs
                        .emplace(rec.id, stamp.exists && safe_id(rec.id) &&
                                          regular_file_size(thumbnail_path(*room_folder, rec.id)).has_value())
                        .first;
        out.push_back(found->second);
    }
    std::lock_guard lock(mutex);
    // An unsettled folder clears the entry, so the next call checks again.
    if (settled) entry = std::move(fresh);
    else entry.reset();
    return out;
}

// The first imported player, if any, supplies the view's title and imported_by.
const RecordingPlayer* first_imported(const RoomRecording& rec) {
    for (const RecordingPlayer& player : rec.players)
        if (player.view) return &player;
    return nullptr;
}

}  // namespace

uint64_t recording_view_builds() { return view_cache().builds.load(); }

uint64_t recording_list_builds() { return view_cache().list_builds.load(); }

// Copies the events into a fresh shared list, so the event identity never matches the last call's.
// The result is a copy of the shared list.
Json set_view_json(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests,
                   const std::vector<Json>& events) {
    return *set_views_shared(app, room_id, digests, std::make_shared<const std::vector<Json>>(events));
}

std::shared_ptr<const Json> set_views_shared(App& app, std::string_view room_id,
                                             const std::vector<MemberDigest>& digests, const EventList& event_list) {
    // A null event list is treated as empty.
    static const std::vector<Json> no_events;
    const std::vector<Json>& events = event_list ? *event_list : no_events;
    const std::string me = own_id_text(app);
    const std::string room(room_id);

    std::vector<PeerCopy> peers;
    std::vector<PieceTable> stuck_maps;
    // The first pass copies every peer entry. The second keeps only the connected peers' reachable
    // tables, which the stuck check uses.
    app.peers.with([&](const std::vector<PeerEntry>& table) {
        for (const PeerEntry& entry : table)
            peers.push_back(PeerCopy{node_id_of(entry.node_id), entry.have, entry.have_reported});
    });
    app.peers.with([&](const std::vector<PeerEntry>& table) {
        for (const PeerEntry& entry : table)
            if (entry.connection) stuck_maps.push_back(reachable_have(entry.have, entry.connection));
    });

    const SharedRecordings shared_recordings = cached_recordings(app, digests);
    const std::vector<RoomRecording>& recordings = *shared_recordings;

    const std::vector<SharedDisk> disk = recordings_disk(app, room, shared_recordings);
    // The own table holds the unbroken piece run per track, omitting zero runs, keyed like the
    // peers' tables.
    PieceTable own_table;
    for (size_t r = 0; r < recordings.size(); ++r)
        for (size_t p = 0; p < recordings[r].players.size(); ++p)
            for (size_t t = 0; t < 2; ++t)
                if (uint64_t n = disk[r]->held[p].pieces[t])
                    own_table[track_key(recordings[r].id, recordings[r].players[p].owner, tracks[t])] = n;

    std::map<std::string, Json> analysis;
    {
        RecordingAnalysisSource source;
        {
            std::lock_guard lock(analysis_source_lock);
            source = analysis_source();
        }
        // With no source set, analysis stays empty, and every view later gets an empty array.
        if (source) analysis = source(app, room_id, digests, recordings, own_table);
    }

    ListKey key{room, me, shared_recordings, peers, stuck_maps, event_list, disk, {}, {}, {}, std::move(analysis)};
    auto room_folder = room_path(app, room);
    key.thumbs = recording_thumbs(room_folder, recordings);
    for (const RoomRecording& rec : recordings) {
        key.choices.push_back(download_choice(app, room, rec.id));
        // Each importer's display name is looked up once, however many recordings it imported.
        if (const RecordingPlayer* imported = first_imported(rec))
            if (!key.importers.count(imported->view->by))
                key.importers.emplace(imported->view->by, member_display_name(app, imported->view->by));
    }

    ViewCache& cache = view_cache();
    {
        std::lock_guard lock(cache.mutex);
        // The kept key exists only when every view of the last list had an end. An equal key then
        // returns the same list without looking at any recording.
        if (cache.list && cache.key && *cache.key == key) return cache.list;
    }
    // Counts every call that gets past the whole-list shortcut.
    cache.list_builds.fetch_add(1);
    const std::map<std::string, Json>& analysis_of = key.analysis;

    // Events with a "set" go to that recording; those without one are matched by time below.
    std::unordered_map<std::string, std::vector<size_t>> by_set;
    std::vector<std::pair<size_t, int64_t>> unset;
    for (size_t i = 0; i < events.size(); ++i) {
        const Json& set = field(events[i], "set");
        // Events whose "set" is a string go to that recording. Null-set events are kept only when
        // they have a local time. Other events are dropped.
        if (set.is_string()) by_set[set.get<std::string>()].push_back(i);
        else if (set.is_null())
            if (auto t = event_local_us(events[i])) unset.emplace_back(i, *t);
    }

    // By time, so that each recording finds the events of its span by a search.
    std::stable_sort(unset.begin(), unset.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    // Peer tables are collected so collect_key_prefixes can tell which recordings some peer holds
    // anything of.
    std::vector<std::map<std::string, uint64_t>> peer_haves;
    bool all_reported = true;
    for (const PeerCopy& peer : peers) {
        peer_haves.push_back(peer.have);
        all_reported = all_reported && peer.reported;
    }
    const std::set<std::string> held_elsewhere = collect_key_prefixes(peer_haves);

    // Own table first, then peers in table order, so verified_by lists this PC's id first.
    std::vector<Holder> holders{{me, &own_table}};
    for (const PeerCopy& peer : peers) holders.push_back({peer.id, &peer.have});

    const std::set<std::string> deleted = deleted_recordings(digests);
    const int64_t now = corrected_now_us();

    std::map<std::string, std::shared_ptr<const CachedView>> before;
    {
        std::lock_guard lock(cache.mutex);
        before = cache.views;
    }
    std::map<std::string, std::shared_ptr<const CachedView>> after;
    std::vector<std::string> order;
    std::vector<std::shared_ptr<const CachedView>> slots;
    // all_reused allows returning the old list object. all_ended allows keeping the key for the
    // shortcut.
    bool all_reused = true;
    bool all_ended = true;

    for (size_t r = 0; r < recordings.size(); ++r) {
        const RoomRecording& rec = recordings[r];
        ViewInputs in;
        in.room = room;
        in.recordings = shared_recordings;
        in.events = event_list;
        in.stopped = rec.stopped;
        std::optional<int64_t> start, end;
        bool live = false;
        for (size_t p = 0; p < rec.players.size(); ++p) {
            const RecordingPlayer& player = rec.players[p];
            PlayerInputs pi;
            pi.player = &player;
            pi.held = disk[r]->held[p];
            pi.here = complete_in(own_table, rec.id, player);
            // Stuck means ended, not complete here, and no connected peer can reach more pieces on
            // either track. For example, own v=3 with a peer reaching v=5 is not stuck.
            if (player.end_us && !pi.here) {
                pi.stuck = true;
                for (size_t t = 0; t < 2 && pi.stuck; ++t) {
                    std::string key = track_key(rec.id, player.owner, tracks[t]);
                    uint64_t mine = count_in(own_table, key);
                    for (const PieceTable& map : stuck_maps)
                        if (count_in(map, key) > mine) pi.stuck = false;
                }
            }
            for (const Holder& holder : holders)
                if (complete_in(*holder.table, rec.id, player)) pi.verified.push_back(holder.id);
            pi.streams = disk[r]->streams[p];
            live = live || is_recording(player);
            const int64_t player_start = on_this_clock(player.start_us, player.offset_us);
            const int64_t player_end = on_this_clock(effective_end(player), player.offset_us);
            start = start ? std::min(*start, player_start) : player_start;
            end = end ? std::max(*end, player_end) : player_end;
            in.players.push_back(std::move(pi));
        }
        // Same live and end rule as build_view, computed here to select events and to decide
        // reuse.
        live = live && !rec.stopped;
        const int64_t start_us = start.value_or(0);
        const bool has_end = !rec.players.empty() && !live;

        std::vector<size_t>& chosen = in.chosen;
        if (auto found = by_set.find(rec.id); found != by_set.end()) chosen = found->second;
        // Unset events from the start onward: through the end if ended, else to the last one. For
        // example, start 100, end 200 and times [50, 100, 150, 250] select 100 and 150.
        auto from = std::lower_bound(unset.begin(), unset.end(), start_us,
                                     [](const std::pair<size_t, int64_t>& e, int64_t t) { return e.second < t; });
        for (auto it = from; it != unset.end() && (!has_end || it->second <= *end); ++it) chosen.push_back(it->first);
        // Positions are sorted, so the events keep list order, with the set-matched and
        // time-matched events merged.
        std::sort(chosen.begin(), chosen.end());
        // Gives build_view an empty list to dereference. With no event list, chosen is empty
        // anyway.
        if (!event_list) in.events = std::make_shared<const std::vector<Json>>();

        in.choice = key.choices[r];
        in.thumb = key.thumbs[r];
        const RecordingPlayer* first_view = first_imported(rec);
        in.title = first_view && first_view->view->title ? Json(*first_view->view->title) : Json(nullptr);
        in.imported_by = first_view ? Json(key.importers.at(first_view->view->by)) : Json(nullptr);
        // When every peer has reported, shared means some peer's table has this recording in
        // held_elsewhere. If any peer has not reported yet, the recording counts as shared.
        in.shared = all_reported ? held_elsewhere.count(rec.id) > 0 : true;
        in.layout = chosen_layout(digests, rec.id);
        in.of = reviewed_recording(digests, rec.id, deleted);
        in.debriefs = debrief_list(digests, rec.id, deleted);
        auto entries = analysis_of.find(rec.id);
        in.analysis = entries != analysis_of.end() ? entries->second : Json::array();

        order.push_back(rec.id);
        // A view without an end shows the time since its start, so it is built afresh every time.
        auto cached = before.find(rec.id);
        // Only an ended view with equal inputs is reused.
        if (has_end && cached != before.end() && cached->second->inputs == in) {
            slots.push_back(cached->second);
            after.emplace(rec.id, cached->second);
            continue;
        }
        all_reused = false;
        cache.builds.fetch_add(1);
        bool built_with_end = false;
        Json view = build_view(rec.id, in, now, built_with_end);
        auto fresh = std::make_shared<const CachedView>(CachedView{std::move(in), std::move(view)});
        // Only ended views enter the cache. A view without an end also stops the key from being
        // kept.
        if (built_with_end) after.emplace(rec.id, fresh);
        else all_ended = false;
        slots.push_back(std::move(fresh));
    }

    std::optional<ListKey> kept;
    if (all_ended) kept = std::move(key);
    {
        std::lock_guard lock(cache.mutex);
        // Nothing rebuilt, the same order and the same view objects: the old list object is
        // returned, so callers comparing by identity see no change. The key is still updated.
        if (all_reused && cache.list && cache.order == order && cache.views == after) {
            cache.key = std::move(kept);
            return cache.list;
        }
    }
    Json views = Json::array();
    for (const auto& slot : slots) views.push_back(slot->view);
    auto list = std::make_shared<const Json>(std::move(views));
    std::lock_guard lock(cache.mutex);
    cache.views = std::move(after);
    cache.order = std::move(order);
    cache.list = list;
    cache.key = std::move(kept);
    return list;
}

}  // namespace qvn
