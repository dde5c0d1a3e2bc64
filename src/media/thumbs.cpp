/*
 * Makes recording thumbnails on one background thread. thumbnail_worker waits about 5 s between
 * cycles and calls thumbnail_cycle. A cycle is skipped unless the room, the member-log digest or
 * the file-change counter differs from the last pass, or 600 s have passed. A full pass goes
 * through the finished recordings, skipping those blocked after a failure or with a known
 * thumbnail, and picks a source piece with find_source. make_thumbnail joins the init segment and
 * that piece into a temporary MP4, runs ffmpeg into a temporary JPEG and renames it into place.
 * Two process-wide tables are shared across threads, each under its own mutex: thumbnail paths
 * known to exist, and failure times per "<room>/<recording>".
 */
#include "media/thumbs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/exit_phase.hpp"
#include "base/files.hpp"
#include "diag/log.hpp"
#include "net/holdings.hpp"
#include "net/listings.hpp"
#include "net/track_files.hpp"
#include "ops/state_snapshot.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "record/ffmpeg.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

struct KnownThumbnails {
    std::mutex mutex;
    std::set<fs::path> paths;  // keyed as listings are: component by component
};
KnownThumbnails& known_thumbnails() {
    // The table is never deleted, so it outlives static destruction.
    static auto* known = new KnownThumbnails;  // the worker may still run during exit
    return *known;
}

struct ThumbnailFailures {
    std::mutex mutex;
    // Maps "<room>/<recording>" to the time of its last failure.
    std::map<std::string, Instant> at;
};
ThumbnailFailures& thumbnail_failures() {
    static auto* failures = new ThumbnailFailures;
    return *failures;
}

void mark_failed_at(const std::string& key, Instant now) {
    ThumbnailFailures& f = thumbnail_failures();
    std::lock_guard lock(f.mutex);
    // Overwriting the entry means a repeated failure restarts the 600 s block.
    f.at[key] = now;
}

// Drops the entries 600 s old or older; true when `key` is still blocked.
bool blocked(const std::string& key, Instant now) {
    ThumbnailFailures& f = thumbnail_failures();
    std::lock_guard lock(f.mutex);
    // Expired entries are erased on every query, so the map does not grow. A failure at t=100 s
    // blocks until t=700 s, when the difference reaches 600 and the entry is erased.
    std::erase_if(f.at, [&](const auto& entry) { return now - entry.second >= thumbnail_retry_after; });
    return f.at.count(key) > 0;
}

// Known, or found on disk (and then known).
bool thumbnail_exists(const fs::path& path) {
    KnownThumbnails& k = known_thumbnails();
    const fs::path key = net::listing_key(path);
    std::lock_guard lock(k.mutex);
    // Only existing files are remembered; a missing thumbnail is checked on disk again each time.
    // An error from exists counts as missing.
    if (k.paths.count(key)) return true;
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    k.paths.insert(key);
    return true;
}

bool still_recorded(const RoomRecording& rec) {
    if (rec.stopped) return false;
    // A player with no end that has gone offline does not keep the recording open.
    return std::any_of(rec.players.begin(), rec.players.end(),
                       [](const RecordingPlayer& p) { return !p.end_us && p.online; });
}

bool player_complete(const App& app, std::string_view room, const RecordingPlayer& player) {
    if (!player.end_us) return false;
    auto [present, expected] = net::recording_bytes(app, room, player);
    // An expected size of 0 counts as incomplete, so a player with unknown size is never a source.
    return expected > 0 && present >= expected;
}

struct Source {
    // This points into the RoomRecording's player list and is valid only while that recording is.
    const RecordingPlayer* player = nullptr;
    std::string capture;
    size_t index = 0;
};

// The first complete player's first picture capture with piece durations, own player first.
// `waiting` is set when an incomplete player was met on the way.
std::optional<Source> find_source(const App& app, std::string_view room, const RoomRecording& rec,
                                  const std::string& me, bool& waiting) {
    std::vector<const RecordingPlayer*> players;
    for (const RecordingPlayer& p : rec.players) players.push_back(&p);
    // The comparator is true only for (own, other), so own players move first and everyone else
    // keeps their order.
    std::stable_sort(players.begin(), players.end(),
                     [&](const RecordingPlayer* a, const RecordingPlayer* b) { return a->owner == me && b->owner != me; });
    for (const RecordingPlayer* player : players) {
        std::optional<bool> complete;  // asked once per player, at its first picture capture
        for (const std::string& capture : player->tally.captures) {
            // kinds holds (capture, kind) pairs; only captures with a "v" entry are used.
            const bool has_picture = std::find(player->tally.kinds.begin(), player->tally.kinds.end(),
                                               std::pair(capture, std::string("v"))) != player->tally.kinds.end();
            if (!has_picture) continue;
            if (!complete) complete = player_complete(app, room, *player);
            // Completeness is checked lazily, once per player. An incomplete player ends its own
            // search and sets `waiting`; the next player is still tried.
            if (!*complete) {
                waiting = true;
                break;
            }
            std::vector<int64_t> durations;
            for (const Seg* seg : net::series_pieces(*player, "v"))
                if (seg->capture == capture) durations.push_back(seg->d_us);
            // A capture whose durations sum to 0 or less yields no index, and the next capture is
            // tried.
            if (auto index = middle_piece(durations)) return Source{player, capture, *index};
        }
    }
    return std::nullopt;
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
    // O_TRUNC replaces a temporary file left from an earlier attempt.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return error(os_error_text(errno));
    Status written = write_all(fd, bytes);
    // A close error is reported only when the write succeeded, so a write error takes precedence.
    if (::close(fd) != 0 && written) return error(os_error_text(errno));
    return written;
}

}  // namespace

std::optional<size_t> middle_piece(const std::vector<int64_t>& durations) {
    // Summed wide: durations come from members' logs.
    __int128 total = 0;
    // Negative durations are summed too. 128 bits keep the total from overflowing even when many
    // values near INT64_MAX are added.
    for (int64_t d : durations) total += d;
    // An empty list has a total of 0 and gives none.
    if (total <= 0) return std::nullopt;
    __int128 running = 0;
    for (size_t i = 0; i < durations.size(); ++i) {
        running += durations[i];
        // {2,2,2,2}: the total is 8; at i=1, 2 * 4 = 8 reaches it, so the index is 1. {10,1,1}:
        // the total is 12; at i=0, 20 >= 12, so the index is 0.
        if (2 * running >= total) return i;
    }
    return durations.size() - 1;
}

void forget_known_thumbnails(const fs::path& path) {
    KnownThumbnails& k = known_thumbnails();
    const fs::path top = net::listing_key(path);
    std::lock_guard lock(k.mutex);
    // Entries are compared as listing keys, so any path that path_within places under `top` is
    // dropped.
    std::erase_if(k.paths, [&](const fs::path& p) { return net::path_within(p, top); });
}

void mark_thumbnail_failed(const std::string& recording_key) { mark_failed_at(recording_key, MonoClock::now()); }

std::vector<std::string> thumbnail_ffmpeg_args(const fs::path& input, const fs::path& output) {
    // "-y" lets ffmpeg overwrite a stale temporary JPEG.
    return {"-hide_banner", "-loglevel", "error", "-y", "-i", input.string(), "-frames:v", "1", "-vf",
            "scale=480:270:force_original_aspect_ratio=increase,crop=480:270", "-q:v", "5", output.string()};
}

Status make_thumbnail(App& app, std::string_view room_id, std::string_view recording, const RecordingPlayer& player,
                      std::string_view capture, size_t index, const std::string& ffmpeg) {
    auto room_folder = room_path(app, room_id);
    if (!room_folder || !safe_id(recording)) return error("no folder");
    const std::vector<TrackFile> files = track_files(app, room_id, player, capture, "v");
    // files[0] is the init segment and piece i is files[i + 1]. Index 2 therefore needs at least 4
    // files.
    if (files.size() <= index + 1) return error("the video is not all here");
    const std::vector<TrackFile> wanted = {files[0], files[index + 1]};
    // Reading from 0 across both sizes concatenates the init segment and the chosen piece into one
    // playable MP4.
    auto bytes = read_pieces_range(wanted, 0, files[0].size + files[index + 1].size);
    if (!bytes) return error(bytes.error());

    const fs::path target = thumbnail_path(*room_folder, recording);
    if (!target.has_parent_path()) return error("no folder");
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return error(ec.message());
    // The temporary files sit in the target's directory, so the final rename stays within one
    // directory.
    const fs::path tmp_mp4 = target.parent_path() / (std::string(recording) + ".tmp.mp4");
    const fs::path tmp_jpg = target.parent_path() / (std::string(recording) + ".tmp.jpg");
    if (Status written = write_new_file(tmp_mp4, *bytes); !written) return written;

    // ffmpeg runs at below-normal priority with a 30 s limit.
    auto ran = run_captured(Command(ffmpeg, thumbnail_ffmpeg_args(tmp_mp4, tmp_jpg)), below_normal_priority,
                            thumbnail_ffmpeg_limit);
    // The MP4 is removed whether or not ffmpeg succeeded.
    fs::remove(tmp_mp4, ec);
    if (!ran) {
        fs::remove(tmp_jpg, ec);
        return error(ran.error());
    }
    // ffmpeg can exit cleanly without writing a picture; that case counts as a failure.
    if (!fs::exists(tmp_jpg, ec)) return error("no picture");
    fs::rename(tmp_jpg, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp_jpg, ignored);
        return error(ec.message());
    }
    return {};
}

bool thumbnail_cycle(App& app, ThumbnailPass& last, const std::string& ffmpeg, Instant now) {
    // A relative or empty ffmpeg path means no cycle, and `last` is left unchanged.
    if (ffmpeg.empty() || !fs::path(ffmpeg).is_absolute()) return false;
    auto room = active_room_id(app);
    if (!room) return false;

    const std::vector<MemberDigest> digests = member_log_digests(app, *room);
    ThumbnailPass pass;
    pass.room = room;
    pass.members = digest_key(digests);
    pass.files_changed = net::files_changed();
    // The pass is skipped only when room, member digests and file changes all match the last pass
    // and fewer than 600 s have passed since it started.
    if (last.started && last.room == pass.room && last.members == pass.members &&
        last.files_changed == pass.files_changed && now - *last.started < thumbnail_retry_after)
        return false;
    pass.started = now;
    // `last` is stored before the work, so a pass that fails or is cut short still waits for a
    // change or for 600 s.
    last = pass;

    const std::string me = own_id_text(app);
    auto room_folder = room_path(app, *room);
    // With no room folder, the cycle still counts as a full pass.
    if (!room_folder) return true;
    for (const RoomRecording& rec : room_recordings(app, digests)) {
        // An exit stops the pass between recordings.
        if (is_exiting()) break;
        // A recording id names files here: one that could lead out of the room folder is skipped.
        if (!safe_id(rec.id)) continue;
        if (still_recorded(rec)) continue;
        // The key has the same "<room>/<recording>" form that mark_thumbnail_failed takes.
        const std::string key = *room + "/" + rec.id;
        if (blocked(key, now)) continue;
        if (thumbnail_exists(thumbnail_path(*room_folder, rec.id))) continue;

        bool waiting = false;
        auto source = find_source(app, *room, rec, me, waiting);
        if (!source) {
            // No usable source is blocked for 600 s. A recording still waiting for an incomplete
            // player is left unblocked and retried on a later full pass.
            if (!waiting) mark_failed_at(key, now);
            continue;
        }
        Status made = make_thumbnail(app, *room, rec.id, *source->player, source->capture, source->index, ffmpeg);
        if (!made) {
            log_warn("thumbs", "no thumbnail for {}: {}", rec.id, made.error());
            mark_failed_at(key, now);
        }
    }
    return true;
}

void thumbnail_worker(std::shared_ptr<App> app) {
    ThumbnailPass last;
    while (true) {
        // The pause is measured from the end of the last cycle, so a cycle's running time adds to
        // the interval.
        const Instant wake = MonoClock::now() + thumbnail_cycle_pause;
        while (MonoClock::now() < wake) {
            // The exit flag is checked every 250 ms, so the thread returns within about that long
            // once the exit begins.
            if (is_exiting()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        (void)thumbnail_cycle(*app, last, ffmpeg_exe_path(), MonoClock::now());
    }
}

}  // namespace qvn
