/*
 * Turns the recordings read from the members' logs into two decisions for this PC's recording
 * session. The first is to end the session because its recording was stopped; the second is to
 * move the session to an earlier live recording. session_of_room snapshots the session and ties it
 * to the open room, recording_start and is_live_recording rate each recording, and
 * earlier_recording picks the target. The follow_ functions hand end_part and start_part to a
 * spawned app thread, which captures copies of the ids it needs.
 */
#include "rooms/following.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/threads.hpp"
#include "base/ids.hpp"
#include "diag/log.hpp"
#include "rooms/sessions.hpp"
#include "rooms/times.hpp"

namespace qvn {

namespace {

std::optional<Session> session_of_room(App& app, const std::string& room) {
    // The lambda returns the optional by value, so the checks below work on a copy, not on the
    // shared slot.
    auto session = app.recording_session.with([](std::optional<Session>& slot) { return slot; });
    if (!session || session->room != room) return std::nullopt;
    return session;
}

// Smaller start first, then the smaller id (byte-wise).
bool earlier(int64_t start, const std::string& id, int64_t other_start, const std::string& other_id) {
    // Strict: (5, "b") is earlier than (5, "c") and than (6, "a"), but not earlier than (4, "z")
    // or than itself.
    return start < other_start || (start == other_start && id < other_id);
}

}  // namespace

bool is_live_recording(const RoomRecording& recording) {
    if (recording.stopped) return false;
    return std::any_of(recording.players.begin(), recording.players.end(),
                       [](const RecordingPlayer& p) { return !p.end_us && p.online; });
}

std::optional<int64_t> recording_start(const RoomRecording& recording) {
    std::optional<int64_t> start;
    for (const RecordingPlayer& p : recording.players) {
        // Players' starts come from different PCs, so each one is put on this PC's clock with its
        // own offset before the minimum is taken.
        const int64_t ours = on_this_clock(p.start_us, p.offset_us);
        if (!start || ours < *start) start = ours;
    }
    return start;
}

std::optional<EarlierRecording> earlier_recording(const Session& session, const std::vector<RoomRecording>& recordings,
                                                  const Digest& own, const std::vector<MemberDigest>& digests) {
    int64_t ours = session.start_us;
    // When this session's own recording is listed, its start on this clock replaces
    // session.start_us; a listed recording with no players gives 0.
    for (const RoomRecording& r : recordings)
        if (r.id == session.id) ours = recording_start(r).value_or(0);

    const RoomRecording* chosen = nullptr;
    int64_t chosen_start = 0;
    for (const RoomRecording& r : recordings) {
        if (r.id == session.id || !is_live_recording(r) || !may_join_recording(own, r.id)) continue;
        const auto start = recording_start(r);
        // Only strictly earlier recordings count: with ours at 100 and id "m", a start of 100
        // qualifies only with an id below "m". The earliest such recording wins whatever the scan
        // order.
        if (!start || !earlier(*start, r.id, ours, session.id)) continue;
        if (!chosen || earlier(*start, r.id, chosen_start, chosen->id)) {
            chosen = &r;
            chosen_start = *start;
        }
    }
    if (!chosen) return std::nullopt;
    EarlierRecording out{chosen->id, chosen_start, std::nullopt};
    // `of` comes from the first digest, in the given order, whose map holds the chosen id; with
    // none it stays empty.
    for (const MemberDigest& md : digests)
        if (auto it = md.digest->of.find(chosen->id); it != md.digest->of.end()) {
            out.of = it->second;
            break;
        }
    return out;
}

void follow_member_stop(const std::shared_ptr<App>& app, const std::string& room,
                        const std::vector<MemberDigest>& digests) {
    auto session = session_of_room(*app, room);
    if (!session) return;
    for (const RoomRecording& r : room_recordings(*app, digests)) {
        if (r.id != session->id || !r.stopped) continue;
        // The id is copied into the thread. true ends the part as a stop, unlike the false used
        // when switching recordings.
        spawn_app_thread(app, [set = session->id](std::shared_ptr<App> a) { (void)end_part(*a, true, set); });
        return;
    }
}

void follow_earlier_recording(const std::shared_ptr<App>& app, const std::string& room,
                              const std::vector<MemberDigest>& digests) {
    auto session = session_of_room(*app, room);
    if (!session || digests.empty()) return;
    auto chosen = earlier_recording(*session, room_recordings(*app, digests), *digests.front().digest, digests);
    // Ids from other members' logs become folder names: only safe ones are followed.
    if (!chosen || !safe_id(chosen->id)) return;
    log_info("room", "session {} started before {}", chosen->id, session->id);
    // Both steps run on one thread in this order, so this PC's part ends before the part in the
    // chosen recording starts at that recording's start on this clock.
    spawn_app_thread(app, [room, left = session->id, chosen = *chosen](std::shared_ptr<App> a) {
        (void)end_part(*a, false, left);
        (void)start_part(*a, room, chosen.id, "", chosen.start_us, chosen.of.has_value(), chosen.of);
    });
}

}  // namespace qvn
