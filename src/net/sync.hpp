#pragma once
// The sync loop of one member connection: rounds every 2 seconds that ping, pull the member's
// newer room-log bytes, resend the hello and keep live follows and fetches going.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/peer_table.hpp"

namespace qvn::net {

inline constexpr std::string_view longer_copy_notice = "Your ID was used on another PC.";

// The loop's pace. Tests shorten the wait to run many rounds, and watch each one end.
struct SyncTiming {
    std::chrono::milliseconds round_wait{2000};
    // Called on the loop's executor as each round ends (before the wait) with its number from 0.
    std::function<void(uint32_t round)> round_done;
};

// Runs until the connection ends (ok) or a round fails (the error).
asio::awaitable<Status> sync_loop(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn,
                                  SyncTiming timing = {});

}  // namespace qvn::net
