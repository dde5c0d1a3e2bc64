// Throw-away relay certificates for the window tests: writes ca.pem, relay.pem and relay-key.pem
// into the folder given, for 127.0.0.1 and localhost.
//   qvn_test_make_certs <folder>

#include <cstdio>

#include "support/test_certs.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto certs = qvn::quic::make_test_certs(argv[1], {"localhost"}, {"127.0.0.1"});
    if (!certs) {
        std::fprintf(stderr, "%s\n", certs.error().c_str());
        return 1;
    }
    return 0;
}
