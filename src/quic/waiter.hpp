#pragma once
// Bridging the packet loop to callers: a caller's awaitable waits on a Waiter that loop code completes exactly
// once (with a result, or on its deadline); the caller resumes on its own executor. Internal to src/quic.

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quic/endpoint.hpp"

namespace qvn::quic::detail {

template <class T>
class Waiter : public std::enable_shared_from_this<Waiter<T>> {
public:
    explicit Waiter(std::function<void(T)> deliver) : deliver_(std::move(deliver)) {}

    bool done() const { return done_; }

    // Loop thread only. Later calls are ignored.
    void complete(T value) {
        if (done_) return;
        done_ = true;
        if (timer_) timer_->cancel();
        auto f = std::move(deliver_);
        f(std::move(value));
    }

    // Loop thread only: runs `on_timeout` (which should complete the waiter) when `deadline` passes first.
    void arm(asio::io_context& loop, Deadline deadline, std::function<void()> on_timeout) {
        if (deadline == no_deadline || done_) return;
        timer_.emplace(loop, deadline);
        timer_->async_wait([self = this->shared_from_this(), f = std::move(on_timeout)](const asio::error_code& ec) {
            if (!ec && !self->done_) f();
        });
    }

private:
    std::function<void(T)> deliver_;
    std::optional<asio::steady_timer> timer_;
    bool done_ = false;
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Hands work to the loop. `gate` says whether the loop still takes work; a closed gate completes at once with
// `refused()` so that no caller ever hangs on a stopped loop.
class LoopGate {
public:
    explicit LoopGate(asio::io_context& loop) : loop_(loop) {}
    asio::io_context& loop() { return loop_; }

    template <class F>
    bool post(F&& f) {
        std::lock_guard g(m_);
        if (!open_) return false;
        asio::post(loop_, std::forward<F>(f));
        return true;
    }
    void shut() {
        std::lock_guard g(m_);
        open_ = false;
    }
    bool is_open() const {
        std::lock_guard g(m_);
        return open_;
    }

private:
    asio::io_context& loop_;
    mutable std::mutex m_;
    bool open_ = true;
};

// Runs `start(waiter)` on the loop and awaits the waiter's value.
// The initiation is a named local on purpose: GCC 12 can destroy a temporary that owns resources twice when
// it sits inside a co_await expression.
template <class T, class Start, class Refused>
asio::awaitable<T> on_loop(LoopGate& gate, Start start, Refused refused) {
    auto init = [&gate, &start, &refused](auto handler) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto deliver = [h](T v) {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, v = std::move(v)]() mutable { std::move(*h)(std::move(v)); });
        };
        auto w = std::make_shared<Waiter<T>>(deliver);
        if (!gate.post([w, start = std::move(start)]() mutable { start(w); })) deliver(refused());
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable) const&, void(T)>(init, asio::use_awaitable);
    T result = co_await std::move(op);
    co_return result;
}

}  // namespace qvn::quic::detail
