/*
 * Turns room, recording, member, capture and track ids into paths below the data folder. Each
 * builder validates every id it joins and returns nullopt when one fails. The App overloads only
 * pass app.data_dir on. Also makes and parses piece file names, and formats a microsecond time as
 * civil date-time text.
 */
#include "rooms/paths.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/app.hpp"

namespace qvn {

namespace fs = std::filesystem;

std::optional<fs::path> room_path(const fs::path& data_dir, std::string_view room) {
    if (!safe_id(room)) return std::nullopt;
    // The room id is the only thing joined, so it is the only check.
    return data_dir / "rooms" / std::string(room);
}

std::optional<fs::path> recording_dir(const fs::path& data_dir, std::string_view room, std::string_view set) {
    auto base = room_path(data_dir, room);
    // The room is checked by room_path and the set here; either failing gives none.
    if (!base || !safe_id(set)) return std::nullopt;
    return *base / "recordings" / std::string(set);
}

std::optional<fs::path> capture_path(const fs::path& room_folder, const std::optional<std::string>& set,
                                     std::string_view member, std::string_view capture, std::string_view track) {
    // Member, capture and track are checked before the set; any one failing gives no path.
    if (!is_node_id_hex(member) || !is_capture_id(capture) || !is_track(track)) return std::nullopt;
    if (set && !safe_id(*set)) return std::nullopt;
    // With no set the capture goes below "standby", otherwise below "recordings/<set>".
    fs::path p = set ? room_folder / "recordings" / *set : room_folder / "standby";
    return p / std::string(member) / std::string(capture) / std::string(track);
}

std::optional<fs::path> capture_dir(const fs::path& data_dir, std::string_view room,
                                    const std::optional<std::string>& set, std::string_view member,
                                    std::string_view capture, std::string_view track) {
    auto base = room_path(data_dir, room);
    // Only the room is checked here; the other ids are left to capture_path.
    if (!base) return std::nullopt;
    return capture_path(*base, set, member, capture, track);
}

std::optional<fs::path> log_file_path(const fs::path& room_folder, std::string_view member) {
    if (!is_node_id_hex(member)) return std::nullopt;
    // Only a member id in node-id hex form gets a log file name.
    return room_folder / "logs" / (std::string(member) + ".log");
}

std::optional<fs::path> room_path(const App& app, std::string_view room) { return room_path(app.data_dir, room); }

std::optional<fs::path> recording_dir(const App& app, std::string_view room, std::string_view set) {
    return recording_dir(app.data_dir, room, set);
}

std::optional<fs::path> capture_dir(const App& app, std::string_view room, const std::optional<std::string>& set,
                                    std::string_view member, std::string_view capture, std::string_view track) {
    return capture_dir(app.data_dir, room, set, member, capture, track);
}

// The width is a minimum: 12 gives "000012.m4s" and 1234567 gives "1234567.m4s".
std::string piece_name(uint32_t n) { return fmt::format("{:06}.m4s", n); }

std::optional<uint32_t> piece_number(std::string_view name) {
    constexpr std::string_view part = ".part", m4s = ".m4s";
    // ".part" is removed first, so "000012.m4s.part" parses like "000012.m4s".
    if (name.ends_with(part)) name.remove_suffix(part.size());
    if (!name.ends_with(m4s)) return std::nullopt;
    name.remove_suffix(m4s.size());
    // Only one "+" is dropped: "++1.m4s" fails at the digit check and "+.m4s" fails as empty.
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // The check runs after every digit in 64 bits, so "4294967296.m4s" gives none before
        // anything can wrap.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::string format_utc(int64_t us, int64_t shift_s) {
    // 128-bit so that any pair of inputs is defined; the result is clamped to the 64-bit range.
    __int128 total = static_cast<__int128>(us) + static_cast<__int128>(shift_s) * 1'000'000;
    // Clamping keeps the cast to int64_t defined for any sum.
    constexpr __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    if (total < lo) total = lo;
    if (total > hi) total = hi;
    const int64_t t = static_cast<int64_t>(total);
    constexpr int64_t us_per_day = 86'400'000'000LL;
    int64_t days = t / us_per_day, rem = t % us_per_day;
    // Makes the division floor instead of truncate. Example: t = -1 gives days -1 and rem
    // 86,399,999,999, which prints 1969-12-31T23:59:59.999.
    if (rem < 0) {
        rem += us_per_day;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (eras of 146,097 days from 0000-03-01).
    int64_t z = days + 719468;
    // Floor division for negative z, so days before year 0 fall into the right era.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    // doy counts from March 1, so leap days land at the end of the year.
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March. Worked example: days 0 gives doe 135080, yoe 369, doy 306 and
    // mp 10, so month 1, day 1, and year 1969 becomes 1970 below.
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) year += 1;
    // Milliseconds are truncated, not rounded.
    int64_t secs = rem / 1'000'000, ms = (rem % 1'000'000) / 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", year, month, day, secs / 3600, secs / 60 % 60,
                       secs % 60, ms);
}

}  // namespace qvn
