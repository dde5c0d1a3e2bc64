#include "notes/events.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "app/app.hpp"
#include "base/values.hpp"
#include "roomlog/event_read.hpp"
#include "roomlog/records.hpp"

namespace qvn {

namespace {

Json tags_json(std::string_view text) {
    Json tags = Json::array();
    for (auto& tag : tags_in_text(text)) tags.push_back(std::move(tag));
    return tags;
}

// The last id given per own log (by its path), process-wide: two Apps of one process (tests)
// write different logs and so never share an entry.
struct IdState {
    std::mutex mutex;
    std::map<std::string, int64_t> last;
};

IdState& id_state() {
    static IdState state;
    return state;
}

}  // namespace

Json make_event_record(int64_t id, std::string_view kind, std::string_view text, const Json& target,
                       const Json& values) {
    return make_event_record(id, kind, text, target, values, tags_json(text));
}

int64_t next_strict_id(int64_t now_us, int64_t last_id) {
    if (last_id == std::numeric_limits<int64_t>::max()) return last_id;  // nothing is left above it
    return std::max(now_us, last_id + 1);
}

std::optional<int64_t> newest_own_event_id(App& app, std::string_view room_id) {
    std::optional<int64_t> newest;
    auto digest = own_digest(app, room_id);
    if (!digest) return newest;
    for (const auto& [id, position] : digest->event_index) {
        (void)position;
        if (!newest || id > *newest) newest = id;
    }
    return newest;
}

int64_t next_event_id(App& app, std::string_view room_id) {
    // Keyed by the log file (one per App and room); a room id that names no log is refused later.
    const auto path = room_log_path(app, room_id, own_id_text(app));
    const std::string log = path ? path->string() : std::string();
    IdState& state = id_state();
    bool known = false;
    {
        std::lock_guard lock(state.mutex);
        known = state.last.count(log) > 0;
    }
    // The log is read outside our lock (it takes the digest lock); a race of two first writers
    // only reads it twice.
    std::optional<int64_t> stored;
    if (!known) stored = newest_own_event_id(app, room_id);

    std::lock_guard lock(state.mutex);
    auto [it, inserted] = state.last.try_emplace(log, std::numeric_limits<int64_t>::min());
    if (stored) it->second = std::max(it->second, *stored);
    const int64_t now = corrected_now_us();
    it->second = it->second == std::numeric_limits<int64_t>::min() ? now : next_strict_id(now, it->second);
    return it->second;
}

Status append_event_record(App& app, std::string_view room_id, const Json& record) {
    // append_room_record has logged the cause already.
    if (!append_room_record(app, room_id, record)) return error(std::string(room_log_not_saved_text));
    if (auto& written = event_hooks().written) written(app);
    return {};
}

EventHooks& event_hooks() {
    static EventHooks hooks;
    return hooks;
}

Result<int64_t> add_room_event(App& app, std::string_view room_id, std::string_view kind, std::string_view text,
                               const Json& target, const Json& values) {
    const int64_t id = next_event_id(app, room_id);
    auto appended = append_event_record(app, room_id, make_event_record(id, kind, text, target, values));
    if (!appended) return error(appended.error());
    return id;
}

Json make_event_action_record(std::string_view k, int64_t id, std::string_view text, const MemberNames& names,
                              int64_t t_us) {
    Json record = make_event_edit_record(id, text, tags_json(text), Json::array(), t_us);
    record["k"] = std::string(k);
    return mentions_in_text(std::move(record), names);
}

}  // namespace qvn
