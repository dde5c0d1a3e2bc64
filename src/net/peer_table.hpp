#pragma once
// The peer table: one PeerEntry per member of the open room (App::peers, one lock over the list).
// Every function here takes the lock, does one short thing and releases it; none waits, none
// takes another App lock. An operation for a node id without an entry changes nothing and says so
// (std::nullopt or false).
//
// Counters saturate: a peer can make them climb without bound.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "quic/endpoint.hpp"
#include "rooms/invites.hpp"

namespace qvn::net {

// What the peer connections keep besides the App: the join requests held on this PC (behind the
// join-request lock; taken after the App's open-invites lock when both are needed) and the hello
// cache.
struct PeerNet {
    explicit PeerNet(std::shared_ptr<App> a) : app(std::move(a)) {}
    std::shared_ptr<App> app;
    Locked<std::vector<JoinAsk>> join_asks;
    struct HelloCache {
        std::string room;
        Instant made{};
        Json have_logs;
        bool valid = false;
    };
    Locked<HelloCache> hello_cache;
};

inline constexpr uint32_t protocol_version = 7;

template <class F>
decltype(auto) with_peers(App& app, F&& work) {
    return app.peers.with(std::forward<F>(work));
}

// The first entry with the node id (all 32 bytes compared whatever they hold), or null.
PeerEntry* find_entry(std::vector<PeerEntry>& peers, const PublicKey& node);

PeerEntry peer_entry_new(const PublicKey& node, std::string display_name);
bool peer_find(App& app, const PublicKey& node);
// Clones of every entry's connection, in table order (closed ones included).
std::vector<std::shared_ptr<quic::PeerConn>> peer_list(App& app);
bool all_members_refuse(App& app);
// The entry's connection while it has not closed.
std::shared_ptr<quic::PeerConn> open_connection(const PeerEntry& entry);

// The sender may be served: it has an entry and its hello, if any, announced our protocol.
bool protocol_accepted(App& app, const PublicKey& node);

// What apply_hello stores of a hello. Outer none: no entry. Inner: the time since the entry was
// made when this hello counts as a joining (no contact within the last 60 s), else none.
std::optional<std::optional<std::chrono::steady_clock::duration>> apply_hello_fields(
    App& app, const PublicKey& node, std::string app_text, uint32_t proto,
    std::optional<std::vector<std::string>> codecs, int64_t now_us);
// Stores the hello's "have", "logs" (non-negative integer values only) and "asks".
bool apply_hello_maps(App& app, const PublicKey& node, const Json& hello);

// Two connections between the same two PCs: the one dialed by the PC with the smaller node id
// stays, except that the one the hellos went over is never displaced.
enum class Adopted { installed, kept_old, no_entry };
struct AdoptResult {
    Adopted outcome = Adopted::no_entry;
    std::shared_ptr<quic::PeerConn> old;  // displaced (installed) or kept (kept_old)
};
AdoptResult adopt_connection(App& app, const PublicKey& node, std::shared_ptr<quic::PeerConn> conn);

// A member session ended; true when this makes two "duplicate" closes in a row.
std::optional<bool> session_ended(App& app, const PublicKey& node, const std::shared_ptr<quic::PeerConn>& ended,
                                  bool closed_duplicate, bool closed_not_member,
                                  std::chrono::steady_clock::duration lasted);

struct DialStatus {
    uint32_t failed_tries = 0;
    uint32_t refusals = 0;
    bool other_protocol = false;
};
std::optional<DialStatus> dial_status(App& app, const PublicKey& node);
bool count_failed_try(App& app, const PublicKey& node);
bool set_peer_offset(App& app, const PublicKey& node, int64_t offset_us);
std::optional<std::map<std::string, uint64_t>> peer_logs(App& app, const PublicKey& node);
bool set_hello_conn(App& app, const PublicKey& node, const quic::PeerConn& conn);
bool set_member_session(App& app, const PublicKey& node, std::optional<Json> session);
bool note_live_request(App& app, const PublicKey& node);
bool set_peer_asks(App& app, const PublicKey& node, std::vector<Json> asks);
bool set_peer_codecs(App& app, const PublicKey& node, std::optional<std::vector<std::string>> codecs);
// The speaking flag held before.
std::optional<bool> set_speaking(App& app, const PublicKey& node, bool on, std::optional<Json> mic);
// True when there was no mark or this one lies 60 s or more after it.
std::optional<bool> peer_mark(App& app, const PublicKey& node, Instant at);
bool set_display_name(App& app, const PublicKey& node, const std::string& name, bool force);

}  // namespace qvn::net
