/*
 * Compares the seg records of a member's recording with the files in the room folder.
 * series_pieces picks a track's records, and check_track_pieces looks each one up in a single
 * folder listing per capture. track_status folds those pairs into a run, a byte count and a
 * completeness flag, memoised per member folder and track under one mutex. have_map and
 * recording_bytes read these statuses. next_fetch walks the same pairs, skipping files still
 * arriving, to choose the next contiguous range to ask for. expected_files gives the sizes and
 * digests that range must match.
 */
#include "net/holdings.hpp"

#include <mutex>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "rooms/paths.hpp"

namespace qvn::net {

namespace fs = std::filesystem;

namespace {

// The sum saturates instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX, not 3.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A player failing these checks yields no listings and no pieces, so its track reads as complete
// with a run of 0.
bool names_folder(const RecordingPlayer& player, std::string_view track) {
    return safe_id(player.set) && is_node_id_hex(player.owner) && is_track(track);
}

std::optional<fs::path> track_folder(const fs::path& room_folder, const RecordingPlayer& player,
                                     std::string_view capture, std::string_view track) {
    return capture_path(room_folder, player.set, player.owner, capture, track);
}

struct MemoEntry {
    Shared<std::vector<Seg>> segs;  // kept, so that its identity cannot be taken by a new list
    // A seg list grown in place keeps its identity, so the stored length is what catches appended
    // records.
    size_t length = 0;
    std::vector<SharedListing> listings;
    TrackStatus status;
};

struct Memo {
    std::mutex mutex;
    // The key is the listing key of the member's recordings/<set>/<owner> folder plus the track.
    std::map<std::pair<fs::path, std::string>, MemoEntry> entries;
};

Memo& memo() {
    static Memo* m = new Memo;
    return *m;
}

std::vector<SharedListing> capture_listings(const fs::path& room_folder, const RecordingPlayer& player,
                                            std::string_view track) {
    std::vector<SharedListing> out;
    if (!names_folder(player, track)) return out;
    // Only captures tallied for this track get a listing; captures whose path cannot be formed are
    // left out.
    for (const auto& [capture, t] : player.tally.kinds) {
        if (t != track) continue;
        if (auto folder = track_folder(room_folder, player, capture, track)) out.push_back(folder_listing(*folder));
    }
    return out;
}

bool is_arriving(const Locked<std::map<std::string, uint64_t>>& arriving, const fs::path& path) {
    return arriving.with([&](const std::map<std::string, uint64_t>& table) { return table.count(path.string()) > 0; });
}

uint64_t part_size(const fs::path& final_path) {
    struct stat st {};
    // A missing or non-regular ".part" counts as 0 bytes, so the piece is asked for from its
    // start.
    if (::stat(part_path(final_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return uint64_t(st.st_size);
}

}  // namespace

std::optional<ExpectedFile> init_entry(const RecordingPlayer& player, std::string_view capture,
                                       std::string_view track) {
    auto cap = player.caps.find(std::string(capture));
    if (cap == player.caps.end()) return std::nullopt;
    const Json& entry = field(field(cap->second, "init"), track);
    const Json& size = field(entry, "size");
    const Json& sha = field(entry, "sha256");
    if (!size.is_number_integer() || !sha.is_string()) return std::nullopt;
    // An unsigned size is taken as is; a signed one is taken only when it is not negative.
    if (size.is_number_unsigned()) return ExpectedFile{size.get<uint64_t>(), sha.get<std::string>()};
    if (size.get<int64_t>() < 0) return std::nullopt;
    return ExpectedFile{uint64_t(size.get<int64_t>()), sha.get<std::string>()};
}

std::vector<const Seg*> series_pieces(const RecordingPlayer& player, std::string_view track) {
    std::vector<const Seg*> out;
    if (!names_folder(player, track)) return out;
    for (const Seg& seg : *player.segs)
        if (seg.series == track && seg.n != 0 && is_capture_id(seg.capture)) out.push_back(&seg);
    return out;
}

std::vector<std::pair<bool, bool>> check_track_pieces(const fs::path& room_folder, const RecordingPlayer& player,
                                                      std::string_view track) {
    struct CaptureFacts {
        SharedListing listing;
        bool init_held = false;
    };
    std::map<std::string, CaptureFacts> captures;
    std::vector<std::pair<bool, bool>> out;
    for (const Seg* seg : series_pieces(player, track)) {
        auto found = captures.find(seg->capture);
        if (found == captures.end()) {
            CaptureFacts facts;
            // One listing per capture is read and then reused for every piece of that capture.
            facts.listing = folder_listing(*track_folder(room_folder, player, seg->capture, track));
            auto init = facts.listing->sizes.find(0);
            auto want = init_entry(player, seg->capture, track);
            // Suppose the listing shows 812 bytes under 0. A cap record giving 812, or giving no
            // size, makes the init held. A record giving 900 does not, and then none of that
            // capture's pieces count towards the run.
            facts.init_held = init != facts.listing->sizes.end() && (!want || want->size == init->second);
            found = captures.emplace(seg->capture, std::move(facts)).first;
        }
        auto piece = found->second.listing->sizes.find(seg->n);
        // A piece is held only when its listed size equals the seg's recorded size, so a shorter
        // file counts as missing.
        const bool held = piece != found->second.listing->sizes.end() && piece->second == seg->size;
        out.emplace_back(held, found->second.init_held);
    }
    return out;
}

TrackStatus track_status(const fs::path& room_folder, const RecordingPlayer& player, std::string_view track) {
    std::vector<SharedListing> listings = capture_listings(room_folder, player, track);
    // listing_key is used so that forget_track_status can match entries with path_within.
    std::pair<fs::path, std::string> key{listing_key(room_folder / "recordings" / player.set / player.owner),
                                         std::string(track)};
    Memo& m = memo();
    {
        std::lock_guard lock(m.mutex);
        auto found = m.entries.find(key);
        // A hit needs the very same shared seg list, an unchanged length and listings that compare
        // equal.
        if (found != m.entries.end() && found->second.segs.shares_with(player.segs) &&
            found->second.length == player.segs->size() && found->second.listings == listings)
            return found->second.status;
    }

    // The status is computed outside the lock, so two callers may compute the same status; the
    // later store wins.
    const std::vector<const Seg*> pieces = series_pieces(player, track);
    const auto pairs = check_track_pieces(room_folder, player, track);
    TrackStatus status;
    bool in_run = true;
    std::set<std::string> counted;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto [held, init] = pairs[i];
        // The run stops at the first piece lacking either part. Pairs (t,t), (t,t), (f,t), (t,t)
        // give run 2 and complete false. The bytes cover pieces 1, 2 and 4, plus the init once.
        if (held && init && in_run) ++status.run;
        else in_run = false;
        if (!(held && init)) status.complete = false;
        if (!held) continue;
        status.bytes = add_sat(status.bytes, pieces[i]->size);
        // A capture's init bytes are added once, and only when one of its held pieces has that
        // init held.
        if (init && counted.insert(pieces[i]->capture).second)
            if (auto entry = init_entry(player, pieces[i]->capture, track)) status.bytes = add_sat(status.bytes, entry->size);
    }

    std::lock_guard lock(m.mutex);
    // The seg handle is kept in the entry to pin its identity.
    m.entries[key] = MemoEntry{player.segs, player.segs->size(), std::move(listings), status};
    return status;
}

void forget_track_status(const fs::path& path) {
    Memo& m = memo();
    std::lock_guard lock(m.mutex);
    for (auto it = m.entries.begin(); it != m.entries.end();) {
        if (path_within(it->first.first, path)) it = m.entries.erase(it);
        else ++it;
    }
}

std::pair<uint64_t, uint64_t> recording_bytes(const App& app, std::string_view room_id,
                                              const RecordingPlayer& player) {
    auto room_folder = room_path(app, room_id);
    uint64_t held = 0;
    // Without a room folder, held is 0, but the total is still computed.
    if (room_folder)
        held = add_sat(track_status(*room_folder, player, "v").bytes, track_status(*room_folder, player, "m").bytes);
    return {held, recording_total(player)};
}

uint64_t recording_total(const RecordingPlayer& player) {
    uint64_t total = player.tally.bytes;
    for (const auto& [capture, track] : player.tally.kinds)
        if (auto entry = init_entry(player, capture, track)) total = add_sat(total, entry->size);
    return total;
}

std::string have_key(std::string_view set, std::string_view member, std::string_view track) {
    return fmt::format("{}/{}/{}", set, short_id(member), track);
}

std::map<std::string, uint64_t> have_map(const App& app, std::string_view room_id,
                                         const std::vector<RoomRecording>& recordings) {
    std::map<std::string, uint64_t> out;
    auto room_folder = room_path(app, room_id);
    if (!room_folder) return out;
    for (const RoomRecording& rec : recordings)
        for (const RecordingPlayer& player : rec.players)
            for (std::string_view track : {"v", "m"}) {
                const TrackStatus status = track_status(*room_folder, player, track);
                if (status.run > 0) out[have_key(rec.id, player.owner, track)] = status.run;
            }
    return out;
}

std::optional<FetchPlan> next_fetch(const Locked<std::map<std::string, uint64_t>>& arriving,
                                    const fs::path& room_folder, const RecordingPlayer& player,
                                    std::string_view track) {
    // A complete track needs nothing.
    if (track_status(room_folder, player, track).complete) return std::nullopt;
    const std::vector<const Seg*> pieces = series_pieces(player, track);
    const auto pairs = check_track_pieces(room_folder, player, track);
    auto folder_of = [&](size_t j) { return *track_folder(room_folder, player, pieces[j]->capture, track); };
    auto held_or_arriving = [&](size_t j) {
        return pairs[j].first || is_arriving(arriving, folder_of(j) / piece_name(pieces[j]->n));
    };

    size_t j = 0;
    bool init = false, init_only = false;
    uint32_t to = 0;
    for (; j < pieces.size(); ++j) {
        // With the init held, pieces held or arriving are skipped; the first other piece starts
        // the range, without asking for the init.
        if (pairs[j].second) {
            if (held_or_arriving(j)) continue;
            to = pieces[j]->n;
            break;
        }
        const bool init_arriving = is_arriving(arriving, folder_of(j) / std::string(init_segment_name));
        const bool held = held_or_arriving(j);
        // The init is on its way and the piece is held or arriving, so there is nothing to ask for
        // here yet.
        if (init_arriving && held) continue;
        if (held) {
            init_only = true;
            init = true;
            // Only the init is asked for, and to = n - 1 makes the range empty. Piece 5 held
            // without an init gives from 5, to 4, init true. Since n is never 0 here, this cannot
            // underflow.
            to = pieces[j]->n - 1;
            break;
        }
        to = pieces[j]->n;
        // The missing piece is asked for, with its init unless the init is already arriving.
        init = !init_arriving;
        break;
    }
    // Every piece is held or arriving.
    if (j == pieces.size()) return std::nullopt;

    if (!init_only)
        for (size_t i = j + 1; i < pieces.size(); ++i) {
            // The range grows while the next record is in the same capture, numbered to + 1, and
            // neither held nor arriving. The UINT32_MAX check stops to + 1 from wrapping.
            if (pieces[i]->capture != pieces[j]->capture || to == UINT32_MAX || pieces[i]->n != to + 1 ||
                held_or_arriving(i))
                break;
            to = pieces[i]->n;
        }

    FetchPlan plan;
    plan.capture = pieces[j]->capture;
    plan.index = uint32_t(j);
    plan.from = pieces[j]->n;
    plan.to = to;
    plan.init = init;
    // at resumes from an existing ".part", capped at the piece's recorded size. An init-only plan
    // leaves at as 0.
    if (!init_only) plan.at = std::min(part_size(folder_of(j) / piece_name(pieces[j]->n)), pieces[j]->size);
    return plan;
}

ExpectedFiles expected_files(const RecordingPlayer& player, const FetchPlan& plan, std::string_view track) {
    ExpectedFiles out;
    for (const Seg* seg : series_pieces(player, track))
        if (seg->capture == plan.capture && seg->n >= plan.from && seg->n <= plan.to)
            out[seg->n] = ExpectedFile{seg->size, seg->sha256};
    // The init's entry is added whenever its cap record is well formed, even when plan.init is
    // false. For an init-only plan, from > to, so it is the only entry.
    if (auto entry = init_entry(player, plan.capture, track)) out[0] = *entry;
    return out;
}

}  // namespace qvn::net
