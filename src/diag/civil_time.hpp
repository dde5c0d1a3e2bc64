#pragma once
// Calendar arithmetic for time stamps. Pure integer code that allocates nothing, so the crash
// handler may use it inside a signal handler.

#include <cstdint>

namespace qvn::civil {

// Division rounding toward negative infinity (times before 1970 count down).
constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Howard Hinnant's days-to-civil: proleptic Gregorian date of a day count since 1970-01-01.
constexpr void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// A time in microseconds since 1970 as calendar fields (milliseconds truncated).
struct CivilTime {
    int64_t year;
    unsigned month, day, hour, minute, second, millis;
};

constexpr CivilTime civil_from_us(int64_t us) {
    const int64_t ms = floor_div(us, 1000);
    const int64_t secs = floor_div(ms, 1000);
    const int64_t days = floor_div(secs, 86400);
    const int64_t sod = secs - days * 86400;
    CivilTime t{};
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = static_cast<unsigned>(sod / 3600);
    t.minute = static_cast<unsigned>(sod / 60 % 60);
    t.second = static_cast<unsigned>(sod % 60);
    t.millis = static_cast<unsigned>(ms - secs * 1000);
    return t;
}

}  // namespace qvn::civil
