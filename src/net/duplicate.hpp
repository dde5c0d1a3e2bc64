#pragma once
// One connection per member: before a session runs on a new connection, the new one becomes the
// member's connection, replaces the old one, or is closed "duplicate". The rule depends only on the
// two node ids, the side each connection was dialed from and the connection the hellos went over,
// so both PCs of a pair pick the same one.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "net/peer_table.hpp"

namespace qvn::net {

inline constexpr uint64_t duplicate_code = 0;
inline constexpr std::string_view duplicate_reason = "duplicate";
inline constexpr std::string_view replaced_reason = "replaced";
// How long a kept old connection has to answer its ping before it is taken for dead.
inline constexpr std::chrono::seconds duplicate_ping_limit{3};

// True when the session may run on `conn`; false when `conn` has been closed "duplicate".
asio::awaitable<bool> check_duplicate(std::shared_ptr<PeerNet> net, PublicKey member,
                                      std::shared_ptr<quic::PeerConn> conn,
                                      std::chrono::milliseconds ping_limit = duplicate_ping_limit);

}  // namespace qvn::net
