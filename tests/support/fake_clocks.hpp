#pragma once
// A wall clock and a monotonic clock that only the test moves, put in place of the system's for
// the life of the object (unix_now_us, mono_now and everything built on them). The corrected
// clock's anchor is cleared on both ends.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/values.hpp"

namespace qvn::test {

struct FakeClocks {
    static inline std::atomic<int64_t> wall_us{1'800'000'000'000'000};
    static inline std::atomic<int64_t> mono_us{5'000'000};

    static int64_t wall() { return wall_us.load(); }
    static Instant mono() { return Instant(std::chrono::microseconds(mono_us.load())); }
    // Time goes by on both clocks.
    static void pass(int64_t us) {
        wall_us += us;
        mono_us += us;
    }

    FakeClocks() {
        clear_clock_anchor();
        set_clock_readers_for_tests({&wall, &mono});
    }
    ~FakeClocks() {
        set_clock_readers_for_tests({});
        clear_clock_anchor();
    }
    FakeClocks(const FakeClocks&) = delete;
    FakeClocks& operator=(const FakeClocks&) = delete;
};

}  // namespace qvn::test
