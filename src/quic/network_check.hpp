#pragma once
// What this PC's network looks like from outside, as the relays' address discovery saw it.

#include <optional>
#include <string>

#include "quic/endpoint.hpp"

namespace qvn::quic {

struct NetworkCheck {
    bool udp_v4 = false;  // a relay answered over UDP, seeing an IPv4 address
    bool udp_v6 = false;
    std::optional<bool> mapping_varies_v4;  // true when two relays saw different ports; else unknown
    std::optional<bool> mapping_varies_v6;
    std::string global_v4;  // a.b.c.d:port as a relay saw it; empty when unknown
    std::string global_v6;  // [addr]:port
};

// None before the first discovery answer, and for an endpoint that is not this library's.
std::optional<NetworkCheck> network_check(const Endpoint& endpoint);

// The UDP port as the home router maps it (UPnP-IGD or NAT-PMP) while a mapping holds; one of the
// addresses this PC offers its peers.
std::optional<asio::ip::udp::endpoint> mapped_address(const Endpoint& endpoint);

}  // namespace qvn::quic
