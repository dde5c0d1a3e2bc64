#pragma once
// Broadcasts: one short message to every member with a live connection. Each connection gets its
// own task with a 10 s deadline; the answer and any failure are dropped, nothing is retried, and
// the caller never waits. Also the codec announcement and the reading of a member's mic state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/app.hpp"
#include "base/json.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

inline constexpr std::chrono::milliseconds broadcast_timeout{10000};

// Called when one send ends: answered (any answer) or failed, refused or timed out.
using SendDone = std::function<void(bool answered)>;

// Sends the message once over `link` under `limit` and drops the answer.
asio::awaitable<void> send_to_member(std::shared_ptr<quic::PeerConn> link, Json message,
                                     std::chrono::milliseconds limit = broadcast_timeout, SendDone done = {});

// One send task per open connection of the list, in that order; returns at once.
void send_to_connections(const std::vector<std::shared_ptr<quic::PeerConn>>& links, const Json& message,
                         std::chrono::milliseconds limit = broadcast_timeout, SendDone done = {});

// The message to every member of the peer table that has a live connection; returns at once.
void send_to_members(App& app, const Json& message);

// Plugs send_to_members into the room code's hook (set-up calls this once).
void install_broadcast_hooks();

// Stores this PC's codec list and, when it differs from the stored one (none before, another
// length, or any entry at the same place), sends {"t":"codecs","codecs"} to the members. True
// when it went out.
bool announce_codecs(App& app, std::vector<std::string> codecs);

// A member's mic state from a "speaking" message: {"found","level","muted"} with the level
// clamped to 0..1, or none when "level" is not a number.
std::optional<Json> note_member_mic(const Json& mic);

// The window's watch list from the `state` operation's arguments ("watching": node ids). Wakes the
// sync loops when it names someone new, or when the list was stored more than 4 s ago and is not
// empty; true when it woke them.
bool set_watching(App& app, const Json& args);

// The upload limit in bytes per second.
double upload_limit_bytes(App& app);

}  // namespace qvn::net
