#pragma once
// Room logs: one append-only file of signed frames per member and room.
//
// A frame is: u32 LE payload length L (at least 64), u32 LE CRC-32 of the payload, then the payload:
// the 64-byte Ed25519 signature followed by the record's compact JSON text. The signature covers
// log_domain_text, the room id, one 0x00 byte, the frame's own offset in the author's log (u64 LE)
// and the record text, so a frame cannot be moved to another place, log or room.
//
// Appends to any room log run under the App's one room-log lock; that lock is the caller's. Reading
// and verifying take no lock: an append only adds bytes after the end, and an incomplete frame at
// the end is never returned or counted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "roomlog/signing.hpp"

namespace qvn {

// Frozen: every log ever written signs these 17 bytes (16 ASCII characters and a 0x00). Changing
// them makes every existing room unreadable.
inline constexpr std::string_view log_domain_text{"qo-mirrowen/log1\0", 17};
static_assert(log_domain_text.size() == 17);

inline constexpr size_t log_frame_header_size = 8;
inline constexpr size_t log_signature_size = 64;
inline constexpr uint32_t log_min_payload = 64;

// The pull exchange: the serving side reads this much, and extends the chunk to the end of its
// first frame only when that frame's payload is at most pull_extend_max_payload.
inline constexpr uint64_t pull_chunk_bytes = 0x100000;
inline constexpr uint64_t pull_extend_max_payload = 0x1FFFFF8;
// A puller asks again (from its new length) after an answer longer than this.
inline constexpr uint64_t pull_again_above = 0xFFFFF;

enum class LogSync {
    none,  // pulled copies: the author still has the bytes
    data,  // this PC's own log: fdatasync before returning, so peers never copy a tail a power loss can undo
};

// The bytes that are signed for a frame (never stored).
std::vector<uint8_t> log_signed_message(std::string_view room_id, uint64_t offset, std::string_view record_text);

// One whole frame for `record` at `offset` of the author's log. Never fails.
std::vector<uint8_t> room_log_frame(const SigningKey& key, std::string_view room_id, uint64_t offset,
                                    const Json& record);
// The same for a record already written as text (its bytes are signed and stored as they are).
std::vector<uint8_t> room_log_frame_text(const SigningKey& key, std::string_view room_id, uint64_t offset,
                                         std::string_view record_text);

// Every append below refuses once the data folder is closed (base/exit_phase.hpp).

// Appends whole frames at the end of the file, creating it and its folders. A failed write (or a
// failed flush with LogSync::data) puts the file back to its length before the call.
Status append_log_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        LogSync sync = LogSync::none);

// This PC's own append: measures the file's length, signs `record` for (room, that length), and
// appends the frame, all through one open file. The caller holds the room-log lock. Gives the
// offset at which the new frame starts.
Result<uint64_t> append_room_log_record(const std::filesystem::path& path, const SigningKey& key,
                                        std::string_view room_id, const Json& record,
                                        LogSync sync = LogSync::data);

// The length of a log file, 0 when it is missing or cannot be measured.
uint64_t log_file_length(const std::filesystem::path& path);

struct LogFrames {
    std::vector<Json> records;
    uint64_t bytes = 0;  // counted from `from` to the end of the last record returned
    // Where (counted from `from`) records nested deeper than json_max_depth start: they stay in
    // the log, and stand in `records` as null.
    std::vector<uint64_t> too_deep;
};

// Records of the whole, well-formed frames from `from` on (length, CRC and JSON checked;
// signatures are not: a local log holds only frames signed here or verified on arrival). Stops at
// the first bad or incomplete frame, or after `max_records`. Never fails: a missing file gives none.
LogFrames read_log_frames(const std::filesystem::path& path, uint64_t from,
                          std::optional<uint64_t> max_records = std::nullopt);

// The same walk over bytes already in memory.
LogFrames parse_log_frames(std::span<const uint8_t> bytes, std::optional<uint64_t> max_records = std::nullopt);

// For readers that check each record's JSON themselves while they read it: the record texts of
// the whole frames at the start of `bytes` (length and CRC checked), in order, until `use` gives
// false. Gives where the last frame that `use` took ends.
uint64_t walk_log_record_texts(std::span<const uint8_t> bytes, const std::function<bool(std::string_view)>& use);

struct LogRepair {
    uint64_t length = 0;         // the file's length afterwards (0 when it could not be opened)
    bool from_was_boundary = true;  // false: `from` was not the end of a run of whole frames from 0
    uint64_t valid = 0;          // where the whole, valid frames end
    uint64_t cut = 0;            // bytes removed from the end
    Status kept;                 // an error: the bytes after `valid` could not be kept, so none were cut
};

// True when the file holds at `offset` one whole, valid frame (length, CRC and JSON checked) that
// ends exactly at `end` and whose stored CRC is `crc`.
bool log_frame_ends_at(const std::filesystem::path& path, uint64_t offset, uint64_t end, uint32_t crc);

// Where a repair's `from` comes from.
enum class RepairStart {
    unchecked,  // a count of unknown standing: trusted only when the frames from 0 end exactly there
    checked,    // the caller found the frame that ends there (the digest head's mark): not walked again
};

// Start-up: cuts whatever follows the last whole frame read from `from`. An unchecked `from` is
// trusted only when the frames from 0 end exactly there; otherwise the walk starts at 0, so a
// stale count never makes the cut destroy good frames. Never makes a file longer, never creates one.
// With `keep_cut_as`, the bytes to be cut are first written there (a damaged frame can be
// followed by intact ones that only their author can place again); when that fails the log is
// left as it is.
LogRepair repair_log_tail(const std::filesystem::path& path, uint64_t from,
                          const std::filesystem::path& keep_cut_as = {},
                          RepairStart start = RepairStart::unchecked);

// Length of the prefix of `bytes` made of whole frames that pass every check, signatures of
// (room id, base + position) by `author` included. Stops at the first frame that fails.
uint64_t verify_log_frames(std::span<const uint8_t> bytes, uint64_t base, std::string_view room_id,
                           const PublicKey& author);

// Ends of the leading run of whole frames in `bytes` that pass every check but the signature, in
// order: places where the bytes can be split for verifying the parts at once.
std::vector<uint64_t> log_frame_ends(std::span<const uint8_t> bytes);

// Frames of the older unsigned logs: header, then the record text alone. Records before the first
// bad frame.
std::vector<Json> parse_unsigned_frames(std::span<const uint8_t> bytes);

// --- The pull exchange

// Serving side: how many bytes of the log from the position of `head` to send, given `head`, the
// first (at most pull_chunk_bytes) bytes read there, and the bytes left in the file from there.
uint64_t pull_answer_length(std::span<const uint8_t> head, uint64_t bytes_left);

// Serving side: the answer to a pull of the log at `path` from `from`, read by the rule above. A
// missing file, or `from` at or past the end, gives no bytes. For a log appended with
// LogSync::data in this process, only bytes already flushed are sent.
Result<std::vector<uint8_t>> read_pull_answer(const std::filesystem::path& path, uint64_t from);

// Puller: true when an answer of this many bytes calls for another pull.
bool pull_wants_more(uint64_t answer_bytes);

// Puller, under the room-log lock: appends the verified `prefix` only while the local copy still
// has `expected_length` bytes (a missing file only when it is 0). False when nothing was appended
// because the length had changed.
Result<bool> append_verified_prefix(const std::filesystem::path& path, uint64_t expected_length,
                                    std::span<const uint8_t> prefix);

}  // namespace qvn
