/*
 * Answers a request for recorded pieces of one capture track by streaming them as frames. Each
 * chunk carries its piece number and length, and a zero-length frame closes a piece.
 * serve_recording_pieces admits the request, picks a send lane and stream priority, may send the
 * init piece 0, then walks the pieces from "from" (default 1) through "to". send_piece reads one
 * piece file in chunks, yields between lanes through the App's two hold instants, paces each write
 * and follows a live piece's file while it grows. Served carries the per-request state that both
 * share.
 */
#include "net/piece_stream.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "net/flow.hpp"
#include "net/holdings.hpp"
#include "net/live.hpp"
#include "net/live_source.hpp"
#include "net/pacing.hpp"
#include "net/peer_requests.hpp"
#include "net/peer_table.hpp"
#include "net/relays.hpp"
#include "platform/process.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

namespace fs = std::filesystem;

// The piece number takes bytes 0–3 and the length bytes 4–7, each least significant byte first: n
// = 0x01020304 is written as 04 03 02 01.
std::array<uint8_t, piece_header_size> piece_frame_header(uint32_t n, uint32_t length) {
    std::array<uint8_t, piece_header_size> out{};
    for (int i = 0; i < 4; ++i) {
        out[i] = uint8_t(n >> (8 * i));
        out[4 + i] = uint8_t(length >> (8 * i));
    }
    return out;
}

PieceFrameHeader read_piece_frame_header(const uint8_t* p) {
    PieceFrameHeader h;
    for (int i = 0; i < 4; ++i) {
        h.n |= uint32_t(p[i]) << (8 * i);
        h.length |= uint32_t(p[4 + i]) << (8 * i);
    }
    return h;
}

asio::awaitable<Status> write_piece_frame(quic::BiStream& stream, uint32_t n, const uint8_t* data, size_t length) {
    // Header and data go out in one write without finishing the stream; with length 0 this is the
    // end-of-piece frame, and data may then be null.
    std::vector<uint8_t> frame(piece_header_size + length);
    auto header = piece_frame_header(n, uint32_t(length));
    std::memcpy(frame.data(), header.data(), header.size());
    if (length > 0) std::memcpy(frame.data() + piece_header_size, data, length);
    co_return co_await stream.write(std::move(frame), false, quic::no_deadline);
}

CaptureRef read_capture_ref(const Json& request) {
    CaptureRef ref;
    ref.room = text_of(request, "room");
    ref.owner = text_of(request, "owner");
    ref.capture = text_of(request, "capture");
    ref.series = text_of(request, "series");
    auto set = string_field(request, "set");
    // A set that safe_id rejects stays unset, which then fails admission for another member's
    // history.
    if (set && safe_id(*set)) ref.set = *set;
    return ref;
}

// Voice ("m") goes one step ahead of other tracks in the same lane; urgency_for turns 2, 1, -1, -2
// and -3 into urgencies 1, 2, 4, 5 and 6.
int lane_priority(SendLane lane, const std::string& series) {
    const bool voice = series == "m";
    switch (lane) {
        case SendLane::live_session: return voice ? 2 : 1;
        case SendLane::history: return voice ? -1 : -2;
        case SendLane::live_other: return -3;
    }
    return 0;
}

namespace {

struct Served {
    App& app;
    std::shared_ptr<quic::PeerConn> conn;
    std::shared_ptr<quic::BiStream> stream;
    // Held by reference, so the request must outlive this struct; in serve_recording_pieces it is
    // a coroutine parameter and lives in the frame.
    const Json& request;
    CaptureRef ref;
    bool live = false;
    PieceFlowBase base;
    ServeHooks hooks;
    asio::steady_timer timer;

    bool on_relay() const {
        // A path_kind hook, when given, takes the place of the connection's own path lookup.
        const std::string kind = hooks.path_kind ? hooks.path_kind() : path_kind(conn.get()).path;
        return kind == "relay";
    }
    // The requester stopped reading, or the connection is gone: nothing more can arrive there.
    bool requester_gone() const { return stream->peer_stopped_code().has_value() || conn->close_reason().has_value(); }
    asio::awaitable<void> sleep(MonoClock::duration d) {
        timer.expires_after(d);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // The live capture still is the one asked for.
    bool still_live() {
        auto info = live_recording_info(app);
        return info && info->room_id == ref.room && info->capture_id == ref.capture;
    }
};

std::optional<uint64_t> regular_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return uint64_t(st.st_size);
}

// Sends piece n from `offset`: answers whether its end frame went out.
asio::awaitable<Result<bool>> send_piece(Served& s, uint32_t n, const fs::path& final_path, SendLane lane,
                                         uint64_t offset, bool live) {
    const fs::path part = part_path(final_path);
    UniqueFd fd(::open(final_path.c_str(), O_RDONLY | O_CLOEXEC));
    // Falls back to the part file while the piece is still being written; with neither present the
    // piece ends as not sent, without an error.
    if (!fd.valid()) fd = UniqueFd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) co_return false;
    if (::lseek(fd.get(), off_t(offset), SEEK_SET) < 0) co_return error(os_error_text(errno));
    auto guard = note_flow("out", n, s.base);
    uint64_t sent = offset;
    std::vector<uint8_t> buf(piece_chunk_max);
    for (;;) {
        ssize_t r = ::read(fd.get(), buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) co_return error(os_error_text(errno));
        if (r > 0) {
            // History yields to live pieces of a session, live pieces outside one to history.
            const Locked<std::optional<Instant>>* yield_to =
                lane == SendLane::history ? &s.app.hold_a : lane == SendLane::live_other ? &s.app.hold_b : nullptr;
            while (yield_to && is_recent_instant(*yield_to)) co_await s.sleep(lane_yield_pause);
            const Instant started = MonoClock::now();
            auto written = co_await write_piece_frame(*s.stream, n, buf.data(), size_t(r));
            if (!written) co_return error(written.error());
            const Instant done = MonoClock::now();
            // Each write stamps the hold that the lane below waits on: hold_a for history, hold_b
            // for live_other. live_other stamps neither, so nothing waits for it.
            if (lane == SendLane::live_session) s.app.hold_a.set(done);
            else if (lane == SendLane::history) s.app.hold_b.set(done);
            note_slow_send(s.base, done - started);
            sent += uint64_t(r);
            // send_paced gets true for every lane but live_session.
            co_await send_paced(s.app, uint64_t(r), lane != SendLane::live_session, started);
            continue;
        }
        // End of what the file holds now.
        if (regular_size(final_path) == std::optional<uint64_t>(sent)) {
            auto end = co_await write_piece_frame(*s.stream, n, nullptr, 0);
            if (!end) co_return error(end.error());
            guard->complete = true;
            co_return true;
        }
        // A live piece still being written is followed while it grows; a requester that stopped
        // reading ends the wait.
        if (!live || s.requester_gone() || !s.still_live() || (!regular_size(final_path) && !regular_size(part)))
            co_return false;
        // After the pause the read resumes on the same descriptor and position, picking up any
        // bytes appended meanwhile.
        co_await s.sleep(live_poll);
    }
}

// Piece number -> recorded size of the owner's pieces of this track in the recording, and
// whether the recording has that owner at all; with the init entry when its cap record gives one.
struct HeldPieces {
    bool holder = false;
    std::map<uint32_t, uint64_t> sizes;
    std::optional<ExpectedFile> init;
};

HeldPieces held_pieces(App& app, const CaptureRef& ref) {
    HeldPieces out;
    auto digests = member_log_digests(app, ref.room);
    for (const RoomRecording& rec : recordings_of_room(digests)) {
        if (rec.id != *ref.set) continue;
        for (const RecordingPlayer& player : rec.players) {
            if (player.owner != ref.owner) continue;
            out.holder = true;
            // Stops at the first player of the set with this owner, and for a repeated piece
            // number the first size is kept.
            for (const Seg& seg : *player.segs)
                if (seg.capture == ref.capture && seg.series == ref.series) out.sizes.emplace(seg.n, seg.size);
            out.init = init_entry(player, ref.capture, ref.series);
            return out;
        }
    }
    return out;
}

bool init_piece_ready(const HeldPieces& held, const fs::path& folder) {
    if (!held.holder) return false;
    // The init piece must match the size the cap record gives, when it gives one.
    return held.init ? has_piece(folder, 0, held.init->size) : has_piece(folder, 0);
}

}  // namespace

asio::awaitable<Status> serve_recording_pieces(App& app, std::shared_ptr<quic::PeerConn> conn,
                                               std::shared_ptr<quic::BiStream> stream, Json request,
                                               ServeHooks hooks) {
    // Built from named values: GCC 12 mishandles temporaries that sit in a statement with a co_await.
    auto executor = co_await asio::this_coro::executor;
    CaptureRef capture_ref = read_capture_ref(request);
    Served s{app, conn, stream, request, std::move(capture_ref), flag_of(request, "live"), {}, std::move(hooks),
             asio::steady_timer(executor)};
    const CaptureRef& ref = s.ref;
    const std::string own_text = own_id_text(app);
    const bool own = ref.owner == own_text;

    // Admission: any "no" is an empty answer.
    if (active_room_id(app) != std::optional<std::string>(ref.room)) co_return Status{};
    if (!reads_as_node_id(ref.owner) || !is_track(ref.series) || !is_capture_id(ref.capture)) co_return Status{};
    // Live pieces are served only by their owner, and another member's history needs a set naming
    // the recording.
    if (s.live ? !own : !(own || ref.set)) co_return Status{};
    if (ref.series == "v" && s.on_relay()) co_return Status{};  // picture pieces never go through a relay

    // Evaluated again for each live piece, so a recording session that starts or ends mid-stream
    // moves the stream between lanes and priorities.
    auto live_lane = [&] { return in_recording_session(app) ? SendLane::live_session : SendLane::live_other; };
    SendLane lane = s.live ? live_lane() : SendLane::history;
    stream->set_priority(urgency_for(lane_priority(lane, ref.series)));
    s.base = piece_flow_base(conn->remote_node_id(), request);
    auto folder = capture_dir(app, ref.room, ref.set, ref.owner, ref.capture, ref.series);
    if (!folder) co_return Status{};
    HeldPieces held;
    // Own pieces are served from the folder as found, another member's only as the recording lists
    // them.
    if (!own) held = held_pieces(app, ref);

    if (flag_of(request, "init")) {
        if (!own && !init_piece_ready(held, *folder)) co_return Status{};
        auto sent = co_await send_piece(s, 0, *folder / std::string(init_segment_name), lane, 0, false);
        if (!sent) co_return Status(error(sent.error()));
        // An init piece that cannot be sent ends the answer before any numbered piece.
        if (!*sent) co_return Status{};
    }

    auto from_field = uint_field(request, "from");
    auto to_field = uint_field(request, "to");
    // Only the low 32 bits of "from" and "to" count, so 0x100000005 reads as 5. Numbering starts
    // at 1 by default, piece 0 being the init piece.
    uint32_t n = from_field ? uint32_t(*from_field & 0xffffffffu) : 1;
    std::optional<uint32_t> to;
    if (to_field) to = uint32_t(*to_field & 0xffffffffu);
    // The byte offset "at" applies to the first piece only and is reset after each piece sent.
    uint64_t offset = count_of(request, "at");
    const size_t track = ref.series == "m" ? 1 : 0;

    for (;;) {
        if (to && n > *to) break;
        // Checked before each piece and not only at admission, so a stream whose path turns to a
        // relay stops.
        if (ref.series == "v" && s.on_relay()) break;
        const fs::path piece = *folder / piece_name(n);
        bool live_piece = false;
        if (own && !s.live) {
            // Own history needs the final file; a piece that exists only as a part file is not
            // served here.
            if (!regular_size(piece)) break;
        } else if (!own) {
            auto size = held.sizes.find(n);
            if (size == held.sizes.end() || !has_piece(*folder, n, size->second)) break;
        } else {
            auto info = live_recording_info(app);
            if (!info || info->room_id != ref.room || info->capture_id != ref.capture) break;
            const auto& list = info->pieces[track];
            if (list.empty() || list.back().n < n) {
                // Not written yet: wait for it while the requester still listens.
                if (s.requester_gone()) break;
                co_await s.sleep(live_poll);
                continue;
            }
            // Stops when the newest listed piece is two or more ahead: with the newest at 12, n 10
            // stops while n 11 is sent.
            if (list.back().n >= n && list.back().n - n >= 2) {
                // The requester fell behind; it asks again from the newest piece.
                if (ref.series == "v") log_live_restart(app, conn->remote_node_id());
                break;
            }
            bool listed = false;
            // The piece must be in the track's recent list with the same set as the request.
            for (const RecentPiece& p : list) listed = listed || (p.n == n && p.set == ref.set);
            if (!listed) break;
            lane = live_lane();
            stream->set_priority(urgency_for(lane_priority(lane, ref.series)));
            live_piece = true;
        }
        auto sent = co_await send_piece(s, n, piece, lane, offset, live_piece);
        if (!sent) co_return Status(error(sent.error()));
        // Stopping at UINT32_MAX keeps n from wrapping to 0.
        if (!*sent || n == UINT32_MAX) break;
        ++n;
        offset = 0;
    }
    co_return Status{};
}

}  // namespace qvn::net
