#include "ops/state_sets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/values.hpp"
#include "net/relays.hpp"
#include "notes/chapters.hpp"
#include "notes/room_events.hpp"
#include "ops/state_values.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"

namespace qvn {
namespace {

constexpr std::array<std::string_view, 2> tracks{"v", "m"};

std::mutex analysis_source_lock;
RecordingAnalysisSource& analysis_source() {
    static RecordingAnalysisSource source;
    return source;
}

uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::optional<uint64_t> regular_file_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return uint64_t(info.st_size);
}

bool folder_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The init segment size that a capture's cap record gives for a track.
std::optional<uint64_t> recorded_init_size(const RecordingPlayer& player, std::string_view capture,
                                           std::string_view track) {
    auto cap = player.caps.find(std::string(capture));
    if (cap == player.caps.end()) return std::nullopt;
    return uint_field(field(field(cap->second, "init"), track), "size");
}

// What this PC holds of one player's part: its bytes and, per track, the unbroken run of pieces in
// place from the first one.
struct HeldPart {
    uint64_t have = 0;
    std::array<uint64_t, 2> pieces{0, 0};
};

HeldPart held_part(const App& app, std::string_view room_id, const RecordingPlayer& player, bool folder_present) {
    HeldPart held;
    if (!folder_present) return held;
    struct FolderFacts {
        std::optional<std::filesystem::path> folder;
        bool init_ok = false;
    };
    std::map<std::pair<std::string, std::string>, FolderFacts> folders;
    std::set<std::string> captures_with_piece;
    std::array<bool, 2> run_broken{false, false};
    for (const Seg& seg : *player.segs) {
        size_t track = track_index(seg.series);
        if (track > 1) continue;
        auto key = std::make_pair(seg.capture, seg.series);
        auto found = folders.find(key);
        if (found == folders.end()) {
            FolderFacts facts;
            auto dir = capture_dir(app, room_id, player.set, player.owner, seg.capture, seg.series);
            if (dir && folder_exists(*dir)) {
                facts.folder = *dir;
                auto want = recorded_init_size(player, seg.capture, seg.series);
                auto init = regular_file_size(*dir / init_segment_name);
                facts.init_ok = want && init && *want == *init;
            }
            found = folders.emplace(key, std::move(facts)).first;
        }
        const FolderFacts& facts = found->second;
        bool present = false;
        if (facts.folder) {
            auto size = regular_file_size(*facts.folder / piece_name(seg.n));
            present = size && *size == seg.size;
        }
        if (present) {
            held.have = add_sat(held.have, seg.size);
            if (facts.init_ok && captures_with_piece.insert(seg.capture + "/" + seg.series).second)
                held.have = add_sat(held.have, recorded_init_size(player, seg.capture, seg.series).value_or(0));
        }
        if (!run_broken[track]) {
            if (present && facts.init_ok) ++held.pieces[track];
            else run_broken[track] = true;
        }
    }
    return held;
}

// Bytes of a track that can be served now and whether its next piece is being written.
std::pair<uint64_t, bool> track_stream_size(const App& app, std::string_view room_id, const RecordingPlayer& player,
                                            std::string_view capture, std::string_view track, bool folder_present) {
    if (!folder_present) return {0, false};
    auto dir = capture_dir(app, room_id, player.set, player.owner, capture, track);
    if (!dir || !folder_exists(*dir)) return {0, false};
    uint64_t size = regular_file_size(*dir / init_segment_name).value_or(0);
    uint32_t n = 1;
    while (auto piece = regular_file_size(*dir / piece_name(n))) {
        size = add_sat(size, *piece);
        ++n;
    }
    auto growing = regular_file_size(rooms::part_path(*dir / piece_name(n)));
    if (growing) size = add_sat(size, *growing);
    return {size, growing.has_value()};
}

int64_t effective_end(const RecordingPlayer& player) {
    if (player.end_us) return *player.end_us;
    const auto& ends = player.tally.ends;
    if (ends[0]) return ends[1] ? std::max(*ends[0], *ends[1]) : *ends[0];
    if (ends[1]) return *ends[1];
    return player.start_us;
}

bool is_recording(const RecordingPlayer& player) { return !player.end_us && player.online; }

bool complete_in(const PieceTable& table, std::string_view set, const RecordingPlayer& player) {
    if (!player.end_us) return false;
    for (size_t t = 0; t < 2; ++t) {
        auto found = table.find(track_key(set, player.owner, tracks[t]));
        uint64_t have = found == table.end() ? 0 : found->second;
        if (have < player.tally.count[t]) return false;
    }
    return true;
}

uint64_t count_in(const PieceTable& table, const std::string& key) {
    auto found = table.find(key);
    return found == table.end() ? 0 : found->second;
}

struct PeerCopy {
    std::string id;
    PieceTable have;
    bool reported = false;
};

struct Holder {
    std::string id;
    const PieceTable* table;
};

Json optional_time(const std::optional<int64_t>& t, int64_t offset) {
    return t ? Json(on_this_clock(*t, offset)) : Json(nullptr);
}

// The newest layout of the recording across the logs (corrected time; one without a time loses).
Json chosen_layout(const std::vector<MemberDigest>& digests, const std::string& set) {
    const Json* best = nullptr;
    std::optional<int64_t> best_time;
    for (const MemberDigest& md : digests) {
        auto found = md.digest->layouts.find(set);
        if (found == md.digest->layouts.end()) continue;
        std::optional<int64_t> t;
        if (found->second.first) t = on_this_clock(*found->second.first, md.offset_us);
        if (!best || (t && (!best_time || *t >= *best_time)) || (!t && !best_time)) {
            best = &found->second.second;
            best_time = t;
        }
    }
    return best ? *best : Json(nullptr);
}

Json reviewed_recording(const std::vector<MemberDigest>& digests, const std::string& set,
                        const std::set<std::string>& deleted) {
    for (const MemberDigest& md : digests) {
        auto found = md.digest->of.find(set);
        if (found == md.digest->of.end() || found->second == set) continue;
        const std::string& of = found->second;
        bool known = std::any_of(digests.begin(), digests.end(),
                                 [&](const MemberDigest& other) { return other.digest->recs.count(of) > 0; });
        return known && !deleted.count(of) ? Json(of) : Json(nullptr);
    }
    return nullptr;
}

Json debrief_list(const std::vector<MemberDigest>& digests, const std::string& set,
                  const std::set<std::string>& deleted) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const MemberDigest& md : digests) {
        auto found = md.digest->debriefs.find(set);
        if (found == md.digest->debriefs.end()) continue;
        for (const std::string& id : found->second)
            if (safe_id(id) && id != set && seen.insert(id).second) kept.push_back(id);
    }
    Json out = Json::array();
    for (const std::string& id : kept)
        if (!deleted.count(id)) out.push_back(id);
    return out;
}

}  // namespace

std::string track_key(std::string_view set, std::string_view owner, std::string_view track) {
    return fmt::format("{}/{}/{}", set, owner, track);
}

std::optional<double> integrated_loudness(const std::vector<uint32_t>& histogram) {
    auto energy = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); };
    double sum = 0;
    uint64_t blocks = 0;
    for (size_t i = 0; i < histogram.size(); ++i) {
        sum += double(histogram[i]) * energy(-70.0 + double(i));
        blocks += histogram[i];
    }
    if (blocks == 0) return std::nullopt;
    double gate = 10.0 * std::log10(sum / double(blocks)) - 0.691 - 10.0;
    double gated_sum = 0;
    uint64_t gated_blocks = 0;
    for (size_t i = 0; i < histogram.size(); ++i) {
        double level = -70.0 + double(i);
        if (level < gate) continue;
        gated_sum += double(histogram[i]) * energy(level);
        gated_blocks += histogram[i];
    }
    if (gated_blocks == 0) return std::nullopt;
    return 10.0 * std::log10(gated_sum / double(gated_blocks)) - 0.691;
}

void set_recording_analysis_source(RecordingAnalysisSource source) {
    std::lock_guard lock(analysis_source_lock);
    analysis_source() = std::move(source);
}

namespace {

// What one player's entry is built from, besides the recording's own facts.
struct PlayerInputs {
    const RecordingPlayer* player = nullptr;  // kept alive by the view's recordings
    HeldPart held;
    bool here = false;
    bool stuck = false;
    std::vector<std::string> verified;
    // (capture, track, size, open) of every stream the entry lists, in listing order.
    std::vector<std::tuple<std::string, std::string, uint64_t, bool>> streams;
};

bool same_player(const RecordingPlayer& a, const RecordingPlayer& b) {
    if (&a == &b) return true;
    if (a.end_us != b.end_us || a.owner != b.owner || a.start_us != b.start_us || a.offset_us != b.offset_us ||
        a.online != b.online || !a.segs.shares_with(b.segs) || a.view != b.view || !(a.tally == b.tally) ||
        a.caps.size() != b.caps.size())
        return false;
    for (auto x = a.caps.begin(), y = b.caps.begin(); x != a.caps.end(); ++x, ++y)
        if (x->first != y->first || !same_value(x->second, y->second)) return false;
    return true;
}

bool same_inputs(const PlayerInputs& a, const PlayerInputs& b) {
    return a.here == b.here && a.stuck == b.stuck && a.held.have == b.held.have && a.held.pieces == b.held.pieces &&
           a.verified == b.verified && a.streams == b.streams && same_player(*a.player, *b.player);
}

using SharedRecordings = std::shared_ptr<const std::vector<RoomRecording>>;

// Everything one recording's view is built from, except the time now (only an unfinished view
// reads it, and such a view is never reused).
struct ViewInputs {
    std::string room;
    SharedRecordings recordings;
    std::vector<PlayerInputs> players;
    bool stopped = false;
    EventList events;                // kept alive for `chosen`
    std::vector<size_t> chosen;      // positions in `events`
    uint8_t choice = download_unset;
    bool thumb = false;
    Json title, imported_by, layout, of, debriefs, analysis;
    bool shared = false;

    bool operator==(const ViewInputs& o) const {
        if (room != o.room || stopped != o.stopped || choice != o.choice || thumb != o.thumb || shared != o.shared ||
            players.size() != o.players.size() || chosen.size() != o.chosen.size())
            return false;
        for (size_t i = 0; i < players.size(); ++i)
            if (!same_inputs(players[i], o.players[i])) return false;
        if (events == o.events) {
            if (chosen != o.chosen) return false;
        } else {
            for (size_t i = 0; i < chosen.size(); ++i)
                if (!same_value((*events)[chosen[i]], (*o.events)[o.chosen[i]])) return false;
        }
        return same_value(title, o.title) && same_value(imported_by, o.imported_by) && same_value(layout, o.layout) &&
               same_value(of, o.of) && same_value(debriefs, o.debriefs) && same_value(analysis, o.analysis);
    }
};

struct CachedView {
    ViewInputs inputs;
    Json view;
};

// Recording id -> the view last built and what it was built from, plus the last whole list.
struct ViewCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const CachedView>> views;
    std::vector<std::string> order;
    std::shared_ptr<const Json> list;
    std::atomic<uint64_t> builds{0};
};

ViewCache& view_cache() {
    static ViewCache cache;
    return cache;
}

Json build_view(const std::string& id, const ViewInputs& in, int64_t now, bool& has_end_out) {
    const std::string& room = in.room;
    Json players = Json::array();
    bool live = false;
    std::optional<int64_t> start, end;
    uint64_t have_sum = 0, total_sum = 0;
    bool stuck_all = true, missing = false;
    for (const PlayerInputs& inputs : in.players) {
        const RecordingPlayer& player = *inputs.player;
        uint64_t total = player.tally.bytes;
        for (const auto& [capture, track] : player.tally.kinds) {
            auto cap = player.caps.find(capture);
            if (cap != player.caps.end())
                total = add_sat(total, uint_field(field(field(cap->second, "init"), track), "size").value_or(0));
        }
        if (!inputs.here && !inputs.stuck) stuck_all = false;
        if (!inputs.here) missing = true;

        Json verified = Json::array();
        for (const std::string& holder : inputs.verified) verified.push_back(holder);

        Json gain = Json::object();
        for (size_t t = 0; t < 2; ++t) {
            auto loudness = integrated_loudness(player.tally.lu[t]);
            gain[std::string(tracks[t])] = loudness ? std::min(-20.0 - *loudness, 36.0) : 0.0;
        }

        Json parts = Json::array();
        for (const std::string& capture : player.tally.captures) {
            auto cap = player.caps.find(capture);
            if (cap == player.caps.end()) continue;
            auto cap_start = int_field(cap->second, "start_us");
            if (!cap_start || !field(cap->second, "start_us").is_number_integer()) continue;
            Json entry{{"capture", capture}};
            for (const auto& [stream_capture, track, size, open] : inputs.streams) {
                if (stream_capture != capture) continue;
                entry[track] = Json{{"path", fmt::format("set/{}/{}/{}/{}/{}", room, id, player.owner, track, capture)},
                                    {"start_us", *cap_start},
                                    {"size", size},
                                    {"open", open}};
            }
            parts.push_back(std::move(entry));
        }

        const bool recording = !player.end_us && player.online;
        live = live || recording;
        int64_t player_end_writer = player.start_us;
        if (player.end_us) player_end_writer = *player.end_us;
        else if (player.tally.ends[0])
            player_end_writer = player.tally.ends[1] ? std::max(*player.tally.ends[0], *player.tally.ends[1])
                                                     : *player.tally.ends[0];
        else if (player.tally.ends[1]) player_end_writer = *player.tally.ends[1];
        const int64_t player_start = on_this_clock(player.start_us, player.offset_us);
        const int64_t player_end = on_this_clock(player_end_writer, player.offset_us);
        start = start ? std::min(*start, player_start) : player_start;
        end = end ? std::max(*end, player_end) : player_end;
        have_sum = add_sat(have_sum, inputs.held.have);
        total_sum = add_sat(total_sum, total);
        players.push_back(Json{
            {"owner", player.owner},
            {"imported", player.view.has_value()},
            {"start_us", player.start_us},
            {"end_us", player.end_us ? Json(*player.end_us) : Json(nullptr)},
            {"offset_us", player.offset_us},
            {"have", inputs.held.have},
            {"total", total},
            {"recording", recording},
            {"verified_by", std::move(verified)},
            {"stuck", inputs.stuck},
            {"parts", std::move(parts)},
            {"last_us", Json{{"v", optional_time(player.tally.ends[0], player.offset_us)},
                             {"m", optional_time(player.tally.ends[1], player.offset_us)}}},
            {"gain_db", std::move(gain)},
        });
    }
    live = live && !in.stopped;
    const int64_t start_us = start.value_or(0);
    const bool has_end = !in.players.empty() && !live;
    has_end_out = has_end;
    const int64_t duration = has_end ? sub_saturating(*end, start_us) : sub_saturating(now, start_us);

    Json event_keys = Json::array();
    std::vector<Json> own_events;
    for (size_t index : in.chosen) {
        own_events.push_back((*in.events)[index]);
        event_keys.push_back(field(own_events.back(), "key"));
    }
    auto chapters = recording_chapters(own_events, start_us, live, double(duration) / 1'000'000.0);

    Json view = Json::object();
    view["id"] = id;
    view["room"] = room;
    view["start_us"] = start_us;
    view["end_us"] = has_end ? Json(*end) : Json(nullptr);
    view["live"] = live;
    view["thumb"] = in.thumb;
    view["title"] = in.title;
    view["imported_by"] = in.imported_by;
    view["players"] = std::move(players);
    view["events"] = std::move(event_keys);
    view["matches"] = chapter_entries(chapters);
    view["progress"] = Json{{"have", have_sum}, {"total", total_sum}, {"stuck", missing && stuck_all}};
    view["wanted"] = in.choice == download_on;
    view["declined"] = in.choice == download_off;
    view["shared"] = in.shared;
    view["layout"] = in.layout;
    view["of"] = in.of;
    view["debriefs"] = in.debriefs;
    view["analysis"] = in.analysis;
    return view;
}

// The room's recordings, shared while the digests (by identity) and who is online are unchanged.
SharedRecordings cached_recordings(App& app, const std::vector<MemberDigest>& digests) {
    struct Entry {
        std::vector<std::tuple<std::string, std::shared_ptr<const Digest>, int64_t>> key;
        std::set<std::string> online;
        SharedRecordings recordings;
    };
    static std::mutex mutex;
    static std::optional<Entry> entry;
    Entry fresh;
    for (const MemberDigest& md : digests) {
        fresh.key.emplace_back(md.member, md.digest, md.offset_us);
        if (is_member_online(app, md.member)) fresh.online.insert(md.member);
    }
    {
        std::lock_guard lock(mutex);
        if (entry && entry->key == fresh.key && entry->online == fresh.online) return entry->recordings;
    }
    auto recordings = recordings_of_room(digests);
    for (auto& recording : recordings)
        for (auto& player : recording.players) player.online = fresh.online.count(player.owner) > 0;
    fresh.recordings = std::make_shared<const std::vector<RoomRecording>>(std::move(recordings));
    std::lock_guard lock(mutex);
    entry = std::move(fresh);
    return entry->recordings;
}

}  // namespace

uint64_t recording_view_builds() { return view_cache().builds.load(); }

Json set_view_json(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests,
                   const std::vector<Json>& events) {
    return *set_views_shared(app, room_id, digests, std::make_shared<const std::vector<Json>>(events));
}

std::shared_ptr<const Json> set_views_shared(App& app, std::string_view room_id,
                                             const std::vector<MemberDigest>& digests, const EventList& event_list) {
    static const std::vector<Json> no_events;
    const std::vector<Json>& events = event_list ? *event_list : no_events;
    const std::string me = own_id_text(app);
    const std::string room(room_id);

    std::vector<PeerCopy> peers;
    std::vector<PieceTable> stuck_maps;
    app.peers.with([&](const std::vector<PeerEntry>& table) {
        for (const PeerEntry& entry : table)
            peers.push_back(PeerCopy{node_id_of(entry.node_id), entry.have, entry.have_reported});
    });
    app.peers.with([&](const std::vector<PeerEntry>& table) {
        for (const PeerEntry& entry : table)
            if (entry.connection) stuck_maps.push_back(reachable_have(entry.have, entry.connection));
    });

    const SharedRecordings shared_recordings = cached_recordings(app, digests);
    const std::vector<RoomRecording>& recordings = *shared_recordings;

    // Most recordings of a long-lived room are either fully here or not at all: one look at the
    // owner's folder spares a look per track and piece for every part this PC has nothing of.
    PieceTable own_table;
    std::map<std::pair<size_t, size_t>, HeldPart> held;
    std::map<std::pair<size_t, size_t>, bool> present;
    for (size_t r = 0; r < recordings.size(); ++r) {
        auto set_dir = recording_dir(app, room, recordings[r].id);
        const bool set_present = set_dir && folder_exists(*set_dir);
        for (size_t p = 0; p < recordings[r].players.size(); ++p) {
            const RecordingPlayer& player = recordings[r].players[p];
            const bool here = set_present && folder_exists(*set_dir / player.owner);
            present[{r, p}] = here;
            HeldPart part = held_part(app, room, player, here);
            for (size_t t = 0; t < 2; ++t)
                if (part.pieces[t] > 0) own_table[track_key(recordings[r].id, player.owner, tracks[t])] = part.pieces[t];
            held.emplace(std::make_pair(r, p), part);
        }
    }

    std::map<std::string, Json> analysis;
    {
        RecordingAnalysisSource source;
        {
            std::lock_guard lock(analysis_source_lock);
            source = analysis_source();
        }
        if (source) analysis = source(app, room_id, digests, recordings, own_table);
    }

    // Events with a "set" go to that recording; those without one are matched by time below.
    std::unordered_map<std::string, std::vector<size_t>> by_set;
    std::vector<std::pair<size_t, int64_t>> unset;
    for (size_t i = 0; i < events.size(); ++i) {
        const Json& set = field(events[i], "set");
        if (set.is_string()) by_set[set.get<std::string>()].push_back(i);
        else if (set.is_null())
            if (auto t = event_local_us(events[i])) unset.emplace_back(i, *t);
    }

    // By time, so that each recording finds the events of its span by a search.
    std::stable_sort(unset.begin(), unset.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    std::vector<std::map<std::string, uint64_t>> peer_haves;
    bool all_reported = true;
    for (const PeerCopy& peer : peers) {
        peer_haves.push_back(peer.have);
        all_reported = all_reported && peer.reported;
    }
    const std::set<std::string> held_elsewhere = collect_key_prefixes(peer_haves);

    std::vector<Holder> holders{{me, &own_table}};
    for (const PeerCopy& peer : peers) holders.push_back({peer.id, &peer.have});

    const std::set<std::string> deleted = deleted_recordings(digests);
    const int64_t now = corrected_now_us();
    auto room_folder = room_path(app, room);

    ViewCache& cache = view_cache();
    std::map<std::string, std::shared_ptr<const CachedView>> before;
    {
        std::lock_guard lock(cache.mutex);
        before = cache.views;
    }
    std::map<std::string, std::shared_ptr<const CachedView>> after;
    std::vector<std::string> order;
    std::vector<std::shared_ptr<const CachedView>> slots;
    bool all_reused = true;

    for (size_t r = 0; r < recordings.size(); ++r) {
        const RoomRecording& rec = recordings[r];
        ViewInputs in;
        in.room = room;
        in.recordings = shared_recordings;
        in.events = event_list;
        in.stopped = rec.stopped;
        std::optional<int64_t> start, end;
        bool live = false;
        for (size_t p = 0; p < rec.players.size(); ++p) {
            const RecordingPlayer& player = rec.players[p];
            PlayerInputs pi;
            pi.player = &player;
            pi.held = held.at({r, p});
            pi.here = complete_in(own_table, rec.id, player);
            if (player.end_us && !pi.here) {
                pi.stuck = true;
                for (size_t t = 0; t < 2 && pi.stuck; ++t) {
                    std::string key = track_key(rec.id, player.owner, tracks[t]);
                    uint64_t mine = count_in(own_table, key);
                    for (const PieceTable& map : stuck_maps)
                        if (count_in(map, key) > mine) pi.stuck = false;
                }
            }
            for (const Holder& holder : holders)
                if (complete_in(*holder.table, rec.id, player)) pi.verified.push_back(holder.id);
            for (const std::string& capture : player.tally.captures) {
                auto cap = player.caps.find(capture);
                if (cap == player.caps.end()) continue;
                auto cap_start = int_field(cap->second, "start_us");
                if (!cap_start || !field(cap->second, "start_us").is_number_integer()) continue;
                for (std::string_view track : tracks) {
                    bool has_piece = std::any_of(player.segs->begin(), player.segs->end(), [&](const Seg& seg) {
                        return seg.capture == capture && seg.series == track;
                    });
                    if (!has_piece) continue;
                    auto [size, open] = track_stream_size(app, room, player, capture, track, present.at({r, p}));
                    pi.streams.emplace_back(capture, std::string(track), size, open);
                }
            }
            live = live || is_recording(player);
            const int64_t player_start = on_this_clock(player.start_us, player.offset_us);
            const int64_t player_end = on_this_clock(effective_end(player), player.offset_us);
            start = start ? std::min(*start, player_start) : player_start;
            end = end ? std::max(*end, player_end) : player_end;
            in.players.push_back(std::move(pi));
        }
        live = live && !rec.stopped;
        const int64_t start_us = start.value_or(0);
        const bool has_end = !rec.players.empty() && !live;

        std::vector<size_t>& chosen = in.chosen;
        if (auto found = by_set.find(rec.id); found != by_set.end()) chosen = found->second;
        auto from = std::lower_bound(unset.begin(), unset.end(), start_us,
                                     [](const std::pair<size_t, int64_t>& e, int64_t t) { return e.second < t; });
        for (auto it = from; it != unset.end() && (!has_end || it->second <= *end); ++it) chosen.push_back(it->first);
        std::sort(chosen.begin(), chosen.end());
        if (!event_list) in.events = std::make_shared<const std::vector<Json>>();

        in.choice = download_choice(app, room, rec.id);
        in.thumb = room_folder && regular_file_size(*room_folder / "thumbs" / (rec.id + ".16x9.jpg")).has_value();
        const RecordingPlayer* first_view = nullptr;
        for (const RecordingPlayer& player : rec.players)
            if (player.view) {
                first_view = &player;
                break;
            }
        in.title = first_view && first_view->view->title ? Json(*first_view->view->title) : Json(nullptr);
        in.imported_by = first_view ? Json(member_display_name(app, first_view->view->by)) : Json(nullptr);
        in.shared = all_reported ? held_elsewhere.count(rec.id) > 0 : true;
        in.layout = chosen_layout(digests, rec.id);
        in.of = reviewed_recording(digests, rec.id, deleted);
        in.debriefs = debrief_list(digests, rec.id, deleted);
        auto entries = analysis.find(rec.id);
        in.analysis = entries != analysis.end() ? entries->second : Json::array();

        order.push_back(rec.id);
        // A view without an end shows the time since its start, so it is built afresh every time.
        auto cached = before.find(rec.id);
        if (has_end && cached != before.end() && cached->second->inputs == in) {
            slots.push_back(cached->second);
            after.emplace(rec.id, cached->second);
            continue;
        }
        all_reused = false;
        cache.builds.fetch_add(1);
        bool built_with_end = false;
        Json view = build_view(rec.id, in, now, built_with_end);
        auto fresh = std::make_shared<const CachedView>(CachedView{std::move(in), std::move(view)});
        if (built_with_end) after.emplace(rec.id, fresh);
        slots.push_back(std::move(fresh));
    }

    {
        std::lock_guard lock(cache.mutex);
        if (all_reused && cache.list && cache.order == order && cache.views == after) return cache.list;
    }
    Json views = Json::array();
    for (const auto& slot : slots) views.push_back(slot->view);
    auto list = std::make_shared<const Json>(std::move(views));
    std::lock_guard lock(cache.mutex);
    cache.views = std::move(after);
    cache.order = std::move(order);
    cache.list = list;
    return list;
}

}  // namespace qvn
