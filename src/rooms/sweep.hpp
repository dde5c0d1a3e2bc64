#pragma once
// The data-folder sweep: walks the data folder and names the files this version no longer needs
// (interrupted writes, pieces and thumbnails of recordings no room log names any more, files of
// older versions), each under one of thirteen fixed rules. It never changes the disk, never
// follows a link, never enters a room this PC does not list, and only names a file last written
// at least a day before the cut-off.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qvn {

struct App;

using SweepTime = std::chrono::system_clock::time_point;

// A file must be at least this much older than the cut-off to be a leftover.
inline constexpr std::chrono::seconds kLeftoverAge{86400};

struct CleanupInput {
    std::filesystem::path data_folder;
    std::set<std::string> known_rooms;  // listed rooms that are not pending joins
};

// Text keys looked up by string_view, without a copy.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// What a room's signed logs say exists.
struct RoomIndex {
    TextSet known_sets;
    // "set/member/capture/track/" (piece_key without the label) of each track a piece record
    // names -> the piece numbers named; a track named at all knows its init piece.
    std::unordered_map<std::string, std::unordered_set<uint32_t>, TextHash, std::equal_to<>> known_tracks;
};

struct SweepContext {
    std::filesystem::path data_folder;
    const std::set<std::string>* known_rooms = nullptr;
    // One entry per room met; empty when the room has no index (unsigned logs remain, or a log
    // could not be read whole), so none of its pieces and thumbnails are orphans.
    std::map<std::string, std::optional<RoomIndex>> room_indexes;
    SweepTime cut_off;

    SweepContext(const CleanupInput& input, SweepTime cut);
};

struct Leftover {
    std::filesystem::path path;
    unsigned rule = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
};

struct SweepResult {
    std::vector<Leftover> leftovers;
    uint64_t files = 0;
    uint64_t bytes = 0;
    bool whole = false;
};

// "temp", "orphan" or "old".
std::string_view leftover_label(unsigned rule);
bool is_temp_rule(unsigned rule);
inline constexpr unsigned kLeftoverRuleCount = 13;

// Judges one path (a file or a folder) below the data folder; `components` are its names relative
// to the data folder (none for the data folder itself).
SweepResult sweep_path(SweepContext& context, const std::filesystem::path& path,
                       const std::vector<std::string>& components);

// Every leftover at or below `prefix`, in walk order, with the ".bin" files moved after the others.
std::vector<std::filesystem::path> find_leftovers(const CleanupInput& input, SweepTime cut_off,
                                                  const std::filesystem::path& prefix);

// The piece a member/capture/track/file path names: none, or init (nullopt inside), or number n.
struct PiecePath {
    std::optional<uint32_t> number;  // empty: the init piece
};
std::optional<PiecePath> parse_piece_path(std::string_view member, std::string_view capture, std::string_view track,
                                          std::string_view file);

// "set/member/capture/track/label", label "init" or the number.
std::string piece_key(std::string_view set, std::string_view member, std::string_view capture, std::string_view track,
                      std::optional<uint32_t> number);

// The data folder and the listed, joined rooms, copied under the rooms lock.
CleanupInput cleanup_input(App& app);

}  // namespace qvn
