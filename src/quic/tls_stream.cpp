/*
 * Runs a TLS session from GnuTLS straight on a non-blocking TCP socket, with asio used only to
 * wait until the socket is readable or writable. The handshake, reading and writing each loop on
 * GnuTLS calls until they get AGAIN, then arm a single async_wait and continue from its handler.
 * The flags read_wait_, read_posted_, write_wait_ and flush_posted_ keep at most one pending wait
 * or post of each kind, so two chains never run at once. Failures go through end(), which closes
 * the stream and reports once through on_end_. Handlers capture shared_from_this(), so the stream
 * must be owned by a shared_ptr.
 */
#include "quic/tls_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include <asio/post.hpp>

namespace qvn::quic {

namespace {
// Each send is capped at 16384 bytes, the largest plaintext one TLS record carries.
constexpr size_t max_record = 16384;

// Writes never raise SIGPIPE: a peer that went away is an error like any other.
ssize_t push_nosignal(gnutls_transport_ptr_t ptr, const giovec_t* iov, int iovcnt) {
    msghdr msg{};
    // The cast relies on giovec_t having the layout of iovec.
    msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
    msg.msg_iovlen = size_t(iovcnt);
    // The transport pointer holds the descriptor stored by gnutls_transport_set_int.
    return ::sendmsg(int(reinterpret_cast<intptr_t>(ptr)), &msg, MSG_NOSIGNAL);
}

// Size of rbuf_, so one gnutls_record_recv returns at most this many bytes.
constexpr size_t read_chunk = 65536;
}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket sock, gnutls_session_t session)
    : sock_(std::move(sock)), tls_(session) {
    asio::error_code ec;
    // Non-blocking mode is needed because GnuTLS reads and writes the descriptor itself: it must
    // get EAGAIN rather than block the loop thread.
    sock_.non_blocking(true, ec);
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    // Taken now, while the socket is connected; on failure ec is set and remote_ stays a default
    // endpoint.
    remote_ = sock_.remote_endpoint(ec);
    gnutls_transport_set_int(tls_, sock_.native_handle());
    gnutls_transport_set_vec_push_function(tls_, push_nosignal);
    rbuf_.resize(read_chunk);
}

TlsStream::~TlsStream() {
    if (tls_) gnutls_deinit(tls_);
}

void TlsStream::handshake(std::function<void(Status)> done) {
    // Kept so the asynchronous path can still report the result later.
    hs_done_ = std::move(done);
    step_handshake();
}

void TlsStream::step_handshake() {
    if (!open_) return;
    for (;;) {
        int rv = gnutls_handshake(tls_);
        if (rv == GNUTLS_E_SUCCESS) {
            auto f = std::move(hs_done_);
            if (f) f({});
            return;
        }
        if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
            // Direction 1 means GnuTLS last stopped on a write, so it waits for writability;
            // otherwise it waits for readability.
            bool want_write = gnutls_record_get_direction(tls_) == 1;
            sock_.async_wait(want_write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                             [self = shared_from_this()](const asio::error_code& ec) {
                                 // A wait that completes after close() does nothing, so no second
                                 // report follows.
                                 if (!self->open_) return;
                                 if (ec) return self->end("the TLS handshake failed: " + ec.message());
                                 self->step_handshake();
                             });
            return;
        }
        // Non-fatal codes retry the handshake at once.
        if (!gnutls_error_is_fatal(rv)) continue;
        std::string why = std::string("the TLS handshake failed: ") + gnutls_strerror(rv);
        // For a failed verification, GnuTLS's own description of the status replaces the generic
        // message; the text it allocates is freed with gnutls_free.
        if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            unsigned status = gnutls_session_get_verify_cert_status(tls_);
            gnutls_datum_t text{nullptr, 0};
            if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(tls_), &text, 0) ==
                0) {
                why = "the relay's certificate is not trusted: " + std::string(reinterpret_cast<char*>(text.data));
                gnutls_free(text.data);
            }
        }
        // The callback is taken out before close() so it runs once, and it runs after close() so
        // it sees a closed stream.
        auto f = std::move(hs_done_);
        close();
        if (f) f(error(why));
        return;
    }
}

void TlsStream::start_reading(std::function<void(std::string_view)> on_data, std::function<void(std::string)> on_end) {
    on_data_ = std::move(on_data);
    on_end_ = std::move(on_end);
    reading_ = true;
    do_read();
}

void TlsStream::pause_reading() { paused_ = true; }

void TlsStream::resume_reading() {
    if (!paused_) return;
    paused_ = false;
    // Reading restarts only if no wait or post is pending; either of those resumes reading by
    // itself.
    if (reading_ && !read_wait_ && !read_posted_) do_read();
}

void TlsStream::do_read() {
    // Holds the object alive if on_data_ drops the last outside owner.
    auto keep = shared_from_this();
    // A bounded turn, so that one busy sender cannot hold the loop.
    for (int turn = 0; open_ && reading_ && !paused_; ++turn) {
        // After 32 records, up to 32 × 65536 bytes, the rest is posted so other handlers can run.
        if (turn == 32) {
            if (read_posted_) return;
            read_posted_ = true;
            asio::post(sock_.get_executor(), [self = shared_from_this()] {
                self->read_posted_ = false;
                // A read wait started in the meantime resumes reading on its own.
                if (!self->read_wait_) self->do_read();
            });
            return;
        }
        ssize_t n = gnutls_record_recv(tls_, rbuf_.data(), rbuf_.size());
        if (n > 0) {
            // The view points into rbuf_ and holds only during the call; the next receive
            // overwrites it.
            on_data_(std::string_view(rbuf_.data(), size_t(n)));
            continue;
        }
        // Zero is the orderly end of the session.
        if (n == 0) return end("closed by the other side");
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
            if (read_wait_) return;
            read_wait_ = true;
            sock_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
                self->read_wait_ = false;
                if (!self->open_) return;
                if (ec) return self->end(ec.message());
                self->do_read();
            });
            return;
        }
        if (!gnutls_error_is_fatal(int(n))) continue;
        return end(std::string("TLS error: ") + gnutls_strerror(int(n)));
    }
}

bool TlsStream::write(std::string_view bytes) {
    if (!open_) return false;
    if (out_pos_ > 0 && out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
    out_.append(bytes);
    // Writes in the same loop turn share one post and go out together; while a write wait is
    // pending, its handler flushes instead.
    if (!write_wait_ && !flush_posted_) {
        flush_posted_ = true;
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            self->flush_posted_ = false;
            if (!self->write_wait_) self->do_write();
        });
    }
    return open_;
}

void TlsStream::do_write() {
    auto keep = shared_from_this();
    while (open_ && out_pos_ < out_.size()) {
        // A send GnuTLS asked to repeat must be repeated with the same bytes at the same place; out_ stays
        // untouched below out_pos_ + inflight_ until it went.
        size_t len = inflight_ ? inflight_ : std::min(max_record, out_.size() - out_pos_);
        // For example, 40000 queued bytes go out as 16384, 16384 and 7232.
        ssize_t n = gnutls_record_send(tls_, out_.data() + out_pos_, len);
        if (n > 0) {
            inflight_ = 0;
            out_pos_ += size_t(n);
            continue;
        }
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
            // The length is kept so the retry sends exactly the same span.
            inflight_ = len;
            write_wait_ = true;
            sock_.async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
                self->write_wait_ = false;
                if (!self->open_) return;
                if (ec) return self->end(ec.message());
                self->do_write();
            });
            return;
        }
        return end(std::string("TLS error: ") + gnutls_strerror(int(n)));
    }
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
        if (drained_) drained_();
    } else if (out_pos_ > (1u << 20)) {
        out_.erase(0, out_pos_);
        out_pos_ = 0;
    }
}

void TlsStream::end(std::string why) {
    // Only the first reason is reported; later failures from pending waits are dropped.
    if (!open_) return;
    close();
    auto f = std::move(on_end_);
    if (f) f(std::move(why));
}

void TlsStream::close() {
    if (!open_) return;
    open_ = false;
    // GNUTLS_SHUT_WR sends close_notify without waiting for the peer's reply.
    gnutls_bye(tls_, GNUTLS_SHUT_WR);  // best effort: the socket is non-blocking
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    // Closing also ends the pending async_waits, whose handlers see open_ false and return.
    sock_.close(ec);
}

Result<std::string> TlsStream::exporter(std::string_view label) const {
    std::string out(32, '\0');
    // No context is passed; a nonzero rv, for example before the handshake is done, becomes the
    // error.
    int rv = gnutls_prf_rfc5705(tls_, label.size(), label.data(), 0, nullptr, out.size(), out.data());
    if (rv != 0) return error(std::string("TLS exporter failed: ") + gnutls_strerror(rv));
    return out;
}

}  // namespace qvn::quic
