/*
 * Runs one dial loop per member, started and aborted by the room code through the hooks installed
 * here. Each round waits a backoff computed from the member's dial status, then either waits for
 * an existing connection to close, skips the round while offline, refused by all or removed, or
 * connects with relay hints, keeps the connection only if the duplicate check picks it, and runs
 * the outgoing session until it ends. The loop ends when dial_status returns none.
 */
#include "net/dial.hpp"

#include <algorithm>
#include <cmath>

#include <sodium.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/debug_note.hpp"
#include "base/saturating.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/duplicate.hpp"
#include "net/relays.hpp"
#include "net/runtime.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net {

namespace {

using namespace std::chrono_literals;

uint8_t draw_random_byte() {
    uint8_t b = 0;
    randombytes_buf(&b, 1);
    return b;
}

// One refusal gives 30 s, doubling per refusal up to 1920 s at seven; eight or more give an hour.
std::chrono::seconds refusal_penalty(uint32_t refusals) {
    if (refusals == 0) return 0s;
    if (refusals >= 8) return 3600s;
    return std::chrono::seconds(30LL << (refusals - 1));
}

// True when this PC's own id is in the open room's removed list, so it stops dialing into that
// room.
bool removed_here(App& app) {
    auto room = open_room(app);
    if (!room) return false;
    const std::string own = own_id_text(app);
    return std::find(room->removed.begin(), room->removed.end(), own) != room->removed.end();
}

}  // namespace

std::chrono::nanoseconds backoff_wait(uint32_t failures, uint32_t refusals, bool other_protocol, uint8_t random_byte) {
    // Failures 0 to 3 give 2, 4, 8 and 16 s, four or more 30 s; the bound keeps the shift small.
    const double base_s = failures < 4 ? double(2u << failures) : 30.0;
    const double f = std::min(double(random_byte) / 255.0, 1.0);
    // Jitter of ±25%: byte 0 gives 0.75 and byte 255 gives 1.25, so two failures with byte 0 wait
    // 6 s, unless three refusals raise it to 120 s.
    const double jitter = (2.0 * f - 1.0) * 0.25 + 1.0;
    const auto jittered = std::chrono::nanoseconds(std::llround(base_s * jitter * 1e9));
    std::chrono::nanoseconds wait = std::max<std::chrono::nanoseconds>(jittered, refusal_penalty(refusals));
    if (other_protocol) wait = std::max<std::chrono::nanoseconds>(wait, protocol_floor);
    return wait;
}

void log_connect_failures(const PublicKey& member, uint32_t& streak) {
    // A single failed try before success is not logged; the caller's streak is reset either way.
    if (streak > 1) {
        const std::string count = fmt::format("{} connect attempts failed in a row", streak);
        log_info("peer", "{}: {}, then reachable", short_id(node_id_of(member)), count);
    }
    streak = 0;
}

asio::awaitable<void> dial_loop(std::shared_ptr<PeerNet> net, PublicKey member, DialTiming timing) {
    App& app = *net->app;
    const std::string member_id = node_id_of(member);
    uint32_t streak = 0;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto status = dial_status(app, member);
        if (!status) co_return;
        const auto wait = backoff_wait(status->failed_tries, status->refusals, status->other_protocol,
                                       draw_random_byte());
        // The wait also comes before the first attempt; wait_scale stretches or shrinks it.
        asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::nanoseconds>(wait * timing.wait_scale));
        co_await timer.async_wait(asio::use_awaitable);

        // A live connection, such as an incoming one, replaces dialing; once it closes the loop
        // waits a new backoff before dialing.
        if (auto live = connection_of_member(app, member_id)) {
            log_connect_failures(member, streak);
            (void)co_await live->closed();
            continue;
        }
        if (test_switch(app.data_dir, "offline") || all_members_refuse(app) || removed_here(app)) continue;
        std::shared_ptr<quic::Endpoint> endpoint = app.endpoint;
        if (!endpoint) continue;

        const Instant attempt_start = MonoClock::now();
        quic::DialTarget target = relay_hints(app, member_id);
        target.node = member;
        const quic::Deadline deadline = quic::deadline_in(timing.connect);
        auto connected = co_await endpoint->connect(std::move(target), deadline);
        if (!connected) {
            count_failed_try(app, member);
            const bool first = streak == 0;
            streak = add_saturating(streak, 1);
            // Only the first failure of a streak gets a debug note, telling a passed deadline from
            // another connect error.
            if (first) {
                const bool passed = quic::Clock::now() >= deadline;
                debug_note(app, attempt_start,
                          fmt::format("{} connect failed: {}", short_id(member_id),
                                      passed ? "deadline passed (" + connected.error() + ")"
                                             : "connect error: " + connected.error()));
            }
            continue;
        }
        log_connect_failures(member, streak);
        std::shared_ptr<quic::PeerConn> conn = *connected;
        const bool ours = co_await check_duplicate(net, member, conn);
        // When the duplicate check keeps the other connection, this one is dropped and the loop
        // goes on.
        if (!ours) continue;
        co_await run_session(net, member, conn, Direction::outgoing, timing.session);
    }
}

void install_dial_hooks() {
    RoomHooks& hooks = room_hooks();
    // Both run under the peer-table lock: they only start or abort a task.
    hooks.start_dial = [](App&, PeerEntry& entry) {
        std::shared_ptr<PeerNet> net = running_peer_net();
        if (!net) return;
        // The task is stored in the entry so stop_dial can abort it; with no running PeerNet no
        // task starts.
        entry.dial_task = spawn_abortable(dial_loop(net, entry.node_id));
    };
    hooks.stop_dial = [](App&, PeerEntry& entry) {
        if (entry.dial_task) entry.dial_task->abort();
    };
}

}  // namespace qvn::net
