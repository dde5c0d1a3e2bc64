#include "rooms/paths.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/app.hpp"

namespace qvn {

namespace fs = std::filesystem;

bool safe_id(std::string_view text) {
    if (text.empty() || text.size() > 40) return false;
    if (text.front() == ' ' || text.back() == ' ') return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_member_id_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_capture_id(std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_track(std::string_view text) { return text == "v" || text == "m"; }

std::optional<fs::path> room_path(const fs::path& data_dir, std::string_view room) {
    if (!safe_id(room)) return std::nullopt;
    return data_dir / "rooms" / std::string(room);
}

std::optional<fs::path> recording_dir(const fs::path& data_dir, std::string_view room, std::string_view set) {
    auto base = room_path(data_dir, room);
    if (!base || !safe_id(set)) return std::nullopt;
    return *base / "recordings" / std::string(set);
}

std::optional<fs::path> capture_path(const fs::path& room_folder, const std::optional<std::string>& set,
                                     std::string_view member, std::string_view capture, std::string_view track) {
    if (!is_member_id_text(member) || !is_capture_id(capture) || !is_track(track)) return std::nullopt;
    if (set && !safe_id(*set)) return std::nullopt;
    fs::path p = set ? room_folder / "recordings" / *set : room_folder / "standby";
    return p / std::string(member) / std::string(capture) / std::string(track);
}

std::optional<fs::path> capture_dir(const fs::path& data_dir, std::string_view room,
                                    const std::optional<std::string>& set, std::string_view member,
                                    std::string_view capture, std::string_view track) {
    auto base = room_path(data_dir, room);
    if (!base) return std::nullopt;
    return capture_path(*base, set, member, capture, track);
}

std::optional<fs::path> log_file_path(const fs::path& room_folder, std::string_view member) {
    if (!is_member_id_text(member)) return std::nullopt;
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

std::optional<fs::path> member_log_path(const App& app, std::string_view room, std::string_view member) {
    auto base = room_path(app.data_dir, room);
    if (!base) return std::nullopt;
    return log_file_path(*base, member);
}

namespace rooms {
fs::path part_path(const fs::path& path) {
    fs::path p = path;
    p += ".part";
    return p;
}
}  // namespace rooms

std::string piece_name(uint32_t n) { return fmt::format("{:06}.m4s", n); }

std::optional<uint32_t> piece_number(std::string_view name) {
    constexpr std::string_view part = ".part", m4s = ".m4s";
    if (name.ends_with(part)) name.remove_suffix(part.size());
    if (!name.ends_with(m4s)) return std::nullopt;
    name.remove_suffix(m4s.size());
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<Seg> read_capture_record(const Json& record) {
    Seg seg;
    auto capture = string_field(record, "capture");
    if (!capture || !is_capture_id(*capture)) return std::nullopt;
    seg.capture = *capture;
    auto series = string_field(record, "series");
    if (!series || !is_track(*series)) return std::nullopt;
    seg.series = *series;
    auto n = uint_field(record, "n");
    if (!n || *n < 1 || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    seg.n = static_cast<uint32_t>(*n);
    auto t = int_field(record, "t_us");
    if (!t) return std::nullopt;
    seg.t_us = *t;
    seg.d_us = int_field(record, "d_us").value_or(0);
    auto size = uint_field(record, "size");
    if (!size) return std::nullopt;
    seg.size = *size;
    auto sha = string_field(record, "sha256");
    if (!sha) return std::nullopt;
    seg.sha256 = *sha;
    return seg;
}

std::optional<ImportView> read_import_record(const Json& record, const NodeIdTest& is_node_id,
                                             const LineCleaner& clean_line) {
    auto imported = string_field(record, "imported");
    if (!imported || !is_node_id || !is_node_id(*imported)) return std::nullopt;
    auto view = string_field(record, "view");
    if (!view || !clean_line) return std::nullopt;
    ImportView out;
    out.imported = *imported;
    out.view = clean_line(*view, 24);
    if (out.view.empty()) return std::nullopt;
    if (auto title = string_field(record, "title")) {
        std::string cleaned = clean_line(*title, 80);
        if (!cleaned.empty()) out.title = std::move(cleaned);
    }
    return out;
}

std::string format_utc(int64_t us, int64_t shift_s) {
    // 128-bit so that any pair of inputs is defined; the result is clamped to the 64-bit range.
    __int128 total = static_cast<__int128>(us) + static_cast<__int128>(shift_s) * 1'000'000;
    constexpr __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    if (total < lo) total = lo;
    if (total > hi) total = hi;
    const int64_t t = static_cast<int64_t>(total);
    constexpr int64_t us_per_day = 86'400'000'000LL;
    int64_t days = t / us_per_day, rem = t % us_per_day;
    if (rem < 0) {
        rem += us_per_day;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (eras of 146,097 days from 0000-03-01).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) year += 1;
    int64_t secs = rem / 1'000'000, ms = (rem % 1'000'000) / 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", year, month, day, secs / 3600, secs / 60 % 60,
                       secs % 60, ms);
}

}  // namespace qvn
