/*
 * Repairs this PC's recording pieces at start-up in three passes. First it lists room folders with
 * safe ids and reads each room's digest through the env hook. Then it walks
 * recordings/set/member/capture/track and accepts finished pieces and lone ".part" files whose set
 * and capture are known and whose seg record is missing; each ".part" is truncated to its whole
 * fragments. Next, seg_for dates and hashes each accepted piece into a seg record. Finally each
 * room's records are appended, and the digest is re-read so every set it still shows open gets a
 * rec_end. Each env hook is called only when set.
 */
#include "record/scan.hpp"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/saturating.hpp"
#include "record/capture_state.hpp"
#include "record/media.hpp"
#include "record/pieces.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// One piece to record: n is its piece number and final_path its name without ".part".
struct Candidate {
    std::string room, set, capture, track;
    fs::path final_path;
    uint32_t n = 0;
};

// Entry names in byte order; a folder that cannot be listed has none. Files or folders only.
std::vector<std::string> list_names(const fs::path& dir, bool folders) {
    std::vector<std::string> out;
    std::error_code ec;
    // An error while iterating ends the loop but keeps the names gathered so far, and an entry
    // whose type cannot be read is skipped.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tc;
        bool is_dir = it->is_directory(tc);
        if (tc || is_dir != folders) continue;
        out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    // lstat rather than stat, so even a dangling symlink at the final name counts as taken and the
    // ".part" beside it is left alone.
    return ::lstat(p.c_str(), &st) == 0;
}

// Cuts a ".part" to `length` bytes and renames it to its final name.
bool cut_and_rename(const fs::path& part, const fs::path& final_path, uint64_t length) {
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    // Truncation drops the trailing incomplete fragment. On any failure the ".part" stays where it
    // is and the piece gets no record.
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return false;
    // The descriptor is closed before the rename.
    fd.reset();
    return ::rename(part.c_str(), final_path.c_str()) == 0;
}

std::optional<Json> seg_for(const Candidate& c, const ScanDigest& digest) {
    auto cap = digest.caps.find(c.capture);
    if (cap == digest.caps.end()) return std::nullopt;
    // A piece can only be dated against its capture's start_us from the cap record.
    auto start = int_field(cap->second, "start_us");
    if (!start) return std::nullopt;
    auto hash = hash_file(c.final_path);
    if (!hash) return std::nullopt;

    std::string init;
    // A missing init segment leaves init empty, and the timescales are then read from no bytes.
    if (auto r = read_file_bytes(c.final_path.parent_path() / std::string(init_segment_name))) init = std::move(*r);
    std::set<uint32_t> zero;
    TimescaleMap scales = track_timescales(Bytes(reinterpret_cast<const uint8_t*>(init.data()), init.size()), &zero);

    auto frags = read_file_fragments(c.final_path);
    if (!frags || frags->times.empty()) return std::nullopt;
    // The first fragment's track id decides which track's offsets are used.
    const uint32_t id = frags->times.front().track_id;
    // A track whose init declares timescale 0 cannot be dated; leave the piece without a record.
    if (zero.count(id)) return std::nullopt;
    auto t = fragment_offsets_us(frags->times, id, scales);
    if (t.empty()) return std::nullopt;

    // The duration assumes the last fragment lasts as long as the gap before it. Offsets 0,
    // 2,000,000 and 4,000,000 us give step 2,000,000 and d_us 6,000,000, while a single fragment
    // gives 0. Saturating math keeps extreme times from overflowing.
    const size_t k = t.size() - 1;
    const int64_t step = k >= 1 ? sub_saturating(t[k], t[k - 1]) : 0;
    const int64_t t_us = add_saturating(*start, t[0]);
    const int64_t d_us = add_saturating(sub_saturating(t[k], t[0]), step);
    return make_seg_record(c.capture, c.track, c.n, c.set, t_us, d_us, hash->size, hash->sha256);
}

int64_t rec_end_time(const ScanDigest& digest, const std::string& set, const ScanEnv& env) {
    auto part = digest.parts.find(set);
    // A set with no part in the digest ends at the corrected current time, or at 0 when no clock
    // hook is set.
    if (part == digest.parts.end()) return env.corrected_now_us ? env.corrected_now_us() : 0;
    const auto& p = part->second;
    return open_set_end_us(p.end_v, p.end_m, p.start_us);
}

}  // namespace

int64_t open_set_end_us(std::optional<int64_t> end_v, std::optional<int64_t> end_m, int64_t start_us) {
    // Example: end_v 10 and end_m 12 give 12.
    if (end_v && end_m) return std::max(*end_v, *end_m);
    if (end_v) return *end_v;
    if (end_m) return *end_m;
    return start_us;
}

void scan_recording_files(const ScanEnv& env) {
    const fs::path rooms_dir = env.data_dir / "rooms";
    std::vector<std::string> rooms;
    std::map<std::string, ScanDigest> digests;
    // Digests are read once here and only decide which pieces already have records.
    for (auto& name : list_names(rooms_dir, true)) {
        // Folder names become record fields and paths: only ids that pass the checks.
        if (!safe_id(name)) continue;
        std::optional<ScanDigest> d = env.own_room_digest ? env.own_room_digest(name) : std::nullopt;
        digests[name] = d ? std::move(*d) : ScanDigest{};
        rooms.push_back(name);
    }
    // The id check comes after the listing but before anything is changed, so a member id that
    // fails it leaves all files untouched.
    if (!is_node_id_hex(env.member_id)) return;

    std::vector<Candidate> candidates;
    for (const auto& room : rooms) {
        const ScanDigest& digest = digests[room];
        const fs::path room_folder = rooms_dir / room;
        for (const auto& set : list_names(room_folder / "recordings", true)) {
            if (!safe_id(set)) continue;
            for (const auto& capture : list_names(room_folder / "recordings" / set / env.member_id, true)) {
                if (!is_capture_id(capture)) continue;
                for (const char* track : {"v", "m"}) {
                    auto folder = capture_path(room_folder, set, env.member_id, capture, track);
                    if (!folder) continue;
                    for (const auto& file : list_names(*folder, false)) {
                        auto n = piece_number(file);
                        if (!n) continue;
                        const std::string final_name = piece_name(*n);
                        const fs::path final_path = *folder / final_name;
                        const bool finished = file == final_name;
                        // A ".part" is only taken when its final name is absent, so the rename
                        // never replaces an existing piece.
                        const bool partial = file == final_name + ".part" && !exists_no_follow(final_path);
                        if (!finished && !partial) continue;
                        // Pieces of a set without a rec record, or of a capture without a cap
                        // record, are left as they are.
                        if (!digest.recs.count(set) || !digest.caps.count(capture)) continue;
                        if (auto p = digest.parts.find(set);
                            p != digest.parts.end() && p->second.segs.count({capture, track, *n}))
                            continue;
                        Candidate c{room, set, capture, track, final_path, *n};
                        if (finished) {
                            candidates.push_back(std::move(c));
                            continue;
                        }
                        const fs::path part_file = *folder / file;
                        auto frags = read_file_fragments(part_file);
                        if (!frags) continue;
                        // A ".part" without even one whole fragment has nothing to keep and is
                        // deleted.
                        if (frags->complete_length == 0) {
                            ::unlink(part_file.c_str());
                            continue;
                        }
                        if (cut_and_rename(part_file, final_path, frags->complete_length))
                            candidates.push_back(std::move(c));
                    }
                }
            }
        }
    }

    std::map<std::string, std::vector<Json>> segs;
    for (const auto& c : candidates) {
        // The folder's listing is forgotten even when no seg record could be built, since its file
        // may have been renamed.
        if (auto seg = seg_for(c, digests[c.room])) segs[c.room].push_back(std::move(*seg));
        if (env.forget_listing) env.forget_listing(c.final_path.parent_path());
    }

    for (const auto& room : rooms) {
        for (const auto& seg : segs[room]) {
            if (env.append_room_record) env.append_room_record(room, seg);
        }
        // Re-reading after the appends lets the open flags and end times reflect the records just
        // written.
        std::optional<ScanDigest> d = env.own_room_digest ? env.own_room_digest(room) : std::nullopt;
        if (!d) continue;
        std::vector<std::string> open;  // std::map keeps them in byte order already
        for (const auto& [set, is_open] : d->open) {
            if (is_open) open.push_back(set);
        }
        for (const auto& set : open) {
            // Each open set gets a rec_end timed by rec_end_time from the re-read digest.
            Json end = make_rec_end_record(room, set, false, rec_end_time(*d, set, env));
            end.erase("stop");  // the scan's rec_end carries no stop field
            if (env.append_room_record) env.append_room_record(room, end);
        }
    }
}

// Copies only what the scan reads: each part's segs are reduced to (capture, series, n) keys, plus
// its tally's two track ends and its start.
ScanDigest scan_digest_of(const Digest& digest) {
    ScanDigest out;
    out.recs = digest.recs;
    for (const auto& [capture, cap] : digest.caps) out.caps[capture] = cap;
    for (const auto& [set, open] : digest.open) out.open[set] = open;
    for (const auto& [set, handle] : digest.parts) {
        const Part& part = *handle;
        ScanPart& p = out.parts[set];
        for (const auto& seg : *part.segs) p.segs.emplace(seg.capture, seg.series, seg.n);
        p.end_v = part.tally.ends[0];
        p.end_m = part.tally.ends[1];
        p.start_us = part.start_us;
    }
    return out;
}

}  // namespace qvn
