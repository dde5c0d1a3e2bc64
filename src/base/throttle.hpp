#pragma once
// A repeated-message throttle: lets a line with a given key through at most once per interval and
// counts the lines it held back, so that the next line that passes can say how many there were.
//
// No lock of its own: the owner guards it. The map never holds more than 256 keys.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qvn {

class Throttle {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;
    static constexpr size_t max_keys = 256;

    struct Outcome {
        bool pass = false;
        uint64_t held_back = 0;  // when it passes: lines with this key held back since the last one
    };

    explicit Throttle(Clock::duration interval) : interval_(interval) {}

    Outcome check(std::string_view key, Instant now);
    size_t size() const { return entries_.size(); }
    // Lines held back and not yet reported, over all keys.
    uint64_t held_back_total() const;

private:
    struct Entry {
        Instant last{};
        uint64_t suppressed = 0;
    };
    Clock::duration elapsed(const Entry& entry, Instant now) const;

    Clock::duration interval_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// Whether a line with `key` may pass at `now`, and how many were held back before it. The caller
// holds whatever guards the throttle.
inline Throttle::Outcome throttle_check(Throttle& throttle, std::string_view key, Throttle::Instant now) {
    return throttle.check(key, now);
}

// The text itself when count is 0, otherwise "{text} ({count} more like this since the last one)".
std::string throttled_message(std::string_view text, uint64_t count);

}  // namespace qvn
