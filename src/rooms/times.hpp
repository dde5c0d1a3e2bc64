#pragma once
// Time arithmetic for times that came from another PC. A member's log can carry any 64-bit
// value (a broken clock, a hostile peer), and so can a measured clock offset, so every sum or
// difference of such times saturates (base/saturating.hpp).

#include <cstdint>
#include <optional>

#include "base/saturating.hpp"

namespace qvn {

// A time written on the clock of a PC that runs `offset_us` ahead of this one, on this PC's clock.
constexpr int64_t on_this_clock(int64_t t_us, int64_t offset_us) { return sub_saturating(t_us, offset_us); }

// The time of a record that must win a newest-wins fold: now, or one past the newest time
// already in the room when that is later. At the upper limit it stays there (an equal time then
// falls back to the fold's own tie rule) rather than wrapping to the far past.
constexpr int64_t newest_wins_time(int64_t now_us, std::optional<int64_t> newest_us) {
    if (!newest_us) return now_us;
    const int64_t next = add_saturating(*newest_us, 1);
    return next > now_us ? next : now_us;
}

}  // namespace qvn
