/*
 * Builds the window state object in one pass over the App: peers and their live streams, the open
 * room's member digests, the room's events, the recording views, disk and upload figures, the
 * board, member colors and the rest of the settings. The parts other subsystems compute come from
 * a replaceable set of sources kept under one lock, with defaults filling any part left empty.
 * Expensive derived values sit in one-entry caches: the event, window-event and board caches, plus
 * two private memos keyed by digest identity and by the identity of the view list. Each cache
 * hands back the same objects while its inputs are unchanged, so later caches keyed by identity or
 * generation also hit.
 */
#include "ops/state_snapshot.hpp"

#include <algorithm>
#include <set>

#include "api/lifecycle.hpp"
#include "app/app.hpp"
#include "app/data.hpp"
#include "base/ui_text.hpp"
#include "base/values.hpp"
#include "net/relays.hpp"
#include "notes/board.hpp"
#include "notes/room_events.hpp"
#include "ops/state_members.hpp"
#include "ops/state_sets.hpp"
#include "ops/state_values.hpp"
#include "record/ffmpeg.hpp"
#include "rooms/looks.hpp"
#include "rooms/room.hpp"

namespace qvn {
namespace {

// Reported as the "default" of the mark hotkey, next to the keys currently set, so the window can
// offer a reset.
constexpr std::string_view default_mark_keys = "Ctrl+Alt+F8";

// Guards installed_sources(); both set_state_sources and state_sources take it.
std::mutex sources_lock;
// The static is seeded from the defaults on first use, so reads before any set_state_sources still
// get complete sources.
StateSources& installed_sources() {
    static StateSources sources = default_state_sources();
    return sources;
}

// What the capture part shows without a capture subsystem: the saved choices (source, mic, mix,
// quality id) with fixed idle values. A mix that is not an object becomes an empty object, so the
// window always receives an object there.
Json idle_capture_state(App& app, const Json& live) {
    Json quality{{"id", app.recorder.quality.get()}, {"width", nullptr}, {"height", nullptr},
                 {"fps", 30},                        {"kbps", 0},       {"codec", "h264"}};
    Json mix = app.recorder.mix.get();
    return Json{{"source", app.recorder.source.get()},
                {"source_lost", false},
                {"sharing", false},
                {"working", false},
                {"stalled", false},
                {"frozen", false},
                {"status", ""},
                {"mic", app.recorder.mic.get()},
                {"mix", mix.is_object() ? mix : Json::object()},
                {"quality", std::move(quality)},
                {"live", live},
                {"missing", Json::array()}};
}

// The clock offset is still reported; with no measurement, rtt and age are null and "ok" is false.
Json idle_clock_status() {
    return Json{{"offset_us", clock_offset_us()}, {"rtt_us", nullptr}, {"ago_s", nullptr}, {"ok", false}};
}

// What the snapshot derives from the member digests alone, kept while the digests are the same
// objects (a digest is immutable: a log that grew gives a new one).
struct DigestValues {
    Json qualities;
    std::map<std::string, Profile> looks;
};

// One-entry memo keyed by (member, digest pointer) pairs, so a hit needs the very same digest
// objects in the same order. The lock is released while computing, so two callers may both
// compute; the last to finish stores its result. Callers get a copy.
DigestValues digest_values(const std::vector<MemberDigest>& digests) {
    using Key = std::vector<std::pair<std::string, std::shared_ptr<const Digest>>>;
    static std::mutex mutex;
    static std::optional<std::pair<Key, DigestValues>> entry;
    Key key;
    for (const MemberDigest& md : digests) key.emplace_back(md.member, md.digest);
    {
        std::lock_guard lock(mutex);
        if (entry && entry->first == key) return entry->second;
    }
    DigestValues values{recording_media_info(digests), member_looks(digests)};
    std::lock_guard lock(mutex);
    entry.emplace(std::move(key), values);
    return values;
}

// What the snapshot derives from the recording views alone, kept while the list is the same object.
struct ViewValues {
    std::vector<std::pair<uint64_t, int64_t>> size_samples;  // the usable ones
    std::vector<std::string> held_keys;                      // sorted
};

// One-entry memo keyed by the identity of the shared view list; set_views_shared hands out the
// same object while no view changed, so this usually hits. Sorting the held keys lets
// WindowEventsCache compare them as plain vectors.
ViewValues view_values(const std::shared_ptr<const Json>& views) {
    static std::mutex mutex;
    static std::optional<std::pair<std::shared_ptr<const Json>, ViewValues>> entry;
    {
        std::lock_guard lock(mutex);
        if (entry && entry->first == views) return entry->second;
    }
    ViewValues values{usable_size_samples(recording_size_samples(*views)), state_share_fields(*views)};
    std::sort(values.held_keys.begin(), values.held_keys.end());
    std::lock_guard lock(mutex);
    entry.emplace(views, values);
    return values;
}

// Sums all samples into one rate. Example: samples (600000, 1.2e9) and (400000, 0.6e9) give 1e6
// bytes over 1.8e9, so per_hour = 1e6 * 3.6e9 / 1.8e9 = 2e6. With no samples or zero total
// duration the rate stays empty. A total of 0 never counts as full unless the switch is on.
Json disk_from_samples(uint64_t free_bytes, uint64_t total_bytes, const std::vector<std::pair<uint64_t, int64_t>>& samples,
                       bool full_switch) {
    double bytes = 0, duration = 0;
    for (const auto& [total, dur] : samples) {
        bytes += double(total);
        duration += double(dur);
    }
    std::optional<double> per_hour;
    if (duration > 0) per_hour = bytes * 3'600'000'000.0 / duration;
    // Full when free is below 1% of total. Example: total 500e9 and free 4e9 give 5e9 > 4e9, so
    // full.
    bool full = (total_bytes != 0 && double(total_bytes) * 0.01 > double(free_bytes)) || full_switch;
    return disk_usage(free_bytes, total_bytes, per_hour, full);
}

// True only when the instant is set and at most 59 whole seconds old; duration_cast truncates, so
// 59.9 s still counts.
bool young_instant(const std::optional<Instant>& at, Instant now) {
    return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() <= 59;
}

}  // namespace

// Every member is set, so callers can call any source without checking for an empty function.
StateSources default_state_sources() {
    StateSources sources;
    sources.room_events = [](const std::vector<MemberDigest>& room, const std::vector<MemberDigest>* shown) {
        return room_events(room, shown);
    };
    sources.tag_names = [](const std::vector<MemberDigest>&) { return Json::object(); };
    sources.capture_state = idle_capture_state;
    sources.party_window_state = [](App& app, const std::map<std::string, uint64_t>&) {
        bool on = app.party.with([](const PartyState& party) { return party.on; });
        return Json{{"on", on}, {"watching", Json::object()}};
    };
    sources.live_stream_info = [](App&, const std::string&, const std::string&) -> std::optional<Json> {
        return std::nullopt;
    };
    sources.clock_status = idle_clock_status;
    return sources;
}

// Empty members are filled from fresh defaults before the lock is taken. The whole struct is then
// swapped at once, so a reader never sees a mix of old and new parts.
void set_state_sources(StateSources sources) {
    StateSources defaults = default_state_sources();
    if (!sources.room_events) sources.room_events = defaults.room_events;
    if (!sources.tag_names) sources.tag_names = defaults.tag_names;
    if (!sources.capture_state) sources.capture_state = defaults.capture_state;
    if (!sources.party_window_state) sources.party_window_state = defaults.party_window_state;
    if (!sources.live_stream_info) sources.live_stream_info = defaults.live_stream_info;
    if (!sources.clock_status) sources.clock_status = defaults.clock_status;
    std::lock_guard lock(sources_lock);
    installed_sources() = std::move(sources);
}

// Returns a copy, so callers run the functions without holding sources_lock.
StateSources state_sources() {
    std::lock_guard lock(sources_lock);
    return installed_sources();
}

// The key uses each digest's record and byte counts and the member's clock offset, not the digest
// pointer, so an equal digest held in a new object still matches. Every digest pointer must be
// non-null.
DigestKey digest_key(const std::vector<MemberDigest>& digests) {
    DigestKey key;
    key.reserve(digests.size());
    for (const MemberDigest& md : digests) key.emplace_back(md.member, md.digest->count, md.digest->bytes, md.offset_us);
    return key;
}

std::tuple<EventList, Json, uint64_t> RoomEventsCache::get(const std::optional<std::string>& room,
                                                            const std::vector<MemberDigest>& digests,
                                                            const std::optional<std::vector<MemberDigest>>& party,
                                                            const StateSources& sources) {
    // Keys are computed before the lock. A miss then builds under the lock, so concurrent callers
    // wait rather than fold the digests twice.
    DigestKey key = digest_key(digests);
    std::optional<DigestKey> party_key;
    if (party) party_key = digest_key(*party);
    std::lock_guard lock(mutex_);
    // A missing party key differs from a present one, so switching the Watch Party on or off
    // rebuilds even when the digests are unchanged.
    if (entry_ && entry_->room == room && entry_->key == key && entry_->party_key == party_key)
        return {entry_->events, entry_->tag_names, entry_->generation};
    Entry entry;
    entry.room = room;
    entry.key = std::move(key);
    entry.party_key = std::move(party_key);
    // Generations continue from the previous entry and start at 1; WindowEventsCache uses the
    // number in place of the event list's identity.
    entry.generation = entry_ ? entry_->generation + 1 : 1;
    entry.events = std::make_shared<const std::vector<Json>>(sources.room_events(digests, party ? &*party : nullptr));
    // Tag names come from the party digests while those exist.
    entry.tag_names = sources.tag_names(party ? *party : digests);
    entry_ = std::move(entry);
    return {entry_->events, entry_->tag_names, entry_->generation};
}

// Copies the whole event list and sets both flags on each object event; non-object entries are
// copied unchanged. The caller must pass the events that belong to the given generation, because a
// hit checks only the generation, the held keys and me.
EventList WindowEventsCache::get(uint64_t generation, const std::vector<std::string>& held_keys, const std::string& me,
                                 const EventList& events) {
    std::lock_guard lock(mutex_);
    if (entry_ && entry_->generation == generation && entry_->held_keys == held_keys && entry_->me == me)
        return entry_->events;
    const std::set<std::string> held(held_keys.begin(), held_keys.end());
    std::vector<Json> flagged = *events;
    for (Json& event : flagged) {
        if (!event.is_object()) continue;
        const Json& key = field(event, "key");
        // Seekable needs a string key among the held recordings' keys and a local time from
        // event_local_us.
        bool seekable = key.is_string() && held.count(key.get<std::string>()) && event_local_us(event).has_value();
        const Json& author = field(event, "author");
        const Json& plugin = field(event, "plugin");
        // Mine needs this PC as the string author and a null plugin field.
        bool mine = author.is_string() && author.get<std::string>() == me && plugin.is_null();
        event["seekable"] = seekable;
        event["mine"] = mine;
    }
    entry_ = Entry{generation, held_keys, me, std::make_shared<const std::vector<Json>>(std::move(flagged))};
    return entry_->events;
}

// The event list is compared by identity, so a rebuild follows only a new list from
// RoomEventsCache or a changed member list. builds_ counts rebuilds and is read through builds().
Json BoardCache::get(const EventList& events, const std::vector<std::string>& members) {
    std::lock_guard lock(mutex_);
    if (!entry_ || entry_->events != events || entry_->members != members) {
        ++builds_;
        Json board = Json::array();
        for (Json& card : build_board(*events, members)) board.push_back(std::move(card));
        entry_ = Entry{events, members, visible_board_cards(board)};
    }
    return entry_->board;
}

uint64_t BoardCache::builds() {
    std::lock_guard lock(mutex_);
    return builds_;
}

// Process-wide single instances, created on first use.
BoardCache& board_cache() {
    static BoardCache cache;
    return cache;
}

RoomEventsCache& room_events_cache() {
    static RoomEventsCache cache;
    return cache;
}

WindowEventsCache& window_events_cache() {
    static WindowEventsCache cache;
    return cache;
}

// Same result as the snapshot's disk figure, but without the view_values memo.
Json disk_state(uint64_t free_bytes, uint64_t total_bytes, const Json& set_views, bool full_switch) {
    return disk_from_samples(free_bytes, total_bytes, usable_size_samples(recording_size_samples(set_views)),
                             full_switch);
}

// Recording: kbps for every receiver, divided by 1000, against the Mbps limit. For example, 6000
// kbps to 3 receivers gives 18 > 10, so short. Idle: the limit times 125000 gives bytes per
// second, and the send time is compared with 600 s. For example, at 10 Mbps (1.25e6 B/s), 1e9
// pending bytes take 800 s, so short.
bool uplink_short(bool recording, bool fell_behind, double kbps, size_t receivers, uint64_t pending_bytes,
                  double limit_mbps) {
    if (recording) return fell_behind || kbps * double(receivers) / 1000.0 > limit_mbps;
    return double(pending_bytes) / (limit_mbps * 125'000.0) > 600.0;
}

StateSnapshot state_snapshot(App& app) {
    // Copied once, so one snapshot uses one consistent set of sources even if they are replaced
    // meanwhile.
    const StateSources sources = state_sources();
    const std::string me = own_id_text(app);

    // Members, with the live stream of each one that shares a screen.
    Json peer_views = Json::array();
    app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const PeerEntry& entry : peers) peer_views.push_back(peer_view_json(entry));
    });
    const std::optional<std::string> room_id = active_room_id(app);
    // Only peers that share get a "live" value; without an open room it stays null.
    for (Json& view : peer_views) {
        if (field(view, "sharing") != Json(true)) continue;
        std::string id = string_field(view, "id").value_or("");
        std::optional<Json> live;
        if (room_id) live = sources.live_stream_info(app, *room_id, id);
        view["live"] = live ? *live : Json(nullptr);
    }

    std::vector<MemberDigest> digests;
    if (room_id) {
        digests = member_log_digests(app, *room_id);
        // Runs before open_room so the room read next carries any name or icon just taken from the
        // logs.
        sync_room_entry(app, *room_id, digests);
    }
    const std::optional<Room> room = open_room(app);
    std::map<std::string, std::string> names = room_member_ids(app, room, false);
    // Overrides whatever name the room gave this PC's own id.
    names[me] = "You";

    // Heads exist only while the party is on; then a second set of digests limited to those heads
    // is read.
    std::optional<Heads> heads = app.party.with([](const PartyState& party) -> std::optional<Heads> {
        if (!party.on) return std::nullopt;
        return party.heads;
    });
    std::optional<std::vector<MemberDigest>> party_digests;
    if (room_id && heads) party_digests = member_log_digests(app, *room_id, heads);

    auto [room_events_list, tag_names, generation] =
        room_events_cache().get(room_id, digests, party_digests, sources);

    // A single static empty list keeps the same identity across calls without a room, so
    // view_values still hits.
    static const auto no_views = std::make_shared<const Json>(Json::array());
    const std::shared_ptr<const Json> shared_views =
        room_id ? set_views_shared(app, *room_id, digests, room_events_list) : no_views;
    const Json& set_views = *shared_views;

    const ViewValues from_views = view_values(shared_views);
    const bool full_switch = test_switch(app.data_dir, "full");
    Json disk =
        disk_from_samples(app.disk_free_bytes.load(), app.disk_total_bytes.load(), from_views.size_samples, full_switch);

    std::vector<std::string> members = room ? room->members : std::vector<std::string>{};
    Json board = board_cache().get(room_events_list, members);

    // Keyed by generation and the sorted held keys from view_values, so an unchanged room reuses
    // the flagged list.
    EventList events = window_events_cache().get(generation, from_views.held_keys, me, room_events_list);

    Json asks = known_join_asks(app);

    DigestValues from_digests = digest_values(digests);
    std::map<std::string, Profile> looks = std::move(from_digests.looks);
    // This PC's own profile replaces whatever its digests gave.
    looks[me] = my_profile(app);
    std::map<std::string, uint64_t> overrides;
    Json avatars = Json::object();
    for (const auto& [member, look] : looks) {
        if (look.color) overrides[member] = *look.color;
        if (!look.avatar.empty()) avatars[member] = look.avatar;
    }
    std::vector<std::string> color_ids;
    if (room) {
        // Removed members are included so they also get an entry in colors; this PC is appended
        // last if it is not yet listed.
        color_ids = room->members;
        color_ids.insert(color_ids.end(), room->removed.begin(), room->removed.end());
    }
    if (std::find(color_ids.begin(), color_ids.end(), me) == color_ids.end()) color_ids.push_back(me);
    Json colors = Json::object();
    for (const auto& [member, color] : member_colors(color_ids, overrides)) colors[member] = color;

    RoomList room_list = app.rooms.get();
    Json rooms = room_list_entries(room_list.list, room_list.active,
                                   [&](const Room& listed) { return room_last_used_us(app, listed.id); });

    // The object, key by key, each value read under its own lock.
    const std::string language = app.language.get();
    const std::string lang = ui_language(language);
    Json state = Json::object();
    state["app"] = product_name_text(lang);
    state["version"] = std::string(app_version);
    state["protocol"] = peer_protocol;
    state["now_us"] = corrected_now_us();
    state["clock"] = sources.clock_status();
    state["ffmpeg"] = app.ffmpeg_status.get();
    state["ffmpeg_progress"] = ffmpeg_download_state();
    state["id"] = me;
    state["name"] = app.name.get();
    state["lang"] = lang;
    state["language"] = language;
    state["colors"] = std::move(colors);
    state["avatars"] = std::move(avatars);
    state["invites"] = app.invites.with([](const auto& invites) { return invites.size(); });
    const double limit = app.limit_mbps.get();
    state["limit_mbps"] = limit;

    std::vector<std::string> connected;
    bool fell_behind = false;
    size_t receivers = 0;
    const Instant mono_now = MonoClock::now();
    // receivers counts every peer entry, while connected holds only peers with an open connection.
    // Any peer whose last two marks are both within 59 seconds sets fell_behind.
    app.peers.with([&](const std::vector<PeerEntry>& peers) {
        receivers = peers.size();
        for (const PeerEntry& entry : peers) {
            if (entry.connection && !entry.connection->close_reason()) connected.push_back(node_id_of(entry.node_id));
            if (young_instant(entry.mark_at, mono_now) && young_instant(entry.prev_mark_at, mono_now))
                fell_behind = true;
        }
    });
    const bool recording = in_recording_session(app);
    Json live_info = nullptr;
    if (room_id)
        if (auto live = sources.live_stream_info(app, *room_id, me)) live_info = *live;
    Json capture = sources.capture_state(app, live_info);
    // Without a kbps value in the capture quality this is 0, as in the idle capture state.
    const double kbps = as_number(field(field(capture, "quality"), "kbps")).value_or(0.0);
    // Counts only what the currently connected members still lack.
    const uint64_t pending = unsent_bytes(set_views, me, connected, corrected_now_us());
    state["uplink_short"] = uplink_short(recording, fell_behind, kbps, receivers, pending, limit);

    state["relays"] = app.relay_servers.get();
    state["relay_defaults"] = default_relays();
    auto recovery = app.startup_notice.get();
    state["recovery"] = recovery ? Json(*recovery) : Json(nullptr);
    state["notice"] = app.notice.get();
    state["disk"] = std::move(disk);
    state["previous_version"] = app.previous_version;
    state["crashed"] = app.crashed.load();
    state["recording"] = recording;
    state["capture"] = std::move(capture);
    state["active_set"] = session_state(app);
    if (room) {
        state["room"] = Json{{"id", room->id},
                             {"name", room->name},
                             {"icon", room->icon},
                             {"pending", room->invite.has_value()},
                             {"waiting", room->waiting}};
    } else {
        state["room"] = nullptr;
    }
    state["rooms"] = std::move(rooms);
    state["layout"] = app.layout.get();
    state["hotkeys"] = app.hotkey_mark.with([&](const std::string& keys) {
        bool taken = app.hotkey_taken.get();
        return Json::array(
            {Json{{"action", "mark"}, {"keys", keys}, {"default", std::string(default_mark_keys)}, {"taken", taken}}});
    });
    state["notify_joins"] = app.notify_joins.get();
    // The address always names the loopback interface with the API port, whatever the LAN flag
    // says.
    state["api"] = Json{{"on", app.api.get()},
                        {"lan", app.api_reach_lan.get()},
                        {"address", "127.0.0.1:" + std::to_string(api_port())},
                        {"error", app.api_error.get()}};
    state["peers"] = std::move(peer_views);
    state["tag_names"] = std::move(tag_names);
    state["board"] = std::move(board);
    Json names_json = Json::object();
    for (auto& [member, name] : names) names_json[member] = std::move(name);
    state["names"] = std::move(names_json);
    state["qualities"] = std::move(from_digests.qualities);
    state["asks"] = std::move(asks);
    state["party"] = sources.party_window_state(app, member_record_counts(digests));
    // The flagged events travel beside the state object, and the shared view list is passed on
    // with them.
    return StateSnapshot{std::move(state), std::move(events), shared_views};
}

}  // namespace qvn
