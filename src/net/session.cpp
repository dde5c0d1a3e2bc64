/*
 * Runs one member session over a connection. It notes path changes in a side task and starts
 * serving the member's streams as an abortable task. It then tries the pending join through this
 * member, exchanges hellos, and runs the sync loop only when the protocol matches. join_step
 * changes the room list and the notice from the member's answers. end_session reads the close
 * reason before closing the connection itself, and passes it to session_ended, whose result
 * selects the duplicate-ID notice.
 */
#include "net/session.hpp"

#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/debug_note.hpp"
#include "base/text.hpp"
#include "diag/log.hpp"
#include "net/hello.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_requests.hpp"
#include "net/pull.hpp"
#include "net/relays.hpp"
#include "net/runtime.hpp"
#include "net/sync.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net {

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    // The timer uses the coroutine's own executor, so the pause runs where the caller runs; inside
    // an abortable task an abort cancels this wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

std::string path_word(const quic::PathInfo& path) {
    // Any kind other than relay or direct is reported as other, so the notes use only three words.
    if (path.kind == "relay" || path.kind == "direct") return path.kind;
    return "other";
}

asio::awaitable<void> follow_paths(std::shared_ptr<App> app, std::shared_ptr<quic::PeerConn> conn, std::string label) {
    const Instant began = MonoClock::now();
    std::string last;
    // The generation is taken before the starting path is read, and each later wait passes the
    // last generation seen.
    uint64_t seen = conn->path_generation();
    // The path the connection starts on is its first event.
    if (!conn->close_reason()) {
        last = path_word(conn->path());
        debug_note(*app, began, label + ": " + last + " path");
    }
    for (;;) {
        // No deadline: the loop ends only when the wait returns nothing, which happens as the
        // connection ends.
        auto changed = co_await conn->wait_path_change(seen, quic::no_deadline);
        if (!changed) co_return;
        seen = conn->path_generation();
        std::string kind = path_word(*changed);
        // A new generation with the same kind word, such as a change from one relay path to
        // another, writes no note.
        if (kind == last) continue;
        last = kind;
        debug_note(*app, began, label + ": " + kind + " path");
    }
}

void set_waiting_mark(App& app, const std::string& room_id) {
    app.rooms.with([&](RoomList& rooms) {
        // Marks every room with that id; an id not in the list changes nothing.
        for (Room& room : rooms.list)
            if (room.id == room_id) room.waiting = true;
    });
}

void refused(App& app, const std::string& pending, std::string_view notice) {
    drop_room(app, pending);
    app.notice.set(std::string(notice));
}

// The join through this member when the open room is a pending join it invited us to. True when the
// session goes on to the hello.
asio::awaitable<bool> join_step(std::shared_ptr<PeerNet> net, std::string member_id,
                                std::shared_ptr<quic::PeerConn> conn, SessionTiming timing) {
    App& app = *net->app;
    auto room = open_room(app);
    // Any other open room, or none, means there is no join to make here, and the session goes on
    // to the hello.
    if (!room || !room->invite || room->invite->first != member_id) co_return true;
    const std::string pending = room->id;
    const std::string token = room->invite->second;
    const std::string who = short_id(member_id);
    // The loop repeats only on a "wait" answer; every other answer returns.
    for (;;) {
        Json request = {{"t", "join"}, {"token", token}, {"name", app.name.get()}};
        auto answer = co_await request_with_timeout(conn, std::move(request), timing.request);
        // No answer within timing.request, or an answer that is not a JSON object, ends the
        // session and keeps the pending room, so a later session through this member can try
        // again.
        if (!answer) co_return false;
        auto parsed = parse_json(*answer);
        if (!parsed || !parsed->is_object()) co_return false;
        const Json& a = *parsed;
        if (flag_of(a, "declined")) {
            log_info("peer", "the request to join through {} was declined", who);
            refused(app, pending, declined_notice);
            co_return false;
        }
        // A "wait" answer marks the room as waiting, then asks again after join_retry with the
        // same token and the current name.
        if (flag_of(a, "wait")) {
            set_waiting_mark(app, pending);
            co_await pause(timing.join_retry);
            continue;
        }
        const Json& ok = field(a, "ok");
        // Only an explicit false counts as a refusal; its reason flags are checked in the order
        // removed, then elsewhere, with invalid as the fallback.
        if (ok.is_boolean() && !ok.get<bool>()) {
            if (flag_of(a, "removed")) {
                log_info("peer", "the invite through {} was refused: this ID was removed from the room", who);
                refused(app, pending, removed_notice);
            } else if (flag_of(a, "elsewhere")) {
                log_info("peer", "the invite through {} was refused: the inviter does not have the room open", who);
                refused(app, pending, elsewhere_notice);
            } else {
                log_info("peer", "the invite through {} was refused: it is no longer valid", who);
                refused(app, pending, invalid_notice);
            }
            co_return false;
        }
        const Json& summary = field(a, "room");
        auto id = string_field(summary, "id");
        auto name = string_field(summary, "name");
        // ok must be a boolean, which is true here, and the room summary must carry an id and a
        // name; otherwise the session ends and the pending room stays.
        if (!ok.is_boolean() || !id || !name) co_return false;
        log_info("peer", "joined room {} through {}", *id, who);
        std::vector<std::string> members;
        const Json& listed = field(summary, "members");
        // Non-string entries of members are skipped, and a missing list gives no members.
        if (listed.is_array())
            for (const Json& m : listed)
                if (m.is_string()) members.push_back(m.get<std::string>());
        // A rejoin: what this identity wrote in the room before comes back from the inviter first,
        // so the profile written on entering continues that history instead of forking it.
        const std::string room_id = *id;
        // The mark goes in before take_invited_room and is cleared only once extend_own_log
        // succeeds.
        app.own_log_unchecked.with([&](std::set<std::string>& rooms) { rooms.insert(room_id); });
        take_invited_room(app, pending, room_id, *name, members);
        auto own = co_await extend_own_log(net, room_id, conn);
        if (own) {
            app.own_log_unchecked.with([&](std::set<std::string>& rooms) { rooms.erase(room_id); });
        } else {
            // Still unchecked: the first member whose copy a sync round checks settles it.
            debug_note(app, MonoClock::now(), who + ": own log not checked: " + own.error());
            // On failure the room stays in own_log_unchecked and is also added to own_log_cut.
            app.own_log_cut.with([&](std::set<std::string>& rooms) { rooms.insert(room_id); });
        }
        // Returning true lets the hello and the sync follow on the same connection.
        refresh_open_room(app);
        co_return true;
    }
}

// The end of every session: the entry's counters, the notices and the closing note.
void end_session(PeerNet& net, const PublicKey& member, const std::shared_ptr<quic::PeerConn>& conn,
                 const std::string& label, Instant started) {
    App& app = *net.app;
    // The path it was on: path_kind of a connection the member already closed says "none".
    const std::string path = path_summary(conn->path()).path;
    std::string reason_part;
    bool duplicate = false;
    bool not_member = false;
    // Only an application close carries a reason text; the texts "not a member" and "duplicate"
    // set the two flags.
    if (auto why = conn->close_reason(); why && why->kind == quic::CloseKind::application) {
        reason_part = " by the other app: " + lossy_utf8(why->reason);
        not_member = why->reason == "not a member";
        duplicate = why->reason == "duplicate";
    }
    // Closing only after close_reason has been read keeps this PC's own "done" close from being
    // taken as the member's reason.
    conn->close(done_code, std::string(done_reason));
    const auto elapsed = MonoClock::now() - started;
    auto twice = session_ended(app, member, conn, duplicate, not_member, elapsed);
    // The check on the current notice means the warning is logged only when the removed notice is
    // not already shown.
    if (not_member && all_members_refuse(app) && app.notice.get() != removed_notice) {
        log_warn("peer", "every member turns this PC away as not a member; it stops dialing them");
        app.notice.set(std::string(removed_notice));
    }
    // twice is optional, and only a present true sets the notice that this ID is in use on another
    // PC.
    if (twice && *twice) {
        log_warn("peer", "{} refuses this PC as a duplicate: ID {} is running on another PC",
                 short_id(node_id_of(member)), short_id(own_id_text(app)));
        app.notice.set(std::string(id_in_use_notice));
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The elapsed time is rounded to whole seconds, with halves going away from zero.
    debug_note(app, started,
              fmt::format("{}: closed{} on the {} path after {} s", label, reason_part, path, std::llround(seconds)));
}

}  // namespace

std::string_view direction_text(Direction direction) {
    return direction == Direction::outgoing ? "outgoing" : "incoming";
}

void watch_paths(asio::any_io_executor executor, std::shared_ptr<App> app, std::shared_ptr<quic::PeerConn> conn,
                 std::string label) {
    asio::co_spawn(executor, follow_paths(std::move(app), std::move(conn), std::move(label)), asio::detached);
}

void forget_bad_copies(App& app, const std::string& member_id) {
    app.bad_copies.with([&](std::set<std::pair<std::string, std::string>>& bad) {
        std::erase_if(bad, [&](const auto& pair) { return pair.first == member_id; });
    });
}

std::shared_ptr<quic::PeerConn> connection_of_member(App& app, const std::string& member_id) {
    auto key = public_key_from_node_id(member_id);
    if (!key || node_id_of(*key) != member_id) return nullptr;
    return app.peers.with([&](std::vector<PeerEntry>& peers) -> std::shared_ptr<quic::PeerConn> {
        PeerEntry* entry = find_entry(peers, *key);
        return entry ? open_connection(*entry) : nullptr;
    });
}

asio::awaitable<void> run_session(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                  Direction direction, SessionTiming timing) {
    App& app = *net->app;
    const Instant started = MonoClock::now();
    const std::string member_id = node_id_of(member);
    const std::string label = short_id(member_id) + " " + std::string(direction_text(direction));
    debug_note(app, started, label + ": connected");
    auto executor = co_await asio::this_coro::executor;
    // The path watcher is detached and ends with the connection, not with this session.
    watch_paths(executor, net->app, conn, label);
    // A new connection clears this member's bad-copy marks, so its pieces can be fetched from it
    // again.
    forget_bad_copies(app, member_id);
    // Serves the member's requests beside the join, hello and sync; the handle is kept so the
    // server can be aborted at the end.
    std::shared_ptr<TaskHandle> acceptor = spawn_abortable(executor, serve_peer_streams(net, conn));

    const bool joined = co_await join_step(net, member_id, conn, timing);
    if (joined) {
        auto proto = co_await exchange_hello(net, member, conn);
        if (!proto) {
            debug_note(app, started, label + ": hello not answered");
        } else if (*proto != protocol_version) {
            debug_note(app, started, fmt::format("{}: protocol differs from ours {}", label, *proto));
            // Holds the connection open for protocol_pause before the session ends.
            co_await pause(timing.protocol_pause);
        } else {
            Status synced = co_await sync_loop(net, member, conn);
            if (!synced) debug_note(app, started, fmt::format("{}: sync stopped: {}", label, synced.error()));
        }
    }
    // abort only asks for the stop; the server unwinds at its next wait while end_session closes
    // the connection.
    acceptor->abort();
    end_session(*net, member, conn, label, started);
}

}  // namespace qvn::net
