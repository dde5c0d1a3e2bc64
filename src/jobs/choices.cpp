#include "jobs/choices.hpp"

#include <algorithm>

#include "base/saturating.hpp"
#include "roomlog/records.hpp"

namespace qvn {

int64_t next_choice_t_us(int64_t now_us, const std::vector<MemberDigest>& digests, std::string_view extension_id) {
    RoomChoices merged = merge_room_choices(digests);
    auto held = merged.find(std::string(extension_id));
    if (held == merged.end()) return now_us;
    return std::max(now_us, add_saturating(held->second.t_us, 1));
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
