// Folding room records into a digest. Never fails, never logs: a record the fold cannot use only
// adds to `count`. Most fields keep the newest value by the records' own t_us, with the tie rules
// field by field as commented below.

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/values.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/event_read.hpp"
#include "roomlog/job_key.hpp"
#include "roomlog/record_readers.hpp"

namespace qvn {

namespace {

// Serves as a time that is never newer than any real t_us, so the first real time always replaces
// it.
constexpr int64_t earliest_us = INT64_MIN;

// The record's integer: a JSON integer within the signed 64-bit range (floats and larger
// unsigned values count as absent).
std::optional<int64_t> integer(const Json& record, std::string_view key) {
    const Json& v = field(record, key);
    if (!v.is_number_integer()) return std::nullopt;
    return as_int(v);
}

// The pointer refers into record and stays valid only while record does.
const std::string* text(const Json& record, std::string_view key) {
    const Json& v = field(record, key);
    return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// Holds the provider and the ids it returned. The ids are fetched lazily and dropped when the
// provider changes, and every access happens under the mutex.
struct Extensions {
    std::mutex mutex;
    ExtensionIdProvider provider;
    std::optional<std::vector<std::string>> ids;
};

Extensions& extensions() {
    static Extensions e;
    return e;
}

// --- kinds

void fold_cap(Digest& d, const Json& record) {
    const std::string* capture = text(record, "capture");
    // Capture ids end up in folder names: only 1 to 20 digits are admitted.
    if (!capture || !is_capture_id(*capture)) return;
    // Records of one capture id are merged into a single object, created empty on first sight.
    auto [it, inserted] = d.caps.try_emplace(*capture, Json::object());
    merge_object(it->second, record);
}

void fold_rec(Digest& d, const Json& record, const std::string* set) {
    // The first rec record sets first_view even when its set is not a safe id.
    if (!d.first_view) d.first_view.emplace(read_import_record(record));
    // Recording ids end up in folder names: a set that is not a safe id is not admitted anywhere.
    if (!set || !safe_id(*set)) return;
    d.last_rec = Json(*set);
    d.recs.insert(*set);
    d.open[*set] = true;
    if (const std::string* of = text(record, "of"); of && safe_id(*of)) {
        auto& list = d.debriefs[*of];
        // Debriefs list each recording once, in fold order, while of keeps the first parent seen.
        if (std::find(list.begin(), list.end(), *set) == list.end()) list.push_back(*set);
        d.of.try_emplace(*set, *of);
    }
    if (auto it = d.parts.find(*set); it != d.parts.end()) {
        // A rec for an ended part reopens it, and one for an open part changes nothing. A new part
        // starts at start_us, or at 0 without one.
        if (it->second->ended) reopen_part(it->second.edit());
    } else {
        d.parts.emplace(*set, Shared<Part>(new_part(integer(record, "start_us").value_or(0))));
    }
}

void fold_seg(Digest& d, const Json& record, const std::string* set) {
    if (!set) return;
    // Counts the chosen series even when no part exists for the set.
    if (const std::string* series = text(record, "series"); series && *series == "v") d.chosen[*set] += 1;
    auto it = d.parts.find(*set);
    if (it == d.parts.end()) return;
    auto seg = read_seg_record(record);
    if (!seg) return;
    add_seg(it->second, *seg, record);
}

void fold_job(Digest& d, const Json& record) {
    const std::string* job = text(record, "job");
    if (!job) return;
    // A new row starts at earliest_us, so the first record is accepted whatever its time. Jobs
    // whose key does not parse still get a row.
    auto [row, inserted] = d.job_rows.try_emplace(*job, Json{{"t_us", earliest_us}});
    job_rows_update(row->second, record);
    auto key = parse_job_key(*job);
    if (!key) return;
    int64_t run = integer(record, "run").value_or(0);
    int64_t t = integer(record, "t_us").value_or(0);
    const std::string* state = text(record, "state");
    if (state && *state == "progress") {
        const Json& progress = field(record, "progress");
        if (!progress.is_number()) return;
        double x = progress.get<double>();
        // Non-finite values are dropped, so the clamp in track_apply_progress sees only real
        // numbers.
        if (!std::isfinite(x)) return;
        track_apply_progress(d.jobs[*key], t, run, x);
        return;
    }
    if (!state) return;
    auto outcome = job_outcome_from_state(*state, run, field(record, "error"));
    if (!outcome) return;
    track_apply_outcome(d.jobs[*key], t, run, *job, *outcome, field(record, "tags"));
}

void fold_event(Digest& d, std::string_view kind, const Json& record) {
    auto id = integer(record, "id");
    if (!id) return;
    auto found = d.event_index.find(*id);
    if (kind == "event") {
        // A later event record with the same id is ignored.
        if (found != d.event_index.end()) return;  // the first event of an id wins
        d.event_index.emplace(*id, d.events.size());
        d.events.emplace_back(read_event_record(record, *id));
        return;
    }
    if (found == d.event_index.end()) return;
    Shared<Json>& entry = d.events[found->second];
    if (entry->is_object()) {
        auto plugin = entry->find("plugin");
        // Entries that are not objects, or that carry a non-null plugin, take no edits or
        // deletions.
        if (plugin != entry->end() && !plugin->is_null()) return;  // extension results are not editable
    } else {
        return;
    }
    if (kind == "event_del" || kind == "event_restore") {
        // Delete and restore ignore t_us, so the last one folded decides.
        entry.edit()["deleted"] = kind == "event_del";
        return;
    }
    const std::string* new_text = text(record, "text");
    // A missing text counts as empty, and tags are read against the cleaned text.
    std::string cleaned = clean_event_text(new_text ? std::string_view(*new_text) : std::string_view{});
    Json& e = entry.edit();
    e["tags"] = read_tags(record, cleaned);
    e["mentions"] = read_mentions(record);
    e["text"] = std::move(cleaned);
}

void fold_layout(Digest& d, const Json& record, const std::string& set, std::optional<int64_t> t) {
    auto it = d.layouts.find(set);
    if (it != d.layouts.end()) {
        const auto& kept = it->second.first;
        // For example, a kept t = 5 is replaced by a new t = 5 but not by t = 4. A record without
        // time loses to a kept time, and a kept layout without time yields to any record.
        if (!t && kept) return;             // a record with a time beats one without
        if (t && kept && *kept > *t) return;  // equal times: the last one folded wins
    }
    d.layouts[set] = {t, field(record, "layout")};
}

void fold_plugin(Digest& d, const Json& record, std::optional<int64_t> t) {
    // Every plugin record with a text id is kept; readers filter by the described extensions,
    // so a failed or later-changed describe never loses a member's choices for good.
    const std::string* plugin = text(record, "plugin");
    if (!plugin || !t) return;
    auto it = d.plugins.find(*plugin);
    if (it != d.plugins.end() && it->second.t >= *t) return;  // equal times: the kept one stays
    d.plugins[*plugin] = choice_from_plugin_record(record, *t);
}

}  // namespace

void set_if_newer(std::optional<TimedText>& slot, int64_t t_us, const std::string& value) {
    // Ties go to the larger text, so the result does not depend on fold order. At equal t, "b"
    // replaces "a" but not the other way round.
    if (!slot || t_us > slot->first || (t_us == slot->first && value > slot->second)) slot = TimedText{t_us, value};
}

void latest_time_per_set(std::unordered_map<std::string, int64_t>& map, const std::string& key, int64_t t_us) {
    auto [it, inserted] = map.try_emplace(key, earliest_us);
    it->second = std::max(it->second, t_us);
}

// A set that is still open cannot be joined. The last recorded set can be, and any other set only
// if it was never recorded.
bool may_join_recording(const Digest& digest, std::string_view set) {
    if (auto it = digest.open.find(std::string(set)); it != digest.open.end() && it->second) return false;
    if (digest.last_rec && digest.last_rec->is_string() && digest.last_rec->get_ref<const std::string&>() == set) {
        return true;
    }
    return !digest.recs.contains(std::string(set));
}

void fold_record(Digest& d, const Json& record) {
    // Counts every record, even ones the fold ignores, so count matches the records read and the
    // limit in fold_new_log_bytes.
    d.count += 1;
    const std::string* kind_text = text(record, "k");
    if (!kind_text) return;
    std::string_view kind = *kind_text;
    std::optional<int64_t> t = integer(record, "t_us");
    const std::string* set = text(record, "set");
    // Every map keyed by recording id admits only safe ids: readers build folder paths from them.
    const std::string* safe_set = set && safe_id(*set) ? set : nullptr;

    if (kind == "cap") {
        fold_cap(d, record);
    } else if (kind == "rec") {
        // Gets the raw set because first_view must be taken even when the set is not safe.
        fold_rec(d, record, set);
    } else if (kind == "seg") {
        fold_seg(d, record, safe_set);
    } else if (kind == "job") {
        fold_job(d, record);
    } else if (kind == "want") {
        auto on = bool_field(record, "on");
        if (!on || !safe_set || !t) return;
        auto it = d.wants.find(*safe_set);
        if (it != d.wants.end() && it->second.first > *t) return;  // equal times: the last one wins
        d.wants[*safe_set] = {*t, *on};
    } else if (kind == "event" || kind == "event_edit" || kind == "event_del" || kind == "event_restore") {
        fold_event(d, kind, record);
    } else if (kind == "relay") {
        const std::string* url = text(record, "url");
        if (!url || !is_https_url(*url) || !t) return;
        set_if_newer(d.relay, *t, *url);
    } else if (kind == "party") {
        const Json& shared = field(record, "shared");
        if (!shared.is_object() || !safe_set || !t) return;
        // Keeps every party record with its time, in fold order.
        d.party[*safe_set].edit().emplace_back(*t, shared);
    } else if (kind == "ai_del") {
        if (!safe_set || !t) return;
        latest_time_per_set(d.ai_del, *safe_set, *t);
    } else if (kind == "remove") {
        const std::string* member = text(record, "member");
        if (!member || !t) return;
        auto [it, inserted] = d.removals.try_emplace(*member, *t);
        if (!inserted) it->second = std::min(it->second, *t);  // a removal keeps its earliest time
    } else if (kind == "offset") {
        const std::string* peer = text(record, "peer");
        auto offset = integer(record, "offset_us");
        if (!offset || !peer) return;
        // Has no time rule, so the last offset folded for a peer wins.
        d.offsets[*peer] = *offset;
    } else if (kind == "layout") {
        if (!safe_set) return;
        fold_layout(d, record, *safe_set, t);
    } else if (kind == "plugin") {
        fold_plugin(d, record, t);
    } else if (kind == "rec_end") {
        if (!safe_set) return;
        d.open[*safe_set] = false;
        if (bool_field(record, "stop").value_or(false)) d.stopped.insert(*safe_set);
        if (auto it = d.parts.find(*safe_set); it != d.parts.end() && !it->second->ended) {
            // A rec_end without t_us still closes the part, and close_part is given the empty
            // time.
            close_part(it->second.edit(), t);
        }
    } else if (kind == "set_del") {
        if (!safe_set) return;
        // A set_del without time counts as earliest_us, so any timed set_del of the same set
        // outranks it.
        latest_time_per_set(d.dropped, *safe_set, t.value_or(earliest_us));
    } else if (kind == "profile") {
        if (auto profile = read_profile_record(record)) d.profile = std::move(*profile);
    } else if (kind == "room_name") {
        const std::string* name = text(record, "name");
        if (!name || !t) return;
        set_if_newer(d.name, *t, *name);
    } else if (kind == "room_icon") {
        const std::string* icon = text(record, "icon");
        // An empty icon is accepted; a non-empty one is kept only when check_image_url returns a
        // false value.
        if (!icon || !t || (!icon->empty() && check_image_url(*icon))) return;
        set_if_newer(d.icon, *t, *icon);
    } else if (kind == "set_restore") {
        if (!safe_set || !t) return;
        latest_time_per_set(d.restored, *safe_set, *t);
    } else if (kind == "plugin_order") {
        const Json& order = field(record, "order");
        if (!order.is_array() || !t) return;
        // Non-string entries of the order are dropped, and an equal or older time leaves the kept
        // order in place.
        if (d.order && *t <= d.order->first) return;  // equal times: the kept order stays
        std::vector<std::string> ids;
        for (const auto& v : order) {
            if (v.is_string()) ids.push_back(v.get<std::string>());
        }
        d.order = std::pair{*t, std::move(ids)};
    }
}

// --- The described extensions

void set_extension_id_provider(ExtensionIdProvider provider) {
    Extensions& e = extensions();
    std::lock_guard lock(e.mutex);
    e.provider = std::move(provider);
    // Clearing the cached ids makes the next query ask the new provider.
    e.ids.reset();
}

bool is_described_extension(std::string_view id) {
    Extensions& e = extensions();
    std::lock_guard lock(e.mutex);
    // Calls the provider at most once per setting, under the lock. Without a provider, an empty
    // list is cached and every id counts as not described.
    if (!e.ids) e.ids = e.provider ? e.provider() : std::vector<std::string>{};
    for (const auto& known : *e.ids) {
        if (known == id) return true;
    }
    return false;
}

std::vector<std::pair<std::string, Choice>> described_plugin_choices(const Digest& digest) {
    std::vector<std::pair<std::string, Choice>> out;
    for (const auto& [id, choice] : digest.plugins) {
        if (is_described_extension(id)) out.emplace_back(id, choice);
    }
    // Sorts by id so that callers get a stable order whatever the plugin map's order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace qvn
