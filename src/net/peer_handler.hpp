#pragma once
// The answering side of peer requests: each stream a member opens is served in its own task.
// One gate for every kind: the sender needs a peer-table entry, and for every kind but "hello" its
// hello must not have announced another protocol. A refused or unknown request ends the stream
// with no bytes.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/json.hpp"
#include "net/peer_table.hpp"

namespace qvn::net {

// The answer to one request (already past the gate); none for no answer.
std::optional<std::string> answer_request(PeerNet& net, const PublicKey& sender, const quic::PeerConn& conn,
                                          const Json& request);

// Reads, checks, counts and answers one stream, then finishes it.
asio::awaitable<Status> handle_peer_stream(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn,
                                           std::shared_ptr<quic::BiStream> stream);

// Serves every stream the member opens until the connection ends.
asio::awaitable<void> serve_peer_streams(std::shared_ptr<PeerNet> net, std::shared_ptr<quic::PeerConn> conn);

}  // namespace qvn::net
