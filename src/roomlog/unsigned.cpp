/*
 * Carries a room's unsigned per-member logs into this PC's signed log, room by room. If there is
 * no own signed log yet, start_signed_log writes every carried record in one atomic write. If one
 * exists, complete_signed_log appends only what it lacks, guarded by the log length it read.
 * Carried records are room name and icon, removals, extension choices and order, board cards
 * turned into events, and recording records. Each room's outcome goes into a mutex-guarded map
 * that unsigned_files_may_go and unsigned_leftovers check before the cleanup may remove unsigned
 * files.
 */
#include "roomlog/unsigned.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "roomlog/event_read.hpp"
#include "roomlog/log.hpp"
#include "roomlog/record_readers.hpp"
#include "roomlog/records.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_module = "unsigned";

std::shared_ptr<const Digest> fold_all(const std::vector<Json>& records) {
    // Folds in the given order into a fresh digest; an empty list leaves the new digest as made.
    auto digest = std::make_shared<Digest>(new_digest());
    for (const Json& record : records) fold_record(*digest, record);
    return digest;
}

// Recording kinds this PC carries from its own unsigned log, and those carried from every log.
constexpr std::string_view own_recording_kinds[] = {record_kind::rec,    record_kind::rec_end, record_kind::cap,
                                                    record_kind::seg,    record_kind::want,    record_kind::layout,
                                                    record_kind::ai_del};
// set_del and set_restore are taken from any member's log with their t_us corrected by that log's
// offset. The kinds above are taken only from this PC's own log, unchanged.
constexpr std::string_view shared_recording_kinds[] = {record_kind::set_del, record_kind::set_restore};

template <size_t N>
bool is_one_of(std::string_view kind, const std::string_view (&kinds)[N]) {
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

bool is_recording_kind(std::string_view kind) {
    return is_one_of(kind, own_recording_kinds) || is_one_of(kind, shared_recording_kinds);
}

// (kind, set or capture, t_us or start_us): where equal recording records are looked for.
using RecordKey = std::tuple<std::string, std::string, int64_t>;

RecordKey record_key_of(const Json& record) {
    // The set falls back to the capture id, and the time to start_us and then 0, so cap records
    // (capture, start_us) and seg records (set, t_us) both get a key. Example:
    // {"k":"set_del","set":"s1","t_us":9} keys as ("set_del","s1",9). Records sharing a key are
    // then compared whole.
    std::string set = string_field(record, record_key::set)
                          .value_or(string_field(record, record_key::capture).value_or(std::string()));
    int64_t t = int_field(record, record_key::t_us).value_or(int_field(record, record_key::start_us).value_or(0));
    return {string_field(record, record_key::k).value_or(std::string()), std::move(set), t};
}

Json settings_json(const std::map<std::string, std::string>& settings) {
    Json out = Json::object();
    // Each setting becomes a text member; std::map keeps the keys sorted.
    for (const auto& [key, value] : settings) out[key] = value;
    return out;
}

// Frames for `records`, the first at `offset`, each next one right after the one before.
std::string encode_frames(const SigningKey& key, std::string_view room_id, uint64_t offset,
                          const std::vector<Json>& records) {
    std::string bytes;
    for (const Json& record : records) {
        // Each frame is made for the byte offset it will sit at. Example: with offset 100 and a
        // first frame of 80 bytes, the second frame is made for 180. The offset passed in must
        // therefore be the log's current length.
        std::vector<uint8_t> frame = room_log_frame(key, room_id, offset + bytes.size(), record);
        bytes.append(frame.begin(), frame.end());
    }
    return bytes;
}

enum class OwnLog { missing_or_empty, holds_bytes, unmeasurable };

OwnLog measure_own_log(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // not_found is checked before ec because a missing file is also reported through ec. Anything
    // not a regular file, or any other stat error, is unmeasurable. An empty file counts as
    // missing so a new log may replace it.
    if (status.type() == fs::file_type::not_found) return OwnLog::missing_or_empty;
    if (ec || status.type() != fs::file_type::regular) return OwnLog::unmeasurable;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return OwnLog::unmeasurable;
    return size == 0 ? OwnLog::missing_or_empty : OwnLog::holds_bytes;
}

// A new own log, in one atomic write.
UnsignedOutcome start_signed_log(const fs::path& room_folder, const fs::path& own_log, const SigningKey& key,
                                 const UnsignedRoom& room, std::string_view me, int64_t now_us,
                                 const UnsignedServices& services) {
    const UnsignedLogs logs = read_unsigned_logs(room_folder, me);
    const std::vector<Json> records = new_log_records(logs, room, me, now_us, services);
    // Nothing to carry still counts as carried, so the unsigned files may go although no log is
    // written.
    if (records.empty()) return UnsignedOutcome::carried;
    // Frames start at offset 0 because the file is missing or empty.
    const std::string bytes = encode_frames(key, room.id, 0, records);
    // On failure the room is kept, so its unsigned files stay for the next start.
    if (Status written = write_file_atomically(own_log, bytes); !written) {
        log_warn(log_module, "room {} could not start a signed log: {}", room.id, written.error());
        return UnsignedOutcome::kept;
    }
    log_info(log_module, "room {} starts a signed log with {} records from its unsigned logs", room.id,
             records.size());
    return UnsignedOutcome::carried;
}

// What the own log lacks, in one append, only while the log has the length that was read.
UnsignedOutcome complete_signed_log(const fs::path& room_folder, const fs::path& own_log, const SigningKey& key,
                                    const UnsignedRoom& room, std::string_view me, const UnsignedServices& services) {
    // The byte length of what was read from offset 0 is what the guards below compare against.
    const LogFrames signed_log = read_log_frames(own_log, 0);
    const UnsignedLogs logs = read_unsigned_logs(room_folder, me);
    const std::vector<Json> records = missing_log_records(logs, signed_log.records, room, me, services);
    if (records.empty()) return UnsignedOutcome::carried;
    // If the file grew since it was read, frames made for offset signed_log.bytes would sit at the
    // wrong place, so the room is kept and tried again. The check runs again after encoding.
    if (log_file_length(own_log) != signed_log.bytes) return UnsignedOutcome::kept;
    const std::string bytes = encode_frames(key, room.id, signed_log.bytes, records);
    if (log_file_length(own_log) != signed_log.bytes) return UnsignedOutcome::kept;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (Status appended = append_log_bytes(own_log, std::span<const uint8_t>(data, bytes.size()), LogSync::data);
        !appended) {
        log_warn(log_module, "room {} could not take its board and recording records from its unsigned logs: {}",
                 room.id, appended.error());
        return UnsignedOutcome::kept;
    }
    log_info(log_module, "room {} takes {} board and recording records from its unsigned logs", room.id,
             records.size());
    return UnsignedOutcome::carried;
}

UnsignedOutcome migrate_room(const fs::path& data_dir, const SigningKey& key, const UnsignedRoom& room,
                             std::string_view me, int64_t now_us, const UnsignedServices& services) {
    // Invite rooms and ids that safe_id refuses are never touched, and skipped keeps their files
    // from the cleanup.
    if (room.invite || !safe_id(room.id)) return UnsignedOutcome::skipped;
    const fs::path room_folder = data_dir / "rooms" / room.id;
    // The pending log is ignored here, so a room holding only a pending file reports nothing.
    if (!holds_unsigned_logs(room_folder, PendingLog::ignored)) return UnsignedOutcome::nothing;
    // The own signed log is logs/<node id>.log inside the room folder.
    const fs::path own_log = room_folder / "logs" / (std::string(me) + ".log");
    switch (measure_own_log(own_log)) {
        case OwnLog::missing_or_empty:
            return start_signed_log(room_folder, own_log, key, room, me, now_us, services);
        case OwnLog::holds_bytes:
            return complete_signed_log(room_folder, own_log, key, room, me, services);
        case OwnLog::unmeasurable:
            break;  // it may hold records: never replaced, tried again next start
    }
    return UnsignedOutcome::kept;
}

// Guards the outcome map, which the migration fills and the cleanup reads.
std::mutex outcomes_mutex;
std::map<std::string, UnsignedOutcome>& kept_outcomes() {
    // The map is created on first use and is only touched while outcomes_mutex is held.
    static std::map<std::string, UnsignedOutcome> outcomes;
    return outcomes;
}

}  // namespace

// --- Reading the unsigned logs

bool parses_as_node_id(std::string_view text) {
    // Forms that is_node_id_key accepts pass as they are. Otherwise a 64-character text is retried
    // with A-F lowered, so upper-case hex of a valid key passes. Letters G-Z stay upper case and
    // still fail, and other lengths are not retried.
    if (is_node_id_key(text)) return true;
    if (text.size() != 64) return false;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    return is_node_id_key(lower);
}

namespace {

// Each member file of the room's "logs" folder in listing order, until `use` gives false.
void visit_unsigned_log_files(const fs::path& room_folder, const std::function<bool(UnsignedFile)>& use) {
    std::error_code ec;
    fs::directory_iterator it(room_folder / "logs", ec);
    // A listing error ends the walk quietly; an absent or unreadable folder yields no files.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(unsigned_log_suffix)) continue;
        std::string member = name.substr(0, name.size() - unsigned_log_suffix.size());
        // The member is the file name without the suffix; a name whose stem is not a node id is
        // passed over.
        if (!parses_as_node_id(member)) continue;
        if (!use(UnsignedFile{std::move(member), it->path()})) return;
    }
}

}  // namespace

std::vector<UnsignedFile> unsigned_log_files(const fs::path& room_folder) {
    std::vector<UnsignedFile> files;
    // Returning true keeps the walk going, so every match is collected.
    visit_unsigned_log_files(room_folder, [&](UnsignedFile file) {
        files.push_back(std::move(file));
        return true;
    });
    return files;
}

bool holds_unsigned_logs(const fs::path& room_folder, PendingLog pending) {
    struct stat st {};
    // With PendingLog::counted a regular pending log is enough. lstat does not follow links, so a
    // link with the pending log's name does not count.
    if (pending == PendingLog::counted && ::lstat((room_folder / pending_log_name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
        return true;
    bool found = false;
    // Returning false at the first match stops the walk early.
    visit_unsigned_log_files(room_folder, [&](const UnsignedFile&) {
        found = true;
        return false;
    });
    return found;
}

std::vector<Json> read_unsigned_log(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    // An unreadable file gives no records rather than an error.
    if (!bytes) return {};
    return parse_unsigned_frames(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

UnsignedLogs read_unsigned_logs(const fs::path& room_folder, std::string_view me) {
    const std::vector<UnsignedFile> files = unsigned_log_files(room_folder);
    std::vector<Json> own;
    for (const UnsignedFile& file : files) {
        // Only a file named with exactly this PC's lowercase hex node id is its own; other
        // spellings of the same key are read as other members.
        if (file.member != me) continue;
        std::vector<Json> records = read_unsigned_log(file.path);
        own.insert(own.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    // The pending log's records follow the own file's, so a fold sees them later.
    std::vector<Json> pending = read_unsigned_log(room_folder / pending_log_name);
    own.insert(own.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    // Only the clock offsets this PC recorded for the other members are read from its own records.
    const auto offsets = fold_all(own)->offsets;

    UnsignedLogs out;
    for (const UnsignedFile& file : files) {
        if (file.member == me) continue;
        // A member with no offset recorded by this PC gets 0, so its times are used uncorrected.
        auto offset = offsets.find(file.member);
        out.logs.push_back(
            UnsignedLog{file.member, offset == offsets.end() ? 0 : offset->second, read_unsigned_log(file.path)});
    }
    // This PC's records go last, at offset 0, after every other member's log.
    out.logs.push_back(UnsignedLog{std::string(me), 0, std::move(own)});
    // digests has one entry per log, in the same order as logs.
    for (const UnsignedLog& log : out.logs) out.digests.push_back(MemberDigest{log.member, fold_all(log.records), log.offset_us});
    return out;
}

// --- Board cards

std::vector<Json> authored_board_cards(const std::vector<MemberDigest>& entries, const std::vector<std::string>& members,
                                       const UnsignedServices& services) {
    // Without a board service there are no cards to carry.
    if (!services.board) return {};
    std::vector<Json> cards = services.board(entries, members);
    // Cards whose "by" is not a text are dropped.
    std::erase_if(cards, [](const Json& card) { return !field(card, record_key::by).is_string(); });
    return cards;
}

std::map<std::string, int64_t> card_times(const std::vector<Json>& cards) {
    std::map<std::string, int64_t> times;
    for (const Json& card : cards) {
        auto id = string_field(card, "card");
        auto at = int_field(card, "at_us");
        // A card lacking either member is left out; a card id seen twice keeps the later time.
        if (id && at) times[*id] = *at;
    }
    return times;
}

Json board_card_event(const Json& card, std::set<int64_t>& ids_in_use) {
    // Example: with 500 and 501 in use, a card at 500 gets id 502, and a card without at_us starts
    // from 0. At the int64 maximum the search turns and walks down from the card's time.
    const int64_t start = int_field(card, "at_us").value_or(0);
    int64_t id = start;
    while (ids_in_use.count(id)) {
        if (id == std::numeric_limits<int64_t>::max()) {
            // No room above: the nearest free id below the card's time.
            for (id = start; ids_in_use.count(id);) --id;
            break;
        }
        ++id;
    }
    // The chosen id is reserved so later cards in the same call cannot take it.
    ids_in_use.insert(id);

    Json values = Json::object();
    // These seven card members are copied into values as field returns them.
    for (const char* key : {"card", "title", "pos", "w", "h", "gone", "md"}) values[key] = field(card, key);
    const std::string text = string_field(card, record_key::text).value_or(std::string());
    Json tags = Json::array();
    for (std::string& tag : tags_in_text(text)) tags.push_back(std::move(tag));
    // The event's time equals its id, and its target is an empty object.
    return make_event_record(id, "board", text, Json::object(), values, tags);
}

// --- Records

std::vector<std::string> removed_members(const std::vector<UnsignedLog>& logs, const std::vector<std::string>& listed) {
    std::map<std::string, std::pair<int64_t, bool>> newest;  // member -> (corrected time, removed)
    for (const UnsignedLog& log : logs) {
        for (const Json& record : log.records) {
            auto kind = string_field(record, record_key::k);
            // Only remove and admit records decide membership.
            if (kind != record_kind::remove && kind != "admit") continue;
            auto member = string_field(record, record_key::member);
            auto t = int_field(record, record_key::t_us);
            if (!member || !t) continue;
            const int64_t at = corrected_time(*t, log.offset_us);
            auto it = newest.find(*member);
            // A strictly later corrected time wins; on a tie the record seen first stays. Example:
            // a remove at 100 and an admit at 200 leave the member present.
            if (it != newest.end() && at <= it->second.first) continue;
            newest[*member] = {at, kind == record_kind::remove};
        }
    }
    // Members the room already lists as removed stay removed whatever the logs say; the set sorts
    // the result and drops duplicates.
    std::set<std::string> removed(listed.begin(), listed.end());
    for (const auto& [member, kept] : newest) {
        if (kept.second) removed.insert(member);
    }
    return {removed.begin(), removed.end()};
}

std::vector<Json> read_unsigned_records(const std::vector<UnsignedLog>& logs, std::string_view me,
                                        const std::vector<Json>* signed_records) {
    // Signed recording records are indexed by key so that an unsigned record equal to one of them
    // is not carried again.
    std::map<RecordKey, std::vector<const Json*>> index;
    if (signed_records) {
        for (const Json& record : *signed_records) {
            auto kind = string_field(record, record_key::k);
            if (kind && is_recording_kind(*kind)) index[record_key_of(record)].push_back(&record);
        }
    }
    std::deque<Json> taken;  // stable addresses for the index
    for (const UnsignedLog& log : logs) {
        for (const Json& record : log.records) {
            auto kind = string_field(record, record_key::k);
            if (!kind) continue;
            Json candidate;
            // Own-only kinds in other members' logs are skipped, as are kinds in neither list.
            if (log.member == me && is_one_of(*kind, own_recording_kinds)) {
                candidate = record;
            } else if (is_one_of(*kind, shared_recording_kinds)) {
                // The record is copied, then its time corrected, so the key and comparison use
                // corrected times.
                candidate = record;
                if (auto t = int_field(record, record_key::t_us))
                    candidate[record_key::t_us] = corrected_time(*t, log.offset_us);
            } else {
                continue;
            }
            std::vector<const Json*>& listed = index[record_key_of(candidate)];
            // A record is skipped when an equal one sits under the same key, whether signed or
            // taken earlier from another log. So the same set_del written by two members is
            // carried once.
            if (std::any_of(listed.begin(), listed.end(), [&](const Json* r) { return same_value(*r, candidate); }))
                continue;
            taken.push_back(std::move(candidate));
            listed.push_back(&taken.back());
        }
    }
    // The result keeps log order: other members first, then this PC, as read_unsigned_logs orders
    // them.
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<Json> new_log_records(const UnsignedLogs& unsigned_logs, const UnsignedRoom& room, std::string_view me,
                                  int64_t now_us, const UnsignedServices& services) {
    const std::vector<MemberDigest>& digests = unsigned_logs.digests;
    std::vector<Json> records;
    // The new log's order is room name, icon, removals, extension records and their order, board
    // card events, then recording records.
    if (auto name = newest_log_value(digests, &Digest::name)) records.push_back(make_room_name_record(name->second, name->first));
    if (auto icon = newest_log_value(digests, &Digest::icon)) records.push_back(make_room_icon_record(icon->second, icon->first));
    // Each removal is stamped with now_us rather than a logged time.
    for (const std::string& member : removed_members(unsigned_logs.logs, room.removed))
        records.push_back(make_remove_record(member, now_us));

    const auto choices = merge_room_choices(digests, ChoiceSource::all);
    const auto order = latest_plugin_order(digests);
    if (!choices.empty() || order) {
        // Extensions are described only when there is a choice or order to carry; a choice for an
        // extension not described is dropped.
        const std::vector<DescribedExtension> described = services.extensions ? services.extensions()
                                                                              : std::vector<DescribedExtension>{};
        for (const auto& [id, choice] : choices) {
            auto extension = std::find_if(described.begin(), described.end(),
                                          [&](const DescribedExtension& e) { return e.id == id; });
            if (extension == described.end()) continue;
            std::optional<std::string_view> runner;
            // A runner is kept only when the extension runs and the choice names one.
            if (extension->runs && choice.runner) runner = *choice.runner;
            records.push_back(make_plugin_record(id, choice.on, extension->version, runner,
                                                 settings_json(choice.settings), choice.t_us));
        }
        if (order) records.push_back(make_plugin_order_record(effective_plugin_order(order->order, described), order->t_us));
    }

    std::set<int64_t> ids_in_use;
    for (const Json& card : authored_board_cards(digests, room.members, services))
        records.push_back(board_card_event(card, ids_in_use));

    // nullptr means there are no signed records to compare, so only duplicates among the unsigned
    // logs are left out.
    std::vector<Json> recordings = read_unsigned_records(unsigned_logs.logs, me, nullptr);
    records.insert(records.end(), std::make_move_iterator(recordings.begin()), std::make_move_iterator(recordings.end()));
    return records;
}

std::vector<Json> missing_log_records(const UnsignedLogs& unsigned_logs, const std::vector<Json>& signed_records,
                                      const UnsignedRoom& room, std::string_view me, const UnsignedServices& services) {
    // The signed log's own cards, as the board service reports them, give the times compared
    // against below.
    const std::shared_ptr<const Digest> own = fold_all(signed_records);
    const std::vector<MemberDigest> own_entry{MemberDigest{std::string(me), own, 0}};
    const std::map<std::string, int64_t> times = card_times(authored_board_cards(own_entry, room.members, services));

    std::set<int64_t> ids_in_use;
    // Ids of signed events are reserved so the new board events cannot reuse them.
    for (const Shared<Json>& event : own->events) {
        if (auto id = int_field(*event, record_key::id)) ids_in_use.insert(*id);
    }
    std::vector<Json> records;
    for (const Json& card : authored_board_cards(unsigned_logs.digests, room.members, services)) {
        auto id = string_field(card, "card");
        if (id) {
            auto signed_time = times.find(*id);
            auto at = int_field(card, "at_us");
            // A card already in the signed log is carried only when its unsigned at_us is newer; a
            // card without an id is always carried.
            if (signed_time != times.end() && !(at && *at > signed_time->second)) continue;
        }
        records.push_back(board_card_event(card, ids_in_use));
    }
    // Recording records equal to signed ones are left out.
    std::vector<Json> recordings = read_unsigned_records(unsigned_logs.logs, me, &signed_records);
    records.insert(records.end(), std::make_move_iterator(recordings.begin()), std::make_move_iterator(recordings.end()));
    return records;
}

// --- The migration

std::vector<RoomMigration> migrate_unsigned_logs(const fs::path& data_dir, const SigningKey& key,
                                                 const std::vector<UnsignedRoom>& rooms, int64_t now_us,
                                                 const UnsignedServices& services) {
    // This PC's node id names its own log in every room.
    const std::string me = key.node_id();
    std::vector<RoomMigration> outcomes;
    for (const UnsignedRoom& room : rooms) {
        // One outcome per listed room, in list order, with duplicates included.
        outcomes.push_back(RoomMigration{room.id, migrate_room(data_dir, key, room, me, now_us, services)});
    }
    return outcomes;
}

void start_unsigned_migration(const fs::path& data_dir, const SigningKey& key, const std::vector<UnsignedRoom>& rooms,
                              const UnsignedServices& services) {
    // The migration's now is the corrected current time.
    keep_unsigned_outcomes(migrate_unsigned_logs(data_dir, key, rooms, corrected_now_us(), services));
}

// --- Hand-over to the cleanup

void keep_unsigned_outcomes(const std::vector<RoomMigration>& outcomes) {
    std::lock_guard lock(outcomes_mutex);
    auto& kept = kept_outcomes();
    // Each call replaces every outcome kept by an earlier call.
    kept.clear();
    // A room listed twice keeps its files when either visit could not finish.
    for (const RoomMigration& room : outcomes) {
        auto [it, added] = kept.try_emplace(room.room, room.outcome);
        // Example: a room seen as carried and then kept ends kept, while carried then nothing
        // stays carried.
        if (!added && (room.outcome == UnsignedOutcome::kept || room.outcome == UnsignedOutcome::skipped))
            it->second = room.outcome;
    }
}

bool unsigned_files_may_go(std::string_view room_id) {
    std::lock_guard lock(outcomes_mutex);
    auto& kept = kept_outcomes();
    auto it = kept.find(std::string(room_id));
    // A room with no kept outcome, or one kept or skipped, may not lose its unsigned files.
    return it != kept.end() &&
           (it->second == UnsignedOutcome::carried || it->second == UnsignedOutcome::nothing);
}

bool unsigned_leftovers(const fs::path& data_dir, const std::vector<std::string>& room_ids,
                        const CleanupStarter& start_cleanup) {
    // Without a cleanup starter nothing is started.
    if (!start_cleanup) return false;
    for (const std::string& id : room_ids) {
        if (!safe_id(id) || !unsigned_files_may_go(id)) continue;
        if (!holds_unsigned_logs(data_dir / "rooms" / id, PendingLog::ignored)) continue;
        // The first room that may go and still holds unsigned logs starts one cleanup of the whole
        // rooms folder for files older than unsigned_cleanup_age. Later rooms are not checked.
        start_cleanup(std::chrono::system_clock::now() - unsigned_cleanup_age, data_dir / "rooms",
                      unsigned_cleanup_reason);
        return true;
    }
    return false;
}

}  // namespace qvn
