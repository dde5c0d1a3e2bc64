#pragma once
// The room record kinds: every lasting change of a room is one of these JSON objects, appended to
// this PC's log of the room. Writers build records only through the builders below, which fix the
// keys; Json objects keep their keys in byte order, so the written text is canonical.
//
// Times (`t_us`) are corrected wall-clock microseconds and are passed in by the caller.
// cap and rec records carry no t_us; in seg it is the piece's start.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qvn {

namespace record_kind {
inline constexpr std::string_view cap = "cap";
inline constexpr std::string_view rec = "rec";
inline constexpr std::string_view seg = "seg";
inline constexpr std::string_view job = "job";
inline constexpr std::string_view want = "want";
inline constexpr std::string_view event = "event";
inline constexpr std::string_view relay = "relay";
inline constexpr std::string_view party = "party";
inline constexpr std::string_view ai_del = "ai_del";
inline constexpr std::string_view remove = "remove";
inline constexpr std::string_view offset = "offset";
inline constexpr std::string_view layout = "layout";
inline constexpr std::string_view plugin = "plugin";
inline constexpr std::string_view rec_end = "rec_end";
inline constexpr std::string_view set_del = "set_del";
inline constexpr std::string_view profile = "profile";
inline constexpr std::string_view event_del = "event_del";
inline constexpr std::string_view room_name = "room_name";
inline constexpr std::string_view room_icon = "room_icon";
inline constexpr std::string_view event_edit = "event_edit";
inline constexpr std::string_view set_restore = "set_restore";
inline constexpr std::string_view plugin_order = "plugin_order";
inline constexpr std::string_view event_restore = "event_restore";
inline constexpr std::string_view file_bad = "file_bad";  // written, never folded
}  // namespace record_kind

// All 24 kinds; the first 23 are folded.
inline constexpr std::array<std::string_view, 24> record_kinds{
    record_kind::cap,       record_kind::rec,         record_kind::seg,          record_kind::job,
    record_kind::want,      record_kind::event,       record_kind::relay,        record_kind::party,
    record_kind::ai_del,    record_kind::remove,      record_kind::offset,       record_kind::layout,
    record_kind::plugin,    record_kind::rec_end,     record_kind::set_del,      record_kind::profile,
    record_kind::event_del, record_kind::room_name,   record_kind::room_icon,    record_kind::event_edit,
    record_kind::set_restore, record_kind::plugin_order, record_kind::event_restore, record_kind::file_bad,
};

bool is_record_kind(std::string_view kind);
bool is_folded_kind(std::string_view kind);
// The text of "k" when it is a text, else nothing.
std::optional<std::string> record_kind_of(const Json& record);

// Keys used by the kinds.
namespace record_key {
inline constexpr std::string_view k = "k";
inline constexpr std::string_view t_us = "t_us";
inline constexpr std::string_view room = "room";
inline constexpr std::string_view set = "set";
inline constexpr std::string_view capture = "capture";
inline constexpr std::string_view start_us = "start_us";
inline constexpr std::string_view init = "init";
inline constexpr std::string_view by = "by";
inline constexpr std::string_view voice = "voice";
inline constexpr std::string_view of = "of";
inline constexpr std::string_view imported = "imported";
inline constexpr std::string_view view = "view";
inline constexpr std::string_view title = "title";
inline constexpr std::string_view series = "series";
inline constexpr std::string_view n = "n";
inline constexpr std::string_view d_us = "d_us";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view sha256 = "sha256";
inline constexpr std::string_view lus = "lus";
inline constexpr std::string_view lu = "lu";
inline constexpr std::string_view job = "job";
inline constexpr std::string_view state = "state";
inline constexpr std::string_view run = "run";
inline constexpr std::string_view plugin = "plugin";
inline constexpr std::string_view version = "version";
inline constexpr std::string_view file = "file";
inline constexpr std::string_view progress = "progress";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view tags = "tags";
inline constexpr std::string_view events = "events";
inline constexpr std::string_view on = "on";
inline constexpr std::string_view id = "id";
inline constexpr std::string_view kind = "kind";
inline constexpr std::string_view target = "target";
inline constexpr std::string_view text = "text";
inline constexpr std::string_view values = "values";
inline constexpr std::string_view mentions = "mentions";
inline constexpr std::string_view url = "url";
inline constexpr std::string_view shared = "shared";
inline constexpr std::string_view member = "member";
inline constexpr std::string_view peer = "peer";
inline constexpr std::string_view rtt_us = "rtt_us";
inline constexpr std::string_view offset_us = "offset_us";
inline constexpr std::string_view layout = "layout";
inline constexpr std::string_view runner = "runner";
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view color = "color";
inline constexpr std::string_view avatar = "avatar";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view icon = "icon";
inline constexpr std::string_view order = "order";
}  // namespace record_key

// The states of job records.
namespace job_state {
inline constexpr std::string_view claim = "claim";
inline constexpr std::string_view progress = "progress";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view fail = "fail";
inline constexpr std::string_view done = "done";
inline constexpr std::string_view retry = "retry";
}  // namespace job_state

// --- Recording (cap, rec, seg, rec_end, set_del, set_restore, want, layout, file_bad)

// `description` is the capture's description object (its members go to the top level; the
// record's own keys win over a description key of the same name). `start_us` null when unknown.
Json make_cap_record(std::string_view room, std::string_view capture, std::optional<int64_t> start_us,
                     const Json& init_v, const Json& init_m, const Json& description);
// `of` only for a debrief: the set id of the recording it is of.
Json make_rec_record(std::string_view room, std::string_view set, int64_t start_us, std::string_view by, bool voice,
                     std::optional<std::string_view> of, const Json& description);
// Arguments taken unchanged; the recorder adds "lus" afterwards when it has loudness values.
Json make_seg_record(std::string_view capture, std::string_view series, uint64_t n, std::string_view set,
                     int64_t t_us, int64_t d_us, uint64_t size, std::string_view sha256);
Json make_rec_end_record(std::string_view room, std::string_view set, bool stop, int64_t t_us);
Json make_set_del_record(std::string_view room, std::string_view set, int64_t t_us);
Json make_set_restore_record(std::string_view room, std::string_view set, int64_t t_us);
Json make_want_record(std::string_view room, std::string_view set, bool on, int64_t t_us);
Json make_layout_record(std::string_view set, const Json& layout, int64_t t_us);
Json make_file_bad_record(std::string_view room, std::string_view set, std::string_view file, uint64_t size,
                          int64_t t_us);

// --- Analysis jobs and extensions (job, plugin, plugin_order)

// `extra` (an object) adds its members: "plugin", "version", "file", "progress", "error", "tags",
// "events" as the state calls for; the record's own keys win.
Json make_job_record(std::string_view state, std::string_view job, int64_t run, int64_t t_us,
                     const Json& extra = Json::object());
// "runner" only when given, "settings" only when an object that is not empty.
Json make_plugin_record(std::string_view plugin, bool on, std::string_view version,
                        std::optional<std::string_view> runner, const Json& settings, int64_t t_us);
Json make_plugin_order_record(const std::vector<std::string>& order, int64_t t_us);

// --- Notes, board and party (event, event_edit, event_del, event_restore, ai_del, party)

// "id" and "t_us" are both `id`. `tags` is the list of the text's #tags (a JSON array).
// `extra` adds members such as "set", "file", "from_us", "plugin"; the envelope's keys win.
Json make_event_record(int64_t id, std::string_view kind, std::string_view text, const Json& target,
                       const Json& values, const Json& tags, const Json& extra = Json::object());
Json make_event_edit_record(int64_t id, std::string_view text, const Json& tags, const Json& mentions, int64_t t_us);
Json make_event_del_record(int64_t id, int64_t t_us);
Json make_event_restore_record(int64_t id, int64_t t_us);
Json make_ai_del_record(std::string_view set, int64_t t_us);
Json make_party_record(std::string_view set, const Json& shared, int64_t t_us);

// --- Rooms, members, peers (room_name, room_icon, profile, remove, relay, offset)

Json make_room_name_record(std::string_view name, int64_t t_us);
Json make_room_icon_record(std::string_view icon, int64_t t_us);
// No colour is written as null.
Json make_profile_record(std::optional<int> color, std::string_view avatar, int64_t t_us);
Json make_remove_record(std::string_view member, int64_t t_us);
Json make_relay_record(std::string_view url, int64_t t_us);
Json make_offset_record(std::string_view peer, int64_t offset_us, int64_t rtt_us, int64_t t_us);

}  // namespace qvn
