#include "jobs/choices.hpp"

#include <algorithm>

#include "base/saturating.hpp"
#include "roomlog/records.hpp"

namespace qvn {

RoomChoices merge_room_choices(const std::vector<MemberDigest>& digests) {
    RoomChoices merged;
    for (const MemberDigest& md : digests)
        for (const auto& [id, choice] : described_plugin_choices(*md.digest)) {
            const int64_t t = sub_saturating(choice.t, md.offset_us);
            auto held = merged.find(id);
            if (held != merged.end() &&
                (t < held->second.t_us || (t == held->second.t_us && md.member <= held->second.author)))
                continue;
            merged[id] = RoomChoice{t, md.member, choice.runner ? *choice.runner : md.member, choice.settings, choice.on};
        }
    return merged;
}

int64_t next_choice_t_us(int64_t now_us, const std::vector<MemberDigest>& digests, std::string_view extension_id) {
    RoomChoices merged = merge_room_choices(digests);
    auto held = merged.find(std::string(extension_id));
    if (held == merged.end()) return now_us;
    return std::max(now_us, add_saturating(held->second.t_us, 1));
}

std::optional<PluginOrder> latest_plugin_order(const std::vector<MemberDigest>& digests) {
    std::optional<PluginOrder> best;
    for (const MemberDigest& md : digests) {
        if (!md.digest->order) continue;
        const int64_t t = sub_saturating(md.digest->order->first, md.offset_us);
        if (best && (t < best->t_us || (t == best->t_us && md.member <= best->author))) continue;
        best = PluginOrder{t, md.member, md.digest->order->second};
    }
    return best;
}

int64_t next_order_t_us(int64_t now_us, const std::vector<MemberDigest>& digests) {
    auto latest = latest_plugin_order(digests);
    if (!latest) return now_us;
    return std::max(now_us, add_saturating(latest->t_us, 1));
}

const ext::Extension* find_described(const std::vector<ext::Extension>& described, std::string_view id) {
    for (const ext::Extension& x : described)
        if (x.id == id) return &x;
    return nullptr;
}

std::vector<std::string> effective_plugin_order(const std::vector<std::string>& ids,
                                                const std::vector<ext::Extension>& described) {
    std::vector<std::string> order;
    auto listed = [&](std::string_view id) { return std::find(order.begin(), order.end(), id) != order.end(); };
    for (const std::string& id : ids)
        if (find_described(described, id) && !listed(id)) order.push_back(id);
    for (const ext::Extension& x : described)
        if (!listed(x.id)) order.push_back(x.id);
    return order;
}

std::vector<std::string> room_plugin_order(const std::vector<MemberDigest>& digests,
                                           const std::vector<ext::Extension>& described) {
    auto latest = latest_plugin_order(digests);
    return effective_plugin_order(latest ? latest->order : std::vector<std::string>{}, described);
}

Json plugin_record(const ext::Extension& extension, const std::optional<std::string>& runner,
                   const std::map<std::string, std::string>& settings, bool on, int64_t t_us) {
    Json values = Json::object();
    for (const auto& [key, value] : settings) values[key] = value;
    std::optional<std::string_view> named;
    if (runner) named = *runner;
    return make_plugin_record(extension.id, on, extension.version, named, values, t_us);
}

}  // namespace qvn
