#pragma once
// From ffmpeg's fragmented MP4 output to pieces on disk: the output reader accepts ffmpeg's
// connection for one track, the splitter cuts the stream into the init segment and moof+mdat
// fragments, and the piece writer groups fragments into numbered pieces (at most 4 fragments
// each) written under their ".part" name with a running SHA-256, renamed when finished, with the
// rec, cap and seg records appended to this PC's log of the room.
//
// What the writer needs of the application (session, digest, room log, listing cache) comes in
// through PieceEnv, so it runs the same against the App and against a test's fakes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "record/capture_state.hpp"
#include "record/media.hpp"

namespace qvn {

// --- Splitting the stream

struct MediaChunk {
    enum class Kind { init, fragment };
    Kind kind = Kind::fragment;
    std::vector<uint8_t> bytes;  // the init boxes, or one moof box followed by its mdat box
};

// Any single box of the stream larger than this is taken as a broken stream: the splitter would
// otherwise buffer whatever size a header claims.
inline constexpr uint64_t max_stream_box_size = 512ull << 20;

struct FragmentSplitter {
    std::vector<uint8_t> pending;                    // received, not yet consumed
    std::vector<uint8_t> init;                       // top-level boxes before the first moof
    bool init_done = false;
    std::optional<std::vector<uint8_t>> pending_moof;  // a whole moof that has not met its mdat
};

// Appends `bytes` and answers the complete chunks in stream order, or an error for a malformed box
// (size below its header, or above max_stream_box_size); on an error nothing is emitted.
Result<std::vector<MediaChunk>> split_fragments(FragmentSplitter& splitter, Bytes bytes);

// --- The application as the piece writer sees it

// The open recording session, as far as the piece writer reads it.
struct SessionView {
    std::string room_id;
    std::optional<std::string> set;  // the recording id
    std::string by;                  // who started it
    std::optional<std::string> of;   // the reviewed recording of a debrief
    bool debrief = false;
};

struct PieceEnv {
    std::filesystem::path data_dir;
    std::string member_id;  // this PC's node id, 64 lowercase hex
    // The open session, read under the session lock; none outside a session.
    std::function<std::optional<SessionView>()> session;
    // Whether this PC's own digest of the room shows the recording as open.
    std::function<bool(const std::string& room, const std::string& set)> set_is_open;
    std::function<void(const std::string& room, const Json& record)> append_room_record;
    std::function<void(const std::filesystem::path& folder)> forget_listing;
    // Held while a writer looks at the digest and appends rec, so the two tracks never both do.
    std::shared_ptr<std::mutex> record_lock = std::make_shared<std::mutex>();
    CaptureCounters* counters = nullptr;
    // The recorder's last_picture_at = now (the progress reader saw a new picture).
    std::function<void()> picture_arrived;
};

// --- The piece writer

// The InitInfo of an init segment: {"size", "sha256"}.
Json init_info_of(Bytes init);

// Takes one chunk of the track's output: an init chunk replaces the track's timescales, InitInfo
// and init bytes; a fragment goes to piece_writer.
void take_media_chunk(CapturePart& part, const PieceEnv& env, int track, const MediaChunk& chunk);

// Writes one fragment of the track (track 0 "v", 1 "m"). Called only by that track's reader.
void piece_writer(CapturePart& part, const PieceEnv& env, int track, Bytes fragment);

// Closes the open piece of `state` (the caller holds the track's lock): renames it into place and
// appends its seg record, or deletes it when it holds no whole fragment.
void finish_piece(CapturePart& part, const PieceEnv& env, int track, TrackState& state, bool next_follows,
                  int64_t next_t_us);

// Deletes the pieces numbered below n - 6 of a standby track folder (finished or ".part");
// does nothing outside a standby capture.
void prune_standby_pieces(const std::filesystem::path& folder, uint32_t n);
// Deletes the member's other standby captures (folders named by 1 to 20 digits) beside the new
// capture whose track folder is given; does nothing outside a standby capture.
void prune_standby_captures(const std::filesystem::path& track_folder);

// --- Threads of a part

// Thread body: accepts ffmpeg's connection on `listen_fd` (polling every 20 ms until the part
// stops), reads it to its end through the splitter and the piece writer, finishes the last piece
// and, unless the part is stopping, sets its encoder-ended flag. Closes `listen_fd`.
void output_reader(std::shared_ptr<CapturePart> part, const PieceEnv& env, int track, int listen_fd);

// ffmpeg's "-progress pipe:1" report, one line at a time.
struct ProgressState {
    uint64_t frame = 0;
    uint64_t dup_frames = 0;
};
void progress_line(CapturePart& part, const PieceEnv& env, ProgressState& state, std::string_view line);
// Thread body: reads the report from `fd` to its end and closes it.
void progress_reader(std::shared_ptr<CapturePart> part, const PieceEnv& env, int fd);

// Size and SHA-256 of a file, read through once.
struct FileHash {
    uint64_t size = 0;
    std::string sha256;
};
Result<FileHash> hash_file(const std::filesystem::path& path);

}  // namespace qvn
