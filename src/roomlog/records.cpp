/*
 * Builds each room record kind as a JSON object. base puts the kind under "k", timed adds "t_us",
 * and each builder then sets its own keys. Last, add_missing merges any caller-supplied members
 * without replacing a key already set. is_record_kind and is_folded_kind check a kind text against
 * the fixed list of 24; every listed kind but file_bad is folded.
 */
#include "roomlog/records.hpp"

#include <algorithm>

namespace qvn {

namespace {

namespace key = record_key;

Json text(std::string_view s) { return Json(std::string(s)); }

Json base(std::string_view kind) {
    Json r = Json::object();
    // The kind always sits under "k", and record_kind_of reads it back from there.
    r[key::k] = text(kind);
    return r;
}

Json timed(std::string_view kind, int64_t t_us) {
    Json r = base(kind);
    // The time is stored exactly as passed; callers supply the corrected wall-clock time.
    r[key::t_us] = t_us;
    return r;
}

// Adds the members of `extra` that the record does not set itself.
void add_missing(Json& record, const Json& extra) {
    // An extra that is not an object (null, array, number) adds nothing. Members already in the
    // record are skipped, so a description holding "room": "x" cannot replace the room the builder
    // wrote. That only works because each builder calls add_missing after setting its own keys.
    if (!extra.is_object()) return;
    for (const auto& [k, v] : extra.items()) {
        if (!record.contains(k)) record[k] = v;
    }
}

}  // namespace

bool is_record_kind(std::string_view kind) {
    // Linear search over the 24 kinds; any text not in the list is false.
    return std::find(record_kinds.begin(), record_kinds.end(), kind) != record_kinds.end();
}

// file_bad counts as a known record kind but is kept out of folding.
bool is_folded_kind(std::string_view kind) { return is_record_kind(kind) && kind != record_kind::file_bad; }

std::optional<std::string> record_kind_of(const Json& record) { return string_field(record, key::k); }

Json make_cap_record(std::string_view room, std::string_view capture, std::optional<int64_t> start_us,
                     const Json& init_v, const Json& init_m, const Json& description) {
    Json r = base(record_kind::cap);
    r[key::room] = text(room);
    r[key::capture] = text(capture);
    // An unknown start is written as JSON null, not left out, so the key is present in every cap
    // record.
    r[key::start_us] = start_us ? Json(*start_us) : Json(nullptr);
    // Both initial values sit in one "init" object under "m" and "v".
    r[key::init] = Json{{"m", init_m}, {"v", init_v}};
    add_missing(r, description);
    return r;
}

Json make_rec_record(std::string_view room, std::string_view set, int64_t start_us, std::string_view by, bool voice,
                     std::optional<std::string_view> of, const Json& description) {
    Json r = base(record_kind::rec);
    r[key::room] = text(room);
    r[key::set] = text(set);
    r[key::start_us] = start_us;
    r[key::by] = text(by);
    r[key::voice] = voice;
    // Without `of` the key is absent rather than null.
    if (of) r[key::of] = text(*of);
    add_missing(r, description);
    return r;
}

Json make_seg_record(std::string_view capture, std::string_view series, uint64_t n, std::string_view set,
                     int64_t t_us, int64_t d_us, uint64_t size, std::string_view sha256) {
    // In a seg record t_us is the piece's start, and n and size are stored as unsigned numbers.
    Json r = timed(record_kind::seg, t_us);
    r[key::capture] = text(capture);
    r[key::series] = text(series);
    r[key::n] = n;
    r[key::set] = text(set);
    r[key::d_us] = d_us;
    r[key::size] = size;
    r[key::sha256] = text(sha256);
    return r;
}

Json make_rec_end_record(std::string_view room, std::string_view set, bool stop, int64_t t_us) {
    Json r = timed(record_kind::rec_end, t_us);
    r[key::room] = text(room);
    r[key::set] = text(set);
    r[key::stop] = stop;
    return r;
}

Json make_set_del_record(std::string_view room, std::string_view set, int64_t t_us) {
    Json r = timed(record_kind::set_del, t_us);
    r[key::room] = text(room);
    r[key::set] = text(set);
    return r;
}

Json make_set_restore_record(std::string_view room, std::string_view set, int64_t t_us) {
    Json r = timed(record_kind::set_restore, t_us);
    r[key::room] = text(room);
    r[key::set] = text(set);
    return r;
}

Json make_want_record(std::string_view room, std::string_view set, bool on, int64_t t_us) {
    Json r = timed(record_kind::want, t_us);
    r[key::room] = text(room);
    r[key::set] = text(set);
    r[key::on] = on;
    return r;
}

Json make_layout_record(std::string_view set, const Json& layout, int64_t t_us) {
    Json r = timed(record_kind::layout, t_us);
    r[key::set] = text(set);
    r[key::layout] = layout;
    return r;
}

Json make_file_bad_record(std::string_view room, std::string_view set, std::string_view file, uint64_t size,
                          int64_t t_us) {
    // Built like every other record, although its kind is never folded.
    Json r = timed(record_kind::file_bad, t_us);
    r[key::room] = text(room);
    r[key::set] = text(set);
    r[key::file] = text(file);
    r[key::size] = size;
    return r;
}

Json make_job_record(std::string_view state, std::string_view job, int64_t run, int64_t t_us, const Json& extra) {
    Json r = timed(record_kind::job, t_us);
    r[key::state] = text(state);
    r[key::job] = text(job);
    r[key::run] = run;
    // State-specific members come from extra; an extra key such as "job" or "run" is dropped
    // because the record already sets it.
    add_missing(r, extra);
    return r;
}

Json make_plugin_record(std::string_view plugin, bool on, std::string_view version,
                        std::optional<std::string_view> runner, const Json& settings, int64_t t_us) {
    Json r = timed(record_kind::plugin, t_us);
    r[key::plugin] = text(plugin);
    r[key::on] = on;
    r[key::version] = text(version);
    if (runner) r[key::runner] = text(*runner);
    // Example: settings {} or a non-object gives a record without "settings", while {"a":"1"} is
    // copied whole.
    if (settings.is_object() && !settings.empty()) r[key::settings] = settings;
    return r;
}

Json make_plugin_order_record(const std::vector<std::string>& order, int64_t t_us) {
    Json r = timed(record_kind::plugin_order, t_us);
    Json ids = Json::array();
    // Ids keep the caller's order; an empty order still writes "order": [].
    for (const auto& id : order) ids.push_back(id);
    r[key::order] = std::move(ids);
    return r;
}

Json make_event_record(int64_t id, std::string_view kind, std::string_view event_text, const Json& target,
                       const Json& values, const Json& tags, const Json& extra) {
    // The event id doubles as its time, so timed receives id as t_us.
    Json r = timed(record_kind::event, id);
    r[key::id] = id;
    r[key::kind] = text(kind);
    r[key::target] = target;
    r[key::text] = text(event_text);
    r[key::values] = values;
    r[key::tags] = tags;
    // extra is merged last, so it cannot replace id, kind, target, text, values, tags, k or t_us.
    add_missing(r, extra);
    return r;
}

Json make_event_edit_record(int64_t id, std::string_view new_text, const Json& tags, const Json& mentions,
                            int64_t t_us) {
    Json r = timed(record_kind::event_edit, t_us);
    r[key::id] = id;
    r[key::text] = text(new_text);
    r[key::tags] = tags;
    r[key::mentions] = mentions;
    return r;
}

Json make_event_del_record(int64_t id, int64_t t_us) {
    Json r = timed(record_kind::event_del, t_us);
    r[key::id] = id;
    return r;
}

Json make_event_restore_record(int64_t id, int64_t t_us) {
    Json r = timed(record_kind::event_restore, t_us);
    r[key::id] = id;
    return r;
}

Json make_ai_del_record(std::string_view set, int64_t t_us) {
    Json r = timed(record_kind::ai_del, t_us);
    r[key::set] = text(set);
    return r;
}

Json make_party_record(std::string_view set, const Json& shared, int64_t t_us) {
    Json r = timed(record_kind::party, t_us);
    r[key::set] = text(set);
    r[key::shared] = shared;
    return r;
}

Json make_room_name_record(std::string_view name, int64_t t_us) {
    Json r = timed(record_kind::room_name, t_us);
    r[key::name] = text(name);
    return r;
}

Json make_room_icon_record(std::string_view icon, int64_t t_us) {
    Json r = timed(record_kind::room_icon, t_us);
    r[key::icon] = text(icon);
    return r;
}

Json make_profile_record(std::optional<int> color, std::string_view avatar, int64_t t_us) {
    Json r = timed(record_kind::profile, t_us);
    r[key::color] = color ? Json(*color) : Json(nullptr);
    // The avatar is always written as text, so an empty avatar gives "avatar": "" rather than no
    // key.
    r[key::avatar] = text(avatar);
    return r;
}

Json make_remove_record(std::string_view member, int64_t t_us) {
    Json r = timed(record_kind::remove, t_us);
    r[key::member] = text(member);
    return r;
}

Json make_relay_record(std::string_view url, int64_t t_us) {
    Json r = timed(record_kind::relay, t_us);
    r[key::url] = text(url);
    return r;
}

Json make_offset_record(std::string_view peer, int64_t offset_us, int64_t rtt_us, int64_t t_us) {
    Json r = timed(record_kind::offset, t_us);
    r[key::peer] = text(peer);
    r[key::offset_us] = offset_us;
    r[key::rtt_us] = rtt_us;
    return r;
}

}  // namespace qvn
