#pragma once
// One member's digest of a room with how that member's clock relates to ours, and what the room
// as a whole chooses of its extensions, merged over such a list: the newest "plugin" record of an
// extension wins the room (times put on this PC's clock, ties to the greater member id), and so
// does the newest "plugin_order" record. Pure; nothing locks.
//
// Times from other members' logs saturate: a member that writes an extreme time or offset cannot
// make a sum wrap.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "roomlog/digest.hpp"

namespace qvn {

struct MemberDigest {
    std::string member;                     // node id text as the room lists it; this PC's first
    std::shared_ptr<const Digest> digest;   // never null
    int64_t offset_us = 0;                  // how far the log's clock runs ahead of ours; 0 when unknown
};

// The room's winning choice of one extension.
struct RoomChoice {
    int64_t t_us = 0;                   // on this PC's clock
    std::string author;                 // whose log holds it
    std::optional<std::string> runner;  // the choice's runner, else its author; cleared by check_runners
    std::map<std::string, std::string> settings;
    bool on = false;
};
// By extension id, ascending.
using RoomChoices = std::map<std::string, RoomChoice>;

enum class ChoiceSource {
    described,  // the digests' own filter: choices of described extensions only
    all,        // every choice the digests keep
};
RoomChoices merge_room_choices(const std::vector<MemberDigest>& digests, ChoiceSource source = ChoiceSource::described);

struct PluginOrder {
    int64_t t_us = 0;  // on this PC's clock
    std::string author;
    std::vector<std::string> order;
};
std::optional<PluginOrder> latest_plugin_order(const std::vector<MemberDigest>& digests);

// The ids that name described extensions (anything with an `id`), each once in the given order,
// then every other described extension in description order.
template <class Described>
std::vector<std::string> effective_plugin_order(const std::vector<std::string>& ids,
                                                const std::vector<Described>& described) {
    std::vector<std::string> order;
    std::set<std::string> placed;
    for (const std::string& id : ids)
        if (std::any_of(described.begin(), described.end(), [&](const Described& x) { return x.id == id; }) &&
            placed.insert(id).second)
            order.push_back(id);
    for (const Described& x : described)
        if (placed.insert(x.id).second) order.push_back(x.id);
    return order;
}

}  // namespace qvn
