/*
 * Turns ffmpeg's fragmented MP4 output into numbered piece files and room-log records, and turns
 * ffmpeg's progress report into capture counters. Each track's output_reader thread feeds socket
 * reads to split_fragments. Its init chunks update the track's timescales, init info and init
 * bytes, and its fragments go to piece_writer. piece_writer dates each fragment from the part's
 * anchor and asks start_piece for a new piece when needed. finish_piece renames the finished .part
 * and appends a seg record, or prunes standby pieces. Per-track state lives in part.tracks[track]
 * under its lock.
 */
#include "record/pieces.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/values.hpp"
#include "platform/fs.hpp"
#include "platform/local_peer.hpp"
#include "record/health.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"

namespace qvn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads a big-endian 32-bit value, the byte order of MP4 box headers.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// p points at a box header; the four type characters follow the four size bytes.
bool type_is(const uint8_t* p, const char* t) { return std::memcmp(p + 4, t, 4) == 0; }

// Attempts every `pause` until one succeeds or `limit` has passed.
template <class F>
bool retry_for(std::chrono::milliseconds limit, std::chrono::milliseconds pause, F&& attempt) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (attempt()) return true;
        // No sleep runs past the deadline; with 500 ms and 50 ms the attempts come about every 50
        // ms for half a second, the first at once.
        if (std::chrono::steady_clock::now() + pause > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

// Loudness values as whole LUFS: halves away from zero, clamped to int32, NaN as 0.
Json loudness_json(const std::vector<double>& values) {
    Json out = Json::array();
    for (double v : values) {
        int64_t i = 0;
        if (!std::isnan(v)) {
            // std::round takes halves away from zero, so -23.5 becomes -24; the double is compared
            // against the limits before the cast, so out-of-range values never reach the
            // conversion.
            double r = std::round(v);
            if (r <= std::numeric_limits<int32_t>::min()) i = std::numeric_limits<int32_t>::min();
            else if (r >= std::numeric_limits<int32_t>::max()) i = std::numeric_limits<int32_t>::max();
            else i = static_cast<int64_t>(r);
        }
        out.push_back(i);
    }
    return out;
}

// The recording a fragment of `track` belongs to (see the session rules): the session's set when
// it is this capture's room and the piece is voice or the session is not a debrief.
std::optional<std::string> recording_for(const CapturePart& part, const PieceEnv& env, int track,
                                         std::optional<SessionView>& session_out) {
    // The session read here goes back to the caller, so start_piece writes the rec record from the
    // same snapshot that chose the set.
    session_out = env.session ? env.session() : std::nullopt;
    if (!session_out || session_out->room_id != part.room_id || !session_out->set) return std::nullopt;
    // Track 1 is the voice track, so in a debrief only voice pieces join the recording and video
    // pieces get no set.
    if (track != 1 && session_out->debrief) return std::nullopt;
    return session_out->set;
}

// Both hooks may be empty; a PieceEnv without them skips the room log or the listing cache.
void append(const PieceEnv& env, const std::string& room, const Json& record) {
    if (env.append_room_record) env.append_room_record(room, record);
}

void forget(const PieceEnv& env, const fs::path& folder) {
    if (env.forget_listing) env.forget_listing(folder);
}

// Steps of a new piece: rec, cap, init.mp4, the ".part" file. Answers the open piece, or none
// (with the encoder-ended flag set) when the piece cannot be made.
std::optional<OpenPiece> start_piece(CapturePart& part, const PieceEnv& env, int track, TrackState& state,
                                     const std::optional<std::string>& set, const std::optional<SessionView>& session,
                                     int64_t t_us) {
    // An empty result means these ids give no track folder; the part is then marked ended, since
    // none of its pieces could be placed.
    auto folder = capture_dir(env.data_dir, part.room_id, set, env.member_id, part.capture_id, track_name(track));
    if (!folder) {
        spdlog::warn("capture {}: no track folder for these ids", part.capture_id);
        part.encoder_ended = true;
        return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) {
        part.encoder_ended = true;
        return std::nullopt;
    }

    if (set && session) {
        // The digest check and the append happen under one hold, so the second track's check comes
        // after the first track's append.
        std::lock_guard g(*env.record_lock);
        bool open = env.set_is_open && env.set_is_open(part.room_id, *set);
        if (!open) {
            std::optional<std::string_view> of;
            if (session->of) of = *session->of;
            Json rec = make_rec_record(part.room_id, *set, t_us, session->by, session->debrief, of, Json::object());
            merge_object(rec, part.descriptor);  // the descriptor's keys win ("voice" of a voice-only part)
            append(env, part.room_id, rec);
        }
    }

    {
        // cap_written is locked before init_info. A cap record is appended only when the pair of
        // init infos differs from the pair last written, so a new init segment on either track
        // yields a fresh cap record.
        std::lock_guard g(part.cap_written.lock);
        std::array<Json, 2> infos;
        {
            std::lock_guard gi(part.init_info.lock);
            infos = part.init_info.value;
        }
        auto& written = part.cap_written.value;
        bool same = written && same_value((*written)[0], infos[0]) && same_value((*written)[1], infos[1]);
        if (!same) {
            std::optional<int64_t> start;
            // The start time is left out of the cap record when the part has no time anchor yet.
            if (auto a = part.time_anchor()) start = a->us;
            Json cap = make_cap_record(part.room_id, part.capture_id, start, infos[0], infos[1], Json::object());
            merge_object(cap, part.descriptor);
            append(env, part.room_id, cap);
            written = infos;
        }
    }

    std::optional<std::vector<uint8_t>> init;
    {
        std::lock_guard g(part.init_bytes.lock);
        init = part.init_bytes.value[track];
    }
    const fs::path init_path = *folder / std::string(init_segment_name);
    struct stat st {};
    // An init.mp4 already in the folder is kept as it is; only a missing one is written, and
    // without init bytes from the stream the piece cannot start.
    if (::stat(init_path.c_str(), &st) != 0) {
        if (!init) {
            part.encoder_ended = true;
            return std::nullopt;
        }
        std::string_view bytes(reinterpret_cast<const char*>(init->data()), init->size());
        // Retries cover a write failure that clears within half a second before the part is marked
        // ended.
        bool ok = retry_for(500ms, 50ms, [&] { return write_file_atomically(init_path, bytes).ok(); });
        if (!ok) {
            part.encoder_ended = true;
            return std::nullopt;
        }
    }

    // Piece numbers grow from last_piece_number; at the uint32 maximum there is no next number, so
    // the part ends instead of wrapping to 0.
    if (state.last_piece_number == std::numeric_limits<uint32_t>::max()) {
        part.encoder_ended = true;
        return std::nullopt;
    }
    const uint32_t n = state.last_piece_number + 1;
    const fs::path part_file = part_path(*folder / piece_name(n));
    // O_TRUNC discards any bytes already in a .part of the same number.
    UniqueFd fd(::open(part_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        part.encoder_ended = true;
        return std::nullopt;
    }
    // The folder's contents changed, so its cached listing is dropped.
    forget(env, *folder);
    state.last_piece_number = n;
    // recent holds the newest piece numbers with the set each was written for, oldest first, at
    // most recent_pieces_kept of them.
    state.recent.push_back({n, set});
    while (state.recent.size() > recent_pieces_kept) state.recent.pop_front();

    OpenPiece piece;
    piece.folder = *folder;
    piece.set = set;
    piece.file = std::move(fd);
    piece.start_us = t_us;
    piece.n = n;
    return piece;
}

}  // namespace

// --- Splitter

Result<std::vector<MediaChunk>> split_fragments(FragmentSplitter& s, Bytes bytes) {
    // Each pass below consumes one whole top-level box starting at off; a box not yet complete
    // stays in pending for the next call.
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
    std::vector<MediaChunk> out;
    size_t off = 0;
    while (true) {
        const size_t left = s.pending.size() - off;
        // Eight bytes hold the 32-bit size and the type.
        if (left < 8) break;
        const uint8_t* p = s.pending.data() + off;
        uint32_t size32 = be32(p);
        uint64_t size;
        // A size of 1 means a 64-bit size follows the type, making a 16-byte header.
        if (size32 == 1) {
            if (left < 16) break;
            size = (uint64_t(be32(p + 8)) << 32) | be32(p + 12);
            if (size < 16) return error("the stream has a box whose 64-bit size is below 16");
        } else {
            // A size of 0, a box running to the end of the stream, is below 8 and so is refused
            // here.
            if (size32 < 8) return error("the stream has a box whose size is below 8");
            size = size32;
        }
        // Checked before waiting for the bytes, so a bogus header fails at once instead of
        // buffering up to its claimed size.
        if (size > max_stream_box_size) return error("the stream has a box larger than 512 MiB");
        if (size > left) break;
        const size_t n = static_cast<size_t>(size);
        // An mdat joins the moof before it. After the first moof, an mdat with no pending moof, or
        // any other box, is dropped.
        if (type_is(p, "mdat") && s.pending_moof) {
            MediaChunk c;
            c.kind = MediaChunk::Kind::fragment;
            c.bytes = std::move(*s.pending_moof);
            s.pending_moof.reset();
            c.bytes.insert(c.bytes.end(), p, p + n);
            out.push_back(std::move(c));
        } else if (type_is(p, "moof")) {
            // The first moof closes the init segment: every box before it is emitted once as the
            // init chunk, ahead of that moof's fragment.
            if (!s.init_done) {
                s.init_done = true;
                MediaChunk c;
                c.kind = MediaChunk::Kind::init;
                c.bytes = std::move(s.init);
                s.init.clear();
                out.push_back(std::move(c));
            }
            // A second moof arriving before an mdat replaces the first.
            s.pending_moof.emplace(p, p + n);
        } else if (!s.init_done) {
            s.init.insert(s.init.end(), p, p + n);
        }
        off += n;
    }
    // Consumed boxes leave the buffer in one erase per call, not one per box.
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(off));
    return out;
}

// --- Piece writer

Json init_info_of(Bytes init) {
    Json info = Json::object();
    info["size"] = static_cast<uint64_t>(init.size());
    info["sha256"] = sha256_hex(init);
    return info;
}

void take_media_chunk(CapturePart& part, const PieceEnv& env, int track, const MediaChunk& chunk) {
    if (chunk.kind == MediaChunk::Kind::fragment) {
        piece_writer(part, env, track, chunk.bytes);
        return;
    }
    // track_timescales leaves out zero timescales, so such a track later falls back to scale 1 in
    // piece_writer.
    TimescaleMap scales = track_timescales(chunk.bytes);
    {
        std::lock_guard g(part.tracks[track].lock);
        part.tracks[track].value.timescales = std::move(scales);
    }
    Json info = init_info_of(chunk.bytes);
    {
        std::lock_guard g(part.init_info.lock);
        part.init_info.value[track] = std::move(info);
    }
    // Kept per track so start_piece can write it into each new folder that lacks init.mp4.
    std::lock_guard g(part.init_bytes.lock);
    part.init_bytes.value[track] = chunk.bytes;
}

void piece_writer(CapturePart& part, const PieceEnv& env, int track, Bytes fragment) {
    // Without an anchor the fragment cannot be dated, so it is dropped unwritten.
    auto anchor = part.anchor_for_track(track);
    if (!anchor) return;
    auto times = fragment_decode_times(fragment);

    auto& slot = part.tracks[track];
    std::lock_guard track_lock(slot.lock);
    TrackState& state = slot.value;
    // A fragment with no traf has no time and is dropped.
    if (times.empty()) return;
    auto it = state.timescales.find(times.front().track_id);
    // Only the first traf dates the fragment: decode_time 180000 at timescale 90000 is 2,000,000
    // µs after the anchor.
    uint32_t scale = it == state.timescales.end() ? 1 : it->second;
    const int64_t t_us = add_saturating(anchor->us, decode_time_us(times.front().decode_time, scale));

    std::optional<SessionView> session;
    std::optional<std::string> set = recording_for(part, env, track, session);

    // A new piece starts when none is open, after 4 fragments, or when the recording this fragment
    // belongs to changed; the old piece then ends at this fragment's time.
    bool new_piece = !state.open || state.open->fragments > 3 || state.open->set != set;
    if (new_piece) {
        finish_piece(part, env, track, state, true, t_us);
        // start_piece may answer none; the fragment is then still timed below but not written.
        state.open = start_piece(part, env, track, state, set, session, t_us);
    }

    // last_fragment_gap is the spacing of the last two fragments, which finish_piece adds when no
    // piece follows.
    if (state.last_fragment_time > 0) state.last_fragment_gap = sub_saturating(t_us, state.last_fragment_time);
    state.last_fragment_time = t_us;

    // A failed piece takes no more fragments; they are lost until a new piece starts.
    if (!state.open || state.open->failed) return;
    OpenPiece& piece = *state.open;
    // Hash and size grow only for fully written fragments, so they describe the .part exactly.
    if (write_all(piece.file.get(), fragment)) {
        piece.sha.update(fragment);
        piece.size += fragment.size();
        piece.fragments += 1;
        return;
    }
    // Keep the whole fragments written so far; later fragments skip this piece.
    piece.failed = true;
    // Truncating back to the last whole fragment keeps the file matching its size and hash; if
    // that fails, fragments = 0 makes finish_piece delete the file.
    if (::ftruncate(piece.file.get(), static_cast<off_t>(piece.size)) != 0) piece.fragments = 0;
    part.encoder_ended = true;
}

void finish_piece(CapturePart& part, const PieceEnv& env, int track, TrackState& state, bool next_follows,
                  int64_t next_t_us) {
    if (!state.open) return;
    // state.open is moved out and reset first, so it is empty even on the early returns below.
    OpenPiece piece = std::move(*state.open);
    state.open.reset();

    std::vector<double> loudness;
    {
        std::lock_guard g(part.sound_writers[track].lock);
        // Loudness gathered while this piece was open goes with its seg record; the swap leaves
        // the sound writer an empty list for the next piece.
        loudness.swap(part.sound_writers[track].value.loudness.values);
    }
    // Closes the descriptor before the rename.
    piece.file.reset();
    const fs::path final_path = piece.folder / piece_name(piece.n);
    const fs::path part_file = part_path(final_path);

    int64_t d_us;
    // With a following piece the duration runs to that piece's start: start 10,000,000 and next
    // 12,000,000 give 2,000,000 µs. Otherwise it runs to the last fragment's start plus the last
    // gap.
    if (next_follows) {
        d_us = sub_saturating(next_t_us, piece.start_us);
    } else {
        d_us = sub_saturating(state.last_fragment_time, piece.start_us);
        if (state.last_fragment_gap > 0) d_us = add_saturating(d_us, state.last_fragment_gap);
    }

    // A failed piece with no whole fragment has nothing worth keeping, so its .part is removed.
    if (piece.failed && piece.fragments == 0) {
        ::unlink(part_file.c_str());
        return;
    }
    // The .part suffix goes only once the piece is whole; the rename is retried for half a second
    // before the piece is left out.
    bool renamed = retry_for(500ms, 50ms, [&] { return ::rename(part_file.c_str(), final_path.c_str()) == 0; });
    if (!renamed) {
        spdlog::warn("could not finish segment {}/{}/{} (renaming its .part failed), so it is left out",
                     part.capture_id, track_name(track), piece_name(piece.n));
        return;
    }
    forget(env, piece.folder);
    // Pieces of a recording get a seg record; pieces without a set are pruned down to the newest
    // few.
    if (piece.set) {
        Json seg = make_seg_record(part.capture_id, track_name(track), piece.n, *piece.set, piece.start_us, d_us,
                                   piece.size, piece.sha.finish_hex());
        if (!loudness.empty()) seg["lus"] = loudness_json(loudness);
        append(env, part.room_id, seg);
    } else {
        prune_standby_pieces(piece.folder, piece.n);
    }
}

void prune_standby_pieces(const fs::path& folder, uint32_t n) {
    if (!is_under_standby(folder)) return;
    // With n = 10, pieces 0 to 3 go and 4 to 10 stay; returning for n <= 6 also keeps n - 6 from
    // wrapping below 0.
    if (n <= 6) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // Only the plain form "<digits>.m4s[.part]".
        if (name.starts_with('+')) continue;
        auto k = piece_number(name);
        if (k && *k < n - 6) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

void prune_standby_captures(const fs::path& track_folder) {
    const fs::path capture = track_folder.parent_path();
    const fs::path member = capture.parent_path();
    // A path too short to have track, capture and member levels is refused before any folder is
    // listed.
    if (track_folder.filename().empty() || capture.filename().empty() || member.filename().empty()) return;
    if (!is_under_standby(track_folder)) return;
    const std::string keep = capture.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(member, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only entries named like capture ids are removed, and the new capture itself is skipped.
        if (!is_capture_id(name) || name == keep) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

// --- Threads

namespace {

// ffmpeg's connection (a stranger's is closed), polled every 20 ms; none once the part stops.
UniqueFd accept_local_connection(int listen_fd, const CapturePart& part) {
    auto conn = accept_from_process(listen_fd, part.pid, [&] { return part.stopping.load(); });
    return conn ? std::move(*conn) : UniqueFd();
}

}  // namespace

void output_reader(std::shared_ptr<CapturePart> part, const PieceEnv& env, int track, int listen_fd) {
    // Takes ownership of listen_fd, so it is closed on every exit of the thread.
    UniqueFd listener(listen_fd);
    UniqueFd conn = accept_local_connection(listener.get(), *part);
    if (conn.valid()) {
        FragmentSplitter splitter;
        // Reads up to 64 KiB at a time; the splitter keeps any box that spans reads.
        std::vector<uint8_t> buf(65536);
        while (true) {
            ssize_t r = ::read(conn.get(), buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            // Output on track 0, or on the only track of a voice-only part, marks the encoder as
            // started and no longer awaited.
            if (track == 0 || part->voice_only) {
                std::lock_guard g(part->timing.lock);
                auto& t = part->timing.value;
                t.output_awaited_since.reset();
                if (!t.started) t.started = std::chrono::steady_clock::now();
            }
            auto chunks = split_fragments(splitter, Bytes(buf.data(), static_cast<size_t>(r)));
            if (!chunks) {
                spdlog::warn("capture {} track {}: {}", part->capture_id, track_name(track), chunks.error());
                // A malformed stream ends the reading; the open piece is still finished below.
                break;
            }
            for (const auto& c : *chunks) take_media_chunk(*part, env, track, c);
        }
        conn.reset();
    }
    {
        std::lock_guard g(part->tracks[track].lock);
        // Runs even when no connection came; with next_follows false, the last piece's length
        // comes from the last fragment gap.
        finish_piece(*part, env, track, part->tracks[track].value, false, 0);
    }
    // A stop requested on the part is not an encoder failure; any other end of the stream is.
    if (!part->stopping) part->encoder_ended = true;
}

namespace {

std::optional<uint64_t> parse_count(std::string_view v) {
    // Takes an optional leading '+' and decimal digits only: "+120" gives 120, while "12a", "" or
    // a value past uint64 give none.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(out, 10u, &out) || __builtin_add_overflow(out, uint64_t(c - '0'), &out))
            return std::nullopt;
    }
    return out;
}

}  // namespace

void progress_line(CapturePart& part, const PieceEnv& env, ProgressState& state, std::string_view line) {
    if (line.starts_with("progress=")) {
        // A progress= line closes one report block. frame and dup_frames are running totals, so
        // real pictures are frame - dup_frames and only the growth over the stored totals is
        // counted: frame 300 and dup 20 after stored 250 frames and 240 pictures add 50 encoded
        // and 40 pictures.
        const uint64_t real = state.frame > state.dup_frames ? state.frame - state.dup_frames : 0;
        {
            std::lock_guard g(part.picture_stats.lock);
            auto& st = part.picture_stats.value;
            const uint64_t encoded = state.frame > st.frames ? state.frame - st.frames : 0;
            const uint64_t pictures = real > st.pictures ? real - st.pictures : 0;
            if (env.counters) {
                env.counters->frames_encoded += encoded;
                env.counters->frames_captured += pictures;
                env.counters->pictures_arrived += pictures;
            }
            if (real > st.pictures) {
                st.newest_picture_at = std::chrono::steady_clock::now();
                // The recorder's last_picture_at is taken inside the statistics lock, as the
                // lock order says.
                if (env.picture_arrived) env.picture_arrived();
            }
            // max keeps the stored totals from going back, so a report with smaller numbers counts
            // nothing twice.
            st.frames = std::max(state.frame, st.frames);
            st.pictures = std::max(real, st.pictures);
        }
        return;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    auto key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key != "frame" && key != "dup_frames") return;
    auto n = parse_count(value);
    if (!n) return;
    (key == "frame" ? state.frame : state.dup_frames) = *n;
}

void progress_reader(std::shared_ptr<CapturePart> part, const PieceEnv& env, int fd) {
    UniqueFd in(fd);
    ProgressState state;
    std::string line;
    std::vector<char> buf(8192);
    while (true) {
        ssize_t r = ::read(in.get(), buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            if (buf[i] != '\n') {
                // A line longer than any progress key is of no use; keep it bounded.
                if (line.size() < 4096) line.push_back(buf[i]);
                continue;
            }
            // Drops the carriage return of a CRLF line ending.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            progress_line(*part, env, state, line);
            line.clear();
        }
    }
}

Result<FileHash> hash_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return error(os_error_text(errno));
    FileHash out;
    Sha256 sha;
    // Reads 1 MiB at a time, so memory stays fixed whatever the file size.
    std::vector<uint8_t> buf(1 << 20);
    while (true) {
        ssize_t r = ::read(fd.get(), buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return error(os_error_text(errno));
        if (r == 0) break;
        sha.update(Bytes(buf.data(), static_cast<size_t>(r)));
        out.size += static_cast<uint64_t>(r);
    }
    out.sha256 = sha.finish_hex();
    return out;
}

}  // namespace qvn
