#include "net/duplicate.hpp"

#include "net/peer_requests.hpp"

namespace qvn::net {

asio::awaitable<bool> check_duplicate(std::shared_ptr<PeerNet> net, PublicKey member,
                                      std::shared_ptr<quic::PeerConn> conn, std::chrono::milliseconds ping_limit) {
    // The decision is made under one hold of the peer-table lock; closes and the ping come after it.
    AdoptResult adopted = adopt_connection(*net->app, member, conn);
    if (adopted.outcome == Adopted::installed) {
        if (adopted.old) adopted.old->close(duplicate_code, std::string(replaced_reason));
        co_return true;
    }
    conn->close(duplicate_code, std::string(duplicate_reason));
    if (adopted.outcome == Adopted::kept_old && adopted.old) {
        // The kept connection must still answer; a dead one gives way to the next connection.
        std::shared_ptr<quic::PeerConn> old = adopted.old;
        Json ping = {{"t", "ping"}};
        auto answer = co_await request_with_timeout(old, std::move(ping), ping_limit);
        if (!answer) old->close(duplicate_code, std::string(replaced_reason));
    }
    co_return false;
}

}  // namespace qvn::net
