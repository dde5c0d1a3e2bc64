// The relay server: accepting TLS clients, the upgrade, the node-id proof, forwarding, gone reports, limits,
// and the address-discovery answer on UDP.

#include "quic/relay_server.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/text.hpp"
#include "quic/endpoint.hpp"
#include "quic/relay_proto.hpp"
#include "quic/tls_stream.hpp"

namespace qvn::quic {

namespace {

using namespace relay;
using SteadyTime = std::chrono::steady_clock::time_point;

// The largest head accepted without its closing blank line; a client that sends more than this
// first is answered 431 and closed.
constexpr size_t max_head = 8192;
// Caps each client's peers set and told_gone map, so a client naming many destinations cannot grow
// either without bound.
constexpr size_t max_peers_tracked = 4096;

// The cast to unsigned char keeps std::tolower defined for bytes above 127; the result is used for
// case-insensitive header names and values.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True when the request head asks for our upgrade.
bool wants_upgrade(std::string_view head) {
    // Only a GET head counts. The loop starts after the first CRLF, so the request line is never
    // read as a header. Each later line is split at its first colon, the name is lowercased and
    // the value is trimmed of spaces and tabs. For "GET / HTTP/1.1\r\nUpgrade:  QVN-Relay/0
    // \r\n\r\n" the value lowers to "qvn-relay/0" and matches. The head's last CRLF sits at size -
    // 2, so pos + 2 == size ends the loop.
    if (head.substr(0, 4) != "GET ") return false;
    bool upgrade = false;
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                      : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = lower(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (name == "upgrade" && lower(value) == upgrade_token) upgrade = true;
        }
        pos = next;
    }
    return upgrade;
}

class Server;

// Per-connection state, touched only on the server thread. stage moves tls, head, hello, ready, or
// to closing when refused; gone is final, and callbacks check it so work arriving after drop does
// nothing. in holds bytes not yet parsed; tokens and refilled form the forwarding rate bucket.
struct Client : std::enable_shared_from_this<Client> {
    uint64_t serial = 0;
    std::shared_ptr<TlsStream> tls;
    asio::ip::address addr;
    std::string addr_text;
    enum class Stage { tls, head, hello, ready, closing, gone } stage = Stage::tls;
    std::string in;
    std::string challenge;
    NodeId node{};
    SteadyTime started{}, last_heard{};
    double tokens = 0;
    SteadyTime refilled{};
    std::set<NodeId> peers;                // nodes this client exchanged packets with
    std::map<NodeId, SteadyTime> told_gone;  // last "gone" per unknown destination
    uint64_t dropped = 0;
    bool held = false;  // not read from until what it was sent has gone
};

// All state lives on the single thread that run starts; only the atomics and stop are used from
// other threads. clients_ owns each Client by serial, by_node_ maps proven node ids weakly to
// clients, and per_addr_ counts open connections per IP.
class Server final : public RelayServer, public std::enable_shared_from_this<Server> {
public:
    explicit Server(RelayServerConfig cfg) : cfg_(std::move(cfg)), acceptor_(io_), udp_(io_), sweep_(io_) {}

    // stop runs first so the loop, whose sessions were given cred_, has ended before the
    // credentials are freed.
    ~Server() override {
        stop();
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }

    Status init() {
        if (sodium_init() < 0) return error("libsodium failed to start");
        int rv = gnutls_certificate_allocate_credentials(&cred_);
        if (rv != 0) return error(std::string("TLS credentials failed: ") + gnutls_strerror(rv));
        rv = gnutls_certificate_set_x509_key_file(cred_, cfg_.cert_file.c_str(), cfg_.key_file.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
        if (rv < 0)
            return error("could not load the certificate " + cfg_.cert_file + " and key " + cfg_.key_file + ": " +
                         gnutls_strerror(rv));
        asio::error_code ec;
        auto addr = asio::ip::make_address(cfg_.listen_host, ec);
        if (ec) return error("bad listen address " + cfg_.listen_host);
        asio::ip::tcp::endpoint tep(addr, cfg_.port);
        acceptor_.open(tep.protocol(), ec);
        // Clearing v6_only lets a "::" listener also take IPv4 clients, seen as v4-mapped
        // addresses.
        if (!ec && addr.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(tep, ec);
        if (!ec) acceptor_.listen(256, ec);
        if (ec) return error("could not listen on TCP port " + std::to_string(cfg_.port) + ": " + ec.message());
        asio::ip::udp::endpoint uep(addr, cfg_.udp_port);
        udp_.open(uep.protocol(), ec);
        if (!ec && addr.is_v6()) udp_.set_option(asio::ip::v6_only(false), ec);
        if (!ec) udp_.bind(uep, ec);
        if (ec) return error("could not bind UDP port " + std::to_string(cfg_.udp_port) + ": " + ec.message());
        // With a configured port of 0 the system picks one; local_endpoint reports the real TCP
        // and UDP ports for port() and udp_port().
        port_ = acceptor_.local_endpoint(ec).port();
        udp_port_ = udp_.local_endpoint(ec).port();
        udp_buf_.resize(2048);
        return {};
    }

    void run() {
        do_accept();
        do_udp();
        arm_sweep();
        // The thread holds a shared_ptr to the Server, keeping it alive while the loop runs; the
        // work guard keeps io_.run from returning while nothing is pending.
        thread_ = std::thread([self = shared_from_this()] {
            auto guard = asio::make_work_guard(self->io_);
            self->io_.run();
        });
    }

    uint16_t port() const override { return port_; }
    uint16_t udp_port() const override { return udp_port_; }
    size_t registered() const override { return registered_count_.load(); }
    size_t peak_client_queue() const override { return peak_queue_.load(); }

    void stop() override {
        // exchange makes only the first call act, so stop from the destructor after an explicit
        // stop is harmless.
        if (stopped_.exchange(true)) return;
        // Teardown is posted so it runs on the loop thread, which owns every socket and client
        // map.
        asio::post(io_, [this] {
            asio::error_code ec;
            acceptor_.close(ec);
            udp_.close(ec);
            sweep_.cancel();
            // A copy is walked so that changes to clients_ while streams close cannot disturb the
            // iteration.
            auto all = clients_;
            for (auto& [serial, c] : all) c->tls->close();
            clients_.clear();
            by_node_.clear();
            io_.stop();
        });
        // A thread cannot join itself, so joining is skipped when stop is called from code running
        // on the loop.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    void log(const std::string& line) {
        if (cfg_.log) cfg_.log(line);
    }

    void do_accept() {
        // On success the socket is handled and the next accept is issued; operation_aborted means
        // the acceptor was closed, and ends the loop.
        acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket sock) {
            if (stopped_) return;
            if (!ec) on_accept(std::move(sock));
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather than spinning.
                auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
                t->async_wait([this, t](const asio::error_code&) {
                    if (!stopped_) do_accept();
                });
                return;
            }
            do_accept();
        });
    }

    void on_accept(asio::ip::tcp::socket sock) {
        asio::error_code ec;
        auto remote = sock.remote_endpoint(ec);
        if (ec) return;
        auto addr = remote.address();
        // Mapped addresses become plain IPv4 so one host counts against the same per_addr_ entry
        // whichever way it arrives.
        if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        // Both limits are checked before any TLS session is created, so refused connections cost
        // only an accept and a close.
        if (clients_.size() >= cfg_.max_clients || per_addr_[addr] >= cfg_.max_per_address) {
            log("refused a client from " + addr.to_string() + ": too many connections");
            sock.close(ec);
            return;
        }
        gnutls_session_t s = nullptr;
        if (gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0) return;
        // TLS 1.3 only, without automatic session tickets; no client certificate is requested
        // because clients prove their identity later with the hello signature.
        gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
        auto c = std::make_shared<Client>();
        c->serial = ++serials_;
        c->addr = addr;
        c->addr_text = asio::ip::udp::endpoint(addr, remote.port()).address().to_string() + ":" +
                       std::to_string(remote.port());
        c->tls = std::make_shared<TlsStream>(std::move(sock), s);
        c->started = c->last_heard = std::chrono::steady_clock::now();
        c->refilled = c->started;
        // A new client starts with a full bucket of burst_bytes.
        c->tokens = cfg_.burst_bytes;
        clients_[c->serial] = c;
        per_addr_[addr]++;
        // The stream's callbacks capture only a weak_ptr, so the stream does not keep its own
        // Client alive; clients_ is the owner.
        std::weak_ptr<Client> wc = c;
        c->tls->handshake([this, wc](Status st) {
            auto c = wc.lock();
            if (!c || c->stage == Client::Stage::gone) return;
            if (!st) return drop(*c, "");
            c->stage = Client::Stage::head;
            c->tls->start_reading([this, wc](std::string_view data) {
                if (auto c = wc.lock()) on_data(*c, data);
            }, [this, wc](std::string why) {
                if (auto c = wc.lock()) drop(*c, why);
            });
        });
    }

    void on_data(Client& c, std::string_view data) {
        if (c.stage == Client::Stage::gone || c.stage == Client::Stage::closing) return;
        c.last_heard = std::chrono::steady_clock::now();
        c.in.append(data);
        if (c.stage == Client::Stage::head) {
            // Until the blank line ending the head arrives, bytes just accumulate; over max_head
            // without it the client is answered 431.
            size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.in.size() > max_head) refuse_http(c, "431 Request Header Fields Too Large");
                return;
            }
            std::string head = c.in.substr(0, end + 4);
            c.in.erase(0, end + 4);
            if (!wants_upgrade(head)) return refuse_http(c, "426 Upgrade Required");
            // The 32-byte challenge goes out in the same write as the 101 answer. Bytes the client
            // sent after the head stay in in and are parsed as frames by the loop below, still in
            // this call.
            c.challenge.resize(32);
            randombytes_buf(c.challenge.data(), c.challenge.size());
            std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(upgrade_token) +
                              "\r\nConnection: Upgrade\r\n\r\n";
            out += frame(Frame::challenge, c.challenge);
            c.tls->write(out);
            c.stage = Client::Stage::hello;
        }
        // used counts consumed bytes so the buffer is shifted once after the loop rather than per
        // frame; the loop ends as soon as a frame moves the stage off hello or ready, such as a
        // refused hello.
        size_t used = 0;
        while (c.stage == Client::Stage::hello || c.stage == Client::Stage::ready) {
            bool bad = false;
            auto f = parse_frame(std::string_view(c.in).substr(used), max_payload, bad);
            // The size is judged from the 4-byte header alone, so a length over max_payload
            // (65600) drops the client before its payload is buffered.
            if (bad) return drop(c, "sent an oversized frame");
            if (!f) break;
            used += f->total;
            on_frame(c, f->type, f->payload);
        }
        if (c.stage != Client::Stage::gone) c.in.erase(0, used);
        hold_back(c);
    }

    // What a client's own frames make us send it (pongs, "gone") waits in its queue; a client that asks
    // faster than it reads is not read from until the queue has gone out, so it cannot grow our memory.
    void hold_back(Client& c) {
        const size_t queued = c.tls->queued();
        // peak_queue_ records the largest queue seen at any client, reported by peak_client_queue.
        if (queued > peak_queue_.load()) peak_queue_ = queued;
        // Only ready clients are held, once each, and only when their queue exceeds max_queue.
        if (c.held || c.stage != Client::Stage::ready || queued <= cfg_.max_queue) return;
        c.held = true;
        c.tls->pause_reading();
        std::weak_ptr<Client> wc = c.weak_from_this();
        // Resumed from the loop, not inside the stream's own callback, which the next hold replaces.
        c.tls->on_drained([this, wc] {
            asio::post(io_, [wc] {
                auto k = wc.lock();
                // Reading resumes only if the client is still held and still ready when the posted
                // task runs.
                if (!k || !k->held || k->stage != Client::Stage::ready) return;
                k->held = false;
                k->tls->resume_reading();
            });
        });
    }

    void refuse_http(Client& c, const std::string& status) {
        // Moving to closing makes on_data ignore anything the client sends after this.
        c.stage = Client::Stage::closing;
        c.tls->write("HTTP/1.1 " + status + "\r\nUpgrade: " + std::string(upgrade_token) +
                     "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        close_after_write(c, "");
    }

    void refuse(Client& c, const std::string& why) {
        c.stage = Client::Stage::closing;
        c.tls->write(frame(Frame::refused, why));
        close_after_write(c, why);
    }

    // Ends the client once what it was sent has gone (or at once when nothing is queued).
    void close_after_write(Client& c, const std::string& why) {
        // keep holds the client alive until the posted drop runs, even if clients_ lets go first.
        auto keep = c.shared_from_this();
        std::string w = why;
        if (c.tls->queued() == 0) {
            // The write is posted; close after it.
            asio::post(io_, [this, keep, w] { drop(*keep, w); });
        } else {
            std::weak_ptr<Client> wk = keep;  // the stream holds this callback: no cycle back to the client
            c.tls->on_drained([this, wk, w] {
                if (auto k = wk.lock()) asio::post(io_, [this, k, w] { drop(*k, w); });
            });
        }
        // Reading pauses at once so nothing further from the client is parsed while the answer
        // drains.
        c.tls->pause_reading();
    }

    void on_frame(Client& c, Frame type, std::string_view p) {
        if (c.stage == Client::Stage::hello) {
            // A hello is exactly 96 bytes, the 32-byte node id then the 64-byte signature; any
            // other frame in this stage is refused.
            if (type != Frame::hello || p.size() != 96) return refuse(c, "expected a hello");
            std::memcpy(c.node.data(), p.data(), 32);
            auto exp = c.tls->exporter(exporter_label);
            if (!exp) return refuse(c, exp.error());
            // The signed message is hello_domain, then the challenge, then the session's exporter,
            // verified with the node id itself as the Ed25519 public key.
            std::string msg = std::string(hello_domain) + c.challenge + *exp;
            if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(p.data() + 32),
                                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                            c.node.data()) != 0) {
                log("refused client " + short_id(c.node) + " from " + c.addr_text + ": its proof of the node id is wrong");
                return refuse(c, "the signature does not prove that node id");
            }
            auto it = by_node_.find(c.node);
            if (it != by_node_.end()) {
                if (auto old = it->second.lock()) {
                    // The same node again (a reconnect): the newer one wins; its peers keep talking to it.
                    log("client " + short_id(c.node) + " replaced by its new connection");
                    refuse(*old, "replaced by a newer connection of the same node");
                }
            }
            // The entry now points at the new client, so when the replaced one drops it finds it
            // is not current and leaves the entry and its peers alone.
            by_node_[c.node] = c.weak_from_this();
            c.stage = Client::Stage::ready;
            registered_count_ = by_node_.size();
            std::string w;
            // The welcome payload is the UDP port big-endian, then the "address:port" text; port
            // 7842 gives the bytes 0x1e 0xa2.
            w.push_back(char(udp_port_ >> 8));
            w.push_back(char(udp_port_ & 0xff));
            w += c.addr_text;
            c.tls->write(frame(Frame::welcome, w));
            log("client " + short_id(c.node) + " connected from " + c.addr_text);
            return;
        }
        switch (type) {
            case Frame::send: return forward(c, p);
            // The pong echoes at most the first 64 bytes of the ping.
            case Frame::ping: c.tls->write(frame(Frame::pong, p.substr(0, 64))); return;
            case Frame::pong: return;
            default: return;  // unknown frames are ignored, so that newer clients still work
        }
    }

    // A token bucket: tokens grow by elapsed seconds times rate_bytes_per_s, capped at
    // burst_bytes. With 64e6 B/s and an empty bucket, 0.1 s later it holds 6.4e6, and a 1300-byte
    // send leaves 6,398,700. A refused send takes nothing; a rate of 0 or less disables the limit.
    bool take_tokens(Client& c, size_t n) {
        if (cfg_.rate_bytes_per_s <= 0) return true;
        auto now = std::chrono::steady_clock::now();
        double dt = std::chrono::duration<double>(now - c.refilled).count();
        c.refilled = now;
        c.tokens = std::min(cfg_.burst_bytes, c.tokens + dt * cfg_.rate_bytes_per_s);
        if (c.tokens < double(n)) return false;
        c.tokens -= double(n);
        return true;
    }

    void forward(Client& c, std::string_view p) {
        // A send payload is destination id (32), kind (1) and data, so one under 33 bytes is
        // ignored. Tokens are taken before the destination is looked up, so sends to unknown nodes
        // count too.
        if (p.size() < 33) return;
        if (!take_tokens(c, p.size())) {
            c.dropped++;
            return;
        }
        NodeId dst;
        std::memcpy(dst.data(), p.data(), 32);
        auto it = by_node_.find(dst);
        auto d = it == by_node_.end() ? nullptr : it->second.lock();
        if (!d || d->stage != Client::Stage::ready) {
            auto now = std::chrono::steady_clock::now();
            // A new told_gone entry holds the clock's epoch, so the first send to an unknown node
            // is answered at once; repeats within one second get no further gone.
            auto& told = c.told_gone[dst];
            if (now - told > std::chrono::seconds(1)) {
                told = now;
                c.tls->write(frame(Frame::gone, std::string_view(p.data(), 32)));
            }
            // Past max_peers_tracked entries the whole map is cleared, bounding its memory at the
            // cost of possibly repeating some gone answers.
            if (c.told_gone.size() > max_peers_tracked) c.told_gone.clear();
            return;
        }
        if (d->tls->queued() > cfg_.max_queue) {
            d->dropped++;  // a receiver that does not keep up loses packets, as on a full link
            return;
        }
        std::string out;
        out.reserve(header_len + p.size());
        // The recv frame has the send payload's length because the destination id is swapped for
        // the sender's, so the header uses p.size().
        put_header(out, Frame::recv, p.size());
        out.append(reinterpret_cast<const char*>(c.node.data()), 32);
        out.append(p.substr(32));
        d->tls->write(out);
        // Peers are recorded on both sides so that whichever leaves first has its partners told it
        // is gone.
        if (c.peers.size() < max_peers_tracked) c.peers.insert(dst);
        if (d->peers.size() < max_peers_tracked) d->peers.insert(c.node);
    }

    // Repeated calls are no-ops through the gone stage.
    void drop(Client& c, const std::string& why) {
        if (c.stage == Client::Stage::gone) return;
        bool was_ready = c.stage == Client::Stage::ready;
        c.stage = Client::Stage::gone;
        // Erasing from clients_ may release the last owner while c is still in use; keep holds it
        // to the end of this call.
        auto keep = c.shared_from_this();
        c.tls->close();
        clients_.erase(c.serial);
        if (auto it = per_addr_.find(c.addr); it != per_addr_.end() && --it->second == 0) per_addr_.erase(it);
        // Only a client that was ready reaches the node bookkeeping; one ended through refuse is
        // already closing here, so it stops after the connection counts.
        if (!was_ready) return;
        auto it = by_node_.find(c.node);
        // current is false when a newer connection of the same node owns the entry; then neither
        // the entry nor the peers are touched.
        bool current = it != by_node_.end() && it->second.lock().get() == &c;
        if (current) by_node_.erase(it);
        registered_count_ = by_node_.size();
        log("client " + short_id(c.node) + " left" + (why.empty() ? "" : " (" + why + ")"));
        if (!current) return;
        // Its peers hear that it has gone, so they stop sending into nothing.
        std::string gone = frame(Frame::gone, std::string_view(reinterpret_cast<const char*>(c.node.data()), 32));
        for (auto& peer : c.peers) {
            auto p = by_node_.find(peer);
            if (p == by_node_.end()) continue;
            if (auto pc = p->second.lock()) pc->tls->write(gone);
        }
    }

    // Runs once a second until stop.
    void arm_sweep() {
        sweep_.expires_after(std::chrono::seconds(1));
        sweep_.async_wait([this](const asio::error_code& ec) {
            if (ec || stopped_) return;
            auto now = std::chrono::steady_clock::now();
            // Late clients are collected first because drop erases from clients_, which must not
            // change during the loop.
            std::vector<std::shared_ptr<Client>> late;
            for (auto& [serial, c] : clients_) {
                // A client not yet ready past register_timeout is late; any other is late when its
                // last input is older than idle_timeout. The reason text is chosen by stage.
                if (c->stage != Client::Stage::ready && now - c->started > cfg_.register_timeout)
                    late.push_back(c);
                else if (now - c->last_heard > cfg_.idle_timeout)
                    late.push_back(c);
            }
            for (auto& c : late)
                drop(*c, c->stage == Client::Stage::ready ? "idle" : "did not register in time");
            arm_sweep();
        });
    }

    void do_udp() {
        // Each datagram re-arms the receive; errors other than operation_aborted just re-arm it.
        udp_.async_receive_from(asio::buffer(udp_buf_), udp_from_, [this](const asio::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || stopped_) return;
            if (!ec) on_udp(n);
            do_udp();
        });
    }

    void on_udp(size_t n) {
        const uint8_t* d = udp_buf_.data();
        // The ask is padded to at least the answer's size, so the answer amplifies nothing.
        if (n < 40 || !is_ours(d, n) || d[3] != 'd') return;
        std::string out;
        // The answer is 0 'q' 'v' 'a', the ask's 12-byte transaction from bytes 4 to 15, then the
        // sender's address: 4+12+7 = 23 bytes for IPv4, 4+12+19 = 35 for IPv6, both under the
        // 40-byte minimum ask.
        out.push_back(0);
        out += "qva";
        out.append(reinterpret_cast<const char*>(d + 4), txid_len);
        out += put_addr(udp_from_);
        asio::error_code ec;
        // Sent synchronously; a failure is ignored and the asker simply gets no answer.
        udp_.send_to(asio::buffer(out), udp_from_, 0, ec);
    }

    RelayServerConfig cfg_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket udp_;
    asio::steady_timer sweep_;
    std::vector<uint8_t> udp_buf_;
    asio::ip::udp::endpoint udp_from_;
    gnutls_certificate_credentials_t cred_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    std::atomic<size_t> registered_count_{0};
    std::atomic<size_t> peak_queue_{0};
    uint16_t port_ = 0, udp_port_ = 0;
    uint64_t serials_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<Client>> clients_;
    std::map<asio::ip::address, size_t> per_addr_;
    std::map<NodeId, std::weak_ptr<Client>> by_node_;
};

}  // namespace

// If init fails the Server is destroyed before run, so no thread is ever started.
Result<std::shared_ptr<RelayServer>> start_relay_server(RelayServerConfig config) {
    auto s = std::make_shared<Server>(std::move(config));
    if (auto st = s->init(); !st) return error(st.error());
    s->run();
    return std::shared_ptr<RelayServer>(s);
}

}  // namespace qvn::quic
