/*
 * Builds and reads the "live" exchange between members. answer_live turns this PC's recorder state
 * into a sharing answer. send_live_watch sends the request, reads whatever comes back through
 * read_sharing_answer and stores the result in the member's peer entry. The helpers in the
 * anonymous namespace make each malformed field fall back to 0 or none rather than rejecting the
 * whole answer. watching_since and window_watches read the window's watch list under its own lock,
 * and log_live_restart writes a note only when peer_mark allows one.
 */
#include "net/live.hpp"

#include <limits>

#include "app/debug_note.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "net/live_source.hpp"
#include "net/peer_requests.hpp"
#include "net/peer_table.hpp"
#include "record/capture_state.hpp"
#include "record/capture_view.hpp"
#include "rooms/room.hpp"

namespace qvn::net {

namespace {

// An unsigned integer below 2^32, else 0.
uint32_t piece_number_of(const Json& value) {
    // A JSON integer may be held as unsigned or as signed, and both forms are accepted, so an
    // unsigned 7 and a signed 7 both give 7.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        // Anything above the 32-bit maximum, for example 4294967296, becomes 0, the same value a
        // missing number gives.
        return n <= std::numeric_limits<uint32_t>::max() ? uint32_t(n) : 0;
    }
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        // Negative values such as -1 also become 0.
        return n >= 0 && n <= int64_t(std::numeric_limits<uint32_t>::max()) ? uint32_t(n) : 0;
    }
    return 0;
}

std::optional<std::string> recording_of(const Json& value) {
    // A value that is not a string, or a string safe_id rejects, gives none rather than an error.
    if (!value.is_string() || !safe_id(value.get<std::string>())) return std::nullopt;
    return value.get<std::string>();
}

const Json& element(const Json& list, size_t i) {
    // This static null gives the returned reference something lasting to point at. An "n" or "set"
    // that is not an array or has fewer than two entries therefore reads as null, and then as 0
    // and none.
    static const Json none;
    return list.is_array() && list.size() > i ? list[i] : none;
}

}  // namespace

std::optional<SharingInfo> read_sharing_answer(const Json& answer) {
    // Only the boolean true counts; the string "true" or the number 1 give none.
    if (field(answer, "sharing") != Json(true)) return std::nullopt;
    const Json& capture = field(answer, "capture");
    // Sharing without a capture yields an info whose capture string is empty.
    if (capture.is_null()) return SharingInfo{};
    if (!capture.is_string() || !is_capture_id(capture.get<std::string>())) return std::nullopt;
    SharingInfo info;
    info.capture = capture.get<std::string>();
    const Json& n = field(answer, "n");
    const Json& set = field(answer, "set");
    // There are two tracks, index 0 for "v" and 1 for "m", in the same order as the wire arrays
    // "n" and "set".
    for (size_t t = 0; t < 2; ++t) {
        info.n[t] = piece_number_of(element(n, t));
        info.set[t] = recording_of(element(set, t));
    }
    const Json& start = field(answer, "start_us");
    // An unsigned value above INT64_MAX would not fit int64_t, so start_us is left unset instead
    // of wrapping.
    if (start.is_number_integer() && !(start.is_number_unsigned() && start.get<uint64_t>() > uint64_t(INT64_MAX)))
        info.start_us = start.get<int64_t>();
    return info;
}

std::pair<uint32_t, std::optional<std::string>> newest_piece(const std::vector<RecentPiece>& pieces) {
    if (pieces.empty()) return {0, std::nullopt};
    // The list's last entry is taken as the newest.
    return {pieces.back().n, pieces.back().set};
}

Json build_sharing_answer(const std::optional<LiveRecordingInfo>& live, bool flag) {
    if (!live) return Json{{"sharing", flag}};
    Json n = Json::array(), set = Json::array();
    // One entry is pushed per track list, so "n" and "set" stay aligned by index.
    for (const auto& pieces : live->pieces) {
        auto [number, recording] = newest_piece(pieces);
        n.push_back(number);
        // A piece outside a recording is sent as null in "set".
        set.push_back(recording ? Json(*recording) : Json(nullptr));
    }
    return Json{{"sharing", true},
                {"capture", live->capture_id},
                {"start_us", live->start_us ? Json(*live->start_us) : Json(nullptr)},
                {"n", std::move(n)},
                {"set", std::move(set)}};
}

std::string answer_live(App& app, const PublicKey& sender, const Json& request) {
    // A missing "watch" counts as watching; only an explicit false skips the note.
    if (field(request, "watch") != Json(false)) note_live_request(app, sender);
    std::optional<LiveRecordingInfo> shared;
    // Only a capture with pictures, of the room that is open now, is shared live.
    std::shared_ptr<CapturePart> part = app.recorder.live.get();
    if (part && !part->voice_only) {
        auto info = live_recording_info(app);
        // A capture of another room, or any capture when no room is open, is not shared.
        if (info && active_room_id(app) == std::optional<std::string>(info->room_id)) shared = std::move(info);
    }
    // Without a shared capture the flag comes from wanted_capture_flag, so the answer may carry
    // "sharing":true with no capture.
    return to_json_text(build_sharing_answer(shared, shared ? true : wanted_capture_flag(app)));
}

asio::awaitable<std::optional<SharingInfo>> send_live_watch(std::shared_ptr<App> app, PublicKey member,
                                                            std::shared_ptr<quic::PeerConn> conn, bool watched) {
    Json request{{"t", "live"}, {"watch", watched}};
    auto answer = co_await request_with_timeout(conn, std::move(request), request_timeout);
    // A failed request or bytes that are not JSON read as null: not sharing.
    Json value = answer ? parse_json(*answer).value_or(Json()) : Json();
    // The peer entry is overwritten even with none, so a member that stopped sharing is cleared.
    std::optional<SharingInfo> info = read_sharing_answer(value);
    // The peer table lock is taken only after the request's wait has finished.
    app->peers.with([&](std::vector<PeerEntry>& peers) {
        if (PeerEntry* entry = find_entry(peers, member)) entry->sharing = info;
    });
    co_return info;
}

std::optional<MonoClock::duration> watching_since(App& app, std::string_view member_text) {
    const Instant now = MonoClock::now();
    return app.watching.with([&](const Watching& w) -> std::optional<MonoClock::duration> {
        for (const std::string& id : w.members)
            if (id == member_text) return now - w.since;
        return std::nullopt;
    });
}

bool window_watches(App& app, std::string_view member_text) {
    auto since = watching_since(app, member_text);
    // The age is truncated to whole seconds before comparing: 5.9 s becomes 5 and no longer
    // counts, while 4.9 s becomes 4 and counts.
    return since && std::chrono::duration_cast<std::chrono::seconds>(*since) < live_watch_window;
}

void log_live_restart(App& app, const PublicKey& member) {
    const Instant now = MonoClock::now();
    // Only a true from peer_mark writes the note; false or none leave it out.
    if (peer_mark(app, member, now) == std::optional<bool>(true))
        debug_note(app, now, short_id(node_id_of(member)) + ": live picture fell behind, restarting at the newest segment");
}

}  // namespace qvn::net
