/*
 * Builds versioned answers for the window state. StateHistory::answer compares a new snapshot with
 * a remembered one and returns either the whole state or only the keys that changed. Plain keys
 * are compared by value, while "sets" and "events" go through diff_items, which gives the new or
 * changed items by id and the new id order when it differs. Every answer takes the next counter
 * value, and its snapshot is stored among the last few. A since that names a forgotten version
 * gets a full answer. One mutex guards both the counter and the history.
 */
#include "ops/state_versions.hpp"

#include <string>
#include <unordered_map>

#include "ops/state_snapshot.hpp"

namespace qvn {
namespace {

// A since older than the fourth-latest answer finds no entry and gets a full answer.
constexpr size_t history_length = 4;

// A lookup key that keeps ids of different kinds apart (the text "1" and the number 1, 1 and 1.0).
std::string id_lookup_key(const Json& id) {
    if (id.is_string()) return "s" + id.get_ref<const std::string&>();
    // Ids that are not strings use the type name plus their JSON text, so the integer 1 and the
    // float 1.0 give different keys.
    return "j" + std::string(id.type_name()) + to_json_text(id);
}

const Json& id_of(const Json& item, std::string_view id_key) {
    return field(item, id_key);
}

const std::vector<Json>& items_or_empty(const Json& value) {
    static const std::vector<Json> empty;
    // A value that is not an array maps to one shared static empty vector, so callers still get a
    // reference and nothing is copied.
    return value.is_array() ? value.get_ref<const Json::array_t&>() : empty;
}

Json diff_items(const std::vector<Json>& old_list, const std::vector<Json>& new_list, std::string_view id_key) {
    std::unordered_map<std::string, const Json*> index;
    index.reserve(old_list.size());
    // When the old list repeats an id, the later item overwrites the earlier one in the index.
    for (const Json& item : old_list) index[id_lookup_key(id_of(item, id_key))] = &item;

    Json upsert = Json::array();
    for (const Json& item : new_list) {
        auto found = index.find(id_lookup_key(id_of(item, id_key)));
        // Items with a new id or a changed value go into upsert. Removed items are not listed;
        // they show only through "order".
        if (found == index.end() || !same_value(*found->second, item)) upsert.push_back(item);
    }
    Json out{{"upsert", std::move(upsert)}};

    bool same_order = old_list.size() == new_list.size();
    for (size_t i = 0; same_order && i < new_list.size(); ++i)
        same_order = same_value(id_of(old_list[i], id_key), id_of(new_list[i], id_key));
    if (!same_order) {
        Json order = Json::array();
        for (const Json& item : new_list) order.push_back(id_of(item, id_key));
        out["order"] = std::move(order);
    }
    return out;
}

}  // namespace

Json list_diff(const Json& old_value, const Json& new_value, std::string_view id_key) {
    return diff_items(items_or_empty(old_value), items_or_empty(new_value), id_key);
}

const Json* snapshot_sets(const StateSnapshot& snapshot) {
    // The shared list wins over any "sets" key that is still inside state.
    if (snapshot.sets) return snapshot.sets.get();
    auto found = snapshot.state.find("sets");
    return found == snapshot.state.end() ? nullptr : &*found;
}

Json state_with_sets(const StateSnapshot& snapshot) {
    Json full = snapshot.state;
    if (snapshot.sets) full["sets"] = *snapshot.sets;
    return full;
}

Json state_with_events(const StateSnapshot& snapshot) {
    Json full = state_with_sets(snapshot);
    Json events = Json::array();
    if (snapshot.events)
        for (const Json& event : *snapshot.events) events.push_back(event);
    full["events"] = std::move(events);
    return full;
}

Json StateHistory::answer(StateSnapshot snapshot, std::optional<uint64_t> since) {
    // A null event list becomes an empty one, so the diff and the stored entry never dereference
    // null.
    if (!snapshot.events) snapshot.events = std::make_shared<const std::vector<Json>>();
    std::lock_guard lock(mutex_);
    const Entry* older = nullptr;
    // A version that is not in the history, because it was evicted or never issued, leaves older
    // null, which leads to a full answer.
    if (since)
        for (const Entry& entry : entries_)
            if (entry.version == *since) {
                older = &entry;
                break;
            }

    Json answer;
    if (older) {
        Json changed = Json::object();
        static const Json null_value;
        for (const auto& [key, value] : snapshot.state.items()) {
            // "sets" is compared separately below.
            if (key == "sets") continue;
            auto before = older->state.find(key);
            // A key missing from the older state compares as null. Keys that disappear from the
            // new state are not reported.
            const Json& old_value = before == older->state.end() ? null_value : *before;
            if (same_value(old_value, value)) continue;
            changed[key] = value;
        }
        // The same list object is unchanged without a look at its items.
        if (const Json* sets = snapshot_sets(snapshot)) {
            const Json* old_sets = older->sets ? older->sets.get() : nullptr;
            if (!older->sets)
                if (auto before = older->state.find("sets"); before != older->state.end()) old_sets = &*before;
            // Matching shared pointers mean the same list and skip the comparison; otherwise the
            // values are compared before any diff is built.
            const bool same_list = snapshot.sets && older->sets == snapshot.sets;
            if (!same_list && !same_value(old_sets ? *old_sets : null_value, *sets))
                changed["sets"] = list_diff(old_sets ? *old_sets : null_value, *sets, "id");
        }
        // Compared by identity: the snapshot's cache hands out the same list while nothing changed.
        if (older->events != snapshot.events) {
            // A new list object with equal contents still sends an "events" entry, with an empty
            // upsert.
            changed["events"] = diff_items(*older->events, *snapshot.events, "key");
        }
        // The counter rises on every answer, full or changed, so no two answers share a version.
        ++counter_;
        answer = Json{{"version", counter_}, {"since", *since}, {"changed", std::move(changed)}};
    } else {
        ++counter_;
        answer = Json{{"version", counter_}, {"full", state_with_events(snapshot)}};
    }
    // The snapshot is moved into the history only after the answer has been built from it.
    entries_.push_back(Entry{std::move(snapshot.state), counter_, std::move(snapshot.events), std::move(snapshot.sets)});
    while (entries_.size() > history_length) entries_.pop_front();
    return answer;
}

StateHistory& state_history() {
    static StateHistory history;
    return history;
}

Json state_since(App& app, std::optional<uint64_t> since) {
    // The snapshot is built before answer takes the lock, so the lock is not held while the
    // snapshot is built.
    return state_history().answer(state_snapshot(app), since);
}

// Leaves the counter and the history untouched, so a later since never refers to this call.
Json state_full(App& app) { return state_with_events(state_snapshot(app)); }

}  // namespace qvn
