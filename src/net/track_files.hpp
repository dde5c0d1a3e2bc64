#pragma once
// A recorded track as it lies on disk: "init.mp4" and the numbered pieces, the one being written
// still under its ".part" name. Turns a track folder into the files to play or copy in order,
// tells how many bytes of it can be streamed now, reads a byte range across such a list taken as
// one stream, and names a recording's thumbnail file.
//
// Complete pieces come from the cached folder listing; only the growing piece (the ".part" file
// of the number after the last listed one) is looked up on disk, each time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "rooms/views.hpp"

namespace qvn {

struct App;

struct TrackFile {
    std::filesystem::path path;
    uint64_t size = 0;
    bool operator==(const TrackFile&) const = default;
};

// The init segment, then the pieces to play in rising number: not live, the leading run without a
// gap; live, the trailing run of at most 7. The growing piece counts as the number after the last
// listed one. Empty when the folder has no "init.mp4".
std::vector<TrackFile> track_piece_list(const std::filesystem::path& folder, bool live);

// track_piece_list (not live) of a player's track folder; empty when the ids name no folder.
std::vector<TrackFile> track_files(const App& app, std::string_view room_id, const RecordingPlayer& player,
                                   std::string_view capture, std::string_view track);

// (bytes that can be streamed now, whether a piece is being written): init.mp4 and the leading run,
// plus the growing piece when the run holds every listed piece.
std::pair<uint64_t, bool> track_stream_size(const std::filesystem::path& folder);
std::pair<uint64_t, bool> track_stream_size(const App& app, std::string_view room_id, const RecordingPlayer& player,
                                            std::string_view capture, std::string_view track);

// [start, start + length) of the files taken as one stream, each counting with its listed size.
// A listed ".part" that cannot be opened is tried under its final name. All of the range that the
// listed sizes cover, or the error of the first file that fails; never a part of it.
Result<std::string> read_pieces_range(const std::vector<TrackFile>& files, uint64_t start, uint64_t length);

// <room folder>/thumbs/<recording id>.16x9.jpg
std::filesystem::path thumbnail_path(const std::filesystem::path& room_folder, std::string_view recording_id);

}  // namespace qvn
