// The path router: UDP sends (GSO), virtual addresses per peer node, relay or direct choice, direct-path
// discovery (candidates through the relay, probes on UDP, fallback), the relay set and address discovery.

#include "quic/paths.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/post.hpp>

#include "base/text.hpp"
#include "base/url.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "quic/net_watch.hpp"
#include "quic/port_map.hpp"
#include "quic/relay_link.hpp"

namespace qvn::quic::detail {

namespace {

using namespace relay;

constexpr uint8_t vprefix[8] = {0xfd, 0x51, 0x71, 0x76, 0x6e, 0x00, 0x00, 0x00};
constexpr auto idle_path = std::chrono::seconds(30);
constexpr auto direct_ping_every = std::chrono::seconds(2);
constexpr auto direct_lost_after = std::chrono::milliseconds(6500);
constexpr auto rediscover_every = std::chrono::seconds(5);
// After a network change a direct path must answer within this, or the relay takes over.
constexpr auto recheck_direct_within = std::chrono::milliseconds(2500);
constexpr size_t relay_high_water = 2u << 20;
constexpr size_t max_candidates = 16;
// Probes go to addresses a peer named: a full round to one peer, and a bound on all of them, per second.
constexpr int max_probes_per_peer_per_s = 20;
constexpr int max_probes_per_s = 200;

std::string vkey(const SockAddr& a) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    return std::string(reinterpret_cast<const char*>(&s6->sin6_addr), 16);
}

}  // namespace

PathRouter::PathRouter(Engine& e, int fd) : eng(e), relay_only(e.cfg.relay_only), fd_(fd), timer_(e.io) {}

PathRouter::~PathRouter() {
    sodium_memzero(secret.data(), secret.size());
    sodium_memzero(probe_sk.data(), probe_sk.size());
    if (cred) gnutls_certificate_free_credentials(cred);
}

Status PathRouter::init() {
    const bool other_key = is_test_mode() && eng.cfg.relay_seed_for_tests;
    crypto_sign_seed_keypair(hello_node.data(), secret.data(),
                             other_key ? eng.cfg.relay_seed_for_tests->data() : eng.cfg.secret_seed.data());
    {
        // Pings and pongs carry a MAC under a key only the two nodes can make: X25519 of their node keys.
        NodeId pk;
        std::array<uint8_t, 64> sk{};
        crypto_sign_seed_keypair(pk.data(), sk.data(), eng.cfg.secret_seed.data());
        crypto_sign_ed25519_sk_to_curve25519(probe_sk.data(), sk.data());
        sodium_memzero(sk.data(), sk.size());
    }
    int rv = gnutls_certificate_allocate_credentials(&cred);
    if (rv != 0) return error(std::string("TLS credentials failed: ") + gnutls_strerror(rv));
    rv = gnutls_certificate_set_x509_system_trust(cred);
    if (rv < 0) log_warn("quic", "the system's certificate store cannot be read: {}", gnutls_strerror(rv));
    if (is_test_mode() && !eng.cfg.test_ca_file.empty() && ::access(eng.cfg.test_ca_file.c_str(), R_OK) == 0) {
        rv = gnutls_certificate_set_x509_trust_file(cred, eng.cfg.test_ca_file.c_str(), GNUTLS_X509_FMT_PEM);
        if (rv < 0) log_warn("quic", "the test CA file cannot be read: {}", gnutls_strerror(rv));
    }
    for (auto& url : eng.cfg.relay_urls) add_relay({url, eng.cfg.relay_port});
    netwatch_ = std::make_shared<NetWatch>(eng.io, [this](const std::string& what) { network_changed(what); });
    if (auto st = netwatch_->start(); !st) {
        log_warn("quic", "network changes will not be noticed: {}", st.error());
        netwatch_.reset();
    }
    if (!relay_only && port_mapping_on()) {
        mapper_ = std::make_unique<PortMapper>(eng.local.endpoint().port(),
                                               [this](std::optional<asio::ip::udp::endpoint> ep) {
                                                   asio::post(eng.io, [this, ep] {
                                                       if (shut_) return;
                                                       mapped_ = ep;
                                                       std::lock_guard g(pub_m_);
                                                       pub_mapped_ = ep;
                                                   });
                                               });
        mapper_->start();
    }
    arm_tick();
    return {};
}

void PathRouter::shutdown() {
    shut_ = true;
    timer_.cancel();
    if (netwatch_) netwatch_->stop();
    netwatch_.reset();
    if (mapper_) mapper_->stop();  // removes the mapping
    mapper_.reset();
    for (auto& [url, l] : links_) l->stop();
    links_.clear();
    writers_.clear();
    publish();
}

// --- UDP

int PathRouter::send_one(const SockAddr& to, const uint8_t* data, size_t len, uint16_t gso_seg) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.sa());
    msg.msg_namelen = to.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
    if (gso_seg) {
        std::memset(ctrl, 0, sizeof ctrl);
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(cm), &gso_seg, sizeof gso_seg);
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT);
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        return errno;
    }
}

Router::Sent PathRouter::udp_send(const SockAddr& to, const uint8_t* data, size_t len, size_t seg, size_t& done) {
    done = 0;
    if (len == 0) return Sent::ok;
    if (seg == 0 || seg > len) seg = len;
    if (len > seg && gso_) {
        auto r = send_one(to, data, len, uint16_t(seg));
        if (r == EIO || r == EINVAL || r == ENOPROTOOPT) {
            gso_ = false;  // this path cannot segment: send one by one from now on
        } else if (r == EAGAIN || r == EWOULDBLOCK || r == ENOBUFS) {
            return Sent::again;
        } else {
            done = len;
            return r == 0 ? Sent::ok : Sent::failed;
        }
    }
    while (done < len) {
        size_t n = std::min(seg, len - done);
        int r = send_one(to, data + done, n, 0);
        if (r == EAGAIN || r == EWOULDBLOCK || r == ENOBUFS) return Sent::again;
        done += n;
    }
    return Sent::ok;
}

Router::Sent PathRouter::send(const SockAddr& to, const uint8_t* data, size_t len, size_t seg, size_t& done) {
    if (!is_virtual(to)) {
        if (relay_only) {
            done = len;  // no direct IP paths: the packet goes nowhere
            return Sent::ok;
        }
        return udp_send(to, data, len, seg, done);
    }
    PeerPath* p = path_of(to);
    if (!p) {
        done = len;
        return Sent::failed;
    }
    p->used = Clock::now();
    if (p->direct && !relay_only) return udp_send(*p->direct, data, len, seg, done);
    RelayLink* link = link_for(*p, true);
    if (!link) {
        done = len;  // lost on the way, as UDP may; QUIC sends again once a relay is there
        return Sent::ok;
    }
    if (link->queued() > relay_high_water) {
        done = 0;
        return Sent::again;
    }
    if (seg == 0 || seg > len) seg = len;
    for (size_t off = 0; off < len; off += seg) link->send(p->node, Kind::quic, data + off, std::min(seg, len - off));
    done = len;
    return Sent::ok;
}

std::string PathRouter::path_kind(const SockAddr& to) const {
    if (!is_virtual(to)) return "direct";
    auto* p = path_of(to);
    return p && p->direct && !relay_only ? "direct" : "relay";
}

void PathRouter::wait_writable(const SockAddr& to, const std::shared_ptr<Conn>& c) {
    if (!is_virtual(to)) return eng.want_writable(c);
    if (auto* p = path_of(to)) {
        if (auto* link = link_for(*p, false)) {
            writers_[link->url].push_back(c);
            return;
        }
    }
    asio::post(eng.io, [w = std::weak_ptr<Conn>(c)] {
        if (auto c = w.lock()) c->after_io();
    });
}

void PathRouter::link_drained(RelayLink& link) {
    auto it = writers_.find(link.url);
    if (it == writers_.end()) return;
    auto v = std::move(it->second);
    writers_.erase(it);
    for (auto& w : v)
        if (auto c = w.lock()) c->after_io();
}

// --- virtual addresses

bool PathRouter::is_virtual(const SockAddr& a) {
    if (a.ss.ss_family != AF_INET6) return false;
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    return std::memcmp(&s6->sin6_addr, vprefix, 8) == 0;
}

PeerPath& PathRouter::path_for(const NodeId& node) {
    auto it = paths_.find(node);
    if (it != paths_.end()) return it->second;
    PeerPath& p = paths_[node];
    p.node = node;
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(1);
    uint64_t n = ++next_vaddr_;
    std::memcpy(&s6.sin6_addr, vprefix, 8);
    for (int i = 0; i < 8; ++i) s6.sin6_addr.s6_addr[8 + i] = uint8_t(n >> (56 - 8 * i));
    std::memcpy(&p.vaddr.ss, &s6, sizeof s6);
    p.vaddr.len = sizeof s6;
    by_vaddr_[vkey(p.vaddr)] = node;
    p.used = Clock::now();
    return p;
}

SockAddr PathRouter::vaddr_for(const NodeId& node) { return path_for(node).vaddr; }

std::optional<NodeId> PathRouter::node_of(const SockAddr& vaddr) const {
    auto it = by_vaddr_.find(vkey(vaddr));
    if (it == by_vaddr_.end()) return std::nullopt;
    return it->second;
}

PeerPath* PathRouter::path_of(const SockAddr& vaddr) {
    auto it = by_vaddr_.find(vkey(vaddr));
    if (it == by_vaddr_.end()) return nullptr;
    return &paths_[it->second];
}

const PeerPath* PathRouter::path_of(const SockAddr& vaddr) const {
    auto it = by_vaddr_.find(vkey(vaddr));
    if (it == by_vaddr_.end()) return nullptr;
    auto p = paths_.find(it->second);
    return p == paths_.end() ? nullptr : &p->second;
}

std::optional<asio::ip::udp::endpoint> PathRouter::direct_of(const SockAddr& vaddr) const {
    if (!is_virtual(vaddr)) return vaddr.endpoint();
    auto* p = path_of(vaddr);
    if (!p || !p->direct || relay_only) return std::nullopt;
    return p->direct->endpoint();
}

std::string PathRouter::relay_of(const SockAddr& vaddr) const {
    if (!is_virtual(vaddr)) return {};
    auto* p = path_of(vaddr);
    if (!p || (p->direct && !relay_only)) return {};
    auto ready = [this](const std::string& url) {
        auto it = links_.find(url);
        return it != links_.end() && it->second->ready();
    };
    if (!p->via.empty() && ready(p->via)) return p->via;
    for (auto& h : p->hints)
        if (ready(h)) return h;
    for (auto& h : home_)
        if (ready(h)) return h;
    return p->via;
}

std::optional<SockAddr> PathRouter::virtual_for_direct(const SockAddr& from) const {
    if (relay_only) return std::nullopt;
    for (auto& [node, p] : paths_)
        if (p.direct && *p.direct == from) return p.vaddr;
    return std::nullopt;
}

void PathRouter::heard_direct(const SockAddr& vaddr, const SockAddr& from) {
    auto* p = path_of(vaddr);
    if (!p) return;
    auto now = Clock::now();
    p->used = now;
    if (p->direct && *p->direct == from) p->direct_heard = now;
}

void PathRouter::want(const NodeId& node, const std::vector<std::string>& hints) {
    PeerPath& p = path_for(node);
    p.used = Clock::now();
    for (auto& h : hints) {
        auto u = is_https_url(h);
        if (!u) continue;
        std::string t = u->text();
        if (std::find(p.hints.begin(), p.hints.end(), t) == p.hints.end()) p.hints.push_back(t);
    }
    // The first packets go through a relay; start the search for a direct path at once.
    p.candidates_sent = {};
    p.probed = {};
    if (link_for(p, true)) send_candidates(p);
}

RelayLink* PathRouter::link_for(PeerPath& p, bool connect) {
    auto ready = [this](const std::string& url) -> RelayLink* {
        auto it = links_.find(url);
        return it != links_.end() && it->second->ready() ? it->second.get() : nullptr;
    };
    if (!p.via.empty())
        if (auto* l = ready(p.via)) return l;
    for (auto& h : p.hints)
        if (auto* l = ready(h)) return l;
    for (auto& h : home_)
        if (auto* l = ready(h)) return l;
    if (connect && !shut_)
        for (auto& h : p.hints)
            if (auto l = ensure_link(h, eng.cfg.relay_port, false)) l->used = Clock::now();
    return nullptr;
}

std::shared_ptr<RelayLink> PathRouter::ensure_link(const std::string& url_text, uint16_t port, bool home) {
    auto u = is_https_url(url_text);
    if (!u) return nullptr;
    std::string url = u->text();
    auto it = links_.find(url);
    if (it != links_.end()) {
        if (home) it->second->home = true;
        it->second->start();
        return it->second;
    }
    std::string host = u->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto link = std::make_shared<RelayLink>(*this, url, host, u->port.value_or(443), port);
    link->home = home;
    link->used = Clock::now();
    links_[url] = link;
    link->start();
    return link;
}

// --- relay set

void PathRouter::add_relay(const RelayEntry& entry) {
    if (shut_) return;
    auto link = ensure_link(entry.url, entry.port, true);
    if (!link) return;
    if (std::find(home_.begin(), home_.end(), link->url) == home_.end()) home_.push_back(link->url);
    publish();
}

void PathRouter::remove_relay(const std::string& url_text) {
    auto u = is_https_url(url_text);
    if (!u) return;
    std::string url = u->text();
    home_.erase(std::remove(home_.begin(), home_.end(), url), home_.end());
    auto it = links_.find(url);
    if (it != links_.end()) {
        it->second->home = false;
        // Kept a while when a peer is reached through it; dropped by the tick once unused.
        bool in_use = false;
        for (auto& [n, p] : paths_)
            if (p.via == url && Clock::now() - p.used < idle_path) in_use = true;
        if (!in_use) {
            it->second->stop();
            links_.erase(it);
        }
    }
    publish();
}

void PathRouter::publish() {
    std::optional<std::string> home;
    for (auto& h : home_) {
        auto it = links_.find(h);
        if (it != links_.end() && it->second->ready()) {
            home = h;
            break;
        }
    }
    std::lock_guard g(pub_m_);
    pub_set_ = shut_ ? std::vector<std::string>{} : home_;
    pub_home_ = shut_ ? std::nullopt : home;
    if (shut_) pub_mapped_.reset();
}

std::optional<asio::ip::udp::endpoint> PathRouter::mapped_address() const {
    std::lock_guard g(pub_m_);
    return pub_mapped_;
}

std::optional<std::string> PathRouter::home_relay() const {
    std::lock_guard g(pub_m_);
    return pub_home_;
}

std::vector<std::string> PathRouter::relay_set() const {
    std::lock_guard g(pub_m_);
    return pub_set_;
}

void PathRouter::link_ready(RelayLink&) { publish(); }

void PathRouter::link_down(RelayLink& link) {
    for (auto& [n, p] : paths_)
        if (p.via == link.url) {
            p.via.clear();
            notify(p);
        }
    link_drained(link);
    publish();
}

void PathRouter::gone(RelayLink& link, const NodeId& node) {
    auto it = paths_.find(node);
    if (it != paths_.end() && it->second.via == link.url) it->second.via.clear();
}

void PathRouter::relayed(RelayLink& link, const NodeId& from, Kind kind, std::string_view data) {
    PeerPath& p = path_for(from);
    auto now = Clock::now();
    p.used = now;
    if (p.via != link.url) {
        p.via = link.url;
        notify(p);
    }
    if (kind == Kind::quic) {
        eng.deliver(p.vaddr, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        return;
    }
    if (kind != Kind::candidates || relay_only) return;
    // Candidates aim our UDP at the addresses they name: taken only from a PC we dialed or admit.
    if (!trusted(p)) return;
    std::vector<asio::ip::udp::endpoint> cands;
    while (!data.empty() && cands.size() < max_candidates) {
        auto a = take_addr(data);
        if (!a) break;
        if (a->port() == 0 || a->address().is_unspecified() || a->address().is_multicast()) continue;
        if (!eng.v6 && a->address().is_v6()) continue;
        cands.push_back(*a);
    }
    p.candidates = cands;
    // Both sides probe at once: answer with ours unless we just sent them.
    if (now - p.candidates_sent > std::chrono::seconds(1)) send_candidates(p);
    if (!p.direct) {
        for (auto& c : p.candidates) probe(p, eng.map_addr(c));
        p.probed = now;
    }
}

std::optional<NetworkCheck> PathRouter::network_check() const {
    std::lock_guard g(pub_m_);
    return pub_check_;
}

void PathRouter::discovered(const asio::ip::udp::endpoint& mine, const std::string& relay_url) {
    {
        std::lock_guard g(pub_m_);
        seen_by_relay_[relay_url] = mine;
        NetworkCheck check;
        std::optional<uint16_t> port_v4, port_v6;
        for (const auto& [url, seen] : seen_by_relay_) {
            auto ip = seen.address();
            bool v4 = ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped());
            auto& port = v4 ? port_v4 : port_v6;
            auto& varies = v4 ? check.mapping_varies_v4 : check.mapping_varies_v6;
            if (port && *port != seen.port()) varies = true;
            port = seen.port();
            if (v4) {
                check.udp_v4 = true;
                auto a = ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
                check.global_v4 = a.to_string() + ":" + std::to_string(seen.port());
            } else {
                check.udp_v6 = true;
                check.global_v6 = "[" + ip.to_string() + "]:" + std::to_string(seen.port());
            }
        }
        pub_check_ = check;
    }
    if (std::find(discovered_.begin(), discovered_.end(), mine) != discovered_.end()) return;
    discovered_.push_back(mine);
    if (discovered_.size() > 4) discovered_.erase(discovered_.begin());
}

// --- direct paths

std::vector<asio::ip::udp::endpoint> PathRouter::own_candidates() const {
    std::vector<asio::ip::udp::endpoint> out;
    auto add = [&](const asio::ip::udp::endpoint& ep) {
        if (out.size() < max_candidates && std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
    };
    uint16_t port = eng.local.endpoint().port();
    auto bound = eng.local.endpoint().address();
    if (!bound.is_unspecified()) {
        add({bound, port});
    } else {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (ifaddrs* i = list; i; i = i->ifa_next) {
                if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
                if (i->ifa_addr->sa_family == AF_INET) {
                    auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
                    asio::ip::address_v4::bytes_type b;
                    std::memcpy(b.data(), &s->sin_addr, 4);
                    add({asio::ip::address_v4(b), port});
                } else if (i->ifa_addr->sa_family == AF_INET6 && eng.v6) {
                    auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
                    asio::ip::address_v6::bytes_type b;
                    std::memcpy(b.data(), &s->sin6_addr, 16);
                    asio::ip::address_v6 a(b);
                    if (a.is_link_local() || a.is_v4_mapped()) continue;
                    add({a, port});
                }
            }
            ::freeifaddrs(list);
        }
    }
    if (mapped_) add(eng.map_addr(*mapped_).endpoint());
    for (auto& d : discovered_) add(d);
    return out;
}

bool PathRouter::trusted(const PeerPath& p) const { return eng.trusts(p.vaddr, p.node); }

bool PathRouter::may_probe(PeerPath& p) {
    auto now = Clock::now();
    if (now - probe_window_ >= std::chrono::seconds(1)) {
        probe_window_ = now;
        probes_in_window_ = 0;
    }
    if (now - p.probe_window >= std::chrono::seconds(1)) {
        p.probe_window = now;
        p.probes_in_window = 0;
    }
    if (probes_in_window_ >= max_probes_per_s || p.probes_in_window >= max_probes_per_peer_per_s) return false;
    ++probes_in_window_;
    ++p.probes_in_window;
    return true;
}

void PathRouter::admitted(const SockAddr& vaddr) {
    if (auto* p = path_of(vaddr)) {
        p->candidates_sent = {};
        p->probed = {};
    }
}

// Our own addresses (LAN, VPN, as relays saw us) go only to a PC we dialed or admit.
void PathRouter::send_candidates(PeerPath& p) {
    if (relay_only || !trusted(p)) return;
    RelayLink* link = link_for(p, true);
    if (!link) return;
    std::string payload;
    for (auto& c : own_candidates()) payload += put_addr(c);
    link->send(p.node, Kind::candidates, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    p.candidates_sent = Clock::now();
}

namespace {

constexpr size_t probe_mac_len = 32;
constexpr size_t probe_body_len = 4 + 32 + txid_len;  // 0 "qv" type, sender, transaction id
constexpr size_t probe_len = probe_body_len + probe_mac_len;

void probe_mac(uint8_t* out, const uint8_t* body, const std::array<uint8_t, 32>& key) {
    crypto_generichash(out, probe_mac_len, body, probe_body_len, key.data(), key.size());
}

}  // namespace

const std::array<uint8_t, 32>* PathRouter::probe_key(PeerPath& p) {
    if (p.probe_key) return &*p.probe_key;
    uint8_t peer_x[32], shared[32];
    if (crypto_sign_ed25519_pk_to_curve25519(peer_x, p.node.data()) != 0) return nullptr;
    if (crypto_scalarmult(shared, probe_sk.data(), peer_x) != 0) return nullptr;
    // Both ends hash the same: the shared secret, then the two node ids in order.
    NodeId me = eng.ident->node_id();
    const NodeId& lo = std::memcmp(me.data(), p.node.data(), 32) < 0 ? me : p.node;
    const NodeId& hi = &lo == &me ? p.node : me;
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, 32);
    static constexpr char label[] = "qvn direct-path probes";
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(label), sizeof label - 1);
    crypto_generichash_update(&st, shared, sizeof shared);
    crypto_generichash_update(&st, lo.data(), 32);
    crypto_generichash_update(&st, hi.data(), 32);
    std::array<uint8_t, 32> key{};
    crypto_generichash_final(&st, key.data(), key.size());
    sodium_memzero(shared, sizeof shared);
    p.probe_key = key;
    return &*p.probe_key;
}

std::string PathRouter::probe_packet(char type, const TxId& tx, const std::array<uint8_t, 32>& key) const {
    std::string pkt;
    pkt.push_back(0);
    pkt += "qv";
    pkt.push_back(type);
    NodeId me = eng.ident->node_id();
    pkt.append(reinterpret_cast<const char*>(me.data()), 32);
    pkt.append(reinterpret_cast<const char*>(tx.data()), tx.size());
    uint8_t mac[probe_mac_len];
    probe_mac(mac, reinterpret_cast<const uint8_t*>(pkt.data()), key);
    pkt.append(reinterpret_cast<const char*>(mac), sizeof mac);
    return pkt;
}

void PathRouter::probe(PeerPath& p, const SockAddr& to) {
    if (relay_only || shut_ || !may_probe(p)) return;
    const auto* key = probe_key(p);
    if (!key) return;
    if (p.probes.size() >= 64) p.probes.erase(p.probes.begin());
    TxId tx;
    randombytes_buf(tx.data(), tx.size());
    p.probes[tx] = {to, Clock::now()};
    std::string pkt = probe_packet('p', tx, *key);
    size_t done = 0;
    udp_send(to, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), pkt.size(), done);
}

void PathRouter::take_datagram(const SockAddr& from, const uint8_t* data, size_t len) {
    if (len < 4 || shut_) return;
    uint8_t t = data[3];
    if (t == 'a' && len >= 4 + txid_len + 7) {
        for (auto& [url, l] : links_) {
            if (!l->udp_target || !(*l->udp_target == from)) continue;
            if (std::memcmp(l->disco_tx.data(), data + 4, txid_len) != 0) continue;
            std::string_view rest(reinterpret_cast<const char*>(data + 4 + txid_len), len - 4 - txid_len);
            if (auto a = take_addr(rest)) discovered(*a, url);
            return;
        }
        return;
    }
    if (relay_only || len != probe_len || (t != 'p' && t != 'o')) return;
    NodeId node;
    std::memcpy(node.data(), data + 4, 32);
    TxId tx;
    std::memcpy(tx.data(), data + 36, txid_len);
    // Only a peer we have a path for, and only with the MAC of its key and ours: nobody on the way can
    // answer for it or steer its path to another address.
    auto it = paths_.find(node);
    if (it == paths_.end()) return;
    PeerPath& p = it->second;
    const auto* key = probe_key(p);
    if (!key) return;
    uint8_t mac[probe_mac_len];
    probe_mac(mac, data, *key);
    if (sodium_memcmp(mac, data + probe_body_len, probe_mac_len) != 0) return;
    if (t == 'p') {
        std::string pong = probe_packet('o', tx, *key);
        size_t done = 0;
        udp_send(from, reinterpret_cast<const uint8_t*>(pong.data()), pong.size(), pong.size(), done);
        // A ping from a peer we are looking for, or from a new address of it (its network changed): probe
        // back, which opens our side of a NAT too.
        if ((!p.direct || !(*p.direct == from)) && trusted(p)) {
            bool recent = false;
            for (auto& [k, v] : p.probes)
                if (v.first == from && Clock::now() - v.second < std::chrono::seconds(1)) recent = true;
            if (!recent) probe(p, from);
        }
        return;
    }
    // A pong counts only from the address its ping went to.
    auto pr = p.probes.find(tx);
    if (pr == p.probes.end() || !(pr->second.first == from)) return;
    p.probes.erase(pr);
    p.direct_heard = Clock::now();
    if (!p.direct || !(*p.direct == from)) set_direct(p, from, "answers");
}

void PathRouter::network_changed(const std::string& what) {
    if (shut_) return;
    log_info("quic", "the network changed ({}): looking for paths again", what);
    if (mapper_) mapper_->refresh();
    for (auto& [url, l] : links_) l->recheck();
    auto now = Clock::now();
    for (auto& [node, p] : paths_) {
        if (relay_only || now - p.used > idle_path) continue;
        p.probes.clear();
        if (p.direct) {
            // The address it rode on may be gone: it stays only if it answers soon.
            p.direct_heard = std::min(p.direct_heard, now - direct_lost_after + recheck_direct_within);
            p.direct_pinged = now;
            probe(p, *p.direct);
        }
        if (!trusted(p)) continue;
        send_candidates(p);
        if (!p.direct) {
            p.probed = now;
            for (auto& c : p.candidates) probe(p, eng.map_addr(c));
        }
    }
}

void PathRouter::set_direct(PeerPath& p, std::optional<SockAddr> addr, const char* why) {
    p.direct = addr;
    if (addr) {
        p.direct_heard = p.direct_pinged = Clock::now();
        log_info("quic", "direct path to {} at {}", short_id(p.node), addr->endpoint().address().to_string() + ":" +
                                                                          std::to_string(addr->endpoint().port()));
    } else {
        log_info("quic", "direct path to {} {}; using the relay", short_id(p.node), why);
    }
    notify(p);
}

void PathRouter::notify(PeerPath& p) { eng.kick_remote(p.vaddr); }

void PathRouter::arm_tick() {
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || shut_) return;
        tick();
        arm_tick();
    });
}

void PathRouter::tick() {
    auto now = Clock::now();
    for (auto& [node, p] : paths_) {
        if (relay_only || now - p.used > idle_path) continue;
        for (auto it = p.probes.begin(); it != p.probes.end();)
            it = now - it->second.second > std::chrono::seconds(10) ? p.probes.erase(it) : std::next(it);
        if (p.direct) {
            if (now - p.direct_heard > direct_lost_after) {
                set_direct(p, std::nullopt, "no longer answers");
                p.probed = {};  // look for another way at once
            } else if (now - p.direct_pinged >= direct_ping_every) {
                p.direct_pinged = now;
                probe(p, *p.direct);
            }
        }
        if (!p.direct && (now - p.candidates_sent >= rediscover_every || now - p.probed >= rediscover_every)) {
            if (!trusted(p)) {
                p.candidates.clear();  // no longer one of ours: stop probing what it named
                continue;
            }
            if (now - p.candidates_sent >= rediscover_every) send_candidates(p);
            if (now - p.probed >= rediscover_every && !p.candidates.empty()) {
                p.probed = now;
                for (auto& c : p.candidates) probe(p, eng.map_addr(c));
            }
        }
    }
    // Peers long quiet are forgotten (their connections are gone by then), so strangers cannot fill the table.
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (now - it->second.used > std::chrono::minutes(5)) {
            by_vaddr_.erase(vkey(it->second.vaddr));
            it = paths_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = links_.begin(); it != links_.end();) {
        if (!it->second->home && now - it->second->used > std::chrono::seconds(60)) {
            it->second->stop();
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
    publish();
}

}  // namespace qvn::quic::detail
