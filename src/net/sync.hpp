#pragma once
// The sync loop of one member connection: rounds every 2 seconds that ping, pull the member's
// newer room-log bytes, resend the hello and keep live follows and fetches going.

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/peer_table.hpp"

namespace qvn::net {

inline constexpr std::string_view longer_copy_notice = "Your ID was used on another PC.";

// Runs until the connection ends (ok) or a round fails (the error).
asio::awaitable<Status> sync_loop(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn);

}  // namespace qvn::net
