#pragma once
// The TLS identity of an endpoint: a self-signed Ed25519 certificate made from the node's secret seed, and the
// check of a peer's certificate against a node id. Internal to src/quic.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "quic/endpoint.hpp"

namespace qvn::quic {

class TlsIdentity {
public:
    static Result<std::unique_ptr<TlsIdentity>> make(const std::array<uint8_t, 32>& seed);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    const NodeId& node_id() const { return node_id_; }
    gnutls_certificate_credentials_t credentials() const { return cred_; }

private:
    TlsIdentity() = default;
    NodeId node_id_{};
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// The Ed25519 public key of the one certificate the peer presented in `session`, or why there is none.
Result<NodeId> peer_node_id(gnutls_session_t session);

// TLS 1.3 only, AEAD suites QUIC allows, no middlebox compatibility mode.
inline constexpr const char* tls_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace qvn::quic
