#pragma once
// Relays as the app uses them: the relay list in use and its defaults, the relay set the endpoint starts with,
// the relay hints for dialling a member, and the kind of path a member connection uses.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "quic/endpoint.hpp"

namespace qvn {

struct App;
struct Digest;
struct Room;

// The maker's relay server: first of the default list.
inline constexpr const char* maker_relay_url = "https://relay.qo-mirrowen.app/";
// The relays' QUIC (address discovery) port.
inline constexpr uint16_t relay_quic_port = 7842;

// The configured list as read at start-up from the `relay_servers` setting: every text entry that is a relay
// URL, in its standard text form, in order; other entries dropped, duplicates kept.
std::vector<std::string> relay_urls_from_setting(const Json& value);

// The maker's relay, then the endpoint's four default public relays; built once.
const std::vector<std::string>& default_relays();

// The configured list when it is not empty, else the default list. Never empty.
std::vector<std::string> relay_list(const std::vector<std::string>& configured);

// What the endpoint is given for one relay.
quic::RelayEntry relay_entry(const std::string& url);

// The relay set the endpoint starts with: only the first relay of the list in use.
std::vector<std::string> startup_relay_set(const std::vector<std::string>& configured);

// Where others can reach this PC now, or nothing.
std::optional<std::string> home_relay(const quic::Endpoint& endpoint);

// The relay URL a member announced: the newest `url` of its relay records, as the digest keeps it, read with
// `is_https_url` (standard text form).
std::optional<std::string> digest_relay_url(const Digest& digest);

// The node id and the relays to try for a member of the open room: the invite's relay when the member invited
// this PC to a room still waiting for approval, else the relay the member announced in that room; then every
// relay of the list in use not already taken.
quic::DialTarget relay_hints(App& app, const std::string& member);

// The same from its parts, for callers (and tests) that hold them already.
std::vector<std::string> relay_hint_urls(const std::optional<Room>& open_room, const std::string& member,
                                         const std::optional<std::string>& announced,
                                         const std::vector<std::string>& configured);

struct PathSummary {
    std::string path = "none";  // "relay", "direct", "other" or "none"
    int64_t rtt_ms = 0;
    std::optional<std::string> relay;  // the relay's host on a relay path
};

PathSummary path_kind(const quic::PeerConn* conn);
// A connection's path facts, or none when it has no path.
PathSummary path_summary(const std::optional<quic::PathInfo>& path);

// The member's have map with the labels ending in "/v" left out unless its connection is live and not
// through a relay.
std::map<std::string, uint64_t> reachable_have(const std::map<std::string, uint64_t>& have,
                                               const std::shared_ptr<quic::PeerConn>& conn);

// The open room (also one whose join waits for approval) and the current room (open and not pending), as the
// rooms code defines them.
std::optional<Room> relay_open_room(App& app);
std::optional<Room> relay_current_room(App& app);

}  // namespace qvn
