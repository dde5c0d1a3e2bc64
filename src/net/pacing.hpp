#pragma once
// Upload pacing: everything this PC uploads in bulk (pieces served to members, speed tests)
// shares the one upload limit. Each send books its block on the App's `limit_clock` and waits
// until its slot has passed; the block is written first, so pacing spaces the writes and never
// holds one back.
//
// `limit_clock.a` is when everything booked would have gone out at the full rate; `limit_clock.b`
// the same for background sends, which go out whenever the shared timeline is idle and otherwise
// at a quarter of the rate on their own, so that they still move while foreground traffic fills
// the limit.

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "app/app.hpp"

namespace qvn::net {

// The slowest rate ever paced at (0.01 Mbit/s): a smaller or broken limit would make waits
// without end.
inline constexpr double min_pace_rate = 1250.0;
inline constexpr auto pace_busy_pause = std::chrono::milliseconds(50);
inline constexpr auto pace_step = std::chrono::milliseconds(50);
inline constexpr auto pace_wake_slack = std::chrono::milliseconds(2);

// Books `bytes` at `rate` bytes per second and gives the wait from `now`; none when a background
// send finds both timelines booked ahead of now (nothing changes then: ask again later).
std::optional<MonoClock::duration> pace_send(LimitClock& clock, Instant now, uint64_t bytes, bool background,
                                             double rate);

// Books the block just written and waits until the limit allows the next write; returns early
// when the limit changes. Never fails. `written_at` is when the block's write began: the time the
// write itself took counts as part of its slot, so that the rate is the limit however long
// handing a block to the transport takes.
asio::awaitable<void> send_paced(App& app, uint64_t bytes, bool background,
                                 std::optional<Instant> written_at = std::nullopt);

// A new upload limit: both timelines start afresh at now.
void reset_upload_pacer(App& app);

}  // namespace qvn::net
