#pragma once
// The peer endpoint: QUIC connections addressed by node id (the peer's Ed25519 public key).
//
// How callers use it
// - Every waiting call is an asio awaitable (`co_await conn->open_bi(deadline)`), usable from coroutines on any
//   executor: the endpoint runs its packet loop on its own thread, and each completion resumes the caller on the
//   caller's own executor. From a plain thread, run one with `run_blocking` below.
// - Every waiting call takes an absolute deadline (`no_deadline` for none) and fails with an error text when it
//   passes; dropping an attempt is passing a deadline. Nothing here throws.
// - Objects are shared handles. Releasing the last handle of a connection closes it (code 0, empty reason);
//   releasing the last handle of a stream that has not finished both ways resets and stops it.
// - All handles are safe to use from several threads at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/detached.hpp>

#include "base/result.hpp"

namespace qvn::quic {

using NodeId = std::array<uint8_t, 32>;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline no_deadline = Deadline::max();

inline Deadline deadline_in(Clock::duration d) { return Clock::now() + d; }

// 64 lowercase hex digits (the file-name form of a node id, base/text.hpp), both ways.
std::string node_id_hex(const NodeId& id);
std::optional<NodeId> parse_node_id_hex(std::string_view text);

// Why a connection ended.
enum class CloseKind {
    application,  // the other application closed it: `code` and `reason` are what it sent
    lost,         // transport or handshake failure, a refused identity, a stateless reset; `detail` says which
    timed_out,    // nothing heard from the peer within the idle timeout
    local,        // this side closed it (`code`/`reason` are what we sent), or the endpoint shut down
};

struct CloseReason {
    CloseKind kind = CloseKind::local;
    uint64_t code = 0;
    std::string reason;  // reason bytes exactly as sent (not necessarily UTF-8)
    std::string detail;  // log text for lost/timed_out
};

std::string describe(const CloseReason& r);

enum class Side { dialed, accepted };

// The path a connection's packets take now.
struct PathInfo {
    std::string kind = "direct";           // "direct" (a validated UDP address) or "relay"
    std::optional<asio::ip::udp::endpoint> remote;  // the remote UDP address on a direct path
    std::string relay_url;                 // on a relay path: the relay's URL and its host
    std::string relay_host;
    double rtt_ms = 0;                     // smoothed round-trip time
    uint64_t bytes_sent = 0;               // UDP payload bytes sent and received on this connection
    uint64_t bytes_received = 0;
};

// One bidirectional stream. Writes and reads may run at the same time from different tasks; two concurrent
// writes (or two concurrent reads) on one stream are a caller error and fail.
class BiStream {
public:
    virtual ~BiStream() = default;

    virtual int64_t id() const = 0;

    // Queues all of `data` (the stream keeps the buffer until the peer acknowledged it: no copy) and completes
    // when every byte has been handed to the transport, which is the backpressure. With `fin` the send side is
    // finished after it. Fails when the peer stopped the stream, the stream was reset, the connection closed or
    // the deadline passed.
    virtual asio::awaitable<Status> write(std::string data, bool fin, Deadline deadline) = 0;
    virtual asio::awaitable<Status> write(std::vector<uint8_t> data, bool fin, Deadline deadline) = 0;
    asio::awaitable<Status> finish(Deadline deadline) { return write(std::string(), true, deadline); }

    // Completes when the peer has acknowledged everything written including the finish (true), or has stopped
    // the stream (false). Use before closing a connection right after an answer.
    virtual asio::awaitable<Result<bool>> wait_delivered(Deadline deadline) = 0;

    // Reads up to the end of the peer's data. More than `limit` bytes fail (and stop the stream).
    virtual asio::awaitable<Result<std::string>> read_to_end(size_t limit, Deadline deadline) = 0;
    // Reads whatever has arrived, at most `max` bytes, waiting for at least one byte; empty means the end.
    virtual asio::awaitable<Result<std::string>> read_some(size_t max, Deadline deadline) = 0;

    // Abandon our send side (RESET_STREAM) / ask the peer to stop sending (STOP_SENDING).
    virtual void reset(uint64_t code) = 0;
    virtual void stop_sending(uint64_t code) = 0;

    // What the peer did to this stream, once known.
    virtual std::optional<uint64_t> peer_reset_code() const = 0;    // the peer reset its send side
    virtual std::optional<uint64_t> peer_stopped_code() const = 0;  // the peer stopped our send side

    // Urgency 0 (first) to 7 (last), default 3. Streams of one urgency share the path in turn.
    virtual void set_priority(int urgency) = 0;
};

class PeerConn {
public:
    virtual ~PeerConn() = default;

    // Stable for the connection's life, unique in this process, cheap to copy and compare.
    virtual uint64_t id() const = 0;
    virtual NodeId remote_node_id() const = 0;  // authenticated by the TLS handshake
    virtual Side side() const = 0;
    virtual std::string alpn() const = 0;

    virtual std::optional<CloseReason> close_reason() const = 0;  // set once the connection has ended
    virtual asio::awaitable<CloseReason> closed() = 0;             // completes when it ends
    // Sends CONNECTION_CLOSE with an application code and reason (resent during the closing period).
    virtual void close(uint64_t code, std::string reason) = 0;

    // Opens a stream, waiting for stream credit from the peer if needed.
    virtual asio::awaitable<Result<std::shared_ptr<BiStream>>> open_bi(Deadline deadline) = 0;
    // Next stream the peer opened; fails once the connection has ended.
    virtual asio::awaitable<Result<std::shared_ptr<BiStream>>> accept_bi(Deadline deadline) = 0;

    virtual PathInfo path() const = 0;
    // Counter of path changes; `wait_path_change(seen)` completes when it differs from `seen` (or the connection
    // ends, which is an error).
    virtual uint64_t path_generation() const = 0;
    virtual asio::awaitable<Result<PathInfo>> wait_path_change(uint64_t seen, Deadline deadline) = 0;

    // An accepted connection starts unadmitted: it may hold only a few streams at once and is closed when not
    // admitted in time (see EndpointConfig). The session code admits it once the peer is known.
    // Dialed connections start admitted.
    virtual void admit() = 0;
    virtual bool admitted() const = 0;
    // The session code vouches for a stranger that is still getting somewhere (its join request waits for a
    // person to decide): its time before admission starts again.
    virtual void extend_unadmitted() = 0;
};

// A dial by node id. With direct addresses (and direct paths allowed) those are dialed as they are; otherwise
// the connection runs over the peer's virtual path: through a relay at first (the relays named here, else this
// endpoint's own), then directly once the two sides found an address that answers.
struct DialTarget {
    NodeId node{};
    std::vector<asio::ip::udp::endpoint> direct_addrs;  // tried in order of the list
    std::vector<std::string> relay_urls;                // relays the peer may be reached through
};

// One relay of the endpoint's relay set: its URL (https; TCP port from the URL, 443 by default) and the UDP
// port on which it answers address discovery.
struct RelayEntry {
    std::string url;
    uint16_t port = 7842;
};

// The endpoint's own default public relays, in order.
const std::vector<std::string>& endpoint_default_relays();

class Endpoint {
public:
    virtual ~Endpoint() = default;

    virtual NodeId node_id() const = 0;
    // The bound UDP addresses (one socket; with IPv6 it is dual-stack).
    virtual std::vector<asio::ip::udp::endpoint> local_addrs() const = 0;
    virtual uint16_t port() const = 0;

    // Dials `target.node` and completes once the handshake is confirmed and the peer proved that key.
    virtual asio::awaitable<Result<std::shared_ptr<PeerConn>>> connect(DialTarget target, Deadline deadline) = 0;
    // Next incoming connection whose handshake is done; fails once the endpoint is closed.
    virtual asio::awaitable<Result<std::shared_ptr<PeerConn>>> accept(Deadline deadline) = 0;

    // The relay set: the relays this endpoint registers on, so others can reach it through them.
    virtual std::vector<std::string> relay_urls() const = 0;
    // Adds a relay to the set / removes one; complete once the set has changed (the registration itself goes
    // on in the background).
    virtual asio::awaitable<Status> add_relay(RelayEntry entry, Deadline deadline);
    virtual asio::awaitable<Status> remove_relay(std::string url, Deadline deadline);
    // The first relay of the set on which this endpoint is registered now: where others can reach it.
    virtual std::optional<std::string> home_relay() const { return std::nullopt; }
    // Built without direct IP paths: every connection goes through a relay.
    virtual bool relay_only() const { return false; }

    // Who may learn this PC's addresses and have theirs probed for a direct path: the PCs it dials, the
    // connections admitted here, and the PCs `check` names (a member, a joiner with a valid invite); nobody
    // else. `check` runs on the endpoint's own thread: it answers at once and never waits on the endpoint.
    virtual void set_admission_check(std::function<bool(const NodeId&)> check) {}

    // Closes every connection (local close, code 0) and the socket; later calls fail.
    virtual void close() = 0;
    virtual bool is_closed() const = 0;
};

struct EndpointConfig {
    std::array<uint8_t, 32> secret_seed{};  // Ed25519 seed (key.bin)
    std::vector<std::string> alpn;          // "qo-mirrowen/0"
    std::vector<std::string> relay_urls;  // the relay set at start
    uint16_t relay_port = 7842;           // the relays' address-discovery port, unless a relay names another
    bool relay_only = false;
    std::string test_ca_file;             // trusted for relays besides the system store, in test mode only
    uint16_t port = 0;  // 0: any free port
    std::string bind_host;  // empty: all interfaces (dual-stack where IPv6 exists); "127.0.0.1" for tests

    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds keep_alive{10000};  // admitted connections only; 0 turns it off
    std::chrono::milliseconds handshake_timeout{10000};
    // Of the 64 handshakes a stranger may have open at once, one source address (an IPv6 /64, a relayed
    // node) holds at most this many.
    uint32_t handshakes_per_address = 8;
    // With more open than this, a new stranger first proves its address with a Retry token (0: always).
    uint32_t retry_above = 32;
    uint32_t unadmitted_max_streams = 8;            // concurrent peer-opened streams before admission
    // Strangers past their handshake and not yet admitted, in all and from one source address (an IPv6
    // /64, a relayed node); one more is closed with "too many strangers" (not a refusal: it may come back).
    uint32_t unadmitted_max = 256;
    uint32_t unadmitted_per_address = 16;
    std::chrono::milliseconds unadmitted_time_limit{120000};  // 0: no limit
    uint32_t max_streams = 256;                     // concurrent peer-opened streams once admitted
    // Test mode only: registers on relays under this key instead of the node's own, as a relay that
    // names the wrong sender would make it look.
    std::optional<std::array<uint8_t, 32>> relay_seed_for_tests;
};

// Makes the identity certificate, binds the UDP socket and starts the packet loop. Fails when the port cannot
// be bound or the key does not work.
Result<std::shared_ptr<Endpoint>> bind_endpoint(const EndpointConfig& config);

// The node id (public key) for a secret seed.
NodeId node_id_from_seed(const std::array<uint8_t, 32>& seed);

// Runs an awaitable to completion from a thread that is not running `io`'s loop. `io` must be running elsewhere.
template <class T>
T run_blocking(asio::io_context& io, asio::awaitable<T> op) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(
        io,
        [op = std::move(op), &done]() mutable -> asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                done.set_value();
            } else {
                done.set_value(co_await std::move(op));
            }
        },
        asio::detached);
    return result.get();
}

}  // namespace qvn::quic
