/*
 * Writes this PC's shared view into the recording session's room log as a "party" record, and
 * reads every member's party records back, grouped by recording and moved onto this PC's clock.
 * The lists are then turned into the JSON entries the window reads, each with six keys.
 */
#include "net/party_log.hpp"

#include <algorithm>
#include <optional>

#include "net/party.hpp"
#include "roomlog/records.hpp"
#include "rooms/times.hpp"

namespace qvn::net {

void append_party_record(App& app, int64_t t_us) {
    auto session = app.recording_session.get();
    // No recording session, or the party off, writes nothing.
    if (!session) return;
    std::optional<Json> shared = app.party.with([](const PartyState& party) -> std::optional<Json> {
        if (!party.on) return std::nullopt;
        return party.shared;
    });
    if (!shared) return;
    // A failed append is logged where it fails; a settled view is not worth a retry.
    (void)append_room_record(app, session->room, make_party_record(session->id, *shared, t_us));
}

std::map<std::string, std::vector<PartyLogEntry>> party_log_entries(const std::vector<MemberDigest>& digests) {
    std::map<std::string, std::vector<PartyLogEntry>> out;
    for (const MemberDigest& md : digests) {
        for (const auto& [set, list] : md.digest->party) {
            auto& entries = out[set];
            for (const auto& [t_us, shared] : *list) {
                Json moved = shared;
                move_view_to_clock(moved, md.offset_us);
                // The record time and the view's at_us both move by the log owner's offset, so
                // entries from members with different clocks share one timeline.
                entries.push_back({on_this_clock(t_us, md.offset_us), md.member, std::move(moved)});
            }
        }
    }
    // A stable sort keeps the digests' order for entries with equal times.
    for (auto& [set, entries] : out)
        std::stable_sort(entries.begin(), entries.end(),
                         [](const PartyLogEntry& a, const PartyLogEntry& b) { return a.t_us < b.t_us; });
    return out;
}

Json watch_entry_json(const PartyLogEntry& entry) {
    // Only six keys are passed on; a key the view lacks comes out null.
    return Json{{"t_us", entry.t_us},
                {"by", entry.by},
                {"set", field(entry.shared, "set")},
                {"at_us", field(entry.shared, "at_us")},
                {"playing", field(entry.shared, "playing")},
                {"rate", field(entry.shared, "rate")}};
}

Json watch_list_json(const std::vector<PartyLogEntry>& entries) {
    Json out = Json::array();
    for (const PartyLogEntry& entry : entries) out.push_back(watch_entry_json(entry));
    return out;
}

}  // namespace qvn::net
