#pragma once
// This PC's clock against a time server: one measurement with SNTP version 4 at start, then again
// when it is an hour old, when the PC's own clock was set, or a minute after a failed query. The
// correction runs on from the server's time with the monotonic clock, so setting the wall clock
// does not move the corrected time (corrected_now_us in base/values).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn::net {

inline constexpr const char* public_time_server = "pool.ntp.org:123";
inline constexpr uint64_t ntp_unix_gap_s = 2'208'988'800;  // 1900-01-01 to 1970-01-01

struct TimeSample {
    int64_t offset_us = 0;         // server clock minus this PC's wall clock
    int64_t rtt_us = 0;            // round-trip delay of the exchange
    int64_t measured_wall_us = 0;  // wall clock when the answer arrived
    Instant measured_at{};         // monotonic clock then
};

// Grows by one with every successful measurement. Offsets measured against members are compared
// only within one count.
uint64_t clock_measurements();

// {"offset_us","rtt_us","ago_s","ok"}: nulls before the first measurement, ok false while the last
// query failed.
Json clock_status();

// An NTP time stamp (big-endian seconds since 1900 modulo 2^32, then the fraction) for a wall time.
std::array<uint8_t, 8> ntp_stamp(int64_t unix_us);
// The wall time of a stamp, its seconds placed in the era within 2^31 s of `near_us`.
int64_t ntp_stamp_us(const uint8_t* stamp, int64_t near_us);

// Up to three exchanges with the server at "host:port" ("[v6]:port" too); the one with the
// smallest delay.
Result<TimeSample> query_time_server(const std::string& address);

// QVN_NTP in test mode, else the public server.
std::string time_server_address();

using TimeQuery = std::function<Result<TimeSample>(const std::string& address)>;
// One pass of the clock thread (without its sleep): measures when due. True when it measured.
bool clock_pass(const TimeQuery& query = query_time_server);

// Starts the clock thread (detached; it runs until the process ends). The body of the set-up's
// clock step.
void start_clock_thread();
Status start_clock_step(const std::shared_ptr<App>& app);

// Forgets every measurement (tests).
void reset_clock_for_tests();

}  // namespace qvn::net
