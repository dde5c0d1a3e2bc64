#pragma once
// The packet loop behind Endpoint: one UDP socket, ngtcp2 connections routed by connection id, their streams.
// Everything here runs on the loop thread unless a member says otherwise. Internal to src/quic.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quic/endpoint.hpp"
#include "quic/identity.hpp"
#include "quic/waiter.hpp"

namespace qvn::quic::detail {

class Engine;
class Conn;
class PathRouter;

inline uint64_t now_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
    bool operator==(const SockAddr& o) const;
    static SockAddr from(const asio::ip::udp::endpoint& ep);
    asio::ip::udp::endpoint endpoint() const;  // IPv4-mapped addresses come back as IPv4
};

// Where packets go. The direct router writes them to the UDP socket; a relay router can take a remote address
// of its own later without the connections noticing.
class Router {
public:
    enum class Sent { ok, again, failed };
    virtual ~Router() = default;
    // `len` bytes of `seg`-sized packets (the last may be shorter) to `to`.
    // `done` says how many bytes went (whole packets) when the socket buffer filled up.
    virtual Sent send(const SockAddr& to, const uint8_t* data, size_t len, size_t seg, size_t& done) = 0;
    virtual std::string path_kind(const SockAddr& to) const = 0;
};

struct StreamError {
    std::string text;
};

class Stream : public std::enable_shared_from_this<Stream> {
public:
    Stream(Conn* c, int64_t sid) : conn(c), id(sid) {}

    Conn* conn;
    const int64_t id;
    int urgency = 3;

    // Sending: chunks stay until the peer acknowledged them.
    struct Chunk {
        std::variant<std::string, std::vector<uint8_t>> bytes;
        uint64_t start = 0;
        const uint8_t* data() const;
        size_t size() const;
    };
    std::deque<Chunk> chunks;
    uint64_t queued = 0, written = 0, acked = 0;
    bool fin_wanted = false, fin_written = false;
    bool scheduled = false, blocked = false;
    bool local_reset = false, local_stopped = false;
    WaiterPtr<Status> write_waiter;
    WaiterPtr<Result<bool>> delivered_waiter;

    // Receiving.
    std::string rbuf;
    size_t rpos = 0;
    bool rfin = false, read_done = false;
    uint64_t received = 0, credited = 0, delivered = 0;
    enum class ReadKind { to_end, some } read_kind = ReadKind::to_end;
    size_t read_limit = 0;
    WaiterPtr<Result<std::string>> read_waiter;

    bool read_pending = false;  // in the connection's list of streams to serve after this batch
    bool closed = false;        // ngtcp2 closed it: nothing more moves
    std::atomic<int64_t> peer_reset{-1}, peer_stopped{-1};
    bool stop_code_known = false;

    bool send_done() const { return fin_written || local_reset || peer_stopped.load() >= 0; }
    bool recv_done() const { return read_done || local_stopped || peer_reset.load() >= 0; }
};

enum class ConnState { handshaking, established, closing, draining, dead };

class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(Engine& e, uint64_t id, Side side);
    ~Conn();

    Engine& eng;
    const uint64_t id;
    const Side side;
    NodeId expected{};  // dialer: the node id dialed
    std::string auth_error;

    // Set up the ngtcp2 connection (client with `expected`, or server for the packet header `hd`; `retried`
    // is the client's first connection id when it came back with our Retry token).
    Status init_client(const SockAddr& local, const SockAddr& remote);
    Status init_server(const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                       const ngtcp2_cid* retried);

    void on_datagram(const SockAddr& local, const SockAddr& from, const uint8_t* data, size_t len);
    void after_io();  // write what can go, update the timer and the facts
    void kick();      // after_io soon, once
    void close_local(uint64_t code, const std::string& reason, CloseKind kind, const std::string& detail);
    void destroy();  // frees ngtcp2 and TLS state and unregisters; the object may live on in handles

    // Caller operations, on the loop.
    void open_bi(WaiterPtr<Result<std::shared_ptr<Stream>>> w, Deadline d);
    void accept_bi(WaiterPtr<Result<std::shared_ptr<Stream>>> w, Deadline d);
    void closed_wait(WaiterPtr<CloseReason> w);
    void path_wait(WaiterPtr<Result<PathInfo>> w, uint64_t seen, Deadline d);
    void admit();
    void extend_unadmitted();
    void handle_released();

    void stream_write(const std::shared_ptr<Stream>& s, Stream::Chunk chunk, bool fin, WaiterPtr<Status> w,
                      Deadline d);
    void stream_wait_delivered(const std::shared_ptr<Stream>& s, WaiterPtr<Result<bool>> w, Deadline d);
    void stream_read(const std::shared_ptr<Stream>& s, Stream::ReadKind kind, size_t limit,
                     WaiterPtr<Result<std::string>> w, Deadline d);
    void stream_reset(const std::shared_ptr<Stream>& s, uint64_t code);
    void stream_stop(const std::shared_ptr<Stream>& s, uint64_t code);
    void stream_released(const std::shared_ptr<Stream>& s);
    void stream_priority(const std::shared_ptr<Stream>& s, int urgency);

    // Facts readable from any thread.
    std::optional<CloseReason> reason() const;
    PathInfo path_info() const;
    uint64_t path_generation() const;
    bool is_admitted() const;
    NodeId remote_id() const;
    const SockAddr& remote_addr() const { return remote_; }  // loop thread
    // Loop thread: dialed or admitted here, and not yet closing.
    bool trusted_here() const {
        return admitted_loop_ && (state == ConnState::handshaking || state == ConnState::established);
    }

    // ngtcp2 and TLS state.
    ngtcp2_conn* qc = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ConnState state = ConnState::handshaking;
    bool counted_handshaking = true;
    std::string share_key;  // an accepted connection's source address, for the per-address share
    WaiterPtr<Result<std::shared_ptr<Conn>>> connect_waiter;
    bool stateless_reset = false;
    std::vector<std::string> cids;  // our connection ids, registered with the engine

    // Callback bodies.
    int cb_stream_open(int64_t sid);
    int cb_recv_stream_data(uint32_t flags, int64_t sid, const uint8_t* data, size_t len, Stream* s);
    int cb_acked(Stream* s, uint64_t offset, uint64_t len);
    int cb_stream_close(int64_t sid, Stream* s, uint32_t flags, uint64_t code);
    void peer_stopped(Stream& s);
    int cb_stream_reset(Stream* s, uint64_t code);
    int cb_extend_stream_data(Stream* s);
    int cb_extend_streams();
    int cb_handshake_completed();
    int cb_handshake_confirmed();
    int cb_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
    int cb_remove_cid(const ngtcp2_cid* cid);
    int verify_peer();

private:
    Status init_tls(bool server);
    void schedule(Stream& s);
    std::shared_ptr<Stream> pick_stream();
    void account(Stream& s, ngtcp2_ssize ndatalen, uint32_t flags);
    void write_close(const ngtcp2_connection_close_error& e);
    bool send_batch(const SockAddr& to, const uint8_t* data, size_t len, size_t seg);
    void flush();
    bool send_pending();
    void on_due();  // the expiry came: let ngtcp2 handle it, then write
    void rearm_timer();
    void arm_admit_timer();
    void fail_with_error(int liberr);
    void note_reason(const CloseReason& r);  // the first reason stays
    void enter_closed(CloseReason r, ConnState next);
    void fail_all(const std::string& text);
    void finish_stream_waiters(Stream& s);
    void service_read(Stream& s);
    void credit(Stream& s, uint64_t upto);
    void service_open_waiters();
    void update_facts();
    void established();
    void leave_handshake();
    std::shared_ptr<Stream> find(int64_t sid) const;
    std::string closed_text() const;

    SockAddr local_, remote_;
    ngtcp2_path path_{};
    std::unordered_map<int64_t, std::shared_ptr<Stream>> streams_;
    std::deque<std::shared_ptr<Stream>> incoming_;
    std::deque<WaiterPtr<Result<std::shared_ptr<Stream>>>> accept_waiters_;
    std::deque<WaiterPtr<Result<std::shared_ptr<Stream>>>> open_waiters_;
    std::vector<WaiterPtr<CloseReason>> closed_waiters_;
    std::vector<std::pair<uint64_t, WaiterPtr<Result<PathInfo>>>> path_waiters_;
    std::deque<std::shared_ptr<Stream>> sched_[8];
    bool open_service_pending_ = false;
    std::vector<std::shared_ptr<Stream>> deferred_stops_;
    std::vector<std::shared_ptr<Stream>> readable_;  // data arrived while a read waits
    std::vector<uint8_t> sbuf_;
    std::shared_ptr<Engine> keep_;  // the loop outlives every connection object
    asio::steady_timer timer_;
    uint64_t timer_at_ = UINT64_MAX;  // when the armed timer fires; UINT64_MAX: none armed
    bool due_posted_ = false;
    static constexpr uint64_t due_slack_ns = 20'000;
    std::optional<asio::steady_timer> admit_timer_;
    bool kick_posted_ = false;
    bool admitted_loop_ = false;
    bool holds_stranger_slot_ = false;
    void give_stranger_slot();
    void raise_stream_window(int64_t sid);  // from a stranger's window to the full one
    std::string close_pkt_;
    int close_resends_ = 0;
    std::string pending_;  // a send that met a full socket buffer
    size_t pending_seg_ = 0;
    SockAddr pending_to_;
    uint64_t bytes_sent_ = 0, bytes_received_ = 0;
    uint32_t peer_streams_open_ = 0;

    mutable std::mutex facts_m_;
    std::optional<CloseReason> reason_;
    PathInfo facts_;
    uint64_t path_gen_ = 0;
    bool admitted_ = false;
    NodeId remote_id_{};
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(const EndpointConfig& cfg, std::unique_ptr<TlsIdentity> ident);
    ~Engine();

    // Called once from bind_endpoint; `sock` is already bound.
    Status start(asio::ip::udp::socket::native_handle_type fd, bool v6);
    void shutdown();  // any thread: closes everything and stops the loop

    asio::io_context io;
    LoopGate gate{io};
    EndpointConfig cfg;
    std::unique_ptr<TlsIdentity> ident;
    std::unique_ptr<Router> router;
    PathRouter* paths = nullptr;  // the same object as router
    SockAddr local;
    bool v6 = false;
    std::atomic<bool> closed{false};

    // Loop side.
    void dial(NodeId node, asio::ip::udp::endpoint to, WaiterPtr<Result<std::shared_ptr<Conn>>> w, Deadline d);
    // Dials the node's virtual address (relays, then a direct path once found).
    void dial_node(NodeId node, std::vector<std::string> relay_hints, WaiterPtr<Result<std::shared_ptr<Conn>>> w,
                   Deadline d);
    // A packet that arrived for the virtual address `from` (through a relay); flush_touched after a batch.
    void deliver(const SockAddr& from, const uint8_t* data, size_t len);
    void flush_touched();
    // The path under the virtual address changed: the connections there update their facts.
    void kick_remote(const SockAddr& vaddr);
    void accept(WaiterPtr<Result<std::shared_ptr<Conn>>> w, Deadline d);
    void register_cid(const std::string& cid, const std::shared_ptr<Conn>& c);
    void unregister_cid(const std::string& cid);
    void forget(Conn* c);
    void conn_ready(const std::shared_ptr<Conn>& c);  // an accepted connection finished its handshake
    void want_writable(const std::shared_ptr<Conn>& c);
    static uint64_t next_conn_id() {
        static std::atomic<uint64_t> ids{0};
        return ++ids;
    }
    std::atomic<int> handshaking{0};  // accepted connections still in their handshake; written on the loop
    void handshake_over(const std::string& share_key);
    // An established stranger's slot among the unadmitted (false: none left); given back once.
    bool take_unadmitted_slot(const std::string& share_key);
    void give_unadmitted_slot(const std::string& share_key);
    SockAddr map_addr(const asio::ip::udp::endpoint& ep) const;
    // Whether the peer at the virtual address `vaddr` may take part in finding a direct path: a live
    // connection there was dialed or admitted here, or the admission check names `node`.
    bool trusts(const SockAddr& vaddr, const NodeId& node) const;
    std::function<bool(const NodeId&)> admission_check;  // loop thread
    // The time for a packet being read: taken once per received batch, not per packet.
    uint64_t packet_time() const { return rx_ts_ ? rx_ts_ : now_ns(); }

    // For tests: packets received and dropped as not ours or unreadable; a muted engine neither sends nor
    // hears anything, like a PC that vanished.
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> muted{false};
    std::atomic<uint64_t> retries_sent{0};

private:
    void read_some();
    void on_readable();
    void on_udp_packet(const SockAddr& from, const uint8_t* data, size_t len);
    void on_packet(const SockAddr& from, const uint8_t* data, size_t len);
    void dial_at(NodeId node, const SockAddr& to, WaiterPtr<Result<std::shared_ptr<Conn>>> w, Deadline d);
    void new_inbound(const SockAddr& from, const uint8_t* data, size_t len);
    void send_retry(const SockAddr& to, const ngtcp2_pkt_hd& hd);
    void refuse_token(const SockAddr& to, const ngtcp2_pkt_hd& hd);

    int fd_ = -1;
    std::unique_ptr<asio::ip::udp::socket> sock_;
    std::thread thread_;
    // Looked up by a view of the packet's bytes: no allocation per packet.
    struct CidHash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> by_cid_;
    Conn* conn_for(const ngtcp2_version_cid& vc) const;
    std::map<uint64_t, std::shared_ptr<Conn>> conns_;
    std::deque<std::shared_ptr<Conn>> ready_;
    std::deque<WaiterPtr<Result<std::shared_ptr<Conn>>>> accept_waiters_;
    std::vector<std::weak_ptr<Conn>> want_write_;
    bool write_wait_armed_ = false;
    std::vector<Conn*> touched_;
    std::vector<uint8_t> rbuf_;
    uint64_t rx_ts_ = 0;  // while a received batch is handed out
    bool shut_ = false;
    std::array<uint8_t, 32> retry_secret_{};  // random per process: tokens never outlive it
    std::unordered_map<std::string, uint32_t> handshaking_from_;  // open handshakes per share key
    uint32_t unadmitted_ = 0;
    std::unordered_map<std::string, uint32_t> unadmitted_from_;  // established strangers per share key

    friend class Conn;
};

}  // namespace qvn::quic::detail
