#pragma once
// Digests: the state of a room as one member's log tells it, the fold of every record of that log
// in append order. Digests are cached in the App and stored in digest files beside the logs
// (rooms/<room>/digests/<member>.json: a head line, a line feed, then the digest as JSON), so a
// log is folded from its start only once.
//
// A digest handed to readers is shared and read-only. The large values inside it (recording
// parts and their piece lists, event entries, party lists) are shared too, so copying a digest
// before a fold costs one reference per entry, and the fold copies only what it changes.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn {

// --- Shared values with copy on write

// True when `p` is the only reference left, so the value may change in place. The count is read
// relaxed; the fence pairs it with the release of the holder that dropped its reference last, so
// that holder's reads happen before our writes. ThreadSanitizer does not model fences, so under
// it every change copies (same results, no false reports).
template <class T>
bool sole_owner(const std::shared_ptr<T>& p) {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
#endif
}

// A reference-counted value. Copies share it; `edit` gives a private copy first when another
// holder still shares it, so earlier copies never see a change.
template <class T>
class Shared {
public:
    Shared() : p_(std::make_shared<T>()) {}
    explicit Shared(T value) : p_(std::make_shared<T>(std::move(value))) {}

    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_.get(); }
    const T& get() const { return *p_; }

    T& edit() {
        if (!sole_owner(p_)) p_ = std::make_shared<T>(*p_);
        return *p_;
    }

    bool shares_with(const Shared& other) const { return p_ == other.p_; }

private:
    std::shared_ptr<T> p_;
};

// --- Recording entries

// (capture id, series, n): one piece of a Part.
// One recorded piece as its "seg" record gives it.
struct Seg {
    std::string capture;
    std::string series;
    uint32_t n = 0;
    int64_t t_us = 0;
    int64_t d_us = 0;
    uint64_t size = 0;
    std::string sha256;
};

struct PieceKey {
    std::string capture;
    std::string series;
    uint32_t n = 0;
    bool operator==(const PieceKey&) const = default;
};
struct PieceKeyHash {
    size_t operator()(const PieceKey& key) const noexcept;
};

// Pairs are indexed by track: 0 for "v" (picture with game sound), 1 for "m" (microphone).
size_t track_index(std::string_view series);

struct Tally {
    std::vector<std::string> captures;                       // capture ids with pieces, first piece order
    std::vector<std::pair<std::string, std::string>> kinds;  // (capture id, series), first piece order
    std::array<uint64_t, 2> count{0, 0};
    uint64_t bytes = 0;
    std::array<std::optional<int64_t>, 2> ends;   // largest t_us + d_us per track
    std::array<std::vector<uint32_t>, 2> lu;      // loudness histograms (empty, or 71 bins and up)
    bool operator==(const Tally&) const = default;
};

struct Part {
    int64_t start_us = 0;
    std::optional<int64_t> end_us;
    bool ended = false;
    Shared<std::vector<Seg>> segs;
    Tally tally;
    std::unordered_set<PieceKey, PieceKeyHash> seen;  // in memory only
};

Part new_part(int64_t start_us);
void reopen_part(Part& part);
void close_part(Part& part, std::optional<int64_t> end_us);
// Adds the piece unless its key is already in the Part; takes the loudness values from `record`.
// The Part handle is made private first.
bool add_seg(Shared<Part>& part, const Seg& seg, const Json& record);
void tally_add_seg(Tally& tally, const Seg& seg);
void tally_add_loudness(Tally& tally, std::string_view series, const Json& record);
void rebuild_seen(Part& part);

// --- Extension entries

struct JobOutcome {
    enum class Kind { Claimed, Done, Failed, Retry };
    Kind kind = Kind::Done;
    int64_t run = 0;     // Claimed
    std::string error;   // Failed
    bool operator==(const JobOutcome&) const = default;
};

struct DoneRun {
    int64_t t_us = 0;
    int64_t run = 0;
    Json tags;
};
struct TrackLatest {
    int64_t t_us = 0;
    std::string job;  // the full job key
    JobOutcome outcome;
};
struct TrackProgress {
    int64_t t_us = 0;
    int64_t run = 0;
    double fraction = 0;
};

struct Track {
    std::vector<DoneRun> done;
    std::optional<TrackLatest> latest;
    uint32_t unfinished = 0;
    std::optional<TrackProgress> progress;
};

struct Choice {
    int64_t t = 0;
    bool on = false;
    std::optional<std::string> runner;
    std::map<std::string, std::string> settings;
    bool operator==(const Choice&) const = default;
};

// (extension id, file key).
using TrackKey = std::pair<std::string, std::string>;
struct TrackKeyHash {
    size_t operator()(const TrackKey& key) const noexcept;
};

std::optional<JobOutcome> job_outcome_from_state(std::string_view state, int64_t run, const Json& error);
void track_apply_outcome(Track& track, int64_t t_us, int64_t run, const std::string& job_key,
                         const JobOutcome& outcome, const Json& tags);
void track_apply_progress(Track& track, int64_t t_us, int64_t run, double x);
bool job_rows_update(Json& row, const Json& record);
Choice choice_from_plugin_record(const Json& record, int64_t t_us);

// --- Member and view entries

struct Profile {
    std::optional<uint64_t> color;
    std::string avatar;  // "" for none
    bool operator==(const Profile&) const = default;
};

struct ViewInfo {
    std::string name;
    std::string by;
    std::optional<std::string> title;
    bool operator==(const ViewInfo&) const = default;
};

// --- The digest

using TimedText = std::pair<int64_t, std::string>;

// Offset and CRC of the last folded frame: lets a digest file be checked against its log.
struct FrameMark {
    uint64_t offset = 0;
    uint32_t crc = 0;
    bool operator==(const FrameMark&) const = default;
};

struct Digest {
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::optional<std::optional<ViewInfo>> first_view;
    std::optional<Json> last_rec;
    std::map<std::string, Shared<Part>> parts;
    std::unordered_map<std::string, Json> caps;
    std::set<std::string> recs;
    std::unordered_map<std::string, bool> open;
    std::unordered_map<std::string, int64_t> dropped;
    std::unordered_map<std::string, int64_t> restored;
    std::set<std::string> stopped;
    std::unordered_map<std::string, std::string> of;
    std::unordered_map<std::string, std::vector<std::string>> debriefs;
    std::vector<Shared<Json>> events;
    std::unordered_map<std::string, int64_t> ai_del;
    std::optional<Profile> profile;
    std::optional<TimedText> name;
    std::optional<TimedText> icon;
    std::optional<TimedText> relay;
    std::unordered_map<std::string, int64_t> removals;
    std::unordered_map<std::string, int64_t> offsets;
    std::unordered_map<std::string, std::pair<std::optional<int64_t>, Json>> layouts;
    std::unordered_map<std::string, Choice> plugins;
    std::optional<std::pair<int64_t, std::vector<std::string>>> order;
    std::unordered_map<TrackKey, Track, TrackKeyHash> jobs;
    std::map<std::string, Json> job_rows;
    std::unordered_map<std::string, uint64_t> chosen;
    std::unordered_map<std::string, std::pair<int64_t, bool>> wants;
    std::unordered_map<std::string, Shared<std::vector<std::pair<int64_t, Json>>>> party;

    // In memory only: event id -> position in `events` (the last position carrying the id).
    std::unordered_map<int64_t, size_t> event_index;
    // In memory only (stored in the digest file's head): the last folded frame.
    std::optional<FrameMark> last_frame;
};

Digest new_digest();

// The JSON form: all 29 fields in declared order, compact, no line feed.
std::string digest_json_text(const Digest& digest);
// Reads the object or 29-element array form strictly; `event_index` and the parts' piece sets
// are left empty (see `digest_from_json_text`, which rebuilds them).
Result<Digest> read_digest_json(std::string_view text);
// read_digest_json, then rebuild_event_index and rebuild_seen: a digest ready for folding.
Result<Digest> digest_from_json_text(std::string_view text);

std::unordered_map<int64_t, size_t> rebuild_event_index(const std::vector<Shared<Json>>& events);

// The copy of the imported view, or none when `first_view` has no slot or an empty one.
std::optional<ViewInfo> digest_first_view(const Digest& digest);

// --- Folding

// Applies one room record. Never fails, never logs: a record it cannot use only adds to `count`.
void fold_record(Digest& digest, const Json& record);

void set_if_newer(std::optional<TimedText>& slot, int64_t t_us, const std::string& text);
void latest_time_per_set(std::unordered_map<std::string, int64_t>& map, const std::string& key, int64_t t_us);
bool may_join_recording(const Digest& digest, std::string_view set);

// The extension ids that choices are read through. The fold keeps every plugin record; readers
// see only the choices of described extensions, so a failed describe loses nothing for good.
using ExtensionIdProvider = std::function<std::vector<std::string>()>;
// Set by the jobs code at start (and by tests); the provider is asked once, on first use after
// each call.
void set_extension_id_provider(ExtensionIdProvider provider);
bool is_described_extension(std::string_view id);
// The digest's choices of described extensions, ascending by extension id.
std::vector<std::pair<std::string, Choice>> described_plugin_choices(const Digest& digest);

// --- Digest files and the cache

struct Head {
    uint32_t format = 1;
    uint64_t bytes = 0;
    std::optional<FrameMark> last;  // absent in a head without "last"/"crc"
};

// The head line's text: {"format":1,"bytes":N} plus, when the digest covers frames, "last"
// (offset of the last frame) and "crc" (its CRC).
std::string head_json_text(const Digest& digest);
Result<Head> read_head_json(std::string_view line);

// True when the log holds, at the head's `last` offset, a whole, valid frame with that CRC ending
// exactly at `bytes` (a head of 0 bytes always matches). A head without a mark never matches a
// non-empty log.
bool head_matches_log(const Head& head, const std::filesystem::path& log_path);

// One log's entry in the cache: the digest of every valid frame, and the digest of only the
// first records when a caller asked for a limit.
struct DigestSlot {
    std::shared_ptr<const Digest> full;
    std::shared_ptr<const Digest> limited;
};

// Held by the App under its `digests` lock; every function below expects that lock held.
struct DigestCache {
    std::map<std::string, DigestSlot> loaded;  // log path -> digests
    std::map<std::string, uint64_t> saved;     // log path -> bytes of the digest file on disk
};

// rooms/<room>/digests/<log stem>.json for rooms/<room>/logs/<log>; none without two parent folders.
std::optional<std::filesystem::path> digest_path(const std::filesystem::path& log_path);

// The head's byte count when the digest file has a valid head that matches the log; else none.
std::optional<uint64_t> read_digest_head(const std::filesystem::path& log_path);

Status write_digest(const std::filesystem::path& log_path, const Digest& digest);

// The digest of the log, brought up to date with the frames added since it was last folded.
std::shared_ptr<const Digest> load_digest(DigestCache& cache, const std::filesystem::path& log_path,
                                          std::optional<uint64_t> limit = std::nullopt);

// Folds the frames added after the slot's digest's bytes (up to `limit` records in all).
void fold_new_log_bytes(std::shared_ptr<const Digest>& slot, const std::filesystem::path& log_path,
                        std::optional<uint64_t> limit);

// The full digests whose bytes differ from what their file holds. Changes nothing: call
// note_digest_saved after a write succeeded, so a failed write is tried again next time.
std::vector<std::pair<std::string, std::shared_ptr<const Digest>>> digests_to_save(const DigestCache& cache);
void note_digest_saved(DigestCache& cache, const std::string& log_path, uint64_t bytes);

}  // namespace qvn
