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
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/json.hpp"

namespace qvn {

struct App;

// 1 to 40 bytes of ASCII letters, digits, space and "-", no space at either end.
bool safe_id(std::string_view text);
// 64 lowercase hexadecimal characters (the text form of a node id). Says nothing about the key.
bool is_member_id_text(std::string_view text);
// 1 to 20 ASCII digits.
bool is_capture_id(std::string_view text);
// "v" (picture with game sound) or "m" (microphone).
bool is_track(std::string_view text);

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

// The same builders below the App's data folder.
std::optional<std::filesystem::path> room_path(const App& app, std::string_view room);
std::optional<std::filesystem::path> recording_dir(const App& app, std::string_view room, std::string_view set);
std::optional<std::filesystem::path> capture_dir(const App& app, std::string_view room,
                                                 const std::optional<std::string>& set, std::string_view member,
                                                 std::string_view capture, std::string_view track);
// <data>/rooms/<room>/logs/<member>.log.
std::optional<std::filesystem::path> member_log_path(const App& app, std::string_view room,
                                                     std::string_view member);

namespace rooms {
// The temporary name of a file being written: ".part" appended to the whole name
// (000003.m4s -> 000003.m4s.part). Same meaning as the atomic-write helper's; kept in its own
// namespace so the two never clash.
std::filesystem::path part_path(const std::filesystem::path& path);
}  // namespace rooms

// "init.mp4", the initialisation segment of a track folder.
inline constexpr std::string_view init_segment_name = "init.mp4";

// The final file name of piece n: at least six digits, zero-padded, then ".m4s".
std::string piece_name(uint32_t n);
// The number of a piece file name ("000012.m4s" or "000012.m4s.part" give 12; a single leading
// "+" is taken; anything else, or a number above 32 bits, gives none).
std::optional<uint32_t> piece_number(std::string_view file_name);

// One piece's record as the digest fold reads it.
struct Seg {
    std::string capture;
    std::string series;
    uint32_t n = 0;
    int64_t t_us = 0;
    int64_t d_us = 0;
    uint64_t size = 0;
    std::string sha256;
};
std::optional<Seg> read_capture_record(const Json& record);

// The view info of an imported recording.
struct ImportView {
    std::string imported;
    std::string view;
    std::optional<std::string> title;
};
// The node-id reader and the line cleaner belong to the endpoint and the text helpers; the
// caller hands them in.
using NodeIdTest = std::function<bool(std::string_view)>;
using LineCleaner = std::function<std::string(std::string_view text, size_t limit)>;
std::optional<ImportView> read_import_record(const Json& record, const NodeIdTest& is_node_id,
                                             const LineCleaner& clean_line);

// year-month-dayThour:minute:second.milliseconds of (us + shift_s seconds), no zone.
std::string format_utc(int64_t us, int64_t shift_s);

}  // namespace qvn
