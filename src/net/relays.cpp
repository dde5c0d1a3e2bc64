/*
 * Turns the relay_servers setting and the endpoint's defaults into the relay list in use, and
 * derives from it the single start-up relay and the ordered relay hints for dialling a member.
 * relay_hints reads the open room, the member's room-log digest and the configured list from the
 * app, then hands them to relay_hint_urls, which does the ordering. path_summary and path_kind
 * reduce a connection's path info to a small summary, and reachable_have uses that summary to
 * decide which of a member's have labels are kept.
 */
#include "net/relays.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/settings.hpp"
#include "base/url.hpp"
#include "roomlog/digest.hpp"
#include "rooms/room.hpp"

namespace qvn {

std::vector<std::string> relay_urls_from_setting(const Json& value) {
    return canonical_relay_texts(collect_text_list(value));
}

const std::vector<std::string>& default_relays() {
    // Built by the lambda on the first call only; a function-local static is initialised once even
    // when first calls race, and every later call returns the same list.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> l{maker_relay_url};
        for (auto& r : quic::endpoint_default_relays()) l.push_back(r);
        return l;
    }();
    return list;
}

std::vector<std::string> relay_list(const std::vector<std::string>& configured) {
    // Returns a copy either way, so callers may keep or change the result without touching the
    // defaults.
    return configured.empty() ? default_relays() : configured;
}

quic::RelayEntry relay_entry(const std::string& url) { return quic::RelayEntry{url, relay_quic_port}; }

std::vector<std::string> startup_relay_set(const std::vector<std::string>& configured) {
    // front() is always defined here because relay_list never returns an empty list: the default
    // list holds at least the maker's relay.
    return {relay_list(configured).front()};
}

std::optional<std::string> home_relay(const quic::Endpoint& endpoint) { return endpoint.home_relay(); }

std::optional<std::string> digest_relay_url(const Digest& digest) {
    if (!digest.relay) return std::nullopt;
    // A stored relay text that does not read as an https URL yields nothing rather than the raw
    // text.
    auto u = is_https_url(digest.relay->second);
    if (!u) return std::nullopt;
    return u->text();
}

std::vector<std::string> relay_hint_urls(const std::optional<Room>& open_room, const std::string& member,
                                         const std::optional<std::string>& announced,
                                         const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    if (open_room) {
        std::optional<std::string> first;
        // When this member sent the pending invite, the invite's via relay is the first hint and
        // any announced relay is ignored; otherwise the announced relay comes first.
        if (open_room->invite && open_room->invite->first == member) {
            if (open_room->via)
                if (auto u = is_https_url(*open_room->via)) first = u->text();
        } else if (announced) {
            if (auto u = is_https_url(*announced)) first = u->text();
        }
        if (first) out.push_back(*first);
    }
    // Each entry is checked only against what is already in out, so a repeat of the first hint and
    // repeats inside the list are skipped; for example, first hint A with list [B, A, C] gives [A,
    // B, C].
    for (auto& r : relay_list(configured))
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    return out;
}

std::optional<Room> relay_open_room(App& app) { return open_room(app); }

std::optional<Room> relay_current_room(App& app) {
    auto id = current_room(app);
    if (!id) return std::nullopt;
    return room_by_id(app, *id);
}

quic::DialTarget relay_hints(App& app, const std::string& member) {
    quic::DialTarget t;
    // A member text that does not parse as a node id leaves t.node at its default, and the relay
    // URLs are filled in anyway.
    if (auto id = quic::parse_node_id_hex(member)) t.node = *id;
    auto room = relay_open_room(app);
    std::optional<std::string> announced;
    // The digest is not read for the inviter of a pending join, because relay_hint_urls ignores
    // the announced relay in that case.
    if (room && !(room->invite && room->invite->first == member)) {
        if (auto path = room_log_path(app, room->id, member))
            if (auto d = room_digest(app, *path)) announced = digest_relay_url(*d);
    }
    auto configured = app.relay_servers.get();
    t.relay_urls = relay_hint_urls(room, member, announced, configured);
    return t;
}

PathSummary path_summary(const std::optional<quic::PathInfo>& path) {
    PathSummary s;
    if (!path) return s;
    if (path->kind == "relay") {
        s.path = "relay";
        if (!path->relay_host.empty()) s.relay = path->relay_host;
    } else if (path->kind == "direct") {
        s.path = "direct";
    } else {
        s.path = "other";
    }
    // A zero or negative round-trip time is reported as 0.
    s.rtt_ms = path->rtt_ms > 0 ? int64_t(path->rtt_ms) : 0;
    return s;
}

PathSummary path_kind(const quic::PeerConn* conn) {
    // A connection that has ended has no path any more.
    if (!conn || conn->close_reason()) return path_summary(std::nullopt);
    return path_summary(conn->path());
}

std::map<std::string, uint64_t> reachable_have(const std::map<std::string, uint64_t>& have,
                                               const std::shared_ptr<quic::PeerConn>& conn) {
    // Only a live connection whose path is not "relay" keeps the full map.
    bool direct = conn && !conn->close_reason() && path_kind(conn.get()).path != "relay";
    if (direct) return have;
    std::map<std::string, uint64_t> out;
    for (auto& [label, n] : have) {
        // Only the text after the last slash counts: "x/v" and "v" are dropped, while "x/va" is
        // kept.
        auto slash = label.rfind('/');
        std::string last = slash == std::string::npos ? label : label.substr(slash + 1);
        if (last != "v") out.emplace(label, n);
    }
    return out;
}

}  // namespace qvn
