#pragma once
// Room folders and file names: the one place that turns ids into paths below the data folder.
//
// <data>/rooms/<room>/logs/<member>.log
// <data>/rooms/<room>/recordings/<set>/<member>/<capture>/<track>/{init.mp4, 000001.m4s, ...}
// <data>/rooms/<room>/standby/<member>/<capture>/<track>/...
//
// Ids reach these builders from room logs, peers and the window, so every builder checks each id
// it joins (room and recording ids with safe_id, member ids as 64 lowercase hex, capture ids as
// 1 to 20 digits, tracks as "v" or "m") and gives no path when one fails. A caller that already
// checked loses nothing; one that forgot cannot be led out of the room folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.hpp"

namespace qvn {

struct App;

std::optional<std::filesystem::path> room_path(const std::filesystem::path& data_dir, std::string_view room);
std::optional<std::filesystem::path> recording_dir(const std::filesystem::path& data_dir, std::string_view room,
                                                   std::string_view set);
// <room folder>/recordings/<set>/<member>/<capture>/<track>, or <room folder>/standby/... without a set.
std::optional<std::filesystem::path> capture_path(const std::filesystem::path& room_folder,
                                                  const std::optional<std::string>& set, std::string_view member,
                                                  std::string_view capture, std::string_view track);
std::optional<std::filesystem::path> capture_dir(const std::filesystem::path& data_dir, std::string_view room,
                                                 const std::optional<std::string>& set, std::string_view member,
                                                 std::string_view capture, std::string_view track);
std::optional<std::filesystem::path> log_file_path(const std::filesystem::path& room_folder,
                                                   std::string_view member);

// The same builders below the App's data folder. A member's log there is room_log_path
// (app/app.hpp), which the App's own appends use too.
std::optional<std::filesystem::path> room_path(const App& app, std::string_view room);
std::optional<std::filesystem::path> recording_dir(const App& app, std::string_view room, std::string_view set);
std::optional<std::filesystem::path> capture_dir(const App& app, std::string_view room,
                                                 const std::optional<std::string>& set, std::string_view member,
                                                 std::string_view capture, std::string_view track);

// "init.mp4", the initialisation segment of a track folder.
inline constexpr std::string_view init_segment_name = "init.mp4";

// The final file name of piece n: at least six digits, zero-padded, then ".m4s".
std::string piece_name(uint32_t n);
// The number of a piece file name ("000012.m4s" or "000012.m4s.part" give 12; a single leading
// "+" is taken; anything else, or a number above 32 bits, gives none).
std::optional<uint32_t> piece_number(std::string_view file_name);

// year-month-dayThour:minute:second.milliseconds of (us + shift_s seconds), no zone.
std::string format_utc(int64_t us, int64_t shift_s);

}  // namespace qvn
