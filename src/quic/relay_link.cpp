#include "quic/relay_link.hpp"

#include <sodium.h>

#include <asio/connect.hpp>

#include "diag/log.hpp"

namespace qvn::quic::detail {

namespace {
using namespace relay;
constexpr auto keepalive_every = std::chrono::seconds(10);
constexpr auto silent_limit = std::chrono::seconds(35);
constexpr auto setup_limit = std::chrono::seconds(10);
constexpr auto recheck_limit = std::chrono::seconds(3);
}  // namespace

RelayLink::RelayLink(PathRouter& router, std::string u, std::string h, uint16_t tcp, uint16_t udp)
    : url(std::move(u)), host(std::move(h)), tcp_port(tcp), udp_port(udp), r_(router), resolver_(router.eng.io),
      retry_(router.eng.io), keep_(router.eng.io), check_(router.eng.io) {}

RelayLink::~RelayLink() {
    if (tls_) tls_->close();
}

void RelayLink::start() {
    if (state_ != State::idle) return;
    connect();
}

void RelayLink::stop() {
    state_ = State::stopped;
    retry_.cancel();
    keep_.cancel();
    check_.cancel();
    resolver_.cancel();
    if (tls_) tls_->close();
    tls_.reset();
}

void RelayLink::recheck() {
    if (state_ == State::stopped) return;
    if (state_ == State::idle) {
        // Waiting out a back-off that the old network caused: the new one may work at once.
        failures_ = 0;
        retry_.cancel();
        if (home || Clock::now() - used <= std::chrono::seconds(60)) connect();
        return;
    }
    if (state_ != State::ready) return;
    // The TCP connection may ride on an address that is gone: without an answer soon it is dialled again.
    const auto asked = Clock::now();
    tls_->write(frame(Frame::ping, "n"));
    ask_discovery();
    check_.expires_after(recheck_limit);
    std::weak_ptr<RelayLink> w = weak_from_this();
    check_.async_wait([w, asked](const asio::error_code& ec) {
        auto self = w.lock();
        if (ec || !self || self->state_ != State::ready) return;
        if (self->heard_ < asked) self->fail("no answer after the network changed");
    });
}

void RelayLink::connect() {
    state_ = State::connecting;
    in_.clear();
    heard_ = Clock::now();
    arm_keepalive();
    std::weak_ptr<RelayLink> w = weak_from_this();
    resolver_.async_resolve(host, std::to_string(tcp_port), [w](const asio::error_code& ec,
                                                                 asio::ip::tcp::resolver::results_type results) {
        auto self = w.lock();
        if (!self || self->state_ != State::connecting) return;
        if (ec) return self->fail("cannot find " + self->host + ": " + ec.message());
        auto sock = std::make_shared<asio::ip::tcp::socket>(self->r_.eng.io);
        asio::async_connect(*sock, results, [w, sock](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
            auto self = w.lock();
            if (!self || self->state_ != State::connecting) return;
            if (ec) return self->fail("cannot connect: " + ec.message());
            self->on_tcp(std::move(*sock));
        });
    });
}

void RelayLink::on_tcp(asio::ip::tcp::socket sock) {
    asio::error_code ec;
    relay_addr_ = sock.remote_endpoint(ec).address();
    gnutls_session_t s = nullptr;
    if (gnutls_init(&s, GNUTLS_CLIENT) != 0) return fail("TLS set-up failed");
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, r_.cred);
    asio::ip::make_address(host, ec);
    if (ec) gnutls_server_name_set(s, GNUTLS_NAME_DNS, host.data(), host.size());
    // The system trust store (and the test CA in test mode) and the relay's host name.
    gnutls_session_set_verify_cert(s, host.c_str(), 0);
    tls_ = std::make_shared<TlsStream>(std::move(sock), s);
    state_ = State::handshaking;
    std::weak_ptr<RelayLink> w = weak_from_this();
    tls_->handshake([w](Status st) {
        auto self = w.lock();
        if (!self || self->state_ != State::handshaking) return;
        if (!st) return self->fail(st.error());
        self->state_ = State::upgrading;
        std::string req = "GET /relay HTTP/1.1\r\nHost: " + self->host + ":" + std::to_string(self->tcp_port) +
                          "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(upgrade_token) + "\r\n\r\n";
        self->tls_->write(req);
        self->tls_->on_drained([w] {
            if (auto self = w.lock()) self->r_.link_drained(*self);
        });
        self->tls_->start_reading(
            [w](std::string_view data) {
                if (auto self = w.lock()) self->on_data(data);
            },
            [w](std::string why) {
                if (auto self = w.lock()) self->fail("the relay link ended: " + why);
            });
    });
}

void RelayLink::on_data(std::string_view data) {
    heard_ = Clock::now();
    in_.append(data);
    if (state_ == State::upgrading) {
        size_t end = in_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (in_.size() > 8192) fail("the relay's answer is not an upgrade");
            return;
        }
        if (in_.compare(0, 12, "HTTP/1.1 101") != 0) return fail("the relay refused the upgrade: " + in_.substr(0, in_.find("\r\n")));
        in_.erase(0, end + 4);
        state_ = State::proving;
    }
    size_t used = 0;
    while (state_ == State::proving || state_ == State::ready) {
        bool bad = false;
        auto f = parse_frame(std::string_view(in_).substr(used), max_payload, bad);
        if (bad) return fail("the relay sent an oversized frame");
        if (!f) break;
        used += f->total;
        on_frame(f->type, f->payload);
    }
    if (state_ == State::proving || state_ == State::ready) in_.erase(0, used);
    r_.eng.flush_touched();
}

void RelayLink::on_frame(Frame type, std::string_view p) {
    if (state_ == State::proving) {
        if (type == Frame::challenge && p.size() == 32) {
            auto exp = tls_->exporter(exporter_label);
            if (!exp) return fail(exp.error());
            std::string msg = std::string(hello_domain) + std::string(p) + *exp;
            unsigned char sig[crypto_sign_BYTES];
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                 r_.secret.data());
            std::string hello(reinterpret_cast<const char*>(r_.hello_node.data()), 32);
            hello.append(reinterpret_cast<const char*>(sig), sizeof sig);
            tls_->write(frame(Frame::hello, hello));
            return;
        }
        if (type == Frame::welcome && p.size() >= 2) {
            uint16_t port = uint16_t((uint8_t(p[0]) << 8) | uint8_t(p[1]));
            if (port != 0) udp_port = port;
            udp_target = r_.eng.map_addr({relay_addr_, udp_port});
            state_ = State::ready;
            failures_ = 0;
            last_error.clear();
            log_info("quic", "registered on relay {}", url);
            r_.link_ready(*this);
            ask_discovery();
            return;
        }
        if (type == Frame::refused) return fail("the relay refused this node: " + std::string(p.substr(0, 200)));
        return;
    }
    switch (type) {
        case Frame::recv: {
            if (p.size() < 33) return;
            NodeId from;
            std::memcpy(from.data(), p.data(), 32);
            used = Clock::now();
            r_.relayed(*this, from, Kind(uint8_t(p[32])), p.substr(33));
            return;
        }
        case Frame::gone: {
            if (p.size() != 32) return;
            NodeId n;
            std::memcpy(n.data(), p.data(), 32);
            r_.gone(*this, n);
            return;
        }
        case Frame::ping: tls_->write(frame(Frame::pong, p.substr(0, 64))); return;
        case Frame::refused: return fail("the relay ended the link: " + std::string(p.substr(0, 200)));
        default: return;
    }
}

bool RelayLink::send(const NodeId& to, Kind kind, const uint8_t* data, size_t len) {
    if (state_ != State::ready || len + 33 > max_payload) return false;
    std::string f;
    f.reserve(header_len + 33 + len);
    put_header(f, Frame::send, 33 + len);
    f.append(reinterpret_cast<const char*>(to.data()), 32);
    f.push_back(char(kind));
    f.append(reinterpret_cast<const char*>(data), len);
    used = Clock::now();
    return tls_->write(f);
}

void RelayLink::ask_discovery() {
    if (!udp_target || r_.relay_only) return;
    randombytes_buf(disco_tx.data(), disco_tx.size());
    std::string ask(40, '\0');
    ask[1] = 'q';
    ask[2] = 'v';
    ask[3] = 'd';
    std::memcpy(ask.data() + 4, disco_tx.data(), disco_tx.size());
    size_t done = 0;
    r_.udp_send(*udp_target, reinterpret_cast<const uint8_t*>(ask.data()), ask.size(), ask.size(), done);
}

void RelayLink::arm_keepalive() {
    keep_.expires_after(state_ == State::ready ? keepalive_every : std::chrono::seconds(1));
    std::weak_ptr<RelayLink> w = weak_from_this();
    keep_.async_wait([w](const asio::error_code& ec) {
        auto self = w.lock();
        if (ec || !self || self->state_ == State::stopped || self->state_ == State::idle) return;
        auto quiet = Clock::now() - self->heard_;
        if (self->state_ == State::ready) {
            if (quiet > silent_limit) return self->fail("the relay stopped answering");
            self->tls_->write(frame(Frame::ping, "k"));
            self->ask_discovery();  // keeps the address the relay sees fresh
        } else if (quiet > setup_limit) {
            return self->fail("the relay did not let this node in within 10 s");
        }
        self->arm_keepalive();
    });
}

void RelayLink::fail(const std::string& why) {
    if (state_ == State::stopped || state_ == State::idle) return;
    bool was_ready = state_ == State::ready;
    last_error = why;
    if (tls_) tls_->close();
    tls_.reset();
    keep_.cancel();
    state_ = State::idle;
    if (was_ready || failures_ == 0) log_info("quic", "relay {}: {}", url, why);
    ++failures_;
    if (was_ready) r_.link_down(*this);
    retry_later();
}

void RelayLink::retry_later() {
    // Quick at first, so that a restarted relay is back within a second or two; then slower.
    auto wait = std::chrono::milliseconds(std::min(250 << std::min(failures_ - 1, 5), 8000));
    retry_.expires_after(wait);
    std::weak_ptr<RelayLink> w = weak_from_this();
    retry_.async_wait([w](const asio::error_code& ec) {
        auto self = w.lock();
        if (ec || !self || self->state_ != State::idle) return;
        if (!self->home && Clock::now() - self->used > std::chrono::seconds(60)) return;  // no longer needed
        self->connect();
    });
}

}  // namespace qvn::quic::detail
