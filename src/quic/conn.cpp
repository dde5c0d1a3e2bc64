// One QUIC connection on ngtcp2: set-up, TLS identity check, packets in and out, timers, close.
// Stream bodies are in stream.cpp.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"
#include "base/url.hpp"
#include "quic/engine.hpp"
#include "quic/paths.hpp"

namespace qvn::quic::detail {

namespace {

constexpr size_t scid_len = 16;
constexpr uint64_t mib = 1024 * 1024;

Conn* self(void* ud) { return static_cast<Conn*>(ud); }
Stream* strm(void* sud) { return static_cast<Stream*>(sud); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->qc; }

int verify_cb(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<Conn*>(ref->user_data)->verify_peer();
}

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb;
    std::memset(&cb, 0, sizeof cb);
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
        return self(ud)->cb_new_cid(cid, token, cidlen);
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        return self(ud)->cb_remove_cid(cid);
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return self(ud)->cb_handshake_completed(); };
    cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) { return self(ud)->cb_handshake_confirmed(); };
    cb.stream_open = [](ngtcp2_conn*, int64_t sid, void* ud) { return self(ud)->cb_stream_open(sid); };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                             void* ud, void* sud) {
        return self(ud)->cb_recv_stream_data(flags, sid, data, len, strm(sud));
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud) {
        return self(ud)->cb_acked(strm(sud), offset, len);
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* ud, void* sud) {
        return self(ud)->cb_stream_close(sid, strm(sud), flags, code);
    };
    cb.stream_reset = [](ngtcp2_conn* qc, int64_t sid, uint64_t final_size, uint64_t code, void* ud, void* sud) {
        Stream* s = strm(sud);
        if (s && final_size > s->received) {
            // Bytes the peer counted but will never send still use connection credit.
            ngtcp2_conn_extend_max_offset(qc, final_size - s->received);
        }
        return self(ud)->cb_stream_reset(s, code);
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
        return self(ud)->cb_extend_stream_data(strm(sud));
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) { return self(ud)->cb_extend_streams(); };
    cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
        self(ud)->stateless_reset = true;
        return 0;
    };
    return cb;
}

constexpr uint64_t stream_window = 1 * mib, conn_window = 4 * mib;
constexpr uint64_t stranger_stream_window = 16 * 1024, stranger_conn_window = 64 * 1024;

void trace_printf(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void fill_settings(ngtcp2_settings& s, const EndpointConfig& cfg) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    // BBR, not the faster BBRv2: the library's BBRv2 of this version is young code with a known
    // assertion fault upstream, and an assertion here would end the process on a peer's traffic.
    s.cc_algo = NGTCP2_CC_ALGO_BBR;
    s.max_window = 64 * mib;
    s.max_stream_window = 32 * mib;
    s.handshake_timeout = uint64_t(cfg.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    if (std::getenv("QVN_QUIC_TRACE")) {
        s.log_printf = trace_printf;
    }
}

void fill_params(ngtcp2_transport_params& p, const EndpointConfig& cfg, bool server) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = stream_window;
    // A stranger may send only a little until the session code admits it; admit() raises both.
    p.initial_max_stream_data_bidi_remote = server ? stranger_stream_window : stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = server ? stranger_conn_window : conn_window;
    // A stranger gets a few streams until the session code admits it.
    p.initial_max_streams_bidi = server ? cfg.unadmitted_max_streams : cfg.max_streams;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = uint64_t(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    p.active_connection_id_limit = 4;
}

}  // namespace

Conn::Conn(Engine& e, uint64_t id_, Side side_)
    : eng(e), id(id_), side(side_), keep_(e.shared_from_this()), timer_(e.io) {
    ref.get_conn = get_conn;
    ref.user_data = this;
    admitted_ = admitted_loop_ = side == Side::dialed;
}

Conn::~Conn() {
    if (qc) ngtcp2_conn_del(qc);
    if (tls) gnutls_deinit(tls);
}

Status Conn::init_tls(bool server) {
    int rv = gnutls_init(&tls, server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT);
    if (rv != 0) return error(std::string("TLS session failed: ") + gnutls_strerror(rv));
    rv = gnutls_priority_set_direct(tls, tls_priority, nullptr);
    if (rv != 0) return error(std::string("TLS priority failed: ") + gnutls_strerror(rv));
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) return error("QUIC TLS set-up failed");
    gnutls_session_set_ptr(tls, &ref);
    rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, eng.ident->credentials());
    if (rv != 0) return error(std::string("TLS credentials failed: ") + gnutls_strerror(rv));
    std::vector<gnutls_datum_t> protos;
    for (auto& a : eng.cfg.alpn)
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
    rv = gnutls_alpn_set_protocols(tls, protos.data(), unsigned(protos.size()),
                                   GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
    if (rv != 0) return error(std::string("ALPN set-up failed: ") + gnutls_strerror(rv));
    gnutls_session_set_verify_function(tls, verify_cb);
    if (server) {
        gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
        gnutls_certificate_send_x509_rdn_sequence(tls, 1);
    }
    ngtcp2_conn_set_tls_native_handle(qc, tls);
    return {};
}

Status Conn::init_client(const SockAddr& local, const SockAddr& remote) {
    local_ = local;
    remote_ = remote;
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    randombytes_buf(dcid.data, dcid.datalen);
    scid.datalen = scid_len;
    randombytes_buf(scid.data, scid.datalen);
    path_ = {{const_cast<sockaddr*>(local_.sa()), local_.len}, {const_cast<sockaddr*>(remote_.sa()), remote_.len},
             nullptr};
    ngtcp2_settings settings;
    fill_settings(settings, eng.cfg);
    ngtcp2_transport_params params;
    fill_params(params, eng.cfg, false);
    auto cb = make_callbacks(false);
    int rv = ngtcp2_conn_client_new(&qc, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) return error(std::string("QUIC connection failed: ") + ngtcp2_strerror(rv));
    if (auto st = init_tls(false); !st) return st;
    std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
    cids.push_back(key);
    eng.register_cid(key, shared_from_this());
    return {};
}

Status Conn::init_server(const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                         const ngtcp2_cid* retried) {
    local_ = local;
    remote_ = remote;
    ngtcp2_cid scid;
    scid.datalen = scid_len;
    randombytes_buf(scid.data, scid.datalen);
    path_ = {{const_cast<sockaddr*>(local_.sa()), local_.len}, {const_cast<sockaddr*>(remote_.sa()), remote_.len},
             nullptr};
    ngtcp2_settings settings;
    fill_settings(settings, eng.cfg);
    ngtcp2_transport_params params;
    fill_params(params, eng.cfg, true);
    if (retried) {
        // The client's address is proven: ngtcp2 lifts the limit on what it sends there before the handshake.
        params.original_dcid = *retried;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
    } else {
        params.original_dcid = hd.dcid;
    }
    params.stateless_reset_token_present = 1;
    randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
    auto cb = make_callbacks(true);
    int rv = ngtcp2_conn_server_new(&qc, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0) return error(std::string("QUIC connection failed: ") + ngtcp2_strerror(rv));
    if (auto st = init_tls(true); !st) return st;
    std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
    std::string odcid(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
    cids.push_back(key);
    cids.push_back(odcid);
    eng.register_cid(key, shared_from_this());
    eng.register_cid(odcid, shared_from_this());
    return {};
}

int Conn::verify_peer() {
    auto id_or = peer_node_id(tls);
    if (!id_or) {
        auth_error = id_or.error();
        return -1;
    }
    if (side == Side::dialed && sodium_memcmp(id_or->data(), expected.data(), 32) != 0) {
        auth_error = "the peer is node " + short_id(*id_or) + ", not " + short_id(expected);
        return -1;
    }
    // Packets through a relay come under the node the relay named; a peer proving another id is not it.
    if (side == Side::accepted && PathRouter::is_virtual(remote_)) {
        auto named = eng.paths->node_of(remote_);
        if (!named || sodium_memcmp(id_or->data(), named->data(), 32) != 0) {
            auth_error = "the peer is node " + short_id(*id_or) + ", not the node the relay named";
            return -1;
        }
    }
    std::lock_guard g(facts_m_);
    remote_id_ = *id_or;
    return 0;
}

int Conn::cb_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
    cids.push_back(key);
    eng.register_cid(key, shared_from_this());
    return 0;
}

int Conn::cb_remove_cid(const ngtcp2_cid* cid) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    eng.unregister_cid(key);
    cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
    return 0;
}

int Conn::cb_handshake_completed() {
    gnutls_datum_t proto{nullptr, 0};
    bool alpn_ok = false;
    if (gnutls_alpn_get_selected_protocol(tls, &proto) == 0) {
        std::string got(reinterpret_cast<const char*>(proto.data), proto.size);
        alpn_ok = std::find(eng.cfg.alpn.begin(), eng.cfg.alpn.end(), got) != eng.cfg.alpn.end();
    }
    if (!alpn_ok) {
        auth_error = "the peer does not speak our protocol";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    bool have_id;
    {
        std::lock_guard g(facts_m_);
        have_id = remote_id_ != NodeId{} || side == Side::dialed;
    }
    if (!have_id) {
        auth_error = "the peer presented no identity";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The server is done here; the client waits for confirmation, since only then has the server accepted
    // the client's certificate.
    if (side == Side::accepted) established();
    return 0;
}

int Conn::cb_handshake_confirmed() {
    if (side == Side::dialed) established();
    return 0;
}

void Conn::established() {
    if (state != ConnState::handshaking) return;
    state = ConnState::established;
    leave_handshake();
    if (side == Side::dialed) {
        std::lock_guard g(facts_m_);
        remote_id_ = expected;
    }
    if (admitted_loop_ && eng.cfg.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(qc, uint64_t(eng.cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
    if (side == Side::dialed) {
        if (connect_waiter) connect_waiter->complete(shared_from_this());
        connect_waiter.reset();
    } else {
        // A node the session code vouches for (a member, a join it holds) takes no stranger's slot, so
        // that a flood of strangers cannot keep the room's own PCs out.
        if (!admitted_loop_ && !(eng.admission_check && eng.admission_check(remote_id()))) {
            if (!eng.take_unadmitted_slot(share_key)) {
                // Deferred: we are inside an ngtcp2 callback here.
                asio::post(eng.io, [c = shared_from_this()] {
                    c->close_local(0, "too many strangers", CloseKind::local, "too many strangers at once");
                });
                return;
            }
            holds_stranger_slot_ = true;
        }
        if (eng.cfg.unadmitted_time_limit.count() > 0 && !admitted_loop_) arm_admit_timer();
        // Deferred: we are inside an ngtcp2 callback here.
        asio::post(eng.io, [c = shared_from_this()] {
            if (c->state == ConnState::established) c->eng.conn_ready(c);
        });
    }
}

void Conn::leave_handshake() {
    if (!counted_handshaking) return;
    counted_handshaking = false;
    if (side == Side::accepted) eng.handshake_over(share_key);
}

void Conn::on_datagram(const SockAddr& local, const SockAddr& from, const uint8_t* data, size_t len) {
    bytes_received_ += len;
    if (state == ConnState::closing) {
        // Our close may have been lost: answer the peer's packets with it again, a bounded number of times.
        if (!close_pkt_.empty() && close_resends_ < 16) {
            ++close_resends_;
            send_batch(remote_, reinterpret_cast<const uint8_t*>(close_pkt_.data()), close_pkt_.size(),
                       close_pkt_.size());
        }
        return;
    }
    if (state == ConnState::draining || state == ConnState::dead || !qc) return;
    ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(from.sa()), from.len},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(qc, &path, &pi, data, len, eng.packet_time());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(qc, &e);
        CloseReason r;
        if (stateless_reset) {
            r.kind = CloseKind::lost;
            r.detail = "the peer no longer knows this connection";
        } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            r.kind = CloseKind::application;
            r.code = e.error_code;
            if (e.reason) r.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
        } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
            r.kind = CloseKind::timed_out;
        } else {
            r.kind = CloseKind::lost;
            r.code = e.error_code;
            if (e.error_code >= 0x100 && e.error_code <= 0x1ff)
                r.detail = "the peer refused the handshake (TLS alert " + std::to_string(e.error_code - 0x100) + ")";
            else
                r.detail = "the peer closed the transport (error " + std::to_string(e.error_code) + ")";
        }
        enter_closed(std::move(r), ConnState::draining);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        enter_closed({CloseKind::lost, 0, "", "connection dropped"}, ConnState::dead);
        return;
    }
    if (rv == NGTCP2_ERR_DISCARD_PKT) return;
    fail_with_error(rv);
}

void Conn::fail_with_error(int liberr) {
    if (state == ConnState::closing || state == ConnState::draining || state == ConnState::dead) return;
    std::string detail = !auth_error.empty() ? auth_error : std::string(ngtcp2_strerror(liberr));
    if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
        enter_closed({CloseKind::timed_out, 0, "", "no packets from the peer within the idle timeout"},
                     ConnState::dead);
        return;
    }
    if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT || liberr == NGTCP2_ERR_DROP_CONN || !qc) {
        if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) detail = "the handshake did not finish in time";
        enter_closed({CloseKind::lost, 0, "", detail}, ConnState::dead);
        return;
    }
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    if (liberr == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(qc), nullptr, 0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
    note_reason({CloseKind::lost, 0, "", detail});
    write_close(e);
    enter_closed({CloseKind::lost, 0, "", detail}, ConnState::closing);
}

void Conn::close_local(uint64_t code, const std::string& reason, CloseKind kind, const std::string& detail) {
    if (state == ConnState::closing || state == ConnState::draining || state == ConnState::dead) return;
    std::string sent = reason.substr(0, 1000);
    note_reason({kind, code, sent, detail});  // before the close leaves: the peer may act on it at once
    if (qc) {
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const uint8_t*>(sent.data()),
                                                            sent.size());
        write_close(e);
    }
    enter_closed({kind, code, sent, detail}, qc ? ConnState::closing : ConnState::dead);
}

void Conn::write_close(const ngtcp2_connection_close_error& e) {
    if (!qc) return;
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(qc, &ps.path, &pi, buf, sizeof buf, &e, now_ns());
    if (n <= 0) return;
    close_pkt_.assign(reinterpret_cast<const char*>(buf), size_t(n));
    pending_.clear();
    send_batch(remote_, buf, size_t(n), size_t(n));
}

void Conn::note_reason(const CloseReason& r) {
    std::lock_guard g(facts_m_);
    if (!reason_) reason_ = r;
}

void Conn::enter_closed(CloseReason r, ConnState next) {
    {
        std::lock_guard g(facts_m_);
        if (!reason_) reason_ = r;
        r = *reason_;
    }
    state = next;
    give_stranger_slot();
    leave_handshake();
    if (admit_timer_) admit_timer_->cancel();
    fail_all(closed_text());
    for (auto& w : closed_waiters_) w->complete(r);
    closed_waiters_.clear();
    if (next == ConnState::dead) {
        destroy();
        return;
    }
    // Closing or draining period: three probe timeouts, then the state goes.
    uint64_t pto = qc ? ngtcp2_conn_get_pto(qc) : 0;
    timer_at_ = UINT64_MAX;
    timer_.expires_after(std::chrono::nanoseconds(std::max<uint64_t>(3 * pto, 30'000'000)));
    timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        if (auto c = w.lock(); c && !ec) c->destroy();
    });
}

std::string Conn::closed_text() const {
    std::lock_guard g(facts_m_);
    return reason_ ? "connection closed: " + describe(*reason_) : "connection closed";
}

void Conn::fail_all(const std::string& text) {
    for (auto& [sid, s] : streams_) finish_stream_waiters(*s);
    for (auto& w : accept_waiters_) w->complete(error(text));
    accept_waiters_.clear();
    for (auto& w : open_waiters_) w->complete(error(text));
    open_waiters_.clear();
    for (auto& [seen, w] : path_waiters_) w->complete(error(text));
    path_waiters_.clear();
    if (connect_waiter) {
        std::string why;
        {
            std::lock_guard g(facts_m_);
            why = reason_ ? (reason_->kind == CloseKind::application ? describe(*reason_)
                                                                      : reason_->detail.empty() ? describe(*reason_)
                                                                                                : reason_->detail)
                          : text;
        }
        connect_waiter->complete(error("could not connect to node " + short_id(expected) + ": " + why));
        connect_waiter.reset();
    }
}

void Conn::destroy() {
    if (state == ConnState::dead && !qc) return;
    auto keep = shared_from_this();
    if (state != ConnState::dead) {
        // Reached from the closing timer: nothing pending is left.
        state = ConnState::dead;
    }
    fail_all(closed_text());
    leave_handshake();
    give_stranger_slot();
    timer_.cancel();
    if (admit_timer_) admit_timer_->cancel();
    for (auto& k : cids) eng.unregister_cid(k);
    cids.clear();
    for (auto& [sid, s] : streams_) s->closed = true;
    streams_.clear();
    readable_.clear();
    incoming_.clear();
    for (auto& q : sched_) q.clear();
    deferred_stops_.clear();
    if (qc) ngtcp2_conn_del(qc);
    qc = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
    eng.forget(this);
}

void Conn::kick() {
    if (kick_posted_ || state == ConnState::dead) return;
    kick_posted_ = true;
    asio::post(eng.io, [c = shared_from_this()] {
        c->kick_posted_ = false;
        c->after_io();
    });
}

void Conn::after_io() {
    if (state == ConnState::dead || !qc) return;
    if (!readable_.empty()) {
        auto v = std::move(readable_);
        readable_.clear();
        for (auto& s : v) {
            s->read_pending = false;
            service_read(*s);
        }
    }
    if (state == ConnState::handshaking || state == ConnState::established) {
        if (!deferred_stops_.empty()) {
            auto v = std::move(deferred_stops_);
            deferred_stops_.clear();
            for (auto& s : v) stream_stop(s, 0);
        }
        if (open_service_pending_) {
            open_service_pending_ = false;
            service_open_waiters();
        }
        flush();
        if (state == ConnState::dead || !qc) return;
        rearm_timer();
    }
    update_facts();
}

// The timer is moved only when the expiry comes earlier: a later expiry lets the armed wait fire early and
// look again. An expiry that is due (or nearly) is handled from the loop's queue: moving the timer costs a
// timerfd system call each time, which was most of the loop's time during a transfer.
void Conn::rearm_timer() {
    if (!qc || state == ConnState::closing || state == ConnState::draining) return;
    uint64_t exp = ngtcp2_conn_get_expiry(qc);
    if (exp == UINT64_MAX || exp >= timer_at_) return;
    if (exp <= now_ns() + due_slack_ns) {
        // A send that waits for the socket is resumed by its writable wake; do not spin on it meanwhile.
        if (!pending_.empty() || due_posted_) return;
        due_posted_ = true;
        asio::post(eng.io, [c = shared_from_this()] {
            c->due_posted_ = false;
            c->on_due();
        });
        return;
    }
    timer_at_ = exp;
    timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(exp)));
    timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        if (auto c = w.lock(); c && !ec) {
            c->timer_at_ = UINT64_MAX;
            c->on_due();
        }
    });
}

void Conn::on_due() {
    if (!qc || (state != ConnState::handshaking && state != ConnState::established)) return;
    uint64_t now = now_ns();
    if (ngtcp2_conn_get_expiry(qc) > now + due_slack_ns) {
        rearm_timer();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(qc, now);
    if (rv != 0) {
        fail_with_error(rv);
        return;
    }
    after_io();
}

bool Conn::send_batch(const SockAddr& to, const uint8_t* data, size_t len, size_t seg) {
    size_t done = 0;
    if (eng.muted) return true;
    auto r = eng.router->send(to, data, len, seg, done);
    bytes_sent_ += done;
    if (r == Router::Sent::again) {
        pending_.assign(reinterpret_cast<const char*>(data) + done, len - done);
        pending_seg_ = seg;
        pending_to_ = to;
        eng.paths->wait_writable(to, shared_from_this());
        return false;
    }
    if (r == Router::Sent::failed) bytes_sent_ += len - done;  // lost on the way, as UDP may
    return true;
}

bool Conn::send_pending() {
    if (pending_.empty()) return true;
    std::string p = std::move(pending_);
    pending_.clear();
    return send_batch(pending_to_, reinterpret_cast<const uint8_t*>(p.data()), p.size(), pending_seg_);
}

void Conn::flush() {
    if (!qc || (state != ConnState::handshaking && state != ConnState::established)) return;
    if (!send_pending()) return;
    uint64_t ts = now_ns();
    size_t mtu = ngtcp2_conn_get_max_tx_udp_payload_size(qc);
    size_t pmtu = std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(qc), 1200);
    size_t quantum = ngtcp2_conn_get_send_quantum(qc);
    size_t max_pkts = std::clamp<size_t>(std::min(quantum, size_t(64000)) / pmtu, 1, 64);
    if (sbuf_.size() < max_pkts * mtu) sbuf_.resize(64 * std::max<size_t>(mtu, 1500));
    uint8_t* buf = sbuf_.data();
    size_t off = 0, seg = 0, npkts = 0, total = 0;
    SockAddr to_batch;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    bool full = false;
    for (;;) {
        auto s = pick_stream();
        ngtcp2_vec iov[16];
        size_t niov = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t sid = -1;
        if (s) {
            sid = s->id;
            uint64_t pos = s->written;
            bool all = true;
            for (auto& c : s->chunks) {
                uint64_t end = c.start + c.size();
                if (end <= pos) continue;
                if (niov == 16) {
                    all = false;
                    break;
                }
                size_t skip = size_t(pos - c.start);
                iov[niov++] = {const_cast<uint8_t*>(c.data()) + skip, c.size() - skip};
                pos = end;
            }
            if (all && s->fin_wanted) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        auto nwrite = ngtcp2_conn_writev_stream(qc, &ps.path, &pi, buf + off, mtu, &ndatalen, flags, sid, iov,
                                                niov, ts);
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                account(*s, ndatalen, flags);
                continue;
            }
            if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                      nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
                // We did not shut it, so the peer's STOP_SENDING did.
                if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && !s->local_reset) peer_stopped(*s);
                sched_[s->urgency].pop_front();
                s->scheduled = false;
                continue;
            }
            if (off > 0) send_batch(to_batch, buf, off, seg);
            fail_with_error(int(nwrite));
            return;
        }
        if (s && ndatalen >= 0) account(*s, ndatalen, flags);
        if (nwrite == 0) break;
        SockAddr to;
        std::memcpy(&to.ss, ps.path.remote.addr, ps.path.remote.addrlen);
        to.len = ps.path.remote.addrlen;
        size_t n = size_t(nwrite);
        if (npkts > 0 && (n > seg || !(to == to_batch))) {
            // A larger packet (a path MTU probe) or another address cannot join the batch.
            if (!send_batch(to_batch, buf, off, seg)) {
                ngtcp2_conn_update_pkt_tx_time(qc, ts);
                return;
            }
            std::memmove(buf, buf + off, n);
            off = 0;
            npkts = 0;
        }
        if (npkts == 0) {
            seg = n;
            to_batch = to;
        }
        off += n;
        ++npkts;
        ++total;
        if (n < seg || npkts >= max_pkts) {
            bool ok = send_batch(to_batch, buf, off, seg);
            off = 0;
            npkts = 0;
            if (!ok) break;
            if (total >= max_pkts) {
                full = true;
                break;
            }
        }
    }
    if (off > 0) send_batch(to_batch, buf, off, seg);
    ngtcp2_conn_update_pkt_tx_time(qc, ts);
    // A full batch may mean more is ready: continue after pending reads had their turn.
    if (full && pending_.empty()) kick();
}

void Conn::update_facts() {
    PathInfo p;
    if (qc) {
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(qc, &cs);
        p.rtt_ms = double(cs.smoothed_rtt) / 1e6;
        p.mtu = cs.max_tx_udp_payload_size;
        const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
        SockAddr r;
        std::memcpy(&r.ss, cur->remote.addr, cur->remote.addrlen);
        r.len = cur->remote.addrlen;
        remote_ = r;
    }
    p.kind = eng.router->path_kind(remote_);
    p.remote = eng.paths->direct_of(remote_);
    if (p.kind == "relay") p.relay_url = eng.paths->relay_of(remote_);
    p.bytes_sent = bytes_sent_;
    p.bytes_received = bytes_received_;
    std::vector<std::pair<uint64_t, WaiterPtr<Result<PathInfo>>>> woken;
    {
        std::lock_guard g(facts_m_);
        if (p.rtt_ms == 0) p.rtt_ms = facts_.rtt_ms;
        if (!p.mtu) p.mtu = facts_.mtu;
        if (p.relay_url == facts_.relay_url) {
            p.relay_host = facts_.relay_host;
        } else if (auto u = is_https_url(p.relay_url)) {
            p.relay_host = u->host;
        }
        bool changed = p.kind != facts_.kind || p.remote != facts_.remote || p.relay_url != facts_.relay_url;
        facts_ = p;
        if (changed && state == ConnState::established) {
            ++path_gen_;
            woken = std::move(path_waiters_);
            path_waiters_.clear();
        }
    }
    for (auto& [seen, w] : woken) w->complete(p);
}

std::optional<CloseReason> Conn::reason() const {
    std::lock_guard g(facts_m_);
    return reason_;
}
PathInfo Conn::path_info() const {
    std::lock_guard g(facts_m_);
    return facts_;
}
uint64_t Conn::path_generation() const {
    std::lock_guard g(facts_m_);
    return path_gen_;
}
bool Conn::is_admitted() const {
    std::lock_guard g(facts_m_);
    return admitted_;
}
NodeId Conn::remote_id() const {
    std::lock_guard g(facts_m_);
    return remote_id_;
}

void Conn::closed_wait(WaiterPtr<CloseReason> w) {
    if (auto r = reason()) {
        w->complete(*r);
        return;
    }
    closed_waiters_.push_back(w);
}

void Conn::path_wait(WaiterPtr<Result<PathInfo>> w, uint64_t seen, Deadline d) {
    if (state != ConnState::established) {
        w->complete(error(closed_text()));
        return;
    }
    if (seen != path_generation()) {
        w->complete(path_info());
        return;
    }
    path_waiters_.emplace_back(seen, w);
    w->arm(eng.io, d, [w] { w->complete(error("deadline passed")); });
}

void Conn::arm_admit_timer() {
    if (!admit_timer_) admit_timer_.emplace(eng.io);
    admit_timer_->expires_after(eng.cfg.unadmitted_time_limit);
    admit_timer_->async_wait([w = weak_from_this()](const asio::error_code& ec) {
        auto c = w.lock();
        if (ec || !c || c->admitted_loop_) return;
        c->close_local(0, "not admitted", CloseKind::local, "not admitted in time");
    });
}

void Conn::extend_unadmitted() {
    if (admitted_loop_ || !admit_timer_ || state != ConnState::established) return;
    arm_admit_timer();
}

void Conn::raise_stream_window(int64_t sid) {
    ngtcp2_conn_extend_max_stream_offset(qc, sid, stream_window - stranger_stream_window);
}

void Conn::give_stranger_slot() {
    if (!holds_stranger_slot_) return;
    holds_stranger_slot_ = false;
    eng.give_unadmitted_slot(share_key);
}

void Conn::admit() {
    if (admitted_loop_) return;
    admitted_loop_ = true;
    give_stranger_slot();
    {
        std::lock_guard g(facts_m_);
        admitted_ = true;
    }
    if (admit_timer_) admit_timer_->cancel();
    if (PathRouter::is_virtual(remote_)) eng.paths->admitted(remote_);
    if (!qc || state != ConnState::established) return;
    if (side == Side::accepted) {
        ngtcp2_conn_extend_max_offset(qc, conn_window - stranger_conn_window);
        for (auto& [sid, st] : streams_)
            if (!ngtcp2_conn_is_local_stream(qc, sid) && !st->closed) raise_stream_window(sid);
    }
    if (eng.cfg.max_streams > eng.cfg.unadmitted_max_streams)
        ngtcp2_conn_extend_max_streams_bidi(qc, eng.cfg.max_streams - eng.cfg.unadmitted_max_streams);
    if (eng.cfg.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(qc, uint64_t(eng.cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
    kick();
}

void Conn::handle_released() { close_local(0, "", CloseKind::local, "released"); }

}  // namespace qvn::quic::detail
