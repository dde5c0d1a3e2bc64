/*
 * Merges the members' digests into the room's choices. For each extension, the latest time wins
 * once each time is moved onto this PC's clock. A tie on time goes to the greater member id, and
 * an equal id keeps the one seen first. latest_plugin_order applies the same rule to each digest's
 * single order record.
 */
#include "roomlog/member_digest.hpp"

#include "base/saturating.hpp"

namespace qvn {

RoomChoices merge_room_choices(const std::vector<MemberDigest>& digests, ChoiceSource source) {
    RoomChoices merged;
    for (const MemberDigest& md : digests) {
        auto merge = [&](const std::string& id, const Choice& choice) {
            // Subtracting the member's offset moves the time onto this PC's clock: 5000 from a log
            // running 1000 ahead becomes 4000. Saturation keeps extreme values from wrapping.
            const int64_t t = sub_saturating(choice.t, md.offset_us);
            auto held = merged.find(id);
            if (held != merged.end() &&
                (t < held->second.t_us || (t == held->second.t_us && md.member <= held->second.author)))
                return;
            // A choice that names no runner is credited to its author as runner.
            merged[id] = RoomChoice{t, md.member, choice.runner ? *choice.runner : md.member, choice.settings, choice.on};
        };
        if (source == ChoiceSource::all) {
            for (const auto& [id, choice] : md.digest->plugins) merge(id, choice);
        } else {
            for (const auto& [id, choice] : described_plugin_choices(*md.digest)) merge(id, choice);
        }
    }
    return merged;
}

std::optional<PluginOrder> latest_plugin_order(const std::vector<MemberDigest>& digests) {
    std::optional<PluginOrder> best;
    for (const MemberDigest& md : digests) {
        if (!md.digest->order) continue;
        // The offset is applied and ties are broken exactly as in merge_room_choices, so both pick
        // winners the same way.
        const int64_t t = sub_saturating(md.digest->order->first, md.offset_us);
        if (best && (t < best->t_us || (t == best->t_us && md.member <= best->author))) continue;
        best = PluginOrder{t, md.member, md.digest->order->second};
    }
    return best;
}

}  // namespace qvn
