#pragma once
// A bare relay client for tests of the relay server: it speaks the protocol by hand over a blocking socket,
// so tests can claim a node id they do not hold or send what a hostile client would.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "quic/endpoint.hpp"

namespace qvn::quic::testing {

struct RawRelayClient {
    int fd = -1;
    void* session = nullptr;  // gnutls_session_t
    void* cred = nullptr;
    ~RawRelayClient();
};

// TLS (trusting `ca_file`) and the upgrade, then the challenge; signs it with `seed` but names `claimed` as
// the node id. Gives "welcome" or "refused: <reason>" or the failure.
Result<std::string> raw_hello(RawRelayClient& c, const std::string& host, uint16_t port, const std::string& ca_file,
                              const std::array<uint8_t, 32>& seed, const NodeId& claimed);
// Sends raw bytes after the hello; false once the relay closed the link.
bool raw_send(RawRelayClient& c, const std::string& bytes);
// The next frame the relay sends (its type byte and payload), if one comes within `wait`.
std::optional<std::pair<uint8_t, std::string>> raw_next_frame(RawRelayClient& c, std::chrono::milliseconds wait);
// True when the relay closed the link within `wait`.
bool raw_closed_within(RawRelayClient& c, std::chrono::milliseconds wait);

}  // namespace qvn::quic::testing
