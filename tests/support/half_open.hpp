#pragma once
// A hostile QUIC client for tests and benchmarks: it starts handshakes and never finishes them. Each Initial
// carries a real ClientHello under fresh connection ids, as a peer's first packet would; answers are read only
// to count them (and to take a Retry's token when a test wants to send it back). One UDP socket per local
// address, so a flood can come from one address or from many (127.0.0.2, 127.0.0.3, ... are all loopback).

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvn::test {

struct QuicReply {
    enum class Kind { initial, handshake, retry, other } kind = Kind::other;
    std::string scid;   // the sender's connection id (long headers)
    std::string token;  // a Retry's token
};

// What a datagram that came back is; a Retry's fields are taken apart.
inline QuicReply classify_reply(const uint8_t* p, size_t n) {
    QuicReply r;
    if (n < 7 || !(p[0] & 0x80)) return r;
    size_t off = 5;
    size_t dlen = p[off++];
    if (off + dlen >= n) return r;
    off += dlen;
    size_t slen = p[off++];
    if (off + slen > n) return r;
    r.scid.assign(reinterpret_cast<const char*>(p + off), slen);
    off += slen;
    switch ((p[0] & 0x30) >> 4) {
        case 0: r.kind = QuicReply::Kind::initial; break;
        case 2: r.kind = QuicReply::Kind::handshake; break;
        case 3:
            r.kind = QuicReply::Kind::retry;
            if (n >= off + 16) r.token.assign(reinterpret_cast<const char*>(p + off), n - off - 16);
            break;
        default: break;
    }
    return r;
}

// One client Initial (a ClientHello for ALPN "qo-mirrowen/0", padded to 1200 bytes), or nothing when ngtcp2
// or GnuTLS refused. `dcid` empty: a fresh random one.
inline std::string make_client_initial(std::string dcid = {}, const std::string& token = {}) {
    struct State {
        ngtcp2_conn* conn = nullptr;
        gnutls_session_t tls = nullptr;
        gnutls_certificate_credentials_t cred = nullptr;
        ngtcp2_crypto_conn_ref ref{};
        ~State() {
            if (conn) ngtcp2_conn_del(conn);
            if (tls) gnutls_deinit(tls);
            if (cred) gnutls_certificate_free_credentials(cred);
        }
    } st;
    st.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<State*>(ref->user_data)->conn; };
    st.ref.user_data = &st;

    ngtcp2_cid d, s;
    if (dcid.empty()) {
        dcid.resize(18);
        randombytes_buf(dcid.data(), dcid.size());
    }
    d.datalen = dcid.size();
    std::memcpy(d.data, dcid.data(), dcid.size());
    s.datalen = 16;
    randombytes_buf(s.data, s.datalen);

    ngtcp2_callbacks cb;
    std::memset(&cb, 0, sizeof cb);
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* reset, size_t len, void*) {
        cid->datalen = len;
        randombytes_buf(cid->data, len);
        randombytes_buf(reset, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    if (!token.empty()) settings.token = {reinterpret_cast<uint8_t*>(const_cast<char*>(token.data())), token.size()};
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 8;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;

    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                     {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                     nullptr};
    if (ngtcp2_conn_client_new(&st.conn, &d, &s, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               &st) != 0)
        return {};
    if (gnutls_init(&st.tls, GNUTLS_CLIENT) != 0) return {};
    gnutls_priority_set_direct(st.tls,
                               "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                               "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                               nullptr);
    if (ngtcp2_crypto_gnutls_configure_client_session(st.tls) != 0) return {};
    gnutls_session_set_ptr(st.tls, &st.ref);
    gnutls_certificate_allocate_credentials(&st.cred);
    gnutls_credentials_set(st.tls, GNUTLS_CRD_CERTIFICATE, st.cred);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("qo-mirrowen/0")), 13};
    gnutls_alpn_set_protocols(st.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(st.conn, st.tls);

    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(st.conn, &ps.path, &pi, buf, sizeof buf, settings.initial_ts);
    if (n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(buf), size_t(n));
}

class HalfOpenClient {
public:
    // One UDP socket on each of `ips` (IPv4 text), on a free port.
    explicit HalfOpenClient(const std::vector<std::string>& ips) {
        for (const auto& ip : ips) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
    }
    // 127.0.0.{first} ... 127.0.0.{first + count - 1}.
    static std::vector<std::string> loopback_ips(int first, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
        return out;
    }
    ~HalfOpenClient() {
        stop();
        for (int fd : fds_) ::close(fd);
    }
    HalfOpenClient(const HalfOpenClient&) = delete;
    HalfOpenClient& operator=(const HalfOpenClient&) = delete;

    size_t sockets() const { return fds_.size(); }

    // One Initial from socket `i` to 127.0.0.1:`port`.
    bool send_initial(size_t i, uint16_t port, const std::string& dcid = {}, const std::string& token = {}) {
        std::string pkt = make_client_initial(dcid, token);
        if (pkt.empty() || i >= fds_.size()) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::sendto(fds_[i], pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  ssize_t(pkt.size());
        if (ok) ++sent_;
        return ok;
    }

    // What came back to socket `i`: all that is there, else what the first datagram within `wait` brings.
    std::vector<QuicReply> replies(size_t i, std::chrono::milliseconds wait) {
        std::vector<QuicReply> out;
        auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            drain(i, &out);
            if (!out.empty()) return out;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fds_[i], POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
    }

    // `per_second` Initials in turn from every socket until stop(); answers are read and counted.
    void start(uint16_t port, double per_second) {
        stop();
        running_ = true;
        thread_ = std::thread([this, port, per_second] {
            auto gap = std::chrono::duration<double>(1.0 / per_second);
            auto next = std::chrono::steady_clock::now();
            size_t turn = 0;
            while (running_) {
                send_initial(turn++ % fds_.size(), port);
                for (size_t i = 0; i < fds_.size(); ++i) drain(i, nullptr);
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    uint64_t sent() const { return sent_; }
    uint64_t retries_heard() const { return retries_; }
    uint64_t answers_heard() const { return answers_; }
    // How many of our handshakes the server took on: the distinct connection ids it answered from.
    size_t answered_connections() const {
        std::lock_guard g(m_);
        return answered_.size();
    }

private:
    void drain(size_t i, std::vector<QuicReply>* out) {
        uint8_t buf[2048];
        for (;;) {
            ssize_t n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) return;
            QuicReply r = classify_reply(buf, size_t(n));
            if (r.kind == QuicReply::Kind::retry) {
                ++retries_;
            } else {
                ++answers_;
                std::lock_guard g(m_);
                answered_.insert(r.scid);
            }
            if (out) out->push_back(std::move(r));
        }
    }

    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> sent_{0}, retries_{0}, answers_{0};
    mutable std::mutex m_;
    std::set<std::string> answered_;
};

// The UDP port of a qvn's peer endpoint, from its log ("peer endpoint on UDP port N").
inline std::optional<uint16_t> peer_udp_port_in_log(const std::string& log) {
    static const std::regex line("peer endpoint on UDP port (\\d+)");
    std::smatch m;
    if (!std::regex_search(log, m, line)) return std::nullopt;
    return uint16_t(std::stoi(m[1]));
}

}  // namespace qvn::test
