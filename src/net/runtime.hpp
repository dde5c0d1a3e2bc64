#pragma once
// The asynchronous runtime of the peer connections: one io_context run by a few threads for the
// life of the process. Dial loops, sessions, accepted connections and broadcasts all run on it.
//
// Also the PeerNet of the running application, made once by set-up; null in tests that do not
// set one.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace qvn::net {

struct PeerNet;

// Started on first use; its threads end when the process does.
asio::io_context& peer_io();

// Runs `task` detached on the runtime.
void spawn_peer_task(asio::awaitable<void> task);

std::shared_ptr<PeerNet> running_peer_net();
void set_running_peer_net(std::shared_ptr<PeerNet> net);

}  // namespace qvn::net
