#pragma once
// The relay server: peers that cannot reach each other directly send their QUIC packets through it, addressed by
// node id. TLS over TCP, an HTTP/1.1 upgrade, then frames (quic/relay_proto.hpp); each client proves its node id
// by signing the relay's challenge. A UDP socket answers address-discovery asks with the address it saw.
// The qvn-relay program runs one; tests run one in-process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace qvn::quic {

struct RelayServerConfig {
    std::string listen_host = "::";  // TCP and UDP; "::" is dual-stack where IPv6 exists
    uint16_t port = 443;             // TCP port of the TLS listener; 0: any free port
    uint16_t udp_port = 7842;        // address discovery; 0: any free port
    std::string cert_file;           // PEM certificate chain
    std::string key_file;            // PEM private key

    // Limits against abuse.
    size_t max_clients = 2048;          // TCP connections at once, registered or not
    size_t max_per_address = 32;        // from one IP address
    double rate_bytes_per_s = 64e6;     // per client, of forwarded data; 0: none
    double burst_bytes = 16e6;
    size_t max_queue = 4u << 20;        // a client's unsent bytes; packets for it are dropped above this
    std::chrono::milliseconds register_timeout{10000};  // TLS, upgrade and hello must be done by then
    std::chrono::milliseconds idle_timeout{90000};      // nothing received for this long closes the client

    // One line per client connect and leave, and per refusal; called on the server's thread.
    std::function<void(const std::string&)> log;
};

class RelayServer {
public:
    virtual ~RelayServer() = default;
    virtual uint16_t port() const = 0;
    virtual uint16_t udp_port() const = 0;
    virtual size_t registered() const = 0;  // clients that proved their node id
    virtual size_t peak_client_queue() const = 0;  // the most bytes ever waiting to go to one client
    virtual void stop() = 0;                // closes every client; idempotent
};

// Loads the certificate, binds both sockets and starts serving on a thread of its own.
Result<std::shared_ptr<RelayServer>> start_relay_server(RelayServerConfig config);

}  // namespace qvn::quic
