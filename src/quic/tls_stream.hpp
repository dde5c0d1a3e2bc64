#pragma once
// TLS over a TCP socket on an asio loop, for the relay link on both ends. GnuTLS works on the non-blocking
// socket directly; asio only tells when the socket is ready. Callbacks run on the loop; every member is for
// the loop thread only. Internal to src/quic.

#include <cstddef>  // first: asio's allocator choice depends on the standard library's configuration
#include <gnutls/gnutls.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvn::quic {

class TlsStream : public std::enable_shared_from_this<TlsStream> {
public:
    // Takes the connected socket and a session set up for it (credentials, priorities, verification);
    // the stream owns both from here.
    TlsStream(asio::ip::tcp::socket sock, gnutls_session_t session);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    void handshake(std::function<void(Status)> done);

    // Delivers received bytes until the peer closes or an error; `on_end` once with the reason.
    void start_reading(std::function<void(std::string_view)> on_data, std::function<void(std::string)> on_end);
    // Stops delivering until resume_reading (backpressure).
    void pause_reading();
    void resume_reading();

    // Queues bytes; they go out as the socket takes them, coalesced with the other writes of this turn of the
    // loop. False when the stream has ended.
    bool write(std::string_view bytes);
    size_t queued() const { return out_.size() - out_pos_; }
    // Called whenever the queue becomes empty after a write.
    void on_drained(std::function<void()> f) { drained_ = std::move(f); }

    void close();
    bool is_open() const { return open_; }
    gnutls_session_t session() const { return tls_; }
    asio::ip::tcp::endpoint remote() const { return remote_; }

    // 32 bytes of keying material bound to this session (RFC 5705/8446 exporter).
    Result<std::string> exporter(std::string_view label) const;

private:
    void step_handshake();
    void do_read();
    void do_write();
    void end(std::string why);

    asio::ip::tcp::socket sock_;
    gnutls_session_t tls_ = nullptr;
    asio::ip::tcp::endpoint remote_;
    std::function<void(Status)> hs_done_;
    std::function<void(std::string_view)> on_data_;
    std::function<void(std::string)> on_end_;
    std::function<void()> drained_;
    std::string out_;
    size_t out_pos_ = 0;
    size_t inflight_ = 0;  // length of a send GnuTLS asked to repeat
    bool reading_ = false, read_wait_ = false, write_wait_ = false, paused_ = false, flush_posted_ = false;
    bool read_posted_ = false;
    bool open_ = true;
    std::string rbuf_;
};

}  // namespace qvn::quic
