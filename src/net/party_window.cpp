/*
 * Builds the window's party JSON under the party lock. Members heard from within 10 s are grouped
 * by the recording they watch, this PC joining its group while on. While on, it adds the held
 * view, the typing members and a "catching" entry for each log whose highest known count some
 * holder has not reached. A holder is this PC or a recent member, and a log that grew less than 4
 * s ago is skipped.
 */
#include "net/party_window.hpp"

#include <algorithm>
#include <map>

#include "net/party.hpp"

namespace qvn::net {

namespace {

uint64_t count_in(const Heads& heads, const std::string& member) {
    auto it = heads.find(member);
    return it == heads.end() ? 0 : it->second;
}

}  // namespace

std::vector<std::pair<std::string, PartyMember>> recent_party_members(const PartyState& party, Instant now) {
    std::vector<std::pair<std::string, PartyMember>> out;
    for (const auto& [id, member] : party.members)  // a std::map: already in id order
        if (whole_seconds(member.seen, now) < party_recent_s) out.emplace_back(id, member);
    return out;
}

Json party_window_state(App& app, const Heads& own_heads) {
    const std::string own_id = own_id_text(app);
    return app.party.with([&](const PartyState& party) {
        const Instant now = mono_now();
        const auto recent = recent_party_members(party, now);

        std::map<std::string, std::vector<std::string>> lists;
        for (const auto& [id, member] : recent)
            if (member.set.is_string()) lists[member.set.get<std::string>()].push_back(id);
        const Json& own_set = field(party.shared, "set");
        // This PC is listed only while on and holding a recording.
        if (party.on && own_set.is_string()) lists[own_set.get<std::string>()].push_back(own_id);
        Json watching = Json::object();
        for (auto& [set, ids] : lists) {
            // Sorted again because this PC's id is appended after the members' ids.
            std::sort(ids.begin(), ids.end());
            watching[set] = ids;
        }
        // Off: only who watches what.
        if (!party.on) return Json{{"on", false}, {"watching", std::move(watching)}};

        std::vector<const Heads*> holders{&own_heads};
        for (const auto& [id, member] : recent) holders.push_back(&member.heads);
        Json status = Json::array();
        for (const auto& [member, count] : party.heads) {
            auto grown = party.head_grown.find(member);
            // A log that grew 3.5 s ago (whole seconds 3) gets no entry yet.
            if (grown != party.head_grown.end() && whole_seconds(grown->second, now) < party_grace_s) continue;
            for (const Heads* holder : holders) {
                // At most one entry per log, at the first holder behind; a holder without the log
                // counts 0.
                if (count_in(*holder, member) < count) {
                    status.push_back(Json{{"kind", "catching"}, {"who", member}});
                    break;
                }
            }
        }
        Json typing = Json::array();
        for (const auto& [id, member] : recent)
            if (member.typing) typing.push_back(id);
        return Json{{"on", true},
                    {"shared", party.shared},
                    {"status", std::move(status)},
                    {"watching", std::move(watching)},
                    {"typing", std::move(typing)}};
    });
}

}  // namespace qvn::net
