#pragma once
// Rooms kept by older versions in unsigned logs: one "<member id>.bin" per member in the room's
// "logs" folder and "pending.bin" in the room folder, each a run of unsigned frames. At every
// start, before anything else writes a room log, what they hold is turned into signed records of
// this PC's own log of the room:
//
// - no own log yet (or an empty one): a new log, written in one atomic write, with the room's name
//   and icon, the removed members, the extension choices and order, the game-plan cards and the
//   recording records;
// - an own log that holds records: one append of what it still lacks (game-plan cards that are new
//   or newer, recording records it does not hold), made only while the log still has the length
//   that was read.
//
// Nothing is kept between starts: each start looks at the files again. The unsigned files stay
// until the data-folder cleanup takes them, and it may take only those of rooms whose migration
// finished at this start (unsigned_files_may_go): a room that failed keeps its files for the next
// try.
//
// Logged with the module "unsigned".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/saturating.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/member_digest.hpp"
#include "roomlog/signing.hpp"

namespace qvn {

inline constexpr std::string_view pending_log_name = "pending.bin";
inline constexpr std::string_view unsigned_log_suffix = ".bin";

// One unsigned log as the migration holds it.
struct UnsignedLog {
    std::string member;      // as the file name writes it; this PC's member id for its own log
    int64_t offset_us = 0;   // the member's clock offset as this PC recorded it; 0 for this PC
    std::vector<Json> records;
};

struct UnsignedLogs {
    std::vector<UnsignedLog> logs;     // the other members' files in listing order, this PC's last
    std::vector<MemberDigest> digests;  // each log folded, in the same order
};

// A room of rooms.json as the migration reads it.
struct UnsignedRoom {
    std::string id;
    std::vector<std::string> members;
    std::vector<std::string> removed;
    bool invite = false;  // a join still waiting for approval: never migrated, never cleaned
};

// One extension as the extension host describes it.
struct DescribedExtension {
    std::string id;
    std::string version;
    bool runs = false;
};

// What the migration needs of the floors above it; the start-up plugs them in.
struct UnsignedServices {
    // The room's game-plan cards, built from the events of the logs with the room's members.
    std::function<std::vector<Json>(const std::vector<MemberDigest>&, const std::vector<std::string>&)> board;
    // The described extensions in their default order. Asked only for a room with choices or an
    // order to carry over (describing starts a process).
    std::function<std::vector<DescribedExtension>()> extensions;
};

// --- Reading the unsigned logs

struct UnsignedFile {
    std::string member;  // the file name without ".bin", exactly as written
    std::filesystem::path path;
};

// True when the text names a node id: 64 hexadecimal characters of either letter case, or the
// 52-character base32 form, holding a valid Ed25519 key.
bool parses_as_node_id(std::string_view text);

// The member files of the room's "logs" folder ("<node id>.bin", the suffix in lower case), in
// listing order; empty when the folder is missing or cannot be listed. "pending.bin" is not one.
std::vector<UnsignedFile> unsigned_log_files(const std::filesystem::path& room_folder);

// The one test of whether a room still holds unsigned logs of older versions: a member's file
// (as unsigned_log_files lists them) or, counted, "pending.bin" as a plain file. The migration
// carries over only rooms with a member's file; the data-folder sweep counts "pending.bin" too,
// since the signed logs may not yet hold what it records.
enum class PendingLog { ignored, counted };
bool holds_unsigned_logs(const std::filesystem::path& room_folder, PendingLog pending);

// The file's records up to its first cut or damaged frame; none when it cannot be read.
std::vector<Json> read_unsigned_log(const std::filesystem::path& path);

// The other members' logs, each with the offset this PC's own records give for it, then this
// PC's own log: its ".bin" files named exactly `me`, then "pending.bin".
UnsignedLogs read_unsigned_logs(const std::filesystem::path& room_folder, std::string_view me);

// --- Merging the logs' values (each entry: member, digest, offset_us)

// A time of a member's log on this PC's clock.
constexpr int64_t corrected_time(int64_t t_us, int64_t offset_us) { return sub_saturating(t_us, offset_us); }

// The newest (corrected time, text) of a digest field such as &Digest::name: the greatest
// corrected time, then the greater member id, then the greater text; on full equality the later
// entry. None when no entry has the field.
template <class Entry>
std::optional<TimedText> newest_log_value(const std::vector<Entry>& entries, std::optional<TimedText> Digest::*field) {
    std::optional<std::tuple<int64_t, std::string_view, std::string_view>> best;
    for (const Entry& entry : entries) {
        const auto& slot = (*entry.digest).*field;
        if (!slot) continue;
        std::tuple<int64_t, std::string_view, std::string_view> candidate{
            corrected_time(slot->first, entry.offset_us), entry.member, slot->second};
        if (!best || candidate >= *best) best = candidate;
    }
    if (!best) return std::nullopt;
    return TimedText{std::get<0>(*best), std::string(std::get<2>(*best))};
}

// --- Board cards

// The cards of build_board over the entries' events that a board event wrote (those with "by").
std::vector<Json> authored_board_cards(const std::vector<MemberDigest>& entries, const std::vector<std::string>& members,
                                       const UnsignedServices& services);

// Card id -> "at_us" of the cards that have both; a later card replaces an earlier one.
std::map<std::string, int64_t> card_times(const std::vector<Json>& cards);

// The board event that carries the card into a log: its id is the first free one from the card's
// "at_us" (0 without one) up, and is added to `ids_in_use`.
Json board_card_event(const Json& card, std::set<int64_t>& ids_in_use);

// --- Records

// The removed members: those whose newest admit or remove record (by corrected time, the first
// of equal ones kept) is a remove, and those rooms.json lists as removed; ascending, once each.
std::vector<std::string> removed_members(const std::vector<UnsignedLog>& logs, const std::vector<std::string>& listed);

// The recording records to carry: this PC's own rec, rec_end, cap, seg, want, layout and ai_del
// records unchanged, and every log's set_del and set_restore with "t_us" on this PC's clock;
// each left out when `signed_records` (or an earlier candidate) holds an equal record under the
// same (kind, set or capture, time).
std::vector<Json> read_unsigned_records(const std::vector<UnsignedLog>& logs, std::string_view me,
                                        const std::vector<Json>* signed_records);

// The records of a new signed log, in order: name, icon, removals, extension choices, extension
// order, board cards, recording records. `now_us` is the time of the remove records.
std::vector<Json> new_log_records(const UnsignedLogs& unsigned_logs, const UnsignedRoom& room, std::string_view me,
                                  int64_t now_us, const UnsignedServices& services);

// What an existing own log (its records given) still lacks: new or newer board cards, then the
// recording records it does not hold.
std::vector<Json> missing_log_records(const UnsignedLogs& unsigned_logs, const std::vector<Json>& signed_records,
                                      const UnsignedRoom& room, std::string_view me, const UnsignedServices& services);

// --- The migration

enum class UnsignedOutcome {
    skipped,   // a room waiting for a join approval
    nothing,   // no member's ".bin" file
    carried,   // written, or nothing was missing
    kept,      // could not be written, or the own log changed or could not be read: tried again next start
};

struct RoomMigration {
    std::string room;
    UnsignedOutcome outcome = UnsignedOutcome::nothing;
};

// Every room in list order; a room's failure never stops the next one. Writes without the
// room-log lock: it runs before any other writer of room logs exists.
std::vector<RoomMigration> migrate_unsigned_logs(const std::filesystem::path& data_dir, const SigningKey& key,
                                                 const std::vector<UnsignedRoom>& rooms, int64_t now_us,
                                                 const UnsignedServices& services);

// The start-up's call: migrate_unsigned_logs at the corrected time now, its outcomes kept for the
// cleanup of this process.
void start_unsigned_migration(const std::filesystem::path& data_dir, const SigningKey& key,
                              const std::vector<UnsignedRoom>& rooms, const UnsignedServices& services);

// --- Hand-over to the data-folder cleanup

// Replaces the outcomes the cleanup goes by (start_unsigned_migration sets them).
void keep_unsigned_outcomes(const std::vector<RoomMigration>& outcomes);

// The cleanup's question before it takes a room's unsigned files ("<member>.bin", "pending.bin"):
// true only for a listed room, not waiting for approval, whose migration at this start finished
// or found no member's file.
bool unsigned_files_may_go(std::string_view room_id);

inline constexpr std::string_view unsigned_cleanup_reason = "after the signed logs started";
inline constexpr std::chrono::seconds unsigned_cleanup_age{86400};

// Starts one background sweep of `folder`; files older than `cut_off` may go.
using CleanupStarter = std::function<void(std::chrono::system_clock::time_point cut_off,
                                          const std::filesystem::path& folder, std::string_view reason)>;

// Once, after the start-up: for the first of `room_ids` (the rooms not waiting for approval, in
// list order) that still has a member's ".bin" file and whose files may go, starts the cleanup of
// <data>/rooms with the cut-off one day ago. True when it started one.
bool unsigned_leftovers(const std::filesystem::path& data_dir, const std::vector<std::string>& room_ids,
                        const CleanupStarter& start_cleanup);

}  // namespace qvn
