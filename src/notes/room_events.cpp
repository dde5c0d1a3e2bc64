#include "notes/room_events.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "rooms/times.hpp"

namespace qvn {

namespace {

std::mutex runs_source_lock;
AnalysisRunsSource& runs_source() {
    static AnalysisRunsSource source;
    return source;
}

// A JSON integer read for the hide check: an unsigned value above the signed range counts as
// the largest signed value.
std::optional<int64_t> clamped_int(const Json& value) {
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    return as_int(value);
}

}  // namespace

size_t RunKeyHash::operator()(const RunKey& key) const noexcept {
    return std::hash<std::string>()(key.first) ^ (std::hash<int64_t>()(key.second) * 0x9e3779b97f4a7c15ULL);
}

void set_analysis_runs_source(AnalysisRunsSource source) {
    std::lock_guard lock(runs_source_lock);
    runs_source() = std::move(source);
}

RunSet run_set(const std::vector<MemberDigest>& digests) {
    AnalysisRunsSource source;
    {
        std::lock_guard lock(runs_source_lock);
        source = runs_source();
    }
    RunSet runs;
    if (source)
        for (auto& key : source(digests)) runs.insert(std::move(key));
    return runs;
}

HideTable hide_table(const std::vector<MemberDigest>& digests) {
    HideTable table;
    for (const MemberDigest& member : digests) {
        for (const auto& [set, t_us] : member.digest->ai_del) {
            const int64_t here = on_this_clock(t_us, member.offset_us);
            auto [it, inserted] = table.try_emplace(set, std::numeric_limits<int64_t>::min());
            it->second = std::max(it->second, here);
        }
    }
    return table;
}

std::vector<Json> digest_events_iter(const MemberDigest& member, const HideTable& hide) {
    std::vector<Json> out;
    out.reserve(member.digest->events.size());
    for (const Shared<Json>& shared : member.digest->events) {
        const Json& event = *shared;
        const Json& deleted = field(event, "deleted");
        if (!deleted.is_boolean() || deleted.get<bool>()) continue;

        Json copy = event;
        const auto id = int_field(event, "id");
        copy["key"] = fmt::format("{}/{}", member.member, id.value_or(0));
        copy["author"] = member.member;
        for (const char* key : {"local_us", "end_us", "at_us"}) {
            auto it = copy.find(key);
            if (it == copy.end()) continue;
            if (auto t = as_int(*it)) *it = on_this_clock(*t, member.offset_us);
        }

        // Notes that programs added are hidden up to the recording's newest ai_del.
        const Json& set = field(copy, "set");
        if (!hide.empty() && set.is_string() && field(copy, "source") == "ai") {
            auto hidden = hide.find(set.get_ref<const std::string&>());
            if (hidden != hide.end()) {
                auto at = clamped_int(field(copy, "at_us"));
                if (at && *at < hidden->second) continue;
            }
        }
        out.push_back(std::move(copy));
    }
    return out;
}

bool is_current_result(const RunSet& runs, const Json& event) {
    if (field(event, "plugin").is_null()) return true;
    const Json& author = field(event, "author");
    if (!author.is_string()) return false;
    return runs.count({author.get<std::string>(), int_field(event, "run").value_or(0)}) > 0;
}

std::optional<int64_t> event_local_us(const Json& event) { return int_field(event, "local_us"); }

std::vector<Json> room_events(const std::vector<MemberDigest>& room, const std::vector<MemberDigest>* shown) {
    const std::vector<MemberDigest>& listed = shown ? *shown : room;
    const HideTable hide = hide_table(room);

    std::vector<Json> events;
    for (const MemberDigest& member : listed) {
        auto mine = digest_events_iter(member, hide);
        events.insert(events.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    }

    const RunSet runs = run_set(listed);
    const std::set<std::string> deleted = deleted_recordings(room);
    std::erase_if(events, [&](const Json& event) {
        if (!is_current_result(runs, event)) return true;
        const Json& set = field(event, "set");
        return set.is_string() && deleted.count(set.get<std::string>()) > 0;
    });

    // Events without a time first; equal times keep the member order, then the log order.
    std::stable_sort(events.begin(), events.end(), [](const Json& a, const Json& b) {
        return event_local_us(a) < event_local_us(b);
    });
    return events;
}

}  // namespace qvn
