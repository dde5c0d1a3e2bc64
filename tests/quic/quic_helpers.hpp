#pragma once
// Shared pieces of the endpoint tests: a caller-side runtime and endpoints on loopback.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

#include "quic/endpoint.hpp"
#include "quic/fake.hpp"

namespace qvn::quic::testing {

inline std::array<uint8_t, 32> seed_of(uint8_t n) {
    std::array<uint8_t, 32> s{};
    s.fill(n);
    return s;
}

// The callers' side: a few threads running coroutines, as the session code does.
class Runtime {
public:
    explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return run_blocking(io, std::move(op));
    }
    template <class F>
    void spawn(F&& f) {
        asio::co_spawn(io, std::forward<F>(f), asio::detached);
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

inline EndpointConfig loopback_config(uint8_t seed) {
    EndpointConfig c;
    c.secret_seed = seed_of(seed);
    c.alpn = {"qo-mirrowen/0"};
    c.bind_host = "127.0.0.1";
    return c;
}

inline std::shared_ptr<Endpoint> bind_or_die(const EndpointConfig& c) {
    auto ep = bind_endpoint(c);
    EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error());
    return ep.ok() ? *ep : nullptr;
}

inline DialTarget target_of(const Endpoint& ep) {
    return DialTarget{ep.node_id(), {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), ep.port())}, {}};
}

// One request on a new stream and its whole answer.
inline asio::awaitable<Result<std::string>> ask(std::shared_ptr<PeerConn> c, std::string req, size_t limit = 1 << 20) {
    using namespace std::chrono_literals;
    auto s = co_await c->open_bi(deadline_in(5s));
    if (!s) co_return error(s.error());
    auto st = co_await (*s)->write(std::move(req), true, deadline_in(5s));
    if (!st) co_return error(st.error());
    co_return co_await (*s)->read_to_end(limit, deadline_in(5s));
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A test peer that answers every stream with "answer:" and the request (read up to `limit` bytes).
// Coroutines take what they own as parameters (copied into the frame), never as lambda captures.
inline asio::awaitable<void> answer_one(std::shared_ptr<BiStream> stream, size_t limit) {
    using namespace std::chrono_literals;
    auto req = co_await stream->read_to_end(limit, deadline_in(10s));
    if (!req) co_return;
    std::string answer = "answer:" + *req;
    auto st = co_await stream->write(std::move(answer), true, deadline_in(10s));
    (void)st;
}

inline asio::awaitable<void> echo_loop(std::shared_ptr<PeerConn> conn, size_t limit = 1 << 20) {
    for (;;) {
        auto s = co_await conn->accept_bi(no_deadline);
        if (!s) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, answer_one(*s, limit), asio::detached);
    }
}

// Two endpoints on a fake network and the connection between them, as each side holds it.
struct FakePair {
    std::shared_ptr<FakeNetwork> net = FakeNetwork::make();
    std::shared_ptr<Endpoint> a, b;
    std::shared_ptr<PeerConn> ab, ba;  // A's side, B's side

    // A (seed 1) dials B (seed 2) and B accepts; false when either step fails.
    bool connect(Runtime& rt) {
        using namespace std::chrono_literals;
        a = net->add(seed_of(1));
        b = net->add(seed_of(2));
        auto dialed = rt.run(a->connect(DialTarget{b->node_id(), {}, {}}, deadline_in(1s)));
        if (!dialed) return false;
        ab = *dialed;
        auto accepted = rt.run(b->accept(deadline_in(1s)));
        if (!accepted) return false;
        ba = *accepted;
        return true;
    }
};

}  // namespace qvn::quic::testing
