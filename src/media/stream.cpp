/*
 * Answers the page's scheme requests for thumbnails, recorded tracks and live tracks.
 * serve_scheme_request percent-decodes the path and splits it on "/". It checks every id before
 * the id names a folder, then passes track requests to serve_track. serve_track returns a JSON
 * index of the folder, the init segment, or one piece's bytes from a byte offset. track_index
 * dates each piece by its first fragment's decode time and the timescales read from the init file,
 * keeping piece starts in a process-wide cache keyed by listing key and checked against the file
 * size. Every failure becomes an empty 404 built by scheme_response.
 */
#include "media/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "api/http.hpp"
#include "base/files.hpp"
#include "net/listings.hpp"
#include "net/live_source.hpp"
#include "net/track_files.hpp"
#include "record/media.hpp"
#include "roomlog/record_readers.hpp"
#include "rooms/paths.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

using StartCache = PieceStartCache;

// An unsigned decimal number with an optional leading "+" and nothing else, at most `max`.
std::optional<uint64_t> plain_number(std::string_view text, uint64_t max) {
    // Only one sign is stripped: a lone "+" leaves an empty view, which the next check rejects,
    // and "++5" fails in the digit loop.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        // Overflow is checked before multiplying, since value * 10 + digit <= max exactly when
        // value <= (max - digit) / 10 in integer division. With max 4294967295, value 429496729
        // and digit 5 gives 4294967290 / 10 = 429496729, so it is allowed; digit 6 gives
        // 429496728, so it is rejected.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Splits on every "/" and keeps empty parts, so there is always at least one part: "" gives {""},
// "a//b" gives {"a","","b"} and "a/" gives {"a",""}. The router depends on front() existing and on
// exact part counts, so a trailing slash leads to a 404.
std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// The request URI's path (leading "/" kept) and query; scheme and authority are dropped.
std::pair<std::string_view, std::optional<std::string_view>> path_and_query(std::string_view uri) {
    if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
        uri.remove_prefix(scheme_end + 3);
        size_t path_start = uri.find_first_of("/?#");
        uri.remove_prefix(path_start == std::string_view::npos ? uri.size() : path_start);
    }
    // The fragment is cut before the query is split, so "a?from=3#x" yields the query "from=3".
    if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
    auto q = uri.find('?');
    if (q == std::string_view::npos) return {uri, std::nullopt};
    return {uri.substr(0, q), uri.substr(q + 1)};
}

// `from` of the query: only a query that is exactly "from=<number>" gives one.
uint64_t from_of(const std::optional<std::string_view>& query) {
    // A query of "from=12&x=1" fails plain_number on '&' and gives 0. An absent or malformed query
    // always means starting from 0.
    if (!query || !query->starts_with("from=")) return 0;
    return plain_number(query->substr(5), UINT64_MAX).value_or(0);
}

SchemeResponse not_found() { return scheme_response(404, "text/plain", "no-store", {}); }

// The open file from `from` to its end; none when it is shorter than `from` or a read fails.
std::optional<std::string> read_from(int fd, uint64_t from) {
    // Only regular files are served. A `from` equal to the size gives an empty body rather than
    // none.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) < from) return std::nullopt;
    std::string out;
    std::string chunk(64 * 1024, '\0');
    uint64_t at = from;
    while (true) {
        // pread reads at an explicit offset in 64 KiB chunks until it returns 0, so bytes appended
        // after the fstat size check are included too.
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), off_t(at));
        // A read interrupted by a signal is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(chunk.data(), size_t(n));
        at += uint64_t(n);
    }
}

std::optional<std::string> read_file_from(const fs::path& path, uint64_t from) {
    // The descriptor is closed on every path after a successful open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = read_from(fd, from);
    ::close(fd);
    return out;
}

// The start of a piece's first whole fragment; none when it holds none yet. An error when neither
// the listed path nor its final name can be read.
Result<std::optional<std::pair<uint64_t, uint32_t>>> read_piece_start(const fs::path& path) {
    auto fragments = read_file_fragments(path);
    // When the listed path cannot be read, the same name without its last extension is tried,
    // which covers a ".part" file that has since been given its final name. A path with no
    // extension is unchanged by replace_extension, so its error is returned at once.
    if (!fragments) {
        fs::path final_name = path;
        final_name.replace_extension();
        if (final_name == path) return error(fragments.error());
        fragments = read_file_fragments(final_name);
        if (!fragments) return error(fragments.error());
    }
    // A readable file with no fragment times, or no complete length, gives an engaged Result
    // holding an empty optional. This means "no whole fragment yet" and is kept distinct from a
    // read error.
    if (fragments->times.empty() || fragments->complete_length == 0)
        return std::optional<std::pair<uint64_t, uint32_t>>();
    const FragmentTime& first = fragments->times.front();
    return std::optional(std::pair(first.decode_time, first.track_id));
}

}  // namespace

PieceStartCache& piece_start_cache() {
    // The function-local static is initialised once, thread-safely, on first call. It is never
    // deleted, so no destructor runs at exit.
    static auto* cache = new PieceStartCache;  // scheme threads may still run during exit
    return *cache;
}

StreamHooks& stream_hooks() {
    // peer_live_capture stays empty until it is assigned, and find_live_stream tests it before
    // calling.
    static StreamHooks hooks;
    return hooks;
}

SchemeResponse scheme_response(int status, std::string_view content_type, std::string_view cache_control,
                               std::string body) {
    // Every scheme response carries the same three headers: its content type, a wildcard CORS
    // origin and the given cache policy.
    SchemeResponse r;
    r.status = status;
    r.headers = {{"Content-Type", std::string(content_type)},
                 {"Access-Control-Allow-Origin", "*"},
                 {"Cache-Control", std::string(cache_control)}};
    r.body = std::move(body);
    return r;
}

std::string track_index(StartCache& starts, const fs::path& folder, bool live, uint64_t from) {
    // The first listed file is treated as the init segment: its bytes give the timescales, and the
    // piece loop starts at index 1.
    const std::vector<TrackFile> files = track_piece_list(folder, live);
    std::set<uint32_t> zero_tracks;
    TimescaleMap timescales;
    if (!files.empty()) {
        auto init = read_file_bytes(files.front().path);
        // When the init file cannot be read, the timescales stay empty and every piece is dated
        // with scale 1.
        if (init) {
            timescales = track_timescales(
                Bytes(reinterpret_cast<const uint8_t*>(init->data()), init->size()), &zero_tracks);
        }
    }

    // Here `from` is a piece number, not a byte offset. Pieces numbered below it are skipped, and
    // the skip stops at the first unnumbered name. With pieces 1..5 and from=3, i points at piece
    // 3.
    size_t i = files.empty() ? 0 : 1;
    while (i < files.size()) {
        auto n = piece_number(files[i].path.filename().string());
        if (!n || *n >= from) break;
        ++i;
    }
    // This records whether any piece was at or after `from` before the loop consumes i.
    const bool any_left = i < files.size();
    bool ended = false;
    Json segs = Json::array();
    // Listing stops at the first unnumbered name, unreadable start, piece without a whole
    // fragment, or zero-timescale track. `ended` then keeps the index from being marked open.
    for (; i < files.size(); ++i) {
        const TrackFile& file = files[i];
        auto n = piece_number(file.path.filename().string());
        if (!n) {
            ended = true;
            break;
        }
        // Held for this one piece: lookup, read on a miss, insert.
        auto start = starts.with([&](std::map<fs::path, PieceStart>& cache)
                                     -> std::optional<std::optional<std::pair<uint64_t, uint32_t>>> {
            const fs::path key = net::listing_key(file.path);
            // A hit counts only when the recorded size equals the listed size, so a piece that has
            // grown is read again.
            if (auto hit = cache.find(key); hit != cache.end() && hit->second.size == file.size) return hit->second.start;
            // Clearing the whole map once it exceeds the limit bounds memory. With 65536 it holds
            // at most 65537 entries, and the next miss empties it.
            if (cache.size() > piece_start_cache_limit) cache.clear();
            auto read = read_piece_start(file.path);
            // Read errors are not cached, so the next request tries again.
            if (!read) return std::nullopt;
            cache[key] = PieceStart{file.size, *read};
            return *read;
        });
        if (!start || !*start) {
            ended = true;
            break;
        }
        const auto [decode_time, track_id] = **start;
        // A track that declares a timescale of 0 cannot be dated: the list ends before it.
        if (zero_tracks.count(track_id)) {
            ended = true;
            break;
        }
        auto scale = timescales.find(track_id);
        // A track missing from the timescale map is converted with scale 1.
        const int64_t t_us = decode_time_us(decode_time, scale == timescales.end() ? 1 : scale->second);
        segs.push_back(Json{{"len", file.size}, {"n", *n}, {"t_us", t_us}});
    }
    // The index is open only when the loop reached the end without stopping, at least one piece
    // was at or after `from`, and the last listed file has a ".part" extension.
    const bool open = !ended && any_left && files.size() > 1 && files.back().path.extension() == ".part";
    return to_json_text(Json{{"open", open}, {"segs", std::move(segs)}});
}

std::optional<std::pair<std::string, std::string>> serve_track(StartCache& starts, const fs::path& folder, bool live,
                                                               std::string_view content_type, std::string_view file,
                                                               uint64_t from) {
    // For "index", `from` is a piece number; for "init" and pieces, it is a byte offset.
    if (file == "index") return std::pair(std::string("application/json"), track_index(starts, folder, live, from));
    std::optional<std::string> body;
    if (file == "init") {
        body = read_file_from(folder / init_segment_name, from);
    } else {
        // Piece names are 32-bit decimal numbers. "+7" and "07" both name piece 7.
        auto n = plain_number(file, UINT32_MAX);
        if (!n) return std::nullopt;
        const fs::path piece = folder / piece_name(uint32_t(*n));
        int fd = ::open(piece.c_str(), O_RDONLY | O_CLOEXEC);
        // The finished name is tried first, then the name that part_path gives the piece.
        if (fd < 0) fd = ::open(part_path(piece).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        body = read_from(fd, from);
        ::close(fd);
    }
    if (!body) return std::nullopt;
    return std::pair(std::string(content_type), std::move(*body));
}

std::optional<LiveStream> find_live_stream(App& app, std::string_view room_id, std::string_view member_id) {
    std::optional<PeerLiveCapture> found;
    // The own member is found from local recording info, which must be for this room; other
    // members are found through the peer hook.
    if (member_id == own_id_text(app)) {
        auto info = net::live_recording_info(app);
        if (!info || info->room_id != room_id) return std::nullopt;
        PeerLiveCapture own{info->capture_id, info->start_us, std::nullopt};
        // The recording of the newest picture piece; none while on standby.
        if (!info->pieces[0].empty()) own.recording_id = info->pieces[0].back().set;
        found = std::move(own);
    } else if (auto& peer = stream_hooks().peer_live_capture) {
        found = peer(app, std::string(member_id));
        // A peer capture with an empty id counts as no live capture.
        if (found && found->capture_id.empty()) found.reset();
    }
    if (!found) return std::nullopt;
    // capture_dir may refuse the folder, and then there is no stream. Live streams always use the
    // "v" track folder.
    auto folder = capture_dir(app, room_id, found->recording_id, member_id, found->capture_id, "v");
    if (!folder) return std::nullopt;
    return LiveStream{std::move(*folder), std::move(found->capture_id), found->start_us};
}

std::optional<Json> live_stream_info(App& app, const std::string& room_id, const std::string& member_id) {
    auto stream = find_live_stream(app, room_id, member_id);
    if (!stream) return std::nullopt;
    const std::vector<TrackFile> files = track_piece_list(stream->folder, true);
    // At least the init file plus one piece must exist.
    if (files.size() < 2) return std::nullopt;
    uint64_t size = 0;
    // The size sums every listed file, the init segment included.
    for (const TrackFile& f : files) size += f.size;
    return Json{{"path", "live/" + room_id + "/" + member_id + "/" + stream->capture_id},
                {"size", size},
                {"start_us", stream->start_us ? Json(*stream->start_us) : Json(nullptr)}};
}

SchemeResponse serve_scheme_request(App& app, const SchemeRequest& request) {
    auto [raw_path, query] = path_and_query(request.uri);
    while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
    // The whole path is decoded once before splitting, so an encoded "%2F" becomes a separator. A
    // failed decode is a 404.
    auto decoded = percent_decode(raw_path, false);
    if (!decoded) return not_found();
    const std::vector<std::string_view> parts = split_parts(*decoded);
    const std::string_view route = parts.front();

    // Thumbnails ignore `from` and may be cached for an hour, unlike the no-store track answers.
    if (route == "thumb" && parts.size() == 3) {
        if (!safe_id(parts[1]) || !safe_id(parts[2])) return not_found();
        auto room = room_path(app, parts[1]);
        if (!room) return not_found();
        auto bytes = read_file_bytes(thumbnail_path(*room, parts[2]));
        if (!bytes) return not_found();
        return scheme_response(200, "image/jpeg", "max-age=3600", std::move(*bytes));
    }

    const uint64_t from = from_of(query);
    std::optional<std::pair<std::string, std::string>> served;
    if (route == "set" && parts.size() == 7) {
        const auto room = parts[1], set = parts[2], member = parts[3], track = parts[4], capture = parts[5];
        // Each id is checked by its own rule before any of them is used to build a folder path.
        if (!safe_id(room) || !safe_id(set) || !is_node_id_key(member) || !is_track(track) || !is_capture_id(capture))
            return not_found();
        auto folder = capture_dir(app, room, std::string(set), member, capture, track);
        if (!folder) return not_found();
        // The "m" track is served as audio/mp4; every other track is served as video/mp4.
        served = serve_track(piece_start_cache(), *folder, false, track == "m" ? "audio/mp4" : "video/mp4",
                             parts[6], from);
    } else if (route == "live" && parts.size() == 5) {
        const auto room = parts[1], member = parts[2], capture = parts[3];
        if (!safe_id(room) || !is_node_id_key(member) || !is_capture_id(capture)) return not_found();
        auto stream = find_live_stream(app, room, member);
        // The capture must be the member's current one, so a URL for an earlier capture gives a
        // 404 once a new capture starts.
        if (!stream || stream->capture_id != capture) return not_found();
        served = serve_track(piece_start_cache(), stream->folder, true, "video/mp4", parts[4], from);
    }
    if (!served) return not_found();
    return scheme_response(200, served->first, "no-store", std::move(served->second));
}

}  // namespace qvn
