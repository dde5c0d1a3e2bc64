/*
 * Finds leftover files in the data folder. find_leftovers walks the tree once from sweep_path,
 * each folder through sweep_folder and each entry through judge_entry. judge_entry skips symlinks,
 * the program's own top-level names and rooms that are not listed, and hands plain files to
 * judge_file. judge_file takes the first rule from match_rule and keeps the file only when it was
 * written at least kLeftoverAge before the cut-off. The orphan rules consult a per-room index of
 * known sets and pieces, built on first use from the room's signed logs and cached in the
 * SweepContext. A folder whose files are all leftovers of one label other than temp is reported as
 * one entry.
 */
#include "rooms/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/app.hpp"
#include "app/data.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "roomlog/log.hpp"
#include "roomlog/unsigned.hpp"
#include "rooms/paths.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// The label decides how a leftover is reported and whether its folder may be reported whole.
enum class Label { temp, orphan, old };

// Indexed by the rule number match_rule returns: rules 0–2 are temp, 3–5 orphan and 6–12 old.
constexpr std::array<Label, kLeftoverRuleCount> rule_labels{
    Label::temp, Label::temp, Label::temp, Label::orphan, Label::orphan, Label::orphan, Label::old,
    Label::old,  Label::old,  Label::old,  Label::old,    Label::old,    Label::old,
};

// The program's own top-level entries: never judged, never entered.
constexpr std::array<std::string_view, 12> top_level_names{
    "key.bin",     "rooms.json", "app.lock",    "log.txt", "settings.json", "log.older.txt",
    "EBWebView",   "crash.txt",  "log.old.txt", "export",  "ffmpeg",        "api.json",
};

bool is_top_level_name(std::string_view name) {
    return std::find(top_level_names.begin(), top_level_names.end(), name) != top_level_names.end();
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// lstat, so a symlink to a file does not count as a plain file.
bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// piece_key without its label: the key of a track in RoomIndex::known_tracks.
void track_key(std::string& key, std::string_view set, std::string_view member, std::string_view capture,
               std::string_view track) {
    // The key is cleared and refilled so one buffer serves every record; e.g. set "s", member "m",
    // capture "c", track "t" gives "s/m/c/t/".
    key.clear();
    key.append(set).append("/").append(member).append("/").append(capture).append("/").append(track).append("/");
}

// Checked first, so a text already present is not inserted again.
void add_text(TextSet& texts, std::string_view text) {
    if (!texts.contains(text)) texts.emplace(text);
}

// Only the fields the index needs are read from each record, in one pass that checks the JSON
// as parsing would: a room log holds one record per piece, so this is most of the sweep's work.
constexpr std::array<std::string_view, 6> index_fields{"set", "of", "k", "capture", "series", "n"};
// Positions of the fields in index_fields, used to index the scanned array `f`.
enum IndexField { f_set, f_of, f_k, f_capture, f_series, f_n };

// Returns no index when any member log cannot be read or parsed in full, so no file of that room
// is judged an orphan.
std::optional<RoomIndex> build_room_index(const fs::path& room_folder) {
    // Its signed logs may not yet hold everything: nothing in it counts as an orphan.
    if (holds_unsigned_logs(room_folder, PendingLog::counted)) return std::nullopt;
    RoomIndex index;
    std::array<JsonField, index_fields.size()> f;
    std::string key;
    // Only files named "<node id hex>.log" are read; the member id is the name without ".log".
    for (const DirEntry& entry : list_dir(room_folder / "logs")) {
        std::string_view name = entry.name;
        if (!ends_with(name, ".log")) continue;
        std::string_view member = name.substr(0, name.size() - 4);
        if (!is_node_id_hex(member)) continue;
        auto read = read_file_bytes(entry.path);
        // A file that cannot be read becomes empty text, so its end is 0 and fails the length
        // check below unless the log is empty.
        const std::string_view text = read ? std::string_view(*read) : std::string_view();
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        bool readable = true;
        // Returning false stops the walk, leaving `end` short of the text.
        const uint64_t end = walk_log_record_texts(bytes, [&](std::string_view record) {
            const JsonScan scan = scan_json_fields(record, index_fields, f);
            if (scan == JsonScan::invalid || scan == JsonScan::too_deep) {
                readable = false;
                return false;
            }
            // A valid record that is not an object names nothing and is skipped.
            if (scan != JsonScan::object) return true;
            auto is_text = [&](IndexField i) { return f[i].kind == JsonField::Kind::text; };
            // Both "set" and "of" make a recording known, so a debrief's source counts as known
            // too.
            if (is_text(f_set)) add_text(index.known_sets, f[f_set].text);
            if (is_text(f_of)) add_text(index.known_sets, f[f_of].text);
            // A piece number is added only from records with k "seg", text set, capture and
            // series, and a whole n.
            if (is_text(f_set) && is_text(f_capture) && is_text(f_series) && is_text(f_k) && f[f_k].text == "seg" &&
                f[f_n].kind == JsonField::Kind::whole) {
                track_key(key, f[f_set].text, member, f[f_capture].text, f[f_series].text);
                auto track = index.known_tracks.find(std::string_view(key));
                if (track == index.known_tracks.end())
                    track = index.known_tracks.emplace(key, std::unordered_set<uint32_t>()).first;
                track->second.insert(static_cast<uint32_t>(f[f_n].whole));
            }
            return true;
        });
        // A log read only in part may name sets and pieces further on: the room gets no index.
        if (!readable || end != bytes.size() || end != log_file_length(entry.path)) return std::nullopt;
    }
    return index;
}

bool knows_piece(const RoomIndex& index, const std::vector<std::string>& c, const PiecePath& piece) {
    // One buffer per thread, reused for every piece checked.
    thread_local std::string key;
    track_key(key, c[3], c[4], c[5], c[6]);
    auto track = index.known_tracks.find(std::string_view(key));
    if (track == index.known_tracks.end()) return false;
    return !piece.number || track->second.contains(*piece.number);
}

// A failed index (nullopt) is cached too, so a room whose logs do not read is tried once per
// sweep.
const std::optional<RoomIndex>& room_index(SweepContext& context, const std::string& room) {
    auto found = context.room_indexes.find(room);
    if (found != context.room_indexes.end()) return found->second;
    auto made = build_room_index(context.data_folder / "rooms" / room);
    return context.room_indexes.emplace(room, std::move(made)).first->second;
}

bool in_rooms(const std::vector<std::string>& c, size_t count) { return c.size() == count && c[0] == "rooms"; }

// "rec-" then one or more digits then ".mp4": "rec-12.mp4" matches, while "rec-.mp4" (8
// characters) and "rec-1a.mp4" do not.
bool is_rec_mp4(std::string_view name) {
    if (name.size() < 9 || !starts_with(name, "rec-") || !ends_with(name, ".mp4")) return false;
    std::string_view digits = name.substr(4, name.size() - 8);
    return std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The first rule that holds for the file, if any. The room index is built only when a rule needs it.
std::optional<unsigned> match_rule(SweepContext& context, const std::vector<std::string>& c) {
    const size_t count = c.size();
    const std::string_view last = c.back();
    const bool rooms = c[0] == "rooms";
    // Calling this is what builds the room's index, so rules that do not need it never read the
    // logs.
    auto index = [&]() -> const RoomIndex* {
        const auto& entry = room_index(context, c[1]);
        return entry ? &*entry : nullptr;
    };
    const bool thumb = in_rooms(c, 4) && c[2] == "thumbs";

    // Rule 0: a thumbnail whose name contains ".tmp.".
    if (thumb && last.find(".tmp.") != std::string_view::npos) return 0u;
    // Rule 1: a top-level "<target>.part" only while the target itself exists as a plain file,
    // e.g. "settings.json.part" beside "settings.json".
    if (count == 1) {
        for (std::string_view target : {"settings.json", "encoders.json", "resume.json", "rooms.json"})
            if (last.size() == target.size() + 5 && starts_with(last, target) && ends_with(last, ".part") &&
                is_plain_file(context.data_folder / std::string(target)))
                return 1u;
        // Rule 2: a top-level "ffmpeg.part" or "ffmpeg….zip.part".
        if (last == "ffmpeg.part" || (starts_with(last, "ffmpeg") && ends_with(last, ".zip.part"))) return 2u;
    }
    // Rule 3: "<set>.16x9.jpg" (9 characters of suffix) whose set no log names; with no index this
    // rule never holds.
    if (thumb && ends_with(last, ".16x9.jpg")) {
        std::string_view set = last.substr(0, last.size() - 9);
        if (safe_id(set))
            if (const RoomIndex* i = index(); i && !i->known_sets.contains(set)) return 3u;
    }
    // Rule 4: a piece under recordings whose track or number the index does not know; names that
    // do not parse as a piece fall through.
    if (in_rooms(c, 8) && c[2] == "recordings")
        if (auto piece = parse_piece_path(c[4], c[5], c[6], c[7]))
            if (const RoomIndex* i = index(); i && !knows_piece(*i, c, *piece)) return 4u;
    // Rule 5: any well-formed piece under standby, known or not.
    if (in_rooms(c, 7) && c[2] == "standby" && parse_piece_path(c[3], c[4], c[5], c[6])) return 5u;
    // Rule 6: any entry under these top-level names, at any depth.
    for (std::string_view old : {"peer", "log.bin", "peer.txt", "peers.txt", "running.marker"})
        if (c[0] == old) return 6u;
    if (c[0] == "plugins" && count >= 2) return 7u;
    if (count == 1 && is_rec_mp4(last)) return 8u;
    // Rule 9: anything at least one level inside rooms/<room>/sets, live or a node-id folder.
    if (rooms && count >= 4 && (c[2] == "sets" || c[2] == "live" || is_node_id_hex(c[2]))) return 9u;
    // Older logs go only once this start carried their room over to the signed logs.
    if (((in_rooms(c, 3) && c[2] == "pending.bin") ||
         (in_rooms(c, 4) && c[2] == "logs" && last.size() > 4 && ends_with(last, ".bin"))) &&
        unsigned_files_may_go(c[1]))
        return 10u;
    // Rule 11: verified.json or cap.json at track depth, or open.json one level deeper when the
    // track folder is "v" or "m".
    if (rooms && (count == 7 || count == 8) && c[2] == "recordings" &&
        ((count == 7 && (last == "verified.json" || last == "cap.json")) ||
         (count == 8 && last == "open.json" && (c[6] == "v" || c[6] == "m"))))
        return 11u;
    // Rule 12: any other thumbs/<safe id>.jpg; reached only after rules 0 and 3 did not hold.
    if (thumb && ends_with(last, ".jpg") && safe_id(last.substr(0, last.size() - 4))) return 12u;
    return std::nullopt;
}

// One file of zero bytes that is not whole, so its folder cannot be reported whole.
SweepResult left_alone() { return SweepResult{{}, 1, 0, false}; }

SweepResult judge_file(SweepContext& context, const std::string& path, const std::vector<std::string>& c,
                       const struct stat& st) {
    // Every file is counted with its size, leftover or not; it is whole only when it becomes a
    // non-temp leftover below.
    SweepResult out{{}, 1, static_cast<uint64_t>(st.st_size), false};
    if (c.empty() || is_top_level_name(c[0])) return out;
    auto rule = match_rule(context, c);
    if (!rule) return out;
    const auto written = SweepTime(std::chrono::duration_cast<SweepTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file modified after the cut-off is never a leftover, and neither is one younger than
    // kLeftoverAge at the cut-off.
    if (written > context.cut_off || context.cut_off - written < kLeftoverAge) return out;
    out.leftovers.push_back(Leftover{path, *rule, 1, out.bytes});
    // Temp leftovers never make their folder whole, so they are always listed one by one.
    out.whole = !is_temp_rule(*rule);
    return out;
}

// The data folder itself, "rooms", each room folder and its logs, thumbs, standby and recordings
// folders are never reported whole; deeper folders may be.
bool may_collapse(const std::vector<std::string>& c) {
    if (c.empty()) return false;
    if (c[0] == "rooms") {
        if (c.size() <= 2) return false;
        if (c.size() == 3 && (c[2] == "logs" || c[2] == "thumbs" || c[2] == "standby" || c[2] == "recordings"))
            return false;
    }
    return true;
}

// The walk keeps one path text and one list of names, grown and cut back as it goes, and looks
// at each entry relative to its open folder, so a large tree costs no path building per file.
struct Walk {
    // One path text and one list of names, pushed and popped per entry, so no path is rebuilt for
    // each file.
    SweepContext& context;
    std::string path;
    std::vector<std::string> c;
};

struct Entry {
    // Names are matched by the rules in this form.
    std::string name;  // as UTF-8, bad bytes as U+FFFD
    // Kept so a name with bad bytes can still be opened and reported as it is on disk.
    std::string raw;   // the name on disk when it differs
    const std::string& on_disk() const { return raw.empty() ? name : raw; }
};

SweepResult judge_entry(Walk& walk, int folder_fd, const char* name, const struct stat& st);

// fdopendir takes over `fd` and closedir closes it; when no DIR is made, a valid fd is closed here
// and the folder counts as empty.
SweepResult sweep_folder(Walk& walk, int fd) {
    SweepResult out;
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return out;
    }
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (is_valid_utf8(name)) entries.push_back(Entry{std::string(name), {}});
        else entries.push_back(Entry{lossy_utf8(name), std::string(name)});
    }
    // Sorted by shown name, then raw name, so two raw names with the same lossy form still come in
    // a fixed order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.on_disk() < b.on_disk();
    });
    bool children_whole = true;
    const size_t path_size = walk.path.size();
    // No slash after an empty path or one already ending in '/', so the root "/" does not become
    // "//x".
    const bool add_slash = !walk.path.empty() && walk.path.back() != '/';
    for (const Entry& entry : entries) {
        const std::string& raw = entry.on_disk();
        if (add_slash) walk.path.push_back('/');
        walk.path.append(raw);
        walk.c.push_back(entry.name);
        struct stat st {};
        SweepResult r;
        // When fstatat fails, the entry keeps the default `r` and is not judged.
        if (::fstatat(::dirfd(dir), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            r = judge_entry(walk, ::dirfd(dir), raw.c_str(), st);
        // The name and path are cut back before the next entry, whatever judge_entry did.
        walk.c.pop_back();
        walk.path.resize(path_size);
        out.files += r.files;
        out.bytes += r.bytes;
        // A child with files that is not whole blocks collapsing; an empty subfolder does not.
        if (r.files > 0 && !r.whole) children_whole = false;
        for (Leftover& l : r.leftovers) out.leftovers.push_back(std::move(l));
    }
    ::closedir(dir);
    // A folder with no files is never whole; otherwise every leftover must be non-temp and share
    // the first one's label.
    bool uniform = out.files > 0;
    if (uniform && !out.leftovers.empty()) {
        const Label first = rule_labels[out.leftovers.front().rule];
        for (const Leftover& l : out.leftovers)
            if (is_temp_rule(l.rule) || rule_labels[l.rule] != first) {
                uniform = false;
                break;
            }
    }
    out.whole = uniform && children_whole;
    // E.g. three orphan pieces of 10 bytes in one member folder become one Leftover for the folder
    // with rule 4, 3 files and 30 bytes.
    if (out.whole && may_collapse(walk.c)) {
        const unsigned rule = out.leftovers.front().rule;
        out.leftovers.clear();
        out.leftovers.push_back(Leftover{walk.path, rule, out.files, out.bytes});
    }
    return out;
}

// The entry at walk.path, `name` in the open folder `folder_fd` (AT_FDCWD: the path itself).
SweepResult judge_entry(Walk& walk, int folder_fd, const char* name, const struct stat& st) {
    const std::vector<std::string>& c = walk.c;
    // Symlinks are never followed, judged or counted in bytes.
    if (S_ISLNK(st.st_mode)) return left_alone();
    // Rooms this PC does not list (or is still joining) are never looked into, at any depth.
    if (c.size() >= 2 && c[0] == "rooms" && !walk.context.known_rooms->contains(c[1])) return left_alone();
    if (c.size() == 1 && is_top_level_name(c[0])) return left_alone();
    // O_NOFOLLOW keeps a folder swapped for a link since the fstatat from being entered; a failed
    // openat passes -1, which sweep_folder turns into an empty result.
    if (S_ISDIR(st.st_mode))
        return sweep_folder(walk, ::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return judge_file(walk.context, walk.path, c, st);
}

}  // namespace

// known_rooms points into `input`, so `input` must outlive the context.
SweepContext::SweepContext(const CleanupInput& input, SweepTime cut)
    : data_folder(input.data_folder), known_rooms(&input.known_rooms), cut_off(cut) {}

// A rule out of range gives "" rather than reading past rule_labels.
std::string_view leftover_label(unsigned rule) {
    if (rule >= kLeftoverRuleCount) return "";
    switch (rule_labels[rule]) {
        case Label::temp: return "temp";
        case Label::orphan: return "orphan";
        case Label::old: return "old";
    }
    return "";
}

bool is_temp_rule(unsigned rule) { return rule < kLeftoverRuleCount && rule_labels[rule] == Label::temp; }

// `c` are the names of `path` below the data folder; a path that cannot be lstat'ed gives an empty
// result.
SweepResult sweep_path(SweepContext& context, const fs::path& path, const std::vector<std::string>& c) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    Walk walk{context, path.native(), c};
    return judge_entry(walk, AT_FDCWD, path.c_str(), st);
}

// Only leftovers under `prefix` are returned, in walk order apart from the .bin move below.
std::vector<fs::path> find_leftovers(const CleanupInput& input, SweepTime cut_off, const fs::path& prefix) {
    SweepContext context(input, cut_off);
    SweepResult all = sweep_path(context, input.data_folder, {});
    std::vector<fs::path> out;
    for (Leftover& l : all.leftovers)
        if (path_is_under(l.path, prefix)) out.push_back(std::move(l.path));
    // Unsigned logs of older versions go last, after everything they may still describe.
    std::stable_partition(out.begin(), out.end(), [](const fs::path& p) { return p.extension() != ".bin"; });
    return out;
}

// ".part" is stripped first, so a piece still being written maps to the same number. The number
// must be at least 1 and give back the same name through piece_name.
std::optional<PiecePath> parse_piece_path(std::string_view member, std::string_view capture, std::string_view track,
                                          std::string_view file) {
    if (!is_node_id_hex(member) || !is_capture_id(capture) || !is_track(track)) return std::nullopt;
    if (ends_with(file, ".part")) file.remove_suffix(5);
    if (file == init_segment_name) return PiecePath{std::nullopt};
    auto n = piece_number(file);
    if (!n || *n < 1 || piece_name(*n) != file) return std::nullopt;
    return PiecePath{*n};
}

// E.g. ("s", "m", "c", "t", 7) gives "s/m/c/t/7", and with no number "s/m/c/t/init".
std::string piece_key(std::string_view set, std::string_view member, std::string_view capture, std::string_view track,
                      std::optional<uint32_t> number) {
    std::string key;
    key.reserve(set.size() + member.size() + capture.size() + track.size() + 16);
    key.append(set).append("/").append(member).append("/").append(capture).append("/").append(track).append("/");
    key.append(number ? std::to_string(*number) : std::string("init"));
    return key;
}

// Rooms marked as invites are left out, so their folders are never looked into.
CleanupInput cleanup_input(App& app) {
    CleanupInput input;
    input.data_folder = app.data_dir;
    app.rooms.with([&](const RoomList& rooms) {
        for (const Room& room : rooms.list)
            if (!room.invite) input.known_rooms.insert(room.id);
    });
    return input;
}

}  // namespace qvn
