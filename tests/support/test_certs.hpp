#pragma once
// Test certificates made at run time: a throw-away CA and a relay certificate it signed, for tests that run a
// relay and for `qvn-relay` in test set-ups. Nothing here is used by the app itself.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qvn::quic {

struct TestCerts {
    std::filesystem::path ca_file;    // PEM, the CA a client should trust
    std::filesystem::path cert_file;  // PEM, the relay certificate
    std::filesystem::path key_file;   // PEM, its key
};

// Writes ca.pem, relay.pem and relay-key.pem into `dir`; the relay certificate names `dns_names` and
// `ip_addresses` (texts such as "127.0.0.1") as its subject alternative names.
Result<TestCerts> make_test_certs(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses);

}  // namespace qvn::quic
