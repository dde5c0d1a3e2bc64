/*
 * Keeps the endpoint on a working relay and announces that relay in the current room's log. A loop
 * on its own thread wakes each second. Each tick notes when the endpoint reports a home relay,
 * records it in the room log once per room and relay, and feeds the configured list to
 * relay_watch_step. That step moves to the next relay after 20 seconds without a home relay, back
 * to the first after 300 seconds elsewhere, and to the first entry of a changed list. A switch
 * adds the new relay to the endpoint before removing the old one.
 */
#include "net/relay_watcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/threads.hpp"
#include "base/url.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/relays.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/records.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace {

constexpr auto down_after = std::chrono::seconds(20);
constexpr auto back_after = std::chrono::seconds(300);

int64_t whole_seconds(Instant from, Instant to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

RelayWatchState start_watch_state(std::vector<std::string> configured, Instant now) {
    RelayWatchState s;
    s.stored = std::move(configured);
    s.current = 0;
    s.switched_at = now;
    return s;
}

RelayStep relay_watch_step(RelayWatchState& state, const std::vector<std::string>& fresh, Instant now) {
    RelayStep step;
    bool same_list = fresh == state.stored;
    auto stored_list = relay_list(state.stored);
    // A current index past the end of the list, as a changed list can leave, is clamped to the
    // last entry.
    size_t cur = std::min(state.current, stored_list.size() - 1);
    size_t next_index = 0;
    // A changed list skips the timers: next_index stays 0 and the step always switches.
    if (same_list) {
        // Without a home relay seen since the last switch, downtime counts from the switch itself.
        int64_t down = whole_seconds(state.last_seen ? *state.last_seen : state.switched_at, now);
        int64_t up = whole_seconds(state.switched_at, now);
        // With three relays: on relay 2, 300 seconds after switching, the step goes back to 0 even
        // while relay 2 works; on relay 0, 20 seconds without a home relay moves to 1, and from
        // relay 2 it wraps to 0.
        if (cur != 0 && up >= back_after.count())
            next_index = 0;
        else if (down >= down_after.count())
            next_index = (cur + 1) % stored_list.size();
        else
            next_index = cur;
        if (next_index == cur) return step;
    }
    auto fresh_list = relay_list(fresh);
    std::string old = stored_list[cur];
    std::string next = fresh_list[std::min(next_index, fresh_list.size() - 1)];
    // A changed list logs nothing; a move to a higher index logs only when a home relay was seen
    // since the last switch.
    if (same_list) {
        if (next_index < cur)
            step.logged = fmt::format("trying relay {} again", next);
        else if (state.last_seen)
            step.logged = fmt::format("relay {} is down, using {}", old, next);
        if (!step.logged.empty()) log_info("net", "{}", step.logged);
    }
    state.stored = fresh;
    state.current = next_index;
    state.switched_at = now;
    // Clearing last_seen restarts the downtime count from this switch.
    state.last_seen.reset();
    step.switched = true;
    // Equal URLs, as when a changed list starts with the relay in use, update the state but leave
    // the endpoint alone.
    if (old != next) step.change = RelaySwitch{next, old};
    return step;
}

void announce_relay(App& app, const std::string& url, RelayWatchState& state) {
    auto room = relay_current_room(app);
    if (!room) return;
    auto pair = std::make_pair(room->id, url);
    // Each room and relay pair is handled once, whether or not the append worked.
    if (state.announced == pair) return;
    auto digest = own_digest(app, room->id);
    auto have = digest ? digest_relay_url(*digest) : std::nullopt;
    auto want = is_https_url(url);
    // The record is skipped only when this PC's digest already names the same URL in its https
    // form; a URL that is not https is always appended.
    if (!(have && want && *have == want->text())) {
        // A failed append is not retried for the same room and relay.
        (void)append_room_record(app, room->id, make_relay_record(url, corrected_now_us()));
    }
    state.announced = pair;
}

asio::awaitable<void> relay_watch_tick(std::shared_ptr<App> app, std::shared_ptr<quic::Endpoint> endpoint,
                                       RelayWatchState& state, Instant now) {
    std::optional<std::string> home = endpoint ? endpoint->home_relay() : std::nullopt;
    if (home) {
        state.last_seen = now;
        announce_relay(*app, *home, state);
    }
    auto fresh = app->relay_servers.get();
    auto step = relay_watch_step(state, fresh, now);
    auto& change = step.change;
    // The step runs even without an endpoint, so the state keeps advancing.
    if (!change || !endpoint) co_return;
    if (!endpoint->is_closed()) {
        // Each call gets 10 seconds and its result is ignored; the new relay is added before the
        // old one is removed.
        auto add = endpoint->add_relay(relay_entry(change->add), quic::deadline_in(std::chrono::seconds(10)));
        auto st = co_await std::move(add);
        (void)st;
    }
    if (!endpoint->is_closed()) {
        auto remove = endpoint->remove_relay(change->remove, quic::deadline_in(std::chrono::seconds(10)));
        auto st = co_await std::move(remove);
        (void)st;
    }
}

namespace {

asio::awaitable<void> relay_watch_loop(std::shared_ptr<App> app) {
    auto state = start_watch_state(app->relay_servers.get(), MonoClock::now());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        // Read afresh each tick; the tick copes with an empty one.
        auto endpoint = app->endpoint;
        // The state lives in this frame and each tick is awaited before the next timer, so ticks
        // never overlap on it.
        auto tick = relay_watch_tick(app, endpoint, state, MonoClock::now());
        co_await std::move(tick);
    }
}

}  // namespace

void start_relay_watch_task(const std::shared_ptr<App>& app) {
    // The watch runs on a thread of its own with a private io_context, apart from the app's
    // runtime threads.
    spawn_app_thread(app, [](std::shared_ptr<App> app) {
        asio::io_context io;
        asio::co_spawn(io, relay_watch_loop(std::move(app)), asio::detached);
        io.run();
    });
}

}  // namespace qvn
