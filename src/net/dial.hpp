#pragma once
// The dial loop: one task per member of the open room that waits a back-off, dials the member and
// runs the member session over the connection, then waits and dials again. A member that opened a
// connection to this PC is not dialed while that connection lasts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "net/peer_table.hpp"
#include "net/session.hpp"

namespace qvn::net {

inline constexpr std::chrono::seconds connect_deadline{15};
inline constexpr std::chrono::seconds protocol_floor{300};

// The wait before the next attempt: the base for `failures` (2, 4, 8, 16 s, then 30 s) times the
// jitter of `random_byte` (0.75 to 1.25), at least the penalty for `refusals` (30 s doubling up to
// 1920 s, then 3600 s) and 300 s after a hello of another protocol.
std::chrono::nanoseconds backoff_wait(uint32_t failures, uint32_t refusals, bool other_protocol, uint8_t random_byte);

// Logs the length of a streak of two or more failed attempts once the member is reachable again,
// and starts the streak anew.
void log_connect_failures(const PublicKey& member, uint32_t& streak);

struct DialTiming {
    double wait_scale = 1.0;  // tests shorten the back-off
    std::chrono::milliseconds connect{connect_deadline};
    SessionTiming session;
};

// Runs until aborted or until the member has no entry in the peer table.
asio::awaitable<void> dial_loop(std::shared_ptr<PeerNet> net, PublicKey member, DialTiming timing = {});

// The hooks that make refresh_open_room start and abort the members' dial loops on the runtime.
void install_dial_hooks();

}  // namespace qvn::net
