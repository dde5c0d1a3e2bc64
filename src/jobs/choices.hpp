#pragma once
// The room's extension choices and order as the jobs and operations use them (the merges
// themselves are roomlog/member_digest's). A new record gets a time strictly after everything
// this PC has seen, so it wins here at once. Pure; nothing locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "extensions/table.hpp"
#include "roomlog/member_digest.hpp"
#include "rooms/views.hpp"

namespace qvn {

// max(now, the room's choice of the extension + 1); `now_us` when the room has none.
int64_t next_choice_t_us(int64_t now_us, const std::vector<MemberDigest>& digests, std::string_view extension_id);

// max(now, the room's order + 1); `now_us` when the room has none.
int64_t next_order_t_us(int64_t now_us, const std::vector<MemberDigest>& digests);

// The room's extension order over the described extensions.
std::vector<std::string> room_plugin_order(const std::vector<MemberDigest>& digests,
                                           const std::vector<ext::Extension>& described);

// The "plugin" record of a choice: "runner" only when given, "settings" only when not empty.
Json plugin_record(const ext::Extension& extension, const std::optional<std::string>& runner,
                   const std::map<std::string, std::string>& settings, bool on, int64_t t_us);

// The described extension with exactly this id, or none.
const ext::Extension* find_described(const std::vector<ext::Extension>& described, std::string_view id);

}  // namespace qvn
