/*
 * Keeps one member connection in step with the open room, one round at a time. Each round does the
 * following in order. It takes back a longer copy of this PC's own log. It pings the member in
 * early rounds. It pulls every room log the member holds more bytes of. It resends the hello when
 * one is due or the status has changed. It reacts to changed digests, keeps live follows and plans
 * fetches. It then waits for the round interval, a live wake or the connection closing. A round
 * with an error counts towards the limit of failures; a clean round resets the count. The loop
 * ends on the third failing round in a row, or on the first failing round once the connection is
 * closed. Live follows are kept from starting twice by their keys in app.running_transfers, and
 * the longer-copy warning is kept to once per room by a process-wide set.
 */
#include "net/sync.hpp"

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/debug_note.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/fetch_planning.hpp"
#include "net/fetch_task.hpp"
#include "net/hello.hpp"
#include "net/live.hpp"
#include "net/live_follow.hpp"
#include "net/offsets.hpp"
#include "net/pull.hpp"
#include "roomlog/log.hpp"
#include "rooms/following.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/members.hpp"
#include "rooms/room.hpp"
#include "rooms/views.hpp"

namespace qvn::net {

namespace {

// The wait checks the wake counter and the connection every 100 ms, so a wake or a close ends it
// within about that time.
constexpr std::chrono::milliseconds wake_poll{100};
// This many failing rounds in a row end the loop; a round without an error sets the count back to
// zero.
constexpr uint32_t failures_allowed = 3;

// This is a function-local static, so it is shared by every sync loop in the process and the
// longer-copy warning comes once per room, whichever connection finds it.
Locked<std::set<std::string>>& longer_copy_rooms() {
    static Locked<std::set<std::string>> rooms;
    return rooms;
}

// One element per member digest, then the recording this PC takes part in.
Json round_summary(App& app, const std::vector<MemberDigest>& digests) {
    Json out = Json::array();
    for (const MemberDigest& d : digests)
        out.push_back(Json{d.member, d.digest->bytes, d.digest->count, d.offset_us});
    auto session = app.recording_session.get();
    // The entry is null when no recording runs, so starting or stopping one also changes the
    // summary.
    out.push_back(session ? Json(session->id) : Json(nullptr));
    return out;
}

// Asks the member what it shares live and starts a follow of each track that belongs to a
// recording, or of both while the window watches the member; one per track and connection.
asio::awaitable<void> keep_live_follows(std::shared_ptr<App> app, const PublicKey& member,
                                        const std::shared_ptr<quic::PeerConn>& conn, const std::string& room) {
    const std::string member_text = node_id_of(member);
    const bool watched = window_watches(*app, member_text);
    auto sharing = co_await send_live_watch(app, member, conn, watched);
    // With no answer nothing is started; the next round asks again.
    if (!sharing) co_return;
    auto executor = co_await asio::this_coro::executor;
    for (int track : {0, 1}) {
        // Tracks 0 and 1 are checked separately: a track is skipped only when the member does not
        // share it and the window does not watch the member.
        if (!sharing->set[size_t(track)] && !watched) continue;
        // The key includes the connection id, so a new connection to the same member starts its
        // own follows.
        std::string key = live_transfer_key(member_text, conn->id(), room, track);
        // The insert under the lock decides which caller spawns: a key that is still present makes
        // this round's call, and every later one, skip the track.
        const bool added = app->running_transfers.with([&](std::set<std::string>& keys) { return keys.insert(key).second; });
        if (added) asio::co_spawn(executor, live_follow(app, member, conn, room, std::move(key), track), asio::detached);
    }
}

void report_longer_copy(App& app, const std::string& room, const std::string& member_text) {
    // The insert returns false when the room was already reported, so the log line and the notice
    // come once per room.
    const bool first = longer_copy_rooms().with([&](std::set<std::string>& rooms) { return rooms.insert(room).second; });
    if (!first) return;
    log_warn("net", "{} holds a longer copy of this PC's log of room {}: ID {} was used on another PC",
             short_id(member_text), room, short_id(own_id_text(app)));
    app.notice.set(std::string(longer_copy_notice));
}

// A start-up repair cut our own log, or the inviter's copy could not be checked on a rejoin: once
// one member's copy of it was checked (and taken back when longer), appending may go on.
void settle_own_log_cut(App& app, const std::string& room) {
    // own_log_unchecked is cleared only when the room was in own_log_cut; otherwise both sets stay
    // as they are.
    const bool was_cut = app.own_log_cut.with([&](std::set<std::string>& rooms) { return rooms.erase(room) > 0; });
    if (!was_cut) return;
    app.own_log_unchecked.with([&](std::set<std::string>& rooms) { rooms.erase(room); });
    log_info("net", "room {}: this PC's own log was checked against a member's copy", room);
}

asio::awaitable<void> round_wait_or_wake(App& app, const std::shared_ptr<quic::PeerConn>& conn,
                                         std::chrono::milliseconds round_wait) {
    // The wake count is snapshotted here, so any wake after this point, even one landing between
    // two polls, ends the wait early.
    const uint64_t seen = app.live_wake.count();
    const Instant until = MonoClock::now() + round_wait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (MonoClock::now() < until && app.live_wake.count() == seen && !conn->close_reason()) {
        // The min keeps the last step from overshooting the deadline; for example, with a 2000 ms
        // wait that is about 20 steps of 100 ms.
        timer.expires_after(std::min<MonoClock::duration>(wake_poll, until - MonoClock::now()));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<Status> sync_loop(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                  SyncTiming timing) {
    App& app = *net->app;
    auto open = active_room_id(app);
    // With no open room the loop returns ok at once without touching the connection.
    if (!open) co_return Status{};
    const std::string room = *open;
    const std::string own = own_id_text(app);
    const std::string member_text = node_id_of(member);
    // The status starts as the current one, so on round 0 the hello goes out only if the status
    // changes; the first forced hello is on round 2.
    Json last_status = have_logs(*net);
    uint32_t round = 0, failures = 0;
    std::vector<OffsetSample> samples;
    // These are ids whose pull failure was already noted. A success removes the id, so each streak
    // of failures is noted once.
    std::set<std::string> failing_pulls;
    // This starts empty, so the first round always applies removals and follows.
    std::optional<Json> last_summary;
    const Instant started = MonoClock::now();

    for (;;) {
        if (test_switch(app.data_dir, "offline")) co_return error("offline");
        std::optional<std::string> round_error;
        // The map keys are "room/id" and the values are byte lengths; when the member reports
        // nothing the map is empty and nothing is pulled.
        auto member_logs = peer_logs(app, member).value_or(std::map<std::string, uint64_t>{});

        // A longer copy of our own log: taken back first, before this round appends anything.
        auto own_it = member_logs.find(room + "/" + own);
        bool own_checked = true;
        const auto own_log = room_log_path(app, room, own);
        // This runs only when the member reports more bytes of this PC's own log than the local
        // file holds. With no local path it is skipped.
        if (own_it != member_logs.end() && own_log && own_it->second > log_file_length(*own_log)) {
            auto checked = co_await extend_own_log(net, room, conn);
            if (checked && *checked == OwnLogCheck::diverged) report_longer_copy(app, room, member_text);
            if (!checked) debug_note(app, started, short_id(member_text) + ": taking back this PC's log failed: " + checked.error());
            // own_checked turns false only on a failed take-back. When the member's copy is not
            // longer, the check counts as done and the cut is settled.
            own_checked = checked.ok();
        }
        if (own_checked) settle_own_log_cut(app, room);

        // Pings run in rounds 0 to 4, then in every 15th round (15, 30, …), so offset samples
        // gather quickly at first.
        if (round < 5 || round % 15 == 0) {
            auto pinged = co_await ping_member(net, member, conn, room, samples);
            if (!pinged) round_error = pinged.error();
        }
        // This is worked out before the increment, so rounds 2, 5, 8, … force a hello.
        const bool status_due = round % 3 == 2;
        ++round;

        // Removed members are included so their logs are still pulled.
        std::vector<std::string> candidates;
        if (auto r = open_room(app)) {
            candidates = r->members;
            candidates.insert(candidates.end(), r->removed.begin(), r->removed.end());
        }
        for (const std::string& id : candidates) {
            // This PC's own log was handled above, and ids that do not read as node ids are never
            // pulled.
            if (!reads_as_node_id(id) || id == own) continue;
            auto it = member_logs.find(room + "/" + id);
            const auto log = room_log_path(app, room, id);
            // A log is pulled only when the member has more bytes than the local file; a missing
            // local path skips it.
            if (it == member_logs.end() || !log || it->second <= log_file_length(*log)) continue;
            // Pulls of one round go one after another; each is re-checked against the local length.
            PullOutcome pulled = co_await pull_room_log(net, room, id, conn);
            if (pulled.status) {
                failing_pulls.erase(id);
                continue;
            }
            if (failing_pulls.insert(id).second)
                debug_note(app, started,
                     short_id(member_text) + ": pulling the log of " +
                         (id == member_text ? std::string("this member") : short_id(id)) + " failed: " +
                         pulled.status.error());
            // Only a failed pull of the member's own log fails the round; failures on other logs
            // are only noted.
            if (id == member_text) round_error = pulled.status.error();
        }

        // The digests are read after the pulls so they include the bytes just pulled.
        auto digests = member_log_digests(app, room);
        Json status = have_logs(*net);
        if (status_due || !same_value(status, last_status)) (void)co_await exchange_hello(net, member, conn);
        last_status = std::move(status);

        if (round_error) {
            ++failures;
            // Once the connection is closed, the first failing round ends the loop; otherwise the
            // loop ends on the third failure in a row.
            if (conn->close_reason() || failures >= failures_allowed) co_return error(*round_error);
            debug_note(app, started,
                 short_id(member_text) + ": sync round failed (" + std::to_string(failures) + " of " +
                     std::to_string(failures_allowed) + "): " + *round_error);
        } else {
            failures = 0;
        }

        Json summary = round_summary(app, digests);
        if (!last_summary || !same_value(summary, *last_summary)) {
            apply_removals(app, room, digests);
            follow_member_stop(net->app, room, digests);
            follow_earlier_recording(net->app, room, digests);
            last_summary = std::move(summary);
        }
        co_await keep_live_follows(net->app, member, conn, room);
        auto executor = co_await asio::this_coro::executor;
        // The callback runs during plan_fetches and spawns each fetch detached on the loop's
        // executor, so the round does not wait for fetches.
        plan_fetches(app, member, room, digests, [&](FetchStart start) {
            asio::co_spawn(executor,
                           fetch_task(net->app, member, conn, std::move(start.request), std::move(start.expected),
                                      std::move(start.key)),
                           asio::detached);
        });
        // round was already incremented, so the number passed counts from 0.
        if (timing.round_done) timing.round_done(round - 1);
        co_await round_wait_or_wake(app, conn, timing.round_wait);
    }
}

}  // namespace qvn::net
