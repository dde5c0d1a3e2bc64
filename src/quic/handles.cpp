// The public handles: Endpoint, PeerConn and BiStream over the packet loop. Each call hands its work to the loop
// and resumes the caller on its own executor.

#include "quic/handles.hpp"
#include "base/text.hpp"
#include "quic/paths.hpp"

namespace qvn::quic::detail {

namespace {

Error closed_endpoint() { return error("the endpoint is closed"); }
Result<std::shared_ptr<Stream>> refused_stream() { return closed_endpoint(); }
Result<std::shared_ptr<Conn>> refused_conn() { return closed_endpoint(); }

// Coroutines here never put a temporary that owns something inside a co_await expression (GCC 12 may destroy
// it twice); they name it first.

class StreamHandle final : public BiStream {
public:
    StreamHandle(std::shared_ptr<PeerConn> owner, std::shared_ptr<Engine> eng, std::shared_ptr<Conn> c,
                 std::shared_ptr<Stream> s)
        : owner_(std::move(owner)), eng_(std::move(eng)), c_(std::move(c)), s_(std::move(s)) {}

    ~StreamHandle() override {
        eng_->gate.post([c = c_, s = s_] { c->stream_released(s); });
    }

    int64_t id() const override { return s_->id; }

    asio::awaitable<Status> write(std::string data, bool fin, Deadline d) override {
        return write_chunk(Stream::Chunk{std::move(data), 0}, fin, d);
    }
    asio::awaitable<Status> write(std::vector<uint8_t> data, bool fin, Deadline d) override {
        return write_chunk(Stream::Chunk{std::move(data), 0}, fin, d);
    }

    asio::awaitable<Result<bool>> wait_delivered(Deadline d) override {
        return on_loop<Result<bool>>(
            eng_->gate, [c = c_, s = s_, d](WaiterPtr<Result<bool>> w) { c->stream_wait_delivered(s, w, d); },
            [] { return Result<bool>(closed_endpoint()); });
    }

    asio::awaitable<Result<std::string>> read_to_end(size_t limit, Deadline d) override {
        return read(Stream::ReadKind::to_end, limit, d);
    }
    asio::awaitable<Result<std::string>> read_some(size_t max, Deadline d) override {
        return read(Stream::ReadKind::some, max, d);
    }

    void reset(uint64_t code) override {
        eng_->gate.post([c = c_, s = s_, code] { c->stream_reset(s, code); });
    }
    void stop_sending(uint64_t code) override {
        eng_->gate.post([c = c_, s = s_, code] { c->stream_stop(s, code); });
    }

    std::optional<uint64_t> peer_reset_code() const override {
        int64_t v = s_->peer_reset.load();
        return v < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(v));
    }
    std::optional<uint64_t> peer_stopped_code() const override {
        int64_t v = s_->peer_stopped.load();
        return v < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(v));
    }

    void set_priority(int urgency) override {
        eng_->gate.post([c = c_, s = s_, urgency] { c->stream_priority(s, urgency); });
    }

private:
    asio::awaitable<Status> write_chunk(Stream::Chunk chunk, bool fin, Deadline d) {
        auto ch = std::make_shared<Stream::Chunk>(std::move(chunk));
        return on_loop<Status>(
            eng_->gate,
            [c = c_, s = s_, ch, fin, d](WaiterPtr<Status> w) { c->stream_write(s, std::move(*ch), fin, w, d); },
            [] { return Status(closed_endpoint()); });
    }
    asio::awaitable<Result<std::string>> read(Stream::ReadKind kind, size_t limit, Deadline d) {
        return on_loop<Result<std::string>>(
            eng_->gate,
            [c = c_, s = s_, kind, limit, d](WaiterPtr<Result<std::string>> w) { c->stream_read(s, kind, limit, w, d); },
            [] { return Result<std::string>(closed_endpoint()); });
    }

    std::shared_ptr<PeerConn> owner_;  // a stream in use keeps its connection open
    std::shared_ptr<Engine> eng_;
    std::shared_ptr<Conn> c_;
    std::shared_ptr<Stream> s_;
};

class ConnHandle final : public PeerConn, public std::enable_shared_from_this<ConnHandle> {
public:
    ConnHandle(std::shared_ptr<Engine> eng, std::shared_ptr<Conn> c) : eng_(std::move(eng)), c_(std::move(c)) {}
    ~ConnHandle() override {
        eng_->gate.post([c = c_] { c->handle_released(); });
    }

    uint64_t id() const override { return c_->id; }
    NodeId remote_node_id() const override { return c_->remote_id(); }
    Side side() const override { return c_->side; }
    std::string alpn() const override { return eng_->cfg.alpn.empty() ? std::string() : eng_->cfg.alpn[0]; }

    std::optional<CloseReason> close_reason() const override { return c_->reason(); }

    asio::awaitable<CloseReason> closed() override {
        return on_loop<CloseReason>(
            eng_->gate, [c = c_](WaiterPtr<CloseReason> w) { c->closed_wait(w); },
            [c = c_] {
                auto r = c->reason();
                return r ? *r : CloseReason{CloseKind::local, 0, "", "endpoint closed"};
            });
    }

    void close(uint64_t code, std::string reason) override {
        eng_->gate.post([c = c_, code, reason = std::move(reason)] {
            c->close_local(code, reason, CloseKind::local, "");
        });
    }

    asio::awaitable<Result<std::shared_ptr<BiStream>>> open_bi(Deadline d) override {
        auto start = [c = c_, d](WaiterPtr<Result<std::shared_ptr<Stream>>> w) { c->open_bi(w, d); };
        auto op = on_loop<Result<std::shared_ptr<Stream>>>(eng_->gate, std::move(start), refused_stream);
        auto r = co_await std::move(op);
        co_return wrap(std::move(r));
    }

    asio::awaitable<Result<std::shared_ptr<BiStream>>> accept_bi(Deadline d) override {
        auto start = [c = c_, d](WaiterPtr<Result<std::shared_ptr<Stream>>> w) { c->accept_bi(w, d); };
        auto op = on_loop<Result<std::shared_ptr<Stream>>>(eng_->gate, std::move(start), refused_stream);
        auto r = co_await std::move(op);
        co_return wrap(std::move(r));
    }

    PathInfo path() const override { return c_->path_info(); }
    uint64_t path_generation() const override { return c_->path_generation(); }
    asio::awaitable<Result<PathInfo>> wait_path_change(uint64_t seen, Deadline d) override {
        return on_loop<Result<PathInfo>>(
            eng_->gate, [c = c_, seen, d](WaiterPtr<Result<PathInfo>> w) { c->path_wait(w, seen, d); },
            [] { return Result<PathInfo>(closed_endpoint()); });
    }

    void admit() override {
        eng_->gate.post([c = c_] { c->admit(); });
    }
    void extend_unadmitted() override {
        eng_->gate.post([c = c_] { c->extend_unadmitted(); });
    }
    bool admitted() const override { return c_->is_admitted(); }

private:
    Result<std::shared_ptr<BiStream>> wrap(Result<std::shared_ptr<Stream>> r) {
        if (!r) return error(r.error());
        return std::shared_ptr<BiStream>(std::make_shared<StreamHandle>(shared_from_this(), eng_, c_, *r));
    }

    std::shared_ptr<Engine> eng_;
    std::shared_ptr<Conn> c_;
};

}  // namespace

EndpointHandle::~EndpointHandle() {
    eng_->shutdown();
}

NodeId EndpointHandle::node_id() const { return eng_->ident->node_id(); }

std::vector<asio::ip::udp::endpoint> EndpointHandle::local_addrs() const {
    if (eng_->closed) return {};
    return {eng_->local.endpoint()};
}

uint16_t EndpointHandle::port() const { return eng_->local.endpoint().port(); }

asio::awaitable<Result<std::shared_ptr<PeerConn>>> EndpointHandle::connect(DialTarget target, Deadline deadline) {
    if (target.direct_addrs.empty() || eng_->cfg.relay_only) {
        auto eng = eng_;
        auto node = target.node;
        auto hints = target.relay_urls;
        Deadline d = deadline == no_deadline ? Clock::now() + eng_->cfg.handshake_timeout : deadline;
        auto start = [eng, node, hints, d](WaiterPtr<Result<std::shared_ptr<Conn>>> w) {
            eng->dial_node(node, hints, w, d);
        };
        auto op = on_loop<Result<std::shared_ptr<Conn>>>(eng_->gate, std::move(start), refused_conn);
        auto r = co_await std::move(op);
        if (!r) co_return error(r.error());
        co_return std::shared_ptr<PeerConn>(std::make_shared<ConnHandle>(eng_, *r));
    }
    std::string last;
    size_t n = target.direct_addrs.size();
    for (size_t i = 0; i < n; ++i) {
        auto now = Clock::now();
        if (now >= deadline) break;
        // Each address gets its share of the time left; an unreachable one must not eat it all.
        Deadline sub = deadline == no_deadline ? now + eng_->cfg.handshake_timeout
                                               : now + (deadline - now) / Clock::rep(n - i);
        auto eng = eng_;
        auto addr = target.direct_addrs[i];
        auto node = target.node;
        auto start = [eng, node, addr, sub](WaiterPtr<Result<std::shared_ptr<Conn>>> w) {
            eng->dial(node, addr, w, sub);
        };
        auto op = on_loop<Result<std::shared_ptr<Conn>>>(eng_->gate, std::move(start), refused_conn);
        auto r = co_await std::move(op);
        if (r) co_return std::shared_ptr<PeerConn>(std::make_shared<ConnHandle>(eng_, *r));
        last = r.error();
    }
    co_return error(last.empty() ? "could not connect to node " + short_id(target.node) + " in time"
                                 : last);
}

asio::awaitable<Result<std::shared_ptr<PeerConn>>> EndpointHandle::accept(Deadline deadline) {
    auto eng = eng_;
    auto start = [eng, deadline](WaiterPtr<Result<std::shared_ptr<Conn>>> w) { eng->accept(w, deadline); };
    auto op = on_loop<Result<std::shared_ptr<Conn>>>(eng_->gate, std::move(start), refused_conn);
    auto r = co_await std::move(op);
    if (!r) co_return error(r.error());
    co_return std::shared_ptr<PeerConn>(std::make_shared<ConnHandle>(eng_, *r));
}

std::vector<std::string> EndpointHandle::relay_urls() const { return eng_->paths->relay_set(); }

asio::awaitable<Status> EndpointHandle::add_relay(RelayEntry entry, Deadline deadline) {
    auto eng = eng_;
    auto start = [eng, entry](WaiterPtr<Status> w) {
        eng->paths->add_relay(entry);
        w->complete({});
    };
    auto op = on_loop<Status>(eng_->gate, std::move(start), [] { return Status(closed_endpoint()); });
    co_return co_await std::move(op);
}

asio::awaitable<Status> EndpointHandle::remove_relay(std::string url, Deadline deadline) {
    auto eng = eng_;
    auto start = [eng, url](WaiterPtr<Status> w) {
        eng->paths->remove_relay(url);
        w->complete({});
    };
    auto op = on_loop<Status>(eng_->gate, std::move(start), [] { return Status(closed_endpoint()); });
    co_return co_await std::move(op);
}

std::optional<std::string> EndpointHandle::home_relay() const {
    if (eng_->closed) return std::nullopt;
    return eng_->paths->home_relay();
}

bool EndpointHandle::relay_only() const { return eng_->cfg.relay_only; }

std::optional<asio::ip::udp::endpoint> EndpointHandle::mapped_address() const {
    if (eng_->closed) return std::nullopt;
    return eng_->paths->mapped_address();
}

std::optional<NetworkCheck> EndpointHandle::network_check() const {
    if (eng_->closed) return std::nullopt;
    return eng_->paths->network_check();
}

void EndpointHandle::set_admission_check(std::function<bool(const NodeId&)> check) {
    eng_->gate.post([eng = eng_, check = std::move(check)]() mutable { eng->admission_check = std::move(check); });
}

void EndpointHandle::close() { eng_->shutdown(); }

bool EndpointHandle::is_closed() const { return eng_->closed; }

}  // namespace qvn::quic::detail

namespace qvn::quic {

std::optional<NetworkCheck> network_check(const Endpoint& endpoint) {
    auto* handle = dynamic_cast<const detail::EndpointHandle*>(&endpoint);
    return handle ? handle->network_check() : std::nullopt;
}

std::optional<asio::ip::udp::endpoint> mapped_address(const Endpoint& endpoint) {
    auto* handle = dynamic_cast<const detail::EndpointHandle*>(&endpoint);
    return handle ? handle->mapped_address() : std::nullopt;
}

}  // namespace qvn::quic
