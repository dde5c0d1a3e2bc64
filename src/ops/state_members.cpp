/*
 * Builds the values that the room views show: a member's connection view, a room's last-use time
 * taken from its log file, stable member colors, the room list entry synced from the member logs,
 * per-member media details and the waiting join asks. Most functions only read the data they are
 * given; sync_room_entry writes the room list, and known_join_asks reads the peer list under its
 * lock.
 */
#include "ops/state_members.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "app/app.hpp"
#include "base/text.hpp"
#include "net/relays.hpp"
#include "quic/endpoint.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/looks.hpp"
#include "rooms/paths.hpp"

namespace qvn {
namespace {

// An empty value becomes JSON null.
Json optional_json(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json peer_view_json(const PeerEntry& entry) {
    // Connected means a connection is present and has no close reason.
    const bool connected = entry.connection && !entry.connection->close_reason();
    Json view = Json::object();
    view["id"] = node_id_of(entry.node_id);
    view["name"] = entry.name;
    view["connected"] = connected;
    // These keys are set to null first, so a view always has them even when the member is not
    // connected.
    view["path"] = nullptr;
    view["rtt_ms"] = nullptr;
    view["relay"] = nullptr;
    view["sent"] = nullptr;
    view["received"] = nullptr;
    if (connected) {
        PathSummary path = path_kind(entry.connection.get());
        view["path"] = path.path;
        view["rtt_ms"] = path.rtt_ms;
        if (path.relay) view["relay"] = *path.relay;
        // The endpoint keeps no per-connection byte counts yet; a connected member shows 0.
        view["sent"] = 0;
        view["received"] = 0;
    }
    view["failures"] = entry.failures;
    view["seen_us"] = optional_json(entry.last_seen_us);
    view["offset_us"] = optional_json(entry.offset_us);
    // hello_info holds the version first and the protocol second; with no hello, both are null.
    view["version"] = entry.hello_info ? Json(entry.hello_info->first) : Json(nullptr);
    view["protocol"] = entry.hello_info ? Json(entry.hello_info->second) : Json(nullptr);
    Json other = nullptr;
    // "older" or "newer" compares the member's protocol with peer_protocol; when they match, or
    // there was no hello, the field stays null.
    if (entry.hello_info && entry.hello_info->second != peer_protocol)
        other = entry.hello_info->second < peer_protocol ? "older" : "newer";
    view["other_version"] = std::move(other);
    // Sharing, speaking and mic show false or null for a member that is not connected, whatever
    // the entry still holds.
    view["sharing"] = connected && entry.sharing.has_value();
    view["speaking"] = connected && entry.speaking;
    view["mic"] = connected && entry.mic_status ? *entry.mic_status : Json(nullptr);
    return view;
}

std::optional<uint64_t> room_last_used_us(const App& app, std::string_view room_id) {
    // The last use is the modification time of this PC's own log of the room.
    auto path = room_log_path(app, room_id, own_id_text(app));
    if (!path) return std::nullopt;
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return std::nullopt;
    // A time before 1970 gives no value rather than wrapping round.
    if (info.st_mtim.tv_sec < 0) return std::nullopt;
    // Example: 2 s and 500000 ns give 2000500 µs.
    return uint64_t(info.st_mtim.tv_sec) * 1'000'000 + uint64_t(info.st_mtim.tv_nsec) / 1000;
}

uint8_t color_preference(std::string_view member_id) {
    uint8_t h = 0;
    // h wraps modulo 256 as a uint8_t. For "ab": 97, then 97*31+98 = 3105, which is 33 mod 256,
    // and 33 % 8 gives 1.
    for (unsigned char b : member_id) h = uint8_t(h * 31 + b);
    return h % 8;
}

std::map<std::string, uint64_t> member_colors(const std::vector<std::string>& ids,
                                              const std::map<std::string, uint64_t>& overrides) {
    std::vector<std::pair<uint8_t, std::string_view>> pairs;
    pairs.reserve(ids.size());
    for (const std::string& id : ids) pairs.emplace_back(color_preference(id), id);
    // Sorted by preference and then by id; unique drops repeated ids, since the same id always has
    // the same preference.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    std::array<bool, 8> taken{};
    std::map<std::string, uint64_t> colors;
    for (const auto& [preference, id] : pairs) {
        uint8_t slot = preference;
        // Probes forward from the preference to the first free slot: ids A and B that both prefer
        // 3 get 3 and 4. Once all 8 are taken, slot stays the preference and is shared.
        for (uint8_t step = 0; step < 8; ++step) {
            uint8_t candidate = (preference + step) % 8;
            if (!taken[candidate]) {
                slot = candidate;
                break;
            }
        }
        taken[slot] = true;
        auto override_color = overrides.find(std::string(id));
        // An override replaces the shown color, but the slot it took still counts as taken.
        colors[std::string(id)] = override_color != overrides.end() ? override_color->second : slot;
    }
    return colors;
}

void sync_room_entry(App& app, std::string_view room_id, const std::vector<MemberDigest>& digests) {
    std::optional<std::string> name;
    if (auto newest = newest_room_text(digests, &Digest::name)) {
        // The name is cleaned to one line of at most room_name_max_chars; a name that is empty
        // after cleaning is ignored.
        std::string line = clean_line(newest->second, room_name_max_chars);
        if (!line.empty()) name = std::move(line);
    }
    std::optional<std::string> icon;
    if (auto newest = newest_room_text(digests, &Digest::icon)) icon = std::move(newest->second);
    // The entry is updated only when at least one of the two has a value.
    if (name || icon) update_room_entry(app, room_id, name, icon);
}

Json recording_media_info(const std::vector<MemberDigest>& digests) {
    Json info = Json::object();
    for (const MemberDigest& md : digests) {
        const Json* best = nullptr;
        int64_t best_start = 0;
        for (const auto& [capture, cap] : md.digest->caps) {
            const Json& kbps = field(cap, "kbps");
            // Caps whose kbps is not an integer, or that as_uint does not accept, are skipped.
            if (!kbps.is_number_integer() || !as_uint(kbps)) continue;
            int64_t start = int_field(cap, "start_us").value_or(std::numeric_limits<int64_t>::min());
            // The cap with the latest start wins, a tie going to the one met later; a missing
            // start_us counts as the earliest.
            if (!best || start >= best_start) {
                best = &cap;
                best_start = start;
            }
        }
        // A member with no usable cap gets no key.
        if (!best) continue;
        info[md.member] = Json{{"width", field(*best, "width")},
                               {"height", field(*best, "height")},
                               {"codec", field(*best, "codec")},
                               {"kbps", field(*best, "kbps")}};
    }
    return info;
}

Json known_join_asks(App& app) {
    Json asks = Json::array();
    // This PC's own waiting asks come first, then the asks held by peers with live connections,
    // kept only when their id is not listed yet, so the first one seen wins.
    if (auto& own = room_hooks().waiting_asks)
        for (Json& ask : own(app)) asks.push_back(std::move(ask));
    app.peers.with([&](const std::vector<PeerEntry>& peers) {
        for (const PeerEntry& entry : peers) {
            if (!entry.connection || entry.connection->close_reason()) continue;
            for (const Json& ask : entry.asks) {
                const Json& id = field(ask, "id");
                bool listed = std::any_of(asks.begin(), asks.end(),
                                          [&](const Json& known) { return same_value(field(known, "id"), id); });
                if (!listed) asks.push_back(ask);
            }
        }
    });
    return asks;
}

}  // namespace qvn
