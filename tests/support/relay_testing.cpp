#include "support/relay_testing.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "quic/relay_proto.hpp"

namespace qvn::quic::testing {

namespace {

using namespace relay;

gnutls_session_t sess(RawRelayClient& c) { return static_cast<gnutls_session_t>(c.session); }

bool read_exact(RawRelayClient& c, std::string& out, size_t n) {
    while (out.size() < n) {
        char buf[4096];
        ssize_t r = gnutls_record_recv(sess(c), buf, std::min(sizeof buf, n - out.size()));
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
        if (r <= 0) return false;
        out.append(buf, size_t(r));
    }
    return true;
}

Result<std::pair<Frame, std::string>> read_frame(RawRelayClient& c) {
    std::string h;
    if (!read_exact(c, h, header_len)) return error("the relay closed the link");
    size_t len = (size_t(uint8_t(h[1])) << 16) | (size_t(uint8_t(h[2])) << 8) | size_t(uint8_t(h[3]));
    std::string p;
    if (!read_exact(c, p, len)) return error("the relay closed the link");
    return std::make_pair(Frame(uint8_t(h[0])), p);
}

}  // namespace

RawRelayClient::~RawRelayClient() {
    if (session) gnutls_deinit(static_cast<gnutls_session_t>(session));
    if (cred) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred));
    if (fd >= 0) ::close(fd);
}

Result<std::string> raw_hello(RawRelayClient& c, const std::string& host, uint16_t port, const std::string& ca_file,
                              const std::array<uint8_t, 32>& seed, const NodeId& claimed) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return error("not an IPv4 address");
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return error("cannot connect");
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    c.cred = cred;
    gnutls_certificate_set_x509_trust_file(cred, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_CLIENT);
    c.session = s;
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_session_set_verify_cert(s, host.c_str(), 0);
    gnutls_transport_set_int(s, c.fd);
    gnutls_transport_set_vec_push_function(s, [](gnutls_transport_ptr_t ptr, const giovec_t* iov, int n) -> ssize_t {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
        msg.msg_iovlen = size_t(n);
        return ::sendmsg(int(reinterpret_cast<intptr_t>(ptr)), &msg, MSG_NOSIGNAL);
    });
    int rv;
    do rv = gnutls_handshake(s);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    if (rv < 0) return error(std::string("TLS: ") + gnutls_strerror(rv));
    std::string req = "GET /relay HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\nUpgrade: " +
                      std::string(upgrade_token) + "\r\n\r\n";
    if (!raw_send(c, req)) return error("cannot send the upgrade");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string one;
        if (!read_exact(c, one, 1)) return error("no upgrade answer");
        head += one;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) return error("upgrade refused: " + head);
    auto ch = read_frame(c);
    if (!ch) return error(ch.error());
    if (ch->first != Frame::challenge) return error("no challenge");
    std::string exp(32, '\0');
    gnutls_prf_rfc5705(s, exporter_label.size(), exporter_label.data(), 0, nullptr, 32, exp.data());
    std::string msg = std::string(hello_domain) + ch->second + exp;
    unsigned char pk[32], sk[64], sig[64];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    std::string hello(reinterpret_cast<const char*>(claimed.data()), 32);
    hello.append(reinterpret_cast<const char*>(sig), 64);
    if (!raw_send(c, frame(Frame::hello, hello))) return error("cannot send the hello");
    auto ans = read_frame(c);
    if (!ans) return error(ans.error());
    if (ans->first == Frame::welcome) return std::string("welcome");
    if (ans->first == Frame::refused) return "refused: " + ans->second;
    return error("unexpected frame");
}

bool raw_send(RawRelayClient& c, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = gnutls_record_send(sess(c), bytes.data() + off, std::min<size_t>(16384, bytes.size() - off));
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

std::optional<std::pair<uint8_t, std::string>> raw_next_frame(RawRelayClient& c, std::chrono::milliseconds wait) {
    pollfd p{c.fd, POLLIN, 0};
    if (gnutls_record_check_pending(sess(c)) == 0 && ::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
    auto f = read_frame(c);
    if (!f) return std::nullopt;
    return std::make_pair(uint8_t(f->first), std::move(f->second));
}

bool raw_closed_within(RawRelayClient& c, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{c.fd, POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
        char buf[4096];
        ssize_t r = gnutls_record_recv(sess(c), buf, sizeof buf);
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
        if (r <= 0) return true;
    }
    return false;
}

}  // namespace qvn::quic::testing
