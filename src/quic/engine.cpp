// The packet loop: the UDP socket (GSO out, GRO in), routing datagrams to connections by connection id,
// new inbound connections, dialing, accepting, shutting down.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.hpp"
#include "diag/log.hpp"
#include "quic/engine.hpp"
#include "quic/paths.hpp"
#include "quic/relay_proto.hpp"

namespace qvn::quic::detail {

namespace {

// At most this many strangers may be mid-handshake at once; more Initials are dropped.
constexpr int max_handshaking = 64;
constexpr size_t short_dcid_len = 16;
constexpr size_t retry_scid_len = 16;
constexpr ngtcp2_duration retry_token_life = 10 * NGTCP2_SECONDS;

// What the per-address share counts by: the IPv4 address, the IPv6 /64 (one subscriber's usual block),
// or the node behind a virtual address (the relay proved it).
std::string share_key_of(const SockAddr& a) {
    if (a.ss.ss_family == AF_INET) {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(&a.ss);
        return "4" + std::string(reinterpret_cast<const char*>(&s4->sin_addr), 4);
    }
    if (a.ss.ss_family != AF_INET6) return "?";
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    const char* b = reinterpret_cast<const char*>(&s6->sin6_addr);
    if (PathRouter::is_virtual(a)) return "v" + std::string(b, 16);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return "4" + std::string(b + 12, 4);
    return "6" + std::string(b, 8);
}

}  // namespace

bool SockAddr::operator==(const SockAddr& o) const {
    if (ss.ss_family != o.ss.ss_family) return false;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        auto* b = reinterpret_cast<const sockaddr_in*>(&o.ss);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 &&
               a->sin6_scope_id == b->sin6_scope_id;
    }
    return len == o.len && std::memcmp(&ss, &o.ss, len) == 0;
}

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
    SockAddr a;
    std::memcpy(&a.ss, ep.data(), ep.size());
    a.len = socklen_t(ep.size());
    return a;
}

asio::ip::udp::endpoint SockAddr::endpoint() const {
    asio::ip::udp::endpoint ep;
    if (len == 0 || len > sizeof(sockaddr_storage)) return ep;
    std::memcpy(ep.data(), &ss, len);
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
    return ep;
}

Engine::Engine(const EndpointConfig& c, std::unique_ptr<TlsIdentity> id) : cfg(c), ident(std::move(id)) {
    rbuf_.resize(65536);
    randombytes_buf(retry_secret_.data(), retry_secret_.size());
}

Engine::~Engine() {
    sodium_memzero(retry_secret_.data(), retry_secret_.size());
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

SockAddr Engine::map_addr(const asio::ip::udp::endpoint& ep) const {
    if (v6 && ep.address().is_v4())
        return SockAddr::from({asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()});
    return SockAddr::from(ep);
}

Status Engine::start(asio::ip::udp::socket::native_handle_type fd, bool is_v6) {
    v6 = is_v6;
    asio::error_code ec;
    sock_ = std::make_unique<asio::ip::udp::socket>(io);
    sock_->assign(is_v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return error("could not use the UDP socket: " + ec.message());
    }
    fd_ = fd;
    sock_->non_blocking(true, ec);
    // Big buffers keep bursts of a piece transfer from being dropped; the kernel caps them for normal users.
    int sz = 8 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    auto le = sock_->local_endpoint(ec);
    if (ec) return error("could not read the bound address: " + ec.message());
    local = SockAddr::from(le);
    log_info("quic", "peer endpoint on UDP port {}", le.port());
    auto paths_router = std::make_unique<PathRouter>(*this, fd_);
    paths = paths_router.get();
    router = std::move(paths_router);
    if (auto st = paths->init(); !st) return st;
    read_some();
    // The loop holds the engine while it runs, so that the last reference never goes inside the loop.
    thread_ = std::thread([self = shared_from_this()]() mutable {
        {
            auto guard = asio::make_work_guard(self->io);
            self->io.run();
        }
        self.reset();
    });
    return {};
}

void Engine::shutdown() {
    if (closed.exchange(true)) {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return;
    }
    auto finish = [this] {
        shut_ = true;
        for (auto& w : accept_waiters_) w->complete(error("the endpoint is closed"));
        accept_waiters_.clear();
        auto all = conns_;
        for (auto& [id, c] : all) {
            c->close_local(0, "", CloseKind::local, "endpoint closed");
            c->destroy();
        }
        ready_.clear();
        admission_check = nullptr;
        if (paths) paths->shutdown();
        gate.shut();
        asio::error_code ec;
        if (sock_) sock_->close(ec);
        io.stop();
    };
    if (!gate.post(finish)) return;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
        // Work posted before the gate shut still runs, so that every waiter hears the end.
        io.restart();
        io.poll();
    }
}

void Engine::read_some() {
    sock_->async_wait(asio::ip::udp::socket::wait_read, [this](const asio::error_code& ec) {
        if (ec || shut_) return;
        on_readable();
        read_some();
    });
}

void Engine::on_readable() {
    for (int i = 0; i < 64; ++i) {
        SockAddr from;
        iovec iov{rbuf_.data(), rbuf_.size()};
        msghdr msg{};
        msg.msg_name = &from.ss;
        msg.msg_namelen = sizeof from.ss;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int)) * 2];
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        from.len = msg.msg_namelen;
        if (muted) continue;
        rx_ts_ = now_ns();
        size_t seg = size_t(n);
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
                int g = 0;
                std::memcpy(&g, CMSG_DATA(cm), sizeof g);
                if (g > 0) seg = size_t(g);
            }
        }
        for (size_t off = 0; off < size_t(n); off += seg)
            on_udp_packet(from, rbuf_.data() + off, std::min(seg, size_t(n) - off));
    }
    rx_ts_ = 0;
    flush_touched();
}

void Engine::flush_touched() {
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto* c : touched) {
        auto keep = c->shared_from_this();
        c->after_io();
    }
}

void Engine::deliver(const SockAddr& from, const uint8_t* data, size_t len) {
    if (shut_ || muted) return;
    on_packet(from, data, len);
}

void Engine::kick_remote(const SockAddr& vaddr) {
    for (auto& [id, c] : conns_)
        if (c->remote_addr() == vaddr) c->kick();
}

void Engine::on_udp_packet(const SockAddr& from, const uint8_t* data, size_t len) {
    if (relay::is_ours(data, len)) {
        paths->take_datagram(from, data, len);
        return;
    }
    if (cfg.relay_only) {
        dropped++;  // no direct IP paths
        return;
    }
    // A peer reached by node id keeps its virtual address whatever way its packets come.
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, short_dcid_len) == 0) {
        if (Conn* c = conn_for(vc)) {
            const SockAddr& remote = c->remote_addr();
            if (PathRouter::is_virtual(remote)) {
                paths->heard_direct(remote, from);
                SockAddr v = remote;
                on_packet(v, data, len);
                return;
            }
        } else if (auto v = paths->virtual_for_direct(from)) {
            on_packet(*v, data, len);
            return;
        }
    }
    on_packet(from, data, len);
}

void Engine::on_packet(const SockAddr& from, const uint8_t* data, size_t len) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, short_dcid_len);
    if (rv != 0) {
        dropped++;
        return;
    }
    if (Conn* c = conn_for(vc)) {
        c->on_datagram(local, from, data, len);
        if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
        return;
    }
    new_inbound(from, data, len);
}

// An Initial for no connection of ours. Strangers share the handshake slots: one address holds only its
// share of them, and once they run short a newcomer must first show, with our Retry token, that it reads
// what is sent to its address (spoofed sources cannot).
void Engine::new_inbound(const SockAddr& from, const uint8_t* data, size_t len) {
    if (!(data[0] & 0x80) || shut_ || handshaking >= max_handshaking) {
        dropped++;
        return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) {
        dropped++;
        return;
    }
    std::string key = share_key_of(from);
    auto held = handshaking_from_.find(key);
    if (held != handshaking_from_.end() && held->second >= cfg.handshakes_per_address) {
        dropped++;
        return;
    }
    ngtcp2_cid odcid;
    bool retried = false;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret_.data(),
                                             retry_secret_.size(), hd.version, from.sa(), from.len, &hd.dcid,
                                             retry_token_life, now_ns()) != 0) {
            dropped++;
            refuse_token(from, hd);
            return;
        }
        retried = true;
    } else if (uint32_t(handshaking.load()) >= cfg.retry_above) {
        send_retry(from, hd);
        return;
    }
    auto c = std::make_shared<Conn>(*this, next_conn_id(), Side::accepted);
    if (!c->init_server(local, from, hd, retried ? &odcid : nullptr)) {
        c->counted_handshaking = false;
        for (auto& k : c->cids) unregister_cid(k);
        dropped++;
        return;
    }
    c->share_key = key;
    ++handshaking_from_[key];
    handshaking++;
    conns_[c->id] = c;
    c->on_datagram(local, from, data, len);
    touched_.push_back(c.get());
}

void Engine::send_retry(const SockAddr& to, const ngtcp2_pkt_hd& hd) {
    ngtcp2_cid scid;
    scid.datalen = retry_scid_len;
    randombytes_buf(scid.data, scid.datalen);
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret_.data(), retry_secret_.size(), hd.version,
                                                       to.sa(), to.len, &scid, &hd.dcid, now_ns());
    if (tokenlen < 0) return;
    uint8_t buf[256];  // far smaller than the Initial that asked for it: nothing to amplify
    auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                       size_t(tokenlen));
    if (n < 0) return;
    retries_sent++;
    size_t done = 0;
    if (!muted) router->send(to, buf, size_t(n), size_t(n), done);
}

// A Retry token that is not ours, too old or for another address: the client would not accept another
// Retry, so it hears at once that this attempt is over.
void Engine::refuse_token(const SockAddr& to, const ngtcp2_pkt_hd& hd) {
    uint8_t buf[256];
    auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n < 0) return;
    size_t done = 0;
    if (!muted) router->send(to, buf, size_t(n), size_t(n), done);
}

void Engine::handshake_over(const std::string& key) {
    handshaking--;
    auto it = handshaking_from_.find(key);
    if (it != handshaking_from_.end() && --it->second == 0) handshaking_from_.erase(it);
}

bool Engine::take_unadmitted_slot(const std::string& key) {
    auto& from = unadmitted_from_[key];
    if (unadmitted_ >= cfg.unadmitted_max || from >= cfg.unadmitted_per_address) {
        if (from == 0) unadmitted_from_.erase(key);
        return false;
    }
    ++from;
    ++unadmitted_;
    return true;
}

void Engine::give_unadmitted_slot(const std::string& key) {
    if (unadmitted_ > 0) --unadmitted_;
    auto it = unadmitted_from_.find(key);
    if (it != unadmitted_from_.end() && --it->second == 0) unadmitted_from_.erase(it);
}

bool Engine::trusts(const SockAddr& vaddr, const NodeId& node) const {
    for (auto& [id, c] : conns_)
        if (c->trusted_here() && c->remote_addr() == vaddr) return true;
    return admission_check && admission_check(node);
}

Conn* Engine::conn_for(const ngtcp2_version_cid& vc) const {
    auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    return it == by_cid_.end() ? nullptr : it->second.get();
}

void Engine::register_cid(const std::string& cid, const std::shared_ptr<Conn>& c) { by_cid_[cid] = c; }

void Engine::unregister_cid(const std::string& cid) { by_cid_.erase(cid); }

void Engine::forget(Conn* c) {
    auto it = conns_.find(c->id);
    if (it == conns_.end()) return;
    // Released later: the caller may still be inside the connection.
    asio::post(io, [keep = std::move(it->second)] {});
    conns_.erase(it);
    touched_.erase(std::remove(touched_.begin(), touched_.end(), c), touched_.end());
}

void Engine::dial(NodeId node, asio::ip::udp::endpoint to, WaiterPtr<Result<std::shared_ptr<Conn>>> w,
                  Deadline d) {
    if (shut_) return w->complete(error("the endpoint is closed"));
    if (!v6 && to.address().is_v6()) return w->complete(error("no IPv6 on this endpoint: " + to.address().to_string()));
    dial_at(node, map_addr(to), std::move(w), d);
}

void Engine::dial_node(NodeId node, std::vector<std::string> hints, WaiterPtr<Result<std::shared_ptr<Conn>>> w,
                       Deadline d) {
    if (shut_) return w->complete(error("the endpoint is closed"));
    if (hints.empty() && paths->relay_set().empty())
        return w->complete(error("no address or relay known for node " + short_id(node)));
    paths->want(node, hints);
    dial_at(node, paths->vaddr_for(node), std::move(w), d);
}

void Engine::dial_at(NodeId node, const SockAddr& to, WaiterPtr<Result<std::shared_ptr<Conn>>> w, Deadline d) {
    auto c = std::make_shared<Conn>(*this, next_conn_id(), Side::dialed);
    c->expected = node;
    if (auto st = c->init_client(local, to); !st) {
        for (auto& k : c->cids) unregister_cid(k);
        return w->complete(error(st.error()));
    }
    conns_[c->id] = c;
    c->connect_waiter = w;
    w->arm(io, d, [c, w] {
        w->complete(error("could not connect to node " + short_id(c->expected) + " in time"));
        c->connect_waiter.reset();
        c->close_local(0, "", CloseKind::local, "dial deadline passed");
    });
    c->after_io();
}

void Engine::accept(WaiterPtr<Result<std::shared_ptr<Conn>>> w, Deadline d) {
    while (!ready_.empty()) {
        auto c = ready_.front();
        ready_.pop_front();
        if (c->state != ConnState::established) continue;
        return w->complete(c);
    }
    if (shut_) return w->complete(error("the endpoint is closed"));
    accept_waiters_.push_back(w);
    w->arm(io, d, [w] { w->complete(error("no incoming connection in time")); });
}

void Engine::conn_ready(const std::shared_ptr<Conn>& c) {
    while (!accept_waiters_.empty()) {
        auto w = accept_waiters_.front();
        accept_waiters_.pop_front();
        if (w->done()) continue;
        return w->complete(c);
    }
    ready_.push_back(c);
}

void Engine::want_writable(const std::shared_ptr<Conn>& c) {
    want_write_.push_back(c);
    if (write_wait_armed_ || shut_) return;
    write_wait_armed_ = true;
    sock_->async_wait(asio::ip::udp::socket::wait_write, [this](const asio::error_code& ec) {
        write_wait_armed_ = false;
        if (ec || shut_) return;
        auto v = std::move(want_write_);
        want_write_.clear();
        for (auto& w : v)
            if (auto c = w.lock()) c->after_io();
    });
}

}  // namespace qvn::quic::detail
