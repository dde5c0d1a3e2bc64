// GET /v1, /v1/status, /v1/rooms and the recording reads under /v1/rooms/{room}.

#include <algorithm>
#include <cmath>

#include "api/room_routes.hpp"
#include "app/app.hpp"
#include "base/text.hpp"
#include "jobs/analysis_state.hpp"
#include "net/party_log.hpp"
#include "net/track_files.hpp"
#include "notes/chapters.hpp"
#include "notes/room_events.hpp"
#include "record/recorder.hpp"
#include "rooms/recording_span.hpp"
#include "rooms/room.hpp"
#include "rooms/times.hpp"

namespace qvn {

namespace {

// A room with such an id is left out of room_list_json and never matched by find_api_room.
bool is_pending(std::string_view id) { return id.starts_with("pending-"); }

// round(x * 10) / 10 with halves away from zero (std::round does that).
double tenths(double seconds) { return std::round(seconds * 10.0) / 10.0; }

// Turns microseconds into whole milliseconds, truncating toward zero; a missing time becomes JSON
// null.
Json ms_of(std::optional<int64_t> us) {
    if (!us) return nullptr;
    return *us / 1000;
}

// The order of the checks sets precedence: offline beats everything and recording beats sharing.
// For example, online, sharing and recording together give "recording".
const char* state_word(bool online, bool sharing, bool recording) {
    if (!online) return "offline";
    if (recording) return "recording";
    if (sharing) return "standby";
    return "idle";
}

// A recording with no end is measured up to now_us, and a zero or negative span counts as 0. For
// example, start 1,000,000 and end 3,500,000 give 2.5 s.
double length_seconds(const RoomRecording& recording, int64_t now_us) {
    int64_t end = recording_end_us(recording).value_or(now_us);
    int64_t length = sub_saturating(end, recording_start_us(recording));
    if (length < 1) length = 0;
    return static_cast<double>(length) / 1'000'000.0;
}

}  // namespace

// The body of GET /v1; get_status also takes its room and recording fields from it.
Json get_app_info(App& app) {
    std::optional<std::string> room = active_room_id(app);
    return Json{{"app", "qo-mirrowen"},
                {"version", std::string(app_version)},
                {"id", own_id_text(app)},
                {"name", app.name.get()},
                {"room", room ? Json(*room) : Json(nullptr)},
                {"recording", in_recording_session(app)}};
}

// Builds one view per stored room, pending ones included, holding its names, the ids seen online
// and its members with a per-member online flag.
std::vector<ApiRoomView> api_room_list(App& app) {
    RoomList rooms = app.rooms.get();
    const std::string own = own_id_text(app);
    const std::set<std::string> connected = online_members(app);
    std::vector<ApiRoomView> views;
    views.reserve(rooms.list.size());
    for (const Room& room : rooms.list) {
        ApiRoomView view;
        view.id = room.id;
        view.name = room.name;
        view.names = room_member_ids(app, room, false);
        // Removed members are checked too, so that api_recordings can still mark their players
        // online.
        std::vector<std::string> candidates = room.members;
        candidates.insert(candidates.end(), room.removed.begin(), room.removed.end());
        for (const std::string& id : candidates) {
            if (id == own || is_member_online(app, id)) view.online.insert(id);
        }
        view.active = rooms.active && *rooms.active == room.id;
        // This per-member flag comes from the online_members set, while view.online above asks
        // is_member_online for each id; the own id counts as online in both.
        for (const std::string& id : room.members) view.members.emplace_back(id, id == own || connected.count(id) > 0);
        views.push_back(std::move(view));
    }
    return views;
}

// Pending rooms are dropped only here and in find_api_room, not in api_room_list.
Json room_list_json(const std::vector<ApiRoomView>& views) {
    Json list = Json::array();
    for (const ApiRoomView& view : views) {
        if (is_pending(view.id)) continue;
        Json members = Json::array();
        for (const auto& [id, online] : view.members) {
            members.push_back(Json{{"id", id}, {"name", member_name(view.names, id)}, {"online", online}});
        }
        list.push_back(Json{{"id", view.id}, {"name", view.name}, {"active", view.active}, {"members", members}});
    }
    return list;
}

const ApiRoomView* find_api_room(const std::vector<ApiRoomView>& views, std::string_view id) {
    for (const ApiRoomView& view : views) {
        if (view.id == id && !is_pending(view.id)) return &view;
    }
    return nullptr;
}

// Pairs the view with the room's member log digests, which are read once here and reused by
// everything that takes the context.
ApiRoomContext api_room_context(App& app, const ApiRoomView& view) {
    return ApiRoomContext{view, member_log_digests(app, view.id)};
}

// Member states are filled in only when a room is active and can be opened; otherwise members is
// empty and the own state stays "idle".
ApiResponse get_status(App& app) {
    Json info = get_app_info(app);
    const std::string own = own_id_text(app);
    std::optional<std::string> room_id = active_room_id(app);
    std::optional<Room> room = open_room(app);
    struct MemberStatus {
        std::string id;
        bool online = false, sharing = false, recording = false;
    };
    std::vector<MemberStatus> statuses;
    if (room_id && room) {
        std::set<std::string> live;
        for (const RoomRecording& recording : room_recordings(app, member_log_digests(app, *room_id))) {
            for (const RecordingPlayer& p : recording.players) {
                // A member counts as recording while any of their players has no end, is online
                // and was not imported (has no view).
                if (!p.end_us && p.online && !p.view) live.insert(p.owner);
            }
        }
        // Own sharing means a non-null capture source. Own recording also needs the recorder
        // running now, not just a live player in the logs.
        const bool own_sharing = !app.recorder.source.get().is_null();
        const bool own_recording = is_recording(app.recorder, MonoClock::now());
        const std::set<std::string> connected = online_members(app);
        std::map<std::string, bool> sharing;
        // The peers are read inside app.peers.with and reduced to hex node id mapped to "sharing a
        // non-empty capture". A peer missing from this map is shown offline and not sharing.
        app.peers.with([&](const std::vector<PeerEntry>& peers) {
            for (const PeerEntry& entry : peers) {
                std::string id = hex_encode(std::span<const uint8_t>(entry.node_id.data(), entry.node_id.size()));
                sharing.emplace(id, entry.sharing && !entry.sharing->capture.empty());
            }
        });
        for (const std::string& id : room->members) {
            MemberStatus s{id};
            if (id == own) {
                s.online = true;
                s.sharing = own_sharing;
                s.recording = live.count(id) && own_recording;
            } else {
                auto found = sharing.find(id);
                // Another member is online only when it is both a known peer and in the connected
                // set.
                s.online = found != sharing.end() && connected.count(id);
                s.sharing = found != sharing.end() && found->second;
                s.recording = live.count(id) > 0;
            }
            statuses.push_back(s);
        }
    }
    std::map<std::string, std::string> names;
    // Names come from the active room's view; with no active room, member_name gets an empty map.
    for (const ApiRoomView& view : api_room_list(app)) {
        if (view.active) {
            names = view.names;
            break;
        }
    }
    Json members = Json::array();
    std::string own_state = "idle";
    for (const MemberStatus& s : statuses) {
        const char* word = state_word(s.online, s.sharing, s.recording);
        if (s.id == own) own_state = word;
        members.push_back(Json{{"id", s.id}, {"name", member_name(names, s.id)}, {"online", s.online}, {"state", word}});
    }
    return json_response(
        Json{{"room", info["room"]}, {"recording", info["recording"]}, {"state", own_state}, {"members", members}});
}

// The players' online flags are rewritten from the view's online set. The stable sort orders by id
// descending, so equal ids keep the order recordings_of_room gave.
std::vector<RoomRecording> api_recordings(const ApiRoomContext& context) {
    std::vector<RoomRecording> recordings = recordings_of_room(context.digests);
    for (RoomRecording& recording : recordings) {
        for (RecordingPlayer& p : recording.players) p.online = context.view.online.count(p.owner) > 0;
    }
    std::stable_sort(recordings.begin(), recordings.end(),
                     [](const RoomRecording& a, const RoomRecording& b) { return a.id > b.id; });
    return recordings;
}

// Watch Party entries are grouped by the set they belong to, and the analysis states are keyed by
// recording id.
RecordingExtras api_recording_context(App& app, const ApiRoomContext& context) {
    RecordingExtras extras;
    for (auto& [set, entries] : net::party_log_entries(context.digests)) {
        Json list = Json::array();
        for (const net::PartyLogEntry& entry : entries) list.push_back(net::watch_entry_json(entry));
        extras.watch.emplace(set, std::move(list));
    }
    extras.analysis = recording_analysis_for_api(app, context.view.id, context.digests);
    return extras;
}

// The first member digest that lists this recording under "of" decides which recording it is
// about, and that makes it a debrief.
Json recording_json(const ApiRoomContext& context, const RoomRecording& recording, const RecordingExtras& extras,
                    int64_t now_us) {
    const std::string* of = nullptr;
    for (const MemberDigest& md : context.digests) {
        auto found = md.digest->of.find(recording.id);
        if (found != md.digest->of.end()) {
            of = &found->second;
            break;
        }
    }
    Json out;
    out["id"] = recording.id;
    out["kind"] = of ? "debrief" : "play";
    out["recording"] = recording_is_live(recording);
    out["title"] = nullptr;
    out["imported_by"] = nullptr;
    // The title and importer come from the first imported player only; the title stays null when
    // that player has none.
    for (const RecordingPlayer& p : recording.players) {
        if (!p.view) continue;
        if (p.view->title) out["title"] = *p.view->title;
        out["imported_by"] = Json{{"id", p.view->by}, {"name", member_name(context.view.names, p.view->by)}};
        break;
    }
    out["start_ms"] = recording_start_us(recording) / 1000;
    out["end_ms"] = ms_of(recording_end_us(recording));
    out["length_s"] = tenths(length_seconds(recording, now_us));
    Json members = Json::array();
    for (const RecordingPlayer& p : recording.players) {
        // A player with no segment in series "v" is reported as voice only.
        bool voice_only = std::none_of(p.segs->begin(), p.segs->end(), [](const Seg& s) { return s.series == "v"; });
        members.push_back(Json{{"id", p.owner},
                               {"name", member_name(context.view.names, p.owner)},
                               {"voice_only", voice_only},
                               {"imported", p.view.has_value()},
                               {"start_ms", on_this_clock(p.start_us, p.offset_us) / 1000},
                               {"end_ms", p.end_us ? Json(on_this_clock(*p.end_us, p.offset_us) / 1000) : Json(nullptr)}});
    }
    out["members"] = std::move(members);
    auto analysis = extras.analysis.find(recording.id);
    // A missing or non-array analysis entry becomes [].
    out["analysis"] = analysis != extras.analysis.end() && analysis->second.is_array() ? analysis->second : Json::array();
    // The of and watch fields are set only on debriefs; a debrief with no watch entries gets [].
    if (of) {
        out["of"] = *of;
        auto watch = extras.watch.find(recording.id);
        out["watch"] = watch != extras.watch.end() ? watch->second : Json::array();
    }
    return out;
}

// For the member's first player, every capture's "m" track files are joined in order. Captures
// with fewer than two files add nothing. A read failure, an unknown member or no bytes at all give
// nullopt.
std::optional<std::string> get_voice(App& app, std::string_view room_id, const RoomRecording& recording,
                                     std::string_view member) {
    auto part = std::find_if(recording.players.begin(), recording.players.end(),
                             [&](const RecordingPlayer& p) { return p.owner == member; });
    if (part == recording.players.end()) return std::nullopt;
    std::string voice;
    for (const std::string& capture : part->tally.captures) {
        std::vector<TrackFile> files = track_files(app, room_id, *part, capture, "m");
        if (files.size() < 2) continue;
        uint64_t total = 0;
        for (const TrackFile& f : files) total += f.size;
        auto bytes = read_pieces_range(files, 0, total);
        if (!bytes) return std::nullopt;
        voice += *bytes;
    }
    if (voice.empty()) return std::nullopt;
    return voice;
}

// Events outside the recording are dropped before the chapters are built; the recording's length
// in seconds, up to now_us while live, goes to recording_chapters.
ApiResponse get_chapters(const std::vector<MemberDigest>& digests, const RoomRecording& recording, int64_t now_us) {
    std::vector<Json> events;
    for (Json& event : room_events(digests)) {
        if (event_in_recording(event, recording)) events.push_back(std::move(event));
    }
    std::vector<Chapter> chapters = recording_chapters(events, recording_start_us(recording),
                                                       recording_is_live(recording), length_seconds(recording, now_us));
    Json list = Json::array();
    for (const Chapter& c : chapters) {
        // A chapter's name is built from its number, not read from the events; a chapter with no
        // end gets to_s null.
        list.push_back(Json{{"n", c.n},
                            {"name", "Match " + std::to_string(c.n)},
                            {"from_s", tenths(c.from)},
                            {"to_s", c.to ? Json(tenths(*c.to)) : Json(nullptr)}});
    }
    return json_response(Json{{"chapters", list}});
}

// Extensions that are not an array give an empty plugins list.
Json get_room_plugins(const ApiRoomContext& context, const Json& extensions) {
    Json list = Json::array();
    if (extensions.is_array()) {
        for (const Json& entry : extensions) list.push_back(api_extension_entry(entry, context.view.names));
    }
    return Json{{"plugins", list}};
}

}  // namespace qvn
