/*
 * Sends short messages to members with one task per connection, each reporting only whether an
 * answer came; the room code reaches send_to_members through the hook installed here. The codec
 * announcement and the watch-list update compare the new input with state held in App's guarded
 * values and act only when it changed.
 */
#include "net/broadcast.hpp"

#include <algorithm>

#include "base/ids.hpp"
#include "net/peer_requests.hpp"
#include "net/peer_table.hpp"
#include "net/runtime.hpp"
#include "rooms/lifecycle.hpp"

namespace qvn::net {

asio::awaitable<void> send_to_member(std::shared_ptr<quic::PeerConn> link, Json message,
                                     std::chrono::milliseconds limit, SendDone done) {
    auto answer = co_await request_with_timeout(std::move(link), std::move(message), limit);
    if (done) done(answer.ok());
}

// Null links and links that already have a close reason are skipped; `done`, when given, is called
// once for each link that got a task.
void send_to_connections(const std::vector<std::shared_ptr<quic::PeerConn>>& links, const Json& message,
                         std::chrono::milliseconds limit, SendDone done) {
    for (const auto& link : links) {
        if (!link || link->close_reason()) continue;
        spawn_peer_task(send_to_member(link, message, limit, done));
    }
}

void send_to_members(App& app, const Json& message) { send_to_connections(peer_list(app), message); }

void install_broadcast_hooks() {
    room_hooks().send_to_members = [](App& app, const Json& message) { send_to_members(app, message); };
}

bool announce_codecs(App& app, std::vector<std::string> codecs) {
    // The list is stored even when unchanged, and the comparison happens under the same guard, so
    // two callers cannot both see a change for one list; the send runs after the guard is
    // released.
    const bool changed = app.codecs.with([&](std::optional<std::vector<std::string>>& stored) {
        const bool differs = !stored || *stored != codecs;
        stored = codecs;
        return differs;
    });
    if (changed) send_to_members(app, Json{{"codecs", std::move(codecs)}, {"t", "codecs"}});
    return changed;
}

std::optional<Json> note_member_mic(const Json& mic) {
    const Json& level = field(mic, "level");
    if (!level.is_number()) return std::nullopt;
    // A missing "found" counts as true and a missing or non-boolean "muted" as false; a level of
    // 1.7 is kept as 1.0, −0.2 as 0.
    const double value = std::clamp(level.get<double>(), 0.0, 1.0);
    const Json& muted = field(mic, "muted");
    const Json& found = field(mic, "found");
    return Json{{"found", found.is_boolean() ? found.get<bool>() : true},
                {"level", value},
                {"muted", muted.is_boolean() && muted.get<bool>()}};
}

bool set_watching(App& app, const Json& args) {
    const Json& list = field(args, "watching");
    if (!list.is_array()) return false;
    std::vector<std::string> ids;
    // Entries that are not strings or not node ids are dropped without failing the call.
    for (const Json& entry : list)
        if (entry.is_string() && is_node_id_hex(entry.get<std::string>())) ids.push_back(entry.get<std::string>());
    const Instant now = MonoClock::now();
    const bool due = app.watching.with([&](Watching& w) {
        // Whole seconds, so "more than 4" means at least 5: a list stored 6 s ago wakes for any
        // non-empty list, one stored 3 s ago wakes only if it names an id not in the old list.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - w.since).count();
        bool wake = false;
        if (elapsed > 4) {
            wake = !ids.empty();
        } else {
            for (const std::string& id : ids)
                wake = wake || std::find(w.members.begin(), w.members.end(), id) == w.members.end();
        }
        w.members = ids;
        w.since = now;
        return wake;
    });
    if (due) app.live_wake.raise();
    return due;
}

// Megabits to bytes: 1 Mbps is 125,000 bytes, so 8 Mbps gives 1,000,000 bytes per second.
double upload_limit_bytes(App& app) { return app.limit_mbps.get() * 125'000.0; }

}  // namespace qvn::net
