#pragma once
// The relay watcher: once a second it asks the endpoint for its home relay, announces it in the open room,
// and keeps the endpoint on a working relay of the list in use (next relay after 20 s without a home relay,
// back to the first after 300 s elsewhere, the first of a new list at once).

#include <cstddef>  // first: asio's allocator choice depends on the standard library's configuration
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "quic/endpoint.hpp"

namespace qvn {

struct RelayWatchState {
    std::vector<std::string> stored;  // the configured list the current choice was made from
    size_t current = 0;               // index in relay_list(stored)
    Instant switched_at{};
    std::optional<Instant> last_seen;  // when the endpoint last reported a home relay
    std::optional<std::pair<std::string, std::string>> announced;  // (room id, relay URL)
};

RelayWatchState start_watch_state(std::vector<std::string> configured, Instant now);

// What a switch asks of the endpoint: add `add`, then remove `remove` (never the same relay).
struct RelaySwitch {
    std::string add;
    std::string remove;
};

struct RelayStep {
    bool switched = false;              // the state moved to another relay (or list)
    std::optional<RelaySwitch> change;  // what the endpoint must do; none when old and next are the same relay
    std::string logged;                 // the info line written, if any
};

// Steps 3 to 9 of one tick, given the fresh configured list and now (step 2, the home relay, is recorded in
// `last_seen` by the caller). Logs the switch lines and updates the state on a switch.
RelayStep relay_watch_step(RelayWatchState& state, const std::vector<std::string>& fresh, Instant now);

// Writes this PC's relay record in the current room when the home relay or the room changed and the own
// digest does not name that relay already.
void announce_relay(App& app, const std::string& url, RelayWatchState& state);

// One whole tick against the endpoint (step 2 onwards), for the task and for tests.
asio::awaitable<void> relay_watch_tick(std::shared_ptr<App> app, std::shared_ptr<quic::Endpoint> endpoint,
                                       RelayWatchState& state, Instant now);

// Starts the watcher task on a runtime thread of its own; it never ends.
void start_relay_watch_task(const std::shared_ptr<App>& app);

}  // namespace qvn
