#pragma once
// An in-memory peer network with the same Endpoint / PeerConn / BiStream interfaces, for unit tests of the
// session code: no sockets, no TLS, no timing. Endpoints find each other by node id (addresses are ignored);
// writes arrive at once; closes reach the other side at once as "closed by the other application".

#include <memory>
#include <mutex>

#include "quic/endpoint.hpp"

namespace qvn::quic {

class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
public:
    static std::shared_ptr<FakeNetwork> make();

    // A new endpoint whose node id comes from `seed` (as bind_endpoint would).
    std::shared_ptr<Endpoint> add(const std::array<uint8_t, 32>& seed, EndpointConfig config = {});

    // Every open connection of `node` ends as lost on both sides (a vanished peer).
    void lose(const NodeId& node);
    // While unreachable, dials to `node` fail.
    void set_reachable(const NodeId& node, bool reachable);

    struct State;
    std::shared_ptr<State> state() const { return state_; }

private:
    FakeNetwork();
    std::shared_ptr<State> state_;
};

}  // namespace qvn::quic
