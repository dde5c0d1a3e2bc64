#pragma once
// The room's extension choices and its extension order, merged from every member's log: the
// newest "plugin" record of an extension wins the room (times put on this PC's clock, ties to the
// greater member id), and so does the newest "plugin_order" record. A new record gets a time
// strictly after everything this PC has seen, so it wins here at once. Pure; nothing locks.
//
// Times from other members' logs saturate: a member that writes an extreme time or offset cannot
// make a sum wrap.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "extensions/table.hpp"
#include "rooms/views.hpp"

namespace qvn {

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

// Of described extensions only (the digests' own filter).
RoomChoices merge_room_choices(const std::vector<MemberDigest>& digests);

// max(now, the room's choice of the extension + 1); `now_us` when the room has none.
int64_t next_choice_t_us(int64_t now_us, const std::vector<MemberDigest>& digests, std::string_view extension_id);

struct PluginOrder {
    int64_t t_us = 0;  // on this PC's clock
    std::string author;
    std::vector<std::string> order;
};
std::optional<PluginOrder> latest_plugin_order(const std::vector<MemberDigest>& digests);
// max(now, the room's order + 1); `now_us` when the room has none.
int64_t next_order_t_us(int64_t now_us, const std::vector<MemberDigest>& digests);

// The ids that name described extensions, each once in the given order, then every other
// described extension in description order.
std::vector<std::string> effective_plugin_order(const std::vector<std::string>& ids,
                                                const std::vector<ext::Extension>& described);
// The room's extension order over the described extensions.
std::vector<std::string> room_plugin_order(const std::vector<MemberDigest>& digests,
                                           const std::vector<ext::Extension>& described);

// The "plugin" record of a choice: "runner" only when given, "settings" only when not empty.
Json plugin_record(const ext::Extension& extension, const std::optional<std::string>& runner,
                   const std::map<std::string, std::string>& settings, bool on, int64_t t_us);

// The described extension with exactly this id, or none.
const ext::Extension* find_described(const std::vector<ext::Extension>& described, std::string_view id);

}  // namespace qvn
