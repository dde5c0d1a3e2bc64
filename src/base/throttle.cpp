/*
 * Per-key rate limiting over a sorted map. check either holds a line back and counts it against
 * its key, or lets it through and hands over the count held so far. When the map is full, it is
 * pruned before a new key enters.
 */
#include "base/throttle.hpp"

#include <iterator>

#include <fmt/format.h>

namespace qvn {

Throttle::Clock::duration Throttle::elapsed(const Entry& entry, Instant now) const {
    // Clamped to zero, so a now earlier than the stored instant counts as no time passed, and the
    // line is held back.
    return now > entry.last ? now - entry.last : Clock::duration::zero();
}

Throttle::Outcome Throttle::check(std::string_view key, Instant now) {
    if (auto found = entries_.find(key); found != entries_.end()) {
        Entry& entry = found->second;
        if (elapsed(entry, now) < interval_) {
            ++entry.suppressed;
            return {false, 0};
        }
        uint64_t held = entry.suppressed;
        entry.last = now;
        entry.suppressed = 0;
        return {true, held};
    }
    if (entries_.size() >= max_keys) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Only idle keys with no unreported lines are dropped here. A key still holding a
            // count survives this pass.
            if (it->second.suppressed == 0 && elapsed(it->second, now) >= interval_)
                it = entries_.erase(it);
            else
                ++it;
        }
        if (entries_.size() >= max_keys) {
            // Keys iterate in ascending order, so the first of equal `last` instants is the smallest key.
            auto oldest = entries_.begin();
            for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it)
                if (it->second.last < oldest->second.last) oldest = it;
            entries_.erase(oldest);
        }
    }
    entries_.emplace(std::string(key), Entry{now, 0});
    return {true, 0};
}

uint64_t Throttle::held_back_total() const {
    uint64_t total = 0;
    for (const auto& [key, entry] : entries_) total += entry.suppressed;
    return total;
}

std::string throttled_message(std::string_view text, uint64_t count) {
    if (count == 0) return std::string(text);
    return fmt::format("{} ({} more like this since the last one)", text, count);
}

}  // namespace qvn
