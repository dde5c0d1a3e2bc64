/*
 * Turns recording views, rooms, chapters and digests into plain values for the window state, and
 * skips values of the wrong kind instead of failing. Size samples are collected first and then
 * filtered by usable_size_samples. texts_of pulls the text lists that state_share_fields and
 * unsent_bytes use. The open-recording helpers build rec_end records from the digest and then
 * append them to the room's log. The retry helpers walk each enabled extension's wanted files to
 * build retry job records. The helpers keep no state of their own between calls.
 */
#include "ops/state_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/app.hpp"
#include "base/saturating.hpp"
#include "base/values.hpp"
#include "record/scan.hpp"
#include "roomlog/records.hpp"

namespace qvn {
namespace {

// Only integer JSON numbers count: a float such as 1.5, a string or a missing field gives none
// before as_int is asked, so the caller drops the view.
std::optional<int64_t> json_int(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    return as_int(value);
}

}  // namespace

std::vector<std::pair<uint64_t, int64_t>> recording_size_samples(const Json& views) {
    std::vector<std::pair<uint64_t, int64_t>> samples;
    if (!views.is_array()) return samples;
    for (const Json& view : views) {
        const Json& total = field(field(view, "progress"), "total");
        // A total that is not an integer gives none without calling as_uint, and the view is then
        // skipped.
        auto t = total.is_number_integer() ? as_uint(total) : std::nullopt;
        auto end = json_int(field(view, "end_us"));
        auto start = json_int(field(view, "start_us"));
        if (!t || !end || !start) continue;
        int64_t duration = 0;
        // A difference that does not fit int64 skips the view rather than wrapping, for example an
        // end of INT64_MAX and a start of -1. A zero or negative duration still gets through here;
        // usable_size_samples removes it later.
        if (__builtin_sub_overflow(*end, *start, &duration)) continue;
        samples.emplace_back(*t, duration);
    }
    return samples;
}

std::vector<std::pair<uint64_t, int64_t>> usable_size_samples(const std::vector<std::pair<uint64_t, int64_t>>& samples) {
    std::vector<std::pair<uint64_t, int64_t>> usable;
    for (const auto& sample : samples)
        if (sample.first != 0 && sample.second > 0) usable.push_back(sample);
    return usable;
}

std::vector<std::string> state_share_fields(const Json& views) {
    std::vector<std::string> keys;
    if (!views.is_array()) return keys;
    for (const Json& view : views) {
        const Json& have = field(field(view, "progress"), "have");
        auto count = have.is_number_integer() ? as_uint(have) : std::nullopt;
        // A view whose have is missing, not an integer or zero holds nothing, so its events are
        // not collected. Keys that repeat across views are kept as repeats.
        if (!count || *count == 0) continue;
        for (std::string& key : texts_of(field(view, "events"))) keys.push_back(std::move(key));
    }
    return keys;
}

std::set<std::string> collect_key_prefixes(const std::vector<std::map<std::string, uint64_t>>& have_maps) {
    std::set<std::string> ids;
    for (const auto& map : have_maps)
        for (const auto& [label, count] : map) {
            auto slash = label.find('/');
            // A label without a slash, or with a count of 0, adds nothing. For example, "abc/3"
            // with count 2 adds "abc", and the set keeps one copy when several maps repeat it.
            if (count != 0 && slash != std::string::npos) ids.insert(label.substr(0, slash));
        }
    return ids;
}

std::vector<std::string> texts_of(const Json& value) {
    std::vector<std::string> texts;
    if (!value.is_array()) return texts;
    for (const Json& item : value)
        if (item.is_string()) texts.push_back(item.get<std::string>());
    return texts;
}

uint64_t unsent_bytes(const Json& views, std::string_view own_id, const std::vector<std::string>& members,
                      int64_t now_us) {
    uint64_t sum = 0;
    if (!views.is_array()) return sum;
    for (const Json& view : views) {
        // Only an exact true marks a view as live, so a missing or non-boolean live field lets the
        // view be counted.
        if (field(view, "live") == Json(true)) continue;
        auto end = json_int(field(view, "end_us"));
        if (!end) continue;
        int64_t age = 0;
        // Only views that ended at most 3,599,999,999 µs before now are counted. An end in the
        // future gives a negative age and is still counted.
        if (__builtin_sub_overflow(now_us, *end, &age) || age > 3'599'999'999) continue;
        const Json& players = field(view, "players");
        if (!players.is_array()) continue;
        for (const Json& player : players) {
            // A player with a missing or non-text owner gives none here and never matches own_id.
            if (string_field(player, "owner") != std::optional<std::string>(std::string(own_id))) continue;
            std::vector<std::string> verified = texts_of(field(player, "verified_by"));
            const Json& total = field(player, "total");
            // A missing or non-integer total counts as 0, so that player adds nothing to the sum.
            uint64_t t = total.is_number_integer() ? as_uint(total).value_or(0) : 0;
            uint64_t missing = 0;
            for (const std::string& member : members)
                if (std::find(verified.begin(), verified.end(), member) == verified.end()) ++missing;
            // For example, 2 missing members and a total of 1000 add 2000; both the product and
            // the running sum clamp at the largest uint64 value.
            sum = add_saturating(sum, mul_saturating(missing, t));
        }
    }
    return sum;
}

Json room_list_entries(const std::vector<Room>& rooms, const std::optional<std::string>& active,
                       const RoomUseTime& used_us) {
    Json entries = Json::array();
    for (const Room& room : rooms) {
        // An empty callback leaves used_us null for every room.
        std::optional<uint64_t> used = used_us ? used_us(room) : std::nullopt;
        entries.push_back(Json{{"id", room.id},
                               {"name", room.name},
                               {"icon", room.icon},
                               {"active", active.has_value() && *active == room.id},
                               {"used_us", used ? Json(*used) : Json(nullptr)}});
    }
    return entries;
}

Json chapter_entries(const std::vector<Chapter>& chapters) {
    auto seconds = [](std::optional<double> value) {
        // NaN and infinities become null, the same as an absent time.
        return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
    };
    Json entries = Json::array();
    for (const Chapter& chapter : chapters)
        entries.push_back(Json{{"n", chapter.n}, {"from_s", seconds(chapter.from)}, {"to_s", seconds(chapter.to)}});
    return entries;
}

std::map<std::string, Profile> member_looks(const std::vector<MemberDigest>& digests) {
    std::map<std::string, Profile> looks;
    for (const MemberDigest& md : digests)
        if (md.digest->profile) looks[md.member] = *md.digest->profile;
    return looks;
}

Json visible_board_cards(const Json& cards) {
    Json kept = Json::array();
    if (!cards.is_array()) return kept;
    for (const Json& card : cards)
        if (field(card, "gone") != Json(true)) kept.push_back(card);
    return kept;
}

int64_t open_recording_end_us(const Digest& digest, const std::string& set, int64_t now_us) {
    auto it = digest.parts.find(set);
    // When the digest has no part for the set, the current time closes the recording.
    if (it == digest.parts.end()) return now_us;
    const auto& ends = it->second->tally.ends;
    // open_set_end_us reads the two track ends by index, so the tally must hold at least two.
    return open_set_end_us(ends[0], ends[1], it->second->start_us);
}

std::vector<Json> open_recording_ends(const Digest& digest, std::vector<std::string> open_ids, std::string_view room,
                                      int64_t now_us) {
    // Sorting and then unique removes repeated ids, so each set gets exactly one record and the
    // records come out in ascending order.
    std::sort(open_ids.begin(), open_ids.end());
    open_ids.erase(std::unique(open_ids.begin(), open_ids.end()), open_ids.end());
    std::vector<Json> records;
    for (const std::string& set : open_ids) {
        Json end = make_rec_end_record(room, set, false, open_recording_end_us(digest, set, now_us));
        end.erase("stop");  // closed at start-up, not stopped by anyone
        records.push_back(std::move(end));
    }
    return records;
}

void close_open_recordings(App& app, const Digest& digest, std::vector<std::string> open_ids, std::string_view room) {
    // The clock is read once, so every set without a part gets the same t_us. A failed append does
    // not stop the loop.
    for (const Json& record : open_recording_ends(digest, std::move(open_ids), room, corrected_now_us()))
        (void)append_room_record(app, room, record);  // a failure is logged there
}

std::vector<std::pair<std::string, std::string>> job_plugin_pairs(const std::map<std::string, Choice>& choices,
                                                                  const std::optional<std::string>& plugin) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [id, choice] : choices) {
        // Extensions that are off are skipped, and so is every other id when a plugin is named;
        // the map's order keeps ids ascending.
        if (!choice.on || (plugin && *plugin != id)) continue;
        pairs.emplace_back(id, job_key_prefix(id));
    }
    return pairs;
}

std::optional<std::string> next_wanted_file(std::string_view extension_id, const RoomRecording& recording,
                                            size_t& place, const ChosenFiles& chosen) {
    while (place < recording.players.size()) {
        // place moves forward before the check, so a later call resumes just after the file it
        // returned.
        std::string key = file_key(recording.id, recording.players[place++].owner);
        if (extension_wants_file(extension_id, key, chosen)) return key;
    }
    return std::nullopt;
}

std::vector<Json> retry_job_records(const std::map<std::string, Choice>& choices,
                                    const std::optional<std::string>& plugin, const RoomRecording& recording,
                                    const ChosenFiles& chosen, int64_t now_us) {
    std::vector<Json> records;
    for (const auto& [id, prefix] : job_plugin_pairs(choices, plugin)) {
        // Each extension starts again from the first player.
        size_t place = 0;
        // Each wanted file gives one retry record keyed prefix plus file key, passed 0 and a null
        // Json.
        while (auto key = next_wanted_file(id, recording, place, chosen))
            records.push_back(job_record(job_state::retry, prefix + *key, 0, Json(), now_us));
    }
    return records;
}

}  // namespace qvn
