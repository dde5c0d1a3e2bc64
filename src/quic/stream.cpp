// Streams of one connection: open/accept, writing with zero copies until acknowledged, reading with a limit and
// flow-control credit, resets and stop-sending, priorities.

#include <algorithm>

#include "quic/engine.hpp"

namespace qvn::quic::detail {

// bytes holds either a string or a byte vector; data and size read whichever is present. Queued
// bytes stay in the Chunk until cb_acked releases it.
const uint8_t* Stream::Chunk::data() const {
    if (auto* s = std::get_if<std::string>(&bytes)) return reinterpret_cast<const uint8_t*>(s->data());
    return std::get<std::vector<uint8_t>>(bytes).data();
}

size_t Stream::Chunk::size() const {
    if (auto* s = std::get_if<std::string>(&bytes)) return s->size();
    return std::get<std::vector<uint8_t>>(bytes).size();
}

namespace {

// A stream has something to send when bytes were queued past written, or a FIN is wanted but not
// yet written.
bool has_unsent(const Stream& s) { return s.written < s.queued || (s.fin_wanted && !s.fin_written); }

std::string code_text(int64_t code) { return " (code " + std::to_string(code) + ")"; }

}  // namespace

std::shared_ptr<Stream> Conn::find(int64_t sid) const {
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second;
}

// scheduled keeps a stream in its urgency queue at most once. Closed, flow-blocked, locally reset
// or peer-stopped streams (peer_stopped at 0 or above) and streams with nothing unsent stay out.
void Conn::schedule(Stream& s) {
    if (s.scheduled || s.blocked || s.closed || s.local_reset || s.peer_stopped.load() >= 0 || !has_unsent(s))
        return;
    s.scheduled = true;
    sched_[s.urgency].push_back(s.shared_from_this());
}

std::shared_ptr<Stream> Conn::pick_stream() {
    // Urgency 0 is served first, 7 last. The first eligible stream at a queue's front is returned
    // and stays at the front until account rotates or removes it.
    for (int u = 0; u < 8; ++u) {
        auto& q = sched_[u];
        while (!q.empty()) {
            auto& s = q.front();
            if (s->urgency != u) {  // moved to another urgency; its live entry is there
                q.pop_front();
                continue;
            }
            // Entries that can no longer send are removed and their flag cleared, so a later
            // schedule call, for example when credit arrives, can add them back.
            if (s->closed || s->blocked || s->local_reset || s->peer_stopped.load() >= 0 || !has_unsent(*s)) {
                s->scheduled = false;
                q.pop_front();
                continue;
            }
            return s;
        }
    }
    return nullptr;
}

void Conn::account(Stream& s, ngtcp2_ssize ndatalen, uint32_t flags) {
    // A negative count means the library wrote no stream data this time.
    if (ndatalen < 0) return;
    s.written += uint64_t(ndatalen);
    // The FIN counts as written only when it went out with the last queued byte.
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.written == s.queued) s.fin_written = true;
    auto& q = sched_[s.urgency];
    bool front = !q.empty() && q.front().get() == &s;
    if (!has_unsent(s)) {
        if (front) q.pop_front();
        s.scheduled = false;
        if (s.write_waiter) {
            // The write completes once every byte is handed to the library, not when acknowledged;
            // stream_wait_delivered waits for that.
            s.write_waiter->complete(Status{});
            s.write_waiter.reset();
        }
    } else if (front && q.size() > 1) {
        // Streams of one urgency take turns, a packet's worth each.
        auto keep = q.front();
        // Rotation example: queue A, B, C where A sent a packet and has more becomes B, C, A.
        q.pop_front();
        q.push_back(std::move(keep));
    }
}

// upto is a cumulative stream offset; only its increase is granted. With credited 1000 and upto
// 1500, both the stream and the connection window grow by 500; a closed stream only returns
// connection credit.
void Conn::credit(Stream& s, uint64_t upto) {
    if (!qc || upto <= s.credited) return;
    uint64_t d = upto - s.credited;
    s.credited = upto;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(qc, s.id, d);
    ngtcp2_conn_extend_max_offset(qc, d);
}

void Conn::finish_stream_waiters(Stream& s) {
    // An ordinary end of a live connection reads "stream ended"; otherwise the connection's own
    // close reason is given.
    std::string why = state == ConnState::established || state == ConnState::handshaking ? std::string("stream ended")
                                                                                          : closed_text();
    if (s.write_waiter) {
        int64_t stopped = s.peer_stopped.load();
        s.write_waiter->complete(error(stopped >= 0 ? "the peer stopped reading the stream" + code_text(stopped)
                                                    : why));
        s.write_waiter.reset();
    }
    if (s.delivered_waiter) {
        // A delivery waiter gets true when the FIN is written and everything is acknowledged,
        // false when the peer stopped reading, else the error.
        if (s.fin_written && s.acked >= s.queued)
            s.delivered_waiter->complete(true);
        else if (s.peer_stopped.load() >= 0)
            s.delivered_waiter->complete(false);
        else
            s.delivered_waiter->complete(error(why));
        s.delivered_waiter.reset();
    }
    if (s.read_waiter) {
        // Buffered data is served first, so a reader still gets waiting bytes or the end before
        // any error.
        service_read(s);
        if (s.read_waiter) {
            int64_t rc = s.peer_reset.load();
            s.read_waiter->complete(error(rc >= 0 ? "the peer reset the stream" + code_text(rc) : why));
            s.read_waiter.reset();
        }
    }
}

void Conn::service_read(Stream& s) {
    if (!s.read_waiter) return;
    // A waiter already done, such as one whose deadline fired, is discarded.
    if (s.read_waiter->done()) {
        s.read_waiter.reset();
        return;
    }
    int64_t rc = s.peer_reset.load();
    // A peer reset wins over buffered data: the reader gets the error even if bytes wait.
    if (rc >= 0) {
        s.read_waiter->complete(error("the peer reset the stream" + code_text(rc)));
        s.read_waiter.reset();
        return;
    }
    size_t avail = s.rbuf.size() - s.rpos;
    // to_end collects the whole stream. Credit for every received byte goes out while waiting, so
    // the peer can send up to the limit; more than read_limit fails the read and queues the stream
    // in deferred_stops_.
    if (s.read_kind == Stream::ReadKind::to_end) {
        if (avail > s.read_limit) {
            s.read_waiter->complete(error("the peer sent more than " + std::to_string(s.read_limit) + " bytes"));
            s.read_waiter.reset();
            deferred_stops_.push_back(s.shared_from_this());
            kick();
            return;
        }
        credit(s, s.received);
        if (!s.rfin) return;
        // When nothing was consumed the buffer is moved out instead of copied.
        std::string out = s.rpos == 0 ? std::move(s.rbuf) : s.rbuf.substr(s.rpos);
        s.rbuf.clear();
        s.rpos = 0;
        s.delivered = s.received;
        s.read_done = true;
        s.read_waiter->complete(std::move(out));
        s.read_waiter.reset();
        return;
    }
    if (avail > 0) {
        // some mode hands out up to read_limit of what is buffered.
        size_t n = std::min(avail, s.read_limit);
        std::string out;
        if (s.rpos == 0 && n == s.rbuf.size()) {
            out = std::move(s.rbuf);
            s.rbuf.clear();
        } else {
            out = s.rbuf.substr(s.rpos, n);
            s.rpos += n;
            if (s.rpos == s.rbuf.size()) {
                s.rbuf.clear();
                s.rpos = 0;
            } else if (s.rpos > (1u << 20) && s.rpos * 2 > s.rbuf.size()) {
                s.rbuf.erase(0, s.rpos);
                s.rpos = 0;
            }
        }
        s.delivered += n;
        // Credit follows what the reader consumed, so a slow reader throttles the peer.
        credit(s, s.delivered);
        s.read_waiter->complete(std::move(out));
        s.read_waiter.reset();
        kick();
        return;
    }
    if (s.rfin) {
        s.read_done = true;
        // An empty string after the FIN signals the end of the stream.
        s.read_waiter->complete(std::string());
        s.read_waiter.reset();
    }
}

// Waiters whose deadline already fired are skipped. STREAM_ID_BLOCKED leaves the waiter at the
// front until the peer allows more streams; other failures complete that waiter with the error and
// go on.
void Conn::service_open_waiters() {
    while (!open_waiters_.empty() && qc && state == ConnState::established) {
        auto w = open_waiters_.front();
        if (w->done()) {
            open_waiters_.pop_front();
            continue;
        }
        int64_t sid;
        int rv = ngtcp2_conn_open_bidi_stream(qc, &sid, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
        open_waiters_.pop_front();
        if (rv != 0) {
            w->complete(error(std::string("could not open a stream: ") + ngtcp2_strerror(rv)));
            continue;
        }
        auto s = std::make_shared<Stream>(this, sid);
        ngtcp2_conn_set_stream_user_data(qc, sid, s.get());
        streams_[sid] = s;
        w->complete(s);
    }
}

void Conn::open_bi(WaiterPtr<Result<std::shared_ptr<Stream>>> w, Deadline d) {
    if (state != ConnState::established || !qc) {
        w->complete(error(closed_text()));
        return;
    }
    open_waiters_.push_back(w);
    service_open_waiters();
    // The deadline is armed only when no stream could be opened at once.
    if (!w->done()) w->arm(eng.io, d, [w] { w->complete(error("no stream credit from the peer in time")); });
    kick();
}

// Streams already queued are handed out even after the connection left established; only an empty
// queue reports closed.
void Conn::accept_bi(WaiterPtr<Result<std::shared_ptr<Stream>>> w, Deadline d) {
    if (!incoming_.empty()) {
        auto s = incoming_.front();
        incoming_.pop_front();
        w->complete(s);
        return;
    }
    if (state != ConnState::established) {
        w->complete(error(closed_text()));
        return;
    }
    accept_waiters_.push_back(w);
    w->arm(eng.io, d, [w] { w->complete(error("no stream from the peer in time")); });
}

int Conn::cb_stream_open(int64_t sid) {
    // Local streams are registered by service_open_waiters, so only peer-opened streams are
    // created here.
    if (ngtcp2_conn_is_local_stream(qc, sid)) return 0;
    auto s = std::make_shared<Stream>(this, sid);
    ngtcp2_conn_set_stream_user_data(qc, sid, s.get());
    streams_[sid] = s;
    ++peer_streams_open_;
    // Streams of an accepted connection start with a stranger's window; an admitted peer gets the full one.
    if (side == Side::accepted && admitted_loop_) raise_stream_window(sid);
    // Waiters that already timed out are skipped; with none left the stream waits in incoming_ for
    // accept_bi.
    while (!accept_waiters_.empty()) {
        auto w = accept_waiters_.front();
        accept_waiters_.pop_front();
        if (w->done()) continue;
        w->complete(s);
        return 0;
    }
    incoming_.push_back(s);
    return 0;
}

int Conn::cb_recv_stream_data(uint32_t flags, int64_t sid, const uint8_t* data, size_t len, Stream* s) {
    if (!s) return 0;
    if (s->local_stopped) {
        // Nobody reads it any more: keep the connection's credit flowing.
        ngtcp2_conn_extend_max_offset(qc, len);
        return 0;
    }
    s->rbuf.append(reinterpret_cast<const char*>(data), len);
    s->received += len;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rfin = true;
    // Served once the whole batch of datagrams is in: a reader woken per packet costs a thread hop each.
    if (s->read_waiter && !s->read_pending) {
        s->read_pending = true;
        readable_.push_back(s->shared_from_this());
    }
    return 0;
}

int Conn::cb_acked(Stream* s, uint64_t offset, uint64_t len) {
    if (!s) return 0;
    // acked keeps the highest acknowledged end; each chunk lying wholly below it is released.
    s->acked = std::max(s->acked, offset + len);
    while (!s->chunks.empty() && s->chunks.front().start + s->chunks.front().size() <= s->acked)
        s->chunks.pop_front();
    // Delivery is complete once the FIN was written and acknowledgements cover every queued byte.
    if (s->delivered_waiter && s->fin_written && s->acked >= s->queued) {
        s->delivered_waiter->complete(true);
        s->delivered_waiter.reset();
    }
    return 0;
}

int Conn::cb_stream_close(int64_t sid, Stream* s, uint32_t flags, uint64_t code) {
    if (!ngtcp2_conn_is_local_stream(qc, sid)) {
        // Credit for a new stream as each one ends, so the cap stays a cap on streams open at once.
        ngtcp2_conn_extend_max_streams_bidi(qc, 1);
        if (peer_streams_open_ > 0) --peer_streams_open_;
    }
    if (!s) return 0;
    // keep holds the Stream alive while waiters finish, since erasing it from streams_ may drop
    // the last reference.
    auto keep = s->shared_from_this();
    s->closed = true;
    // A stream that ends with a code that neither side's reset nor our own stop explains was stopped
    // by the peer (the library answered its STOP_SENDING with a reset of our side): a sender that
    // is waiting between writes learns it here.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && s->peer_stopped.load() < 0 &&
        s->peer_reset.load() < 0 && !s->local_reset && !s->local_stopped && !s->fin_written) {
        s->stop_code_known = true;
        s->peer_stopped = int64_t(code);
    }
    // The peer stopped the stream: its code is the first one the stream got, the STOP_SENDING's.
    if (s->peer_stopped.load() >= 0 && !s->stop_code_known && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        s->stop_code_known = true;
        s->peer_stopped = int64_t(code);
    }
    // Unread bytes need no stream credit any more, but the connection's must come back.
    if (s->received > s->credited) {
        ngtcp2_conn_extend_max_offset(qc, s->received - s->credited);
        s->credited = s->received;
    }
    s->chunks.clear();
    // Waiters finish before the erase, so each sees the final codes set just above.
    finish_stream_waiters(*s);
    streams_.erase(sid);
    return 0;
}

int Conn::cb_stream_reset(Stream* s, uint64_t code) {
    if (!s) return 0;
    // The code is stored first so service_read fails a waiting reader with it now, even if bytes
    // are buffered.
    s->peer_reset = int64_t(code);
    service_read(*s);
    return 0;
}

void Conn::peer_stopped(Stream& s) {
    // 0 is a placeholder: stop_code_known is still false, so cb_stream_close replaces it with the
    // real code. Write and delivery waiters end at once, delivery with false.
    if (s.peer_stopped.load() < 0) s.peer_stopped = 0;  // the code comes with the stream's close
    if (s.write_waiter) {
        s.write_waiter->complete(error("the peer stopped reading the stream"));
        s.write_waiter.reset();
    }
    if (s.delivered_waiter) {
        s.delivered_waiter->complete(false);
        s.delivered_waiter.reset();
    }
}

int Conn::cb_extend_stream_data(Stream* s) {
    if (!s) return 0;
    // New stream credit clears blocked and puts the stream back in its queue.
    s->blocked = false;
    schedule(*s);
    return 0;
}

int Conn::cb_extend_streams() {
    // Only a flag is set here; open waiters are not served inside this callback.
    open_service_pending_ = true;
    return 0;
}

void Conn::stream_write(const std::shared_ptr<Stream>& s, Stream::Chunk chunk, bool fin, WaiterPtr<Status> w,
                        Deadline d) {
    // Refusals are checked in order: a closed connection, a write in progress, a peer stop, a
    // finished send side, a closed stream.
    if (state != ConnState::established || !qc) return w->complete(error(closed_text()));
    if (s->write_waiter && !s->write_waiter->done()) return w->complete(error("another write is in progress"));
    if (int64_t c = s->peer_stopped.load(); c >= 0)
        return w->complete(error("the peer stopped reading the stream"));
    if (s->local_reset || s->fin_wanted) return w->complete(error("the stream's sending side is finished"));
    if (s->closed) return w->complete(error("stream ended"));
    size_t n = chunk.size();
    if (n > 0) {
        // start is the stream offset of the chunk's first byte: with queued 100, a 50-byte write
        // gets start 100 and queued becomes 150.
        chunk.start = s->queued;
        s->queued += n;
        s->chunks.push_back(std::move(chunk));
    }
    if (fin) s->fin_wanted = true;
    // A write that leaves nothing unsent, such as an empty write without FIN on a fully sent
    // stream, completes at once.
    if (!has_unsent(*s)) return w->complete(Status{});
    s->write_waiter = w;
    w->arm(eng.io, d, [w] { w->complete(error("deadline passed while writing")); });
    schedule(*s);
    kick();
}

void Conn::stream_wait_delivered(const std::shared_ptr<Stream>& s, WaiterPtr<Result<bool>> w, Deadline d) {
    // Checks run in order: a peer stop answers false before anything else, and a fully
    // acknowledged stream answers true even if it has since closed.
    if (s->peer_stopped.load() >= 0) return w->complete(false);
    if (s->fin_written && s->acked >= s->queued) return w->complete(true);
    if (!s->fin_wanted) return w->complete(error("the stream is not finished"));
    if (s->local_reset) return w->complete(error("the stream was reset"));
    if (s->closed || state != ConnState::established) return w->complete(error(closed_text()));
    if (s->delivered_waiter && !s->delivered_waiter->done()) return w->complete(error("already waiting"));
    s->delivered_waiter = w;
    w->arm(eng.io, d, [w] { w->complete(error("deadline passed before the peer acknowledged the answer")); });
}

void Conn::stream_read(const std::shared_ptr<Stream>& s, Stream::ReadKind kind, size_t limit,
                       WaiterPtr<Result<std::string>> w, Deadline d) {
    if (s->read_waiter && !s->read_waiter->done()) return w->complete(error("another read is in progress"));
    if (s->local_stopped) return w->complete(error("reading was stopped"));
    if (s->read_done) {
        if (kind == Stream::ReadKind::some) return w->complete(std::string());
        return w->complete(error("the stream was already read to its end"));
    }
    s->read_kind = kind;
    // some mode reads at least 1 byte, because an empty result means the end of the stream.
    s->read_limit = kind == Stream::ReadKind::some ? std::max<size_t>(limit, 1) : limit;
    s->read_waiter = w;
    service_read(*s);
    // The read was served at once; kick sends the credit it gave.
    if (!s->read_waiter) {
        kick();
        return;
    }
    // The waiter could not be served and nothing more can arrive, so it fails now rather than
    // waiting for its deadline.
    if (s->closed || state != ConnState::established) {
        s->read_waiter.reset();
        int64_t rc = s->peer_reset.load();
        return w->complete(error(rc >= 0 ? "the peer reset the stream" + code_text(rc)
                                 : s->closed ? std::string("stream ended") : closed_text()));
    }
    w->arm(eng.io, d, [w] { w->complete(error("deadline passed while reading")); });
    kick();  // credit given above goes out now
}

void Conn::stream_reset(const std::shared_ptr<Stream>& s, uint64_t code) {
    if (s->closed || !qc || s->local_reset || state != ConnState::established) return;
    // Nothing is reset once the FIN and every byte are acknowledged.
    if (s->fin_written && s->acked >= s->queued) return;
    s->local_reset = true;
    ngtcp2_conn_shutdown_stream_write(qc, s->id, code);
    if (s->write_waiter) {
        s->write_waiter->complete(error("the stream was reset"));
        s->write_waiter.reset();
    }
    if (s->delivered_waiter) {
        s->delivered_waiter->complete(error("the stream was reset"));
        s->delivered_waiter.reset();
    }
    kick();
}

void Conn::stream_stop(const std::shared_ptr<Stream>& s, uint64_t code) {
    if (s->closed || !qc || s->local_stopped || state != ConnState::established) return;
    s->local_stopped = true;
    // STOP_SENDING goes out only if the peer's FIN has not yet arrived.
    if (!s->rfin) ngtcp2_conn_shutdown_stream_read(qc, s->id, code);
    // What sits unread gives its connection credit back.
    if (s->received > s->credited) {
        ngtcp2_conn_extend_max_offset(qc, s->received - s->credited);
        s->credited = s->received;
    }
    s->rbuf.clear();
    s->rpos = 0;
    if (s->read_waiter) {
        s->read_waiter->complete(error("reading was stopped"));
        s->read_waiter.reset();
    }
    kick();
}

void Conn::stream_released(const std::shared_ptr<Stream>& s) {
    if (s->closed || !qc || state != ConnState::established) return;
    // Releasing a stream resets an unfinished sending side and stops an unread receiving side,
    // both with code 0, unless the peer already ended that side.
    if (!s->fin_wanted && !s->local_reset && s->peer_stopped.load() < 0) stream_reset(s, 0);
    if (!s->read_done && !s->local_stopped && s->peer_reset.load() < 0) stream_stop(s, 0);
    if (s->read_done) s->rbuf.clear();
}

void Conn::stream_priority(const std::shared_ptr<Stream>& s, int urgency) {
    // Urgency is clamped to 0..7.
    urgency = std::clamp(urgency, 0, 7);
    if (s->urgency == urgency) return;
    s->urgency = urgency;
    // A new entry is appended at the new urgency; the old one stays behind and pick_stream
    // discards it because the urgency no longer matches.
    if (s->scheduled) sched_[urgency].push_back(s);
}

}  // namespace qvn::quic::detail
