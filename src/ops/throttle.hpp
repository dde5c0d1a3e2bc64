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

#include "app/app.hpp"  // Instant

namespace qvn {

class Throttle {
public:
    static constexpr size_t max_keys = 256;

    struct Outcome {
        bool pass = false;
        uint64_t held_back = 0;  // when it passes: lines with this key held back since the last one
    };

    explicit Throttle(MonoClock::duration interval) : interval_(interval) {}

    Outcome check(std::string_view key, Instant now);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Instant last{};
        uint64_t suppressed = 0;
    };
    MonoClock::duration elapsed(const Entry& entry, Instant now) const;

    MonoClock::duration interval_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// Whether a line with `key` may pass at `now`, and how many were held back before it. The caller
// holds whatever guards the throttle.
inline Throttle::Outcome throttle_check(Throttle& throttle, std::string_view key, Instant now) {
    return throttle.check(key, now);
}

}  // namespace qvn
