#include "net/pacing.hpp"

#include <cmath>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/broadcast.hpp"

namespace qvn::net {

namespace {

// `bytes` at `rate`, with nanosecond resolution; rates below the floor count as the floor.
MonoClock::duration transmission_time(uint64_t bytes, double rate) {
    if (!(rate >= min_pace_rate)) rate = min_pace_rate;  // also NaN
    const double ns = std::round(double(bytes) * 1e9 / rate);
    constexpr double cap = 1e15;  // about 11 days: far beyond any block, far below the clock's range
    return std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(int64_t(std::min(ns, cap))));
}

// max(from, now) + d, held at the clock's end instead of wrapping.
Instant book(Instant from, Instant now, MonoClock::duration d) {
    const Instant start = std::max(from, now);
    if (Instant::max() - start < d) return Instant::max();
    return start + d;
}

}  // namespace

std::optional<MonoClock::duration> pace_send(LimitClock& clock, Instant now, uint64_t bytes, bool background,
                                             double rate) {
    const MonoClock::duration one = transmission_time(bytes, rate);
    if (background) {
        if (clock.a > now && clock.b > now) return std::nullopt;
        // A quarter of the rate: four transmission times.
        clock.b = book(clock.b, now, one > MonoClock::duration::max() / 4 ? MonoClock::duration::max() : one * 4);
    }
    clock.a = book(clock.a, now, one);
    return clock.a - now;
}

asio::awaitable<void> send_paced(App& app, uint64_t bytes, bool background, std::optional<Instant> written_at) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const double rate = upload_limit_bytes(app);
        const Instant now = written_at ? std::min(*written_at, MonoClock::now()) : MonoClock::now();
        written_at.reset();  // a busy answer asks again at a new now
        Instant at = now;
        auto wait = app.limit_clock.with([&](LimitClock& c) {
            // A sender back a moment after the schedule ran out was only woken late: that is not
            // idle time, and losing it on every block would keep the rate below the limit.
            if (c.a < now && now - c.a < pace_wake_slack) at = c.a;
            return pace_send(c, at, bytes, background, rate);
        });
        if (!wait) {
            timer.expires_after(pace_busy_pause);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        const Instant deadline = at + *wait;
        for (;;) {
            // A new limit takes effect at once.
            if (upload_limit_bytes(app) != rate) co_return;
            const Instant t = MonoClock::now();
            if (t >= deadline) co_return;
            timer.expires_after(std::min<MonoClock::duration>(deadline - t, pace_step));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

void reset_upload_pacer(App& app) {
    const Instant now = MonoClock::now();
    app.limit_clock.set(LimitClock{now, now});
}

}  // namespace qvn::net
