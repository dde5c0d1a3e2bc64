#include "net/sync.hpp"

namespace qvn::net {

// For now the session only stays up until the connection ends.
asio::awaitable<Status> sync_loop(std::shared_ptr<PeerNet> net, PublicKey member, std::shared_ptr<quic::PeerConn> conn) {
    (void)net;
    (void)member;
    co_await conn->closed();
    co_return Status{};
}

}  // namespace qvn::net
