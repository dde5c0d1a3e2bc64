#include "quic/fake.hpp"

#include "base/text.hpp"

#include <algorithm>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>

namespace qvn::quic {

namespace {

struct Waiting {
    std::function<bool()> try_complete;  // under the network lock; true once delivered
};

struct Pipe {
    std::string data;
    size_t pos = 0;
    bool fin = false, read_done = false;
    std::optional<uint64_t> reset, stopped;
};

struct FStream {
    int64_t id = 0;
    Pipe dir[2];  // dir[0]: opener to the other side
};

struct FEp;

struct FConn {
    uint64_t id = 0;
    NodeId node[2];  // node[0] dialed node[1]
    std::optional<CloseReason> reason[2];
    std::deque<std::shared_ptr<FStream>> incoming[2];
    int64_t next_sid[2] = {0, 1};
    bool admitted[2] = {true, false};
    std::string alpn;
};

struct FEp {
    NodeId node{};
    EndpointConfig cfg;
    bool closed = false;
    std::deque<std::shared_ptr<FConn>> incoming;
    std::vector<std::weak_ptr<FConn>> conns;
};

std::atomic<uint64_t> fake_ids{1ull << 40};

}  // namespace

struct FakeNetwork::State {
    std::mutex m;
    std::vector<std::shared_ptr<Waiting>> waiting;
    std::map<NodeId, std::weak_ptr<FEp>> endpoints;
    std::set<NodeId> unreachable;

    void notify() {
        auto v = waiting;
        waiting.clear();
        for (auto& w : v)
            if (!w->try_complete()) waiting.push_back(w);
    }
};

namespace {

using State = FakeNetwork::State;

// Waits until `check` gives a value (it runs under the network lock), or the deadline passes.
template <class T>
asio::awaitable<T> wait_for(std::shared_ptr<State> st, std::function<std::optional<T>()> check, Deadline d,
                            std::function<T()> on_timeout) {
    auto init = [&st, &check, d, &on_timeout](auto handler) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        auto done = std::make_shared<bool>(false);
        auto timer = std::make_shared<std::unique_ptr<asio::steady_timer>>();
        auto deliver = [h, ex, done, timer](T v) {
            *done = true;
            asio::post(ex, [h, v = std::move(v), timer]() mutable {
                if (*timer) (*timer)->cancel();
                std::move(*h)(std::move(v));
            });
        };
        std::lock_guard g(st->m);
        if (auto v = check()) {
            deliver(std::move(*v));
            return;
        }
        auto w = std::make_shared<Waiting>();
        w->try_complete = [check, deliver, done]() {
            if (*done) return true;
            if (auto v = check()) {
                deliver(std::move(*v));
                return true;
            }
            return false;
        };
        st->waiting.push_back(w);
        if (d != no_deadline) {
            *timer = std::make_unique<asio::steady_timer>(ex, d);
            (*timer)->async_wait([st, done, deliver, on_timeout](const asio::error_code& ec) {
                if (ec) return;
                std::lock_guard g(st->m);
                if (!*done) deliver(on_timeout());
            });
        }
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable) const&, void(T)>(init, asio::use_awaitable);
    T result = co_await std::move(op);
    co_return result;
}

std::string closed_text(const CloseReason& r) { return "connection closed: " + describe(r); }

class FakeConnHandle;

class FakeStreamHandle final : public BiStream {
public:
    FakeStreamHandle(std::shared_ptr<State> st, std::shared_ptr<PeerConn> owner, std::shared_ptr<FConn> c,
                     std::shared_ptr<FStream> s, int me, int side)
        : st_(std::move(st)), owner_(std::move(owner)), c_(std::move(c)), s_(std::move(s)), me_(me), side_(side) {}

    ~FakeStreamHandle() override {
        std::lock_guard g(st_->m);
        Pipe& out = s_->dir[me_];
        Pipe& in = s_->dir[1 - me_];
        if (!out.fin && !out.reset) out.reset = 0;
        if (!in.read_done && !in.stopped && !in.reset) in.stopped = 0;
        st_->notify();
    }

    int64_t id() const override { return s_->id; }

    asio::awaitable<Status> write(std::string data, bool fin, Deadline) override { co_return put(data, fin); }
    asio::awaitable<Status> write(std::vector<uint8_t> data, bool fin, Deadline) override {
        std::string bytes(data.begin(), data.end());
        co_return put(bytes, fin);
    }

    asio::awaitable<Result<bool>> wait_delivered(Deadline d) override {
        auto st = st_;
        auto c = c_;
        auto s = s_;
        int me = me_, side = side_;
        std::function<std::optional<Result<bool>>()> check = [c, s, me, side]() -> std::optional<Result<bool>> {
            Pipe& out = s->dir[me];
            if (out.stopped) return Result<bool>(false);
            if (out.reset) return Result<bool>(error("the stream was reset"));
            if (out.fin) return Result<bool>(true);
            if (c->reason[side]) return Result<bool>(error(closed_text(*c->reason[side])));
            return Result<bool>(error("the stream is not finished"));
        };
        std::function<Result<bool>()> late = [] { return Result<bool>(error("deadline passed")); };
        auto op = wait_for<Result<bool>>(st, std::move(check), d, std::move(late));
        co_return co_await std::move(op);
    }

    asio::awaitable<Result<std::string>> read_to_end(size_t limit, Deadline d) override { return read(limit, true, d); }
    asio::awaitable<Result<std::string>> read_some(size_t max, Deadline d) override {
        return read(std::max<size_t>(max, 1), false, d);
    }

    void reset(uint64_t code) override {
        std::lock_guard g(st_->m);
        Pipe& out = s_->dir[me_];
        if (!out.fin && !out.reset) out.reset = code;
        st_->notify();
    }
    void stop_sending(uint64_t code) override {
        std::lock_guard g(st_->m);
        Pipe& in = s_->dir[1 - me_];
        if (!in.stopped) in.stopped = code;
        st_->notify();
    }
    std::optional<uint64_t> peer_reset_code() const override {
        std::lock_guard g(st_->m);
        return s_->dir[1 - me_].reset;
    }
    std::optional<uint64_t> peer_stopped_code() const override {
        std::lock_guard g(st_->m);
        return s_->dir[me_].stopped;
    }
    void set_priority(int) override {}

private:
    Status put(const std::string& data, bool fin) {
        std::lock_guard g(st_->m);
        if (c_->reason[side_]) return error(closed_text(*c_->reason[side_]));
        Pipe& out = s_->dir[me_];
        if (out.stopped) return error("the peer stopped reading the stream (code " + std::to_string(*out.stopped) + ")");
        if (out.fin || out.reset) return error("the stream's sending side is finished");
        out.data += data;
        out.fin = fin;
        st_->notify();
        return {};
    }

    asio::awaitable<Result<std::string>> read(size_t limit, bool to_end, Deadline d) {
        auto st = st_;
        auto c = c_;
        auto s = s_;
        int me = me_, side = side_;
        std::function<std::optional<Result<std::string>>()> check =
            [c, s, me, side, limit, to_end]() -> std::optional<Result<std::string>> {
            Pipe& in = s->dir[1 - me];
            if (in.reset) return Result<std::string>(error("the peer reset the stream (code " + std::to_string(*in.reset) + ")"));
            if (in.stopped) return Result<std::string>(error("reading was stopped"));
            size_t avail = in.data.size() - in.pos;
            if (to_end) {
                if (avail > limit) {
                    in.stopped = 0;
                    return Result<std::string>(error("the peer sent more than " + std::to_string(limit) + " bytes"));
                }
                if (in.fin) {
                    if (in.read_done) return Result<std::string>(error("the stream was already read to its end"));
                    in.read_done = true;
                    std::string out = in.data.substr(in.pos);
                    in.pos = in.data.size();
                    return Result<std::string>(std::move(out));
                }
            } else if (avail > 0) {
                size_t n = std::min(avail, limit);
                std::string out = in.data.substr(in.pos, n);
                in.pos += n;
                return Result<std::string>(std::move(out));
            } else if (in.fin) {
                in.read_done = true;
                return Result<std::string>(std::string());
            }
            if (c->reason[side]) return Result<std::string>(error(closed_text(*c->reason[side])));
            return std::nullopt;
        };
        std::function<Result<std::string>()> late = [] {
            return Result<std::string>(error("deadline passed while reading"));
        };
        auto op = wait_for<Result<std::string>>(st, std::move(check), d, std::move(late));
        co_return co_await std::move(op);
    }

    std::shared_ptr<State> st_;
    std::shared_ptr<PeerConn> owner_;
    std::shared_ptr<FConn> c_;
    std::shared_ptr<FStream> s_;
    int me_;    // which direction of the stream we send on
    int side_;  // which side of the connection we are
};

void close_conn_locked(FConn& c, int side, CloseReason mine, CloseReason theirs) {
    if (c.reason[side]) return;
    c.reason[side] = std::move(mine);
    if (!c.reason[1 - side]) c.reason[1 - side] = std::move(theirs);
}

class FakeConnHandle final : public PeerConn, public std::enable_shared_from_this<FakeConnHandle> {
public:
    FakeConnHandle(std::shared_ptr<State> st, std::shared_ptr<FConn> c, int side)
        : st_(std::move(st)), c_(std::move(c)), side_(side) {}
    ~FakeConnHandle() override { close(0, ""); }

    uint64_t id() const override { return c_->id; }
    NodeId remote_node_id() const override { return c_->node[1 - side_]; }
    Side side() const override { return side_ == 0 ? Side::dialed : Side::accepted; }
    std::string alpn() const override { return c_->alpn; }

    std::optional<CloseReason> close_reason() const override {
        std::lock_guard g(st_->m);
        return c_->reason[side_];
    }

    asio::awaitable<CloseReason> closed() override {
        auto c = c_;
        int side = side_;
        std::function<std::optional<CloseReason>()> check = [c, side] { return c->reason[side]; };
        std::function<CloseReason()> never = [] { return CloseReason{}; };
        auto op = wait_for<CloseReason>(st_, std::move(check), no_deadline, std::move(never));
        co_return co_await std::move(op);
    }

    void close(uint64_t code, std::string reason) override {
        std::lock_guard g(st_->m);
        close_conn_locked(*c_, side_, {CloseKind::local, code, reason, ""}, {CloseKind::application, code, reason, ""});
        st_->notify();
    }

    asio::awaitable<Result<std::shared_ptr<BiStream>>> open_bi(Deadline) override {
        std::shared_ptr<FStream> s;
        {
            std::lock_guard g(st_->m);
            if (c_->reason[side_]) co_return error(closed_text(*c_->reason[side_]));
            s = std::make_shared<FStream>();
            s->id = c_->next_sid[side_];
            c_->next_sid[side_] += 4;
            c_->incoming[1 - side_].push_back(s);
            st_->notify();
        }
        co_return std::shared_ptr<BiStream>(
            std::make_shared<FakeStreamHandle>(st_, shared_from_this(), c_, s, 0, side_));
    }

    asio::awaitable<Result<std::shared_ptr<BiStream>>> accept_bi(Deadline d) override {
        auto c = c_;
        int side = side_;
        using R = Result<std::shared_ptr<FStream>>;
        std::function<std::optional<R>()> check = [c, side]() -> std::optional<R> {
            if (!c->incoming[side].empty()) {
                auto s = c->incoming[side].front();
                c->incoming[side].pop_front();
                return R(s);
            }
            if (c->reason[side]) return R(error(closed_text(*c->reason[side])));
            return std::nullopt;
        };
        std::function<R()> late = [] { return R(error("no stream from the peer in time")); };
        auto op = wait_for<R>(st_, std::move(check), d, std::move(late));
        auto r = co_await std::move(op);
        if (!r) co_return error(r.error());
        co_return std::shared_ptr<BiStream>(
            std::make_shared<FakeStreamHandle>(st_, shared_from_this(), c_, *r, 1, side_));
    }

    PathInfo path() const override {
        PathInfo p;
        p.rtt_ms = 1.0;
        return p;
    }
    uint64_t path_generation() const override { return 0; }
    asio::awaitable<Result<PathInfo>> wait_path_change(uint64_t, Deadline d) override {
        auto c = c_;
        int side = side_;
        using R = Result<PathInfo>;
        std::function<std::optional<R>()> check = [c, side]() -> std::optional<R> {
            if (c->reason[side]) return R(error(closed_text(*c->reason[side])));
            return std::nullopt;
        };
        std::function<R()> late = [] { return R(error("deadline passed")); };
        auto op = wait_for<R>(st_, std::move(check), d, std::move(late));
        co_return co_await std::move(op);
    }

    void admit() override {
        std::lock_guard g(st_->m);
        c_->admitted[side_] = true;
    }
    bool admitted() const override {
        std::lock_guard g(st_->m);
        return c_->admitted[side_];
    }
    void extend_unadmitted() override {}  // the fake network has no admission deadline

private:
    std::shared_ptr<State> st_;
    std::shared_ptr<FConn> c_;
    int side_;
};

class FakeEndpoint final : public Endpoint {
public:
    FakeEndpoint(std::shared_ptr<State> st, std::shared_ptr<FEp> ep) : st_(std::move(st)), ep_(std::move(ep)) {}
    ~FakeEndpoint() override { close(); }

    NodeId node_id() const override { return ep_->node; }
    std::vector<asio::ip::udp::endpoint> local_addrs() const override { return {}; }
    uint16_t port() const override { return 0; }

    asio::awaitable<Result<std::shared_ptr<PeerConn>>> connect(DialTarget target, Deadline) override {
        std::shared_ptr<FConn> c;
        {
            std::lock_guard g(st_->m);
            if (ep_->closed) co_return error("the endpoint is closed");
            auto it = st_->endpoints.find(target.node);
            auto other = it == st_->endpoints.end() ? nullptr : it->second.lock();
            if (!other || other->closed || st_->unreachable.count(target.node))
                co_return error("could not connect to node " + short_id(target.node) + " in time");
            c = std::make_shared<FConn>();
            c->id = ++fake_ids;
            c->node[0] = ep_->node;
            c->node[1] = target.node;
            c->alpn = ep_->cfg.alpn.empty() ? "qo-mirrowen/0" : ep_->cfg.alpn[0];
            ep_->conns.push_back(c);
            other->conns.push_back(c);
            other->incoming.push_back(c);
            st_->notify();
        }
        co_return std::shared_ptr<PeerConn>(std::make_shared<FakeConnHandle>(st_, c, 0));
    }

    asio::awaitable<Result<std::shared_ptr<PeerConn>>> accept(Deadline d) override {
        auto ep = ep_;
        using R = Result<std::shared_ptr<FConn>>;
        std::function<std::optional<R>()> check = [ep]() -> std::optional<R> {
            if (ep->closed) return R(error("the endpoint is closed"));
            if (!ep->incoming.empty()) {
                auto c = ep->incoming.front();
                ep->incoming.pop_front();
                return R(c);
            }
            return std::nullopt;
        };
        std::function<R()> late = [] { return R(error("no incoming connection in time")); };
        auto op = wait_for<R>(st_, std::move(check), d, std::move(late));
        auto r = co_await std::move(op);
        if (!r) co_return error(r.error());
        co_return std::shared_ptr<PeerConn>(std::make_shared<FakeConnHandle>(st_, *r, 1));
    }

    std::vector<std::string> relay_urls() const override {
        std::lock_guard g(st_->m);
        return ep_->cfg.relay_urls;
    }
    asio::awaitable<Status> add_relay(RelayEntry entry, Deadline) override {
        {
            std::lock_guard g(st_->m);
            auto& v = ep_->cfg.relay_urls;
            if (std::find(v.begin(), v.end(), entry.url) == v.end()) v.push_back(entry.url);
        }
        co_return Status{};
    }
    asio::awaitable<Status> remove_relay(std::string url, Deadline) override {
        {
            std::lock_guard g(st_->m);
            auto& v = ep_->cfg.relay_urls;
            v.erase(std::remove(v.begin(), v.end(), url), v.end());
        }
        co_return Status{};
    }
    // Every relay of the set counts as reachable in the fake network.
    std::optional<std::string> home_relay() const override {
        std::lock_guard g(st_->m);
        if (ep_->closed || ep_->cfg.relay_urls.empty()) return std::nullopt;
        return ep_->cfg.relay_urls.front();
    }
    bool relay_only() const override { return ep_->cfg.relay_only; }

    void close() override {
        std::lock_guard g(st_->m);
        if (ep_->closed) return;
        ep_->closed = true;
        for (auto& w : ep_->conns) {
            auto c = w.lock();
            if (!c) continue;
            int side = c->node[0] == ep_->node ? 0 : 1;
            close_conn_locked(*c, side, {CloseKind::local, 0, "", "endpoint closed"}, {CloseKind::application, 0, "", ""});
        }
        ep_->incoming.clear();
        st_->notify();
    }
    bool is_closed() const override {
        std::lock_guard g(st_->m);
        return ep_->closed;
    }

private:
    std::shared_ptr<State> st_;
    std::shared_ptr<FEp> ep_;
};

}  // namespace

FakeNetwork::FakeNetwork() : state_(std::make_shared<State>()) {}

std::shared_ptr<FakeNetwork> FakeNetwork::make() { return std::shared_ptr<FakeNetwork>(new FakeNetwork()); }

std::shared_ptr<Endpoint> FakeNetwork::add(const std::array<uint8_t, 32>& seed, EndpointConfig config) {
    auto ep = std::make_shared<FEp>();
    ep->node = node_id_from_seed(seed);
    config.secret_seed = {};
    ep->cfg = std::move(config);
    std::lock_guard g(state_->m);
    state_->endpoints[ep->node] = ep;
    return std::make_shared<FakeEndpoint>(state_, ep);
}

void FakeNetwork::lose(const NodeId& node) {
    std::lock_guard g(state_->m);
    auto it = state_->endpoints.find(node);
    auto ep = it == state_->endpoints.end() ? nullptr : it->second.lock();
    if (!ep) return;
    for (auto& w : ep->conns) {
        auto c = w.lock();
        if (!c) continue;
        CloseReason lost{CloseKind::lost, 0, "", "connection lost"};
        close_conn_locked(*c, 0, lost, lost);
    }
    state_->notify();
}

void FakeNetwork::set_reachable(const NodeId& node, bool reachable) {
    std::lock_guard g(state_->m);
    if (reachable)
        state_->unreachable.erase(node);
    else
        state_->unreachable.insert(node);
}

}  // namespace qvn::quic
