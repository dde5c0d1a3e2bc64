#pragma once
// One TLS link from the endpoint to a relay: connect, upgrade, prove the node id, then carry frames. A link of
// the relay set reconnects by itself when it drops. Loop thread only. Internal to src/quic.

#include <cstddef>  // first: asio's allocator choice depends on the standard library's configuration
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>

#include "quic/paths.hpp"
#include "quic/tls_stream.hpp"

namespace qvn::quic::detail {

class RelayLink : public std::enable_shared_from_this<RelayLink> {
public:
    RelayLink(PathRouter& router, std::string url, std::string host, uint16_t tcp_port, uint16_t udp_port);
    ~RelayLink();

    const std::string url;   // standard text form
    const std::string host;  // without IPv6 brackets
    const uint16_t tcp_port;
    uint16_t udp_port;
    bool home = false;                 // in the relay set: stays connected
    Clock::time_point used{};          // last packet through it
    std::optional<SockAddr> udp_target;  // where address-discovery asks go
    relay::TxId disco_tx{};
    std::string last_error;

    void start();
    void stop();
    // After a network change: a waiting link dials at once; a ready one must answer soon or is dialled again.
    void recheck();
    bool ready() const { return state_ == State::ready; }
    // Frames a packet for `to`; false when the link is not ready.
    bool send(const NodeId& to, relay::Kind kind, const uint8_t* data, size_t len);
    size_t queued() const { return tls_ ? tls_->queued() : 0; }

private:
    enum class State { idle, connecting, handshaking, upgrading, proving, ready, stopped };
    void connect();
    void on_tcp(asio::ip::tcp::socket sock);
    void on_data(std::string_view data);
    void on_frame(relay::Frame type, std::string_view payload);
    void fail(const std::string& why);
    void retry_later();
    void arm_keepalive();
    void ask_discovery();

    PathRouter& r_;
    State state_ = State::idle;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer retry_, keep_, check_;
    std::shared_ptr<TlsStream> tls_;
    std::string in_;
    int failures_ = 0;
    Clock::time_point heard_{};
    asio::ip::address relay_addr_;
};

}  // namespace qvn::quic::detail
