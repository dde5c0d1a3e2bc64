/*
 * Reads and updates the peer table. Each operation finds the entry by node id and works on it
 * within one hold of the App::peers lock, mostly through on_entry, which turns a missing entry
 * into none. Hellos fill an entry through apply_hello_fields and apply_hello_maps.
 * adopt_connection settles which of two connections to the same PC stays. session_ended clears the
 * ended connection's session state and tallies the duplicates, refusals and failures that
 * dial_status reports.
 */
#include "net/peer_table.hpp"

#include <algorithm>
#include <limits>

#include "base/saturating.hpp"
#include "base/values.hpp"
#include "rooms/lifecycle.hpp"

namespace qvn::net {

namespace {

// Goes through every byte instead of stopping at the first difference; it indexes b by a's size,
// so both must be the same fixed-size key type.
bool same_node(const PublicKey& a, const PublicKey& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// Two null connections do not count as the same, and sameness is the connection id, not the
// pointer.
bool same_conn(const std::shared_ptr<quic::PeerConn>& a, const std::shared_ptr<quic::PeerConn>& b) {
    return a && b && a->id() == b->id();
}

// Runs `work` on the entry of `node` under the lock; none when there is no entry.
template <class F>
auto on_entry(App& app, const PublicKey& node, F&& work) -> std::optional<decltype(work(std::declval<PeerEntry&>()))> {
    // work runs while the peers lock is held, so it must not wait or take another lock; its result
    // comes back wrapped in an optional, none when there is no entry.
    return app.peers.with([&](std::vector<PeerEntry>& peers) -> std::optional<decltype(work(std::declval<PeerEntry&>()))> {
        PeerEntry* entry = find_entry(peers, node);
        if (!entry) return std::nullopt;
        return work(*entry);
    });
}

// Anything but an object gives an empty map, and values that as_uint rejects are dropped, so
// {"a":3,"b":"x"} yields only a -> 3.
std::map<std::string, uint64_t> count_map(const Json& value) {
    std::map<std::string, uint64_t> out;
    if (!value.is_object()) return out;
    for (const auto& [key, v] : value.items())
        if (auto n = as_uint(v)) out[key] = *n;
    return out;
}

}  // namespace

PeerEntry* find_entry(std::vector<PeerEntry>& peers, const PublicKey& node) {
    PeerEntry* found = nullptr;
    // Scans the whole list but keeps the first match, so with duplicate node ids the earliest
    // entry is the one every operation touches.
    for (PeerEntry& entry : peers)
        if (same_node(entry.node_id, node) && !found) found = &entry;
    return found;
}

PeerEntry peer_entry_new(const PublicKey& node, std::string display_name) {
    PeerEntry entry;
    entry.node_id = node;
    entry.name = std::move(display_name);
    entry.created = MonoClock::now();
    return entry;
}

bool peer_find(App& app, const PublicKey& node) {
    return on_entry(app, node, [](PeerEntry&) { return true; }).has_value();
}

std::vector<std::shared_ptr<quic::PeerConn>> peer_list(App& app) {
    // While this PC still joins, the inviter's connection carries the join alone: any other message
    // reaches the inviter as a non-member's, which it turns away, and this PC would take that for
    // its removal.
    if (auto room = open_room(app); room && is_pending_id(room->id)) return {};
    return app.peers.with([](const std::vector<PeerEntry>& peers) {
        std::vector<std::shared_ptr<quic::PeerConn>> links;
        links.reserve(4);
        for (const PeerEntry& entry : peers)
            if (entry.connection) links.push_back(entry.connection);
        return links;
    });
}

bool all_members_refuse(App& app) {
    return app.peers.with([](const std::vector<PeerEntry>& peers) {
        // An empty table gives false, so having no members does not read as being refused by all
        // of them.
        return !peers.empty() &&
               std::all_of(peers.begin(), peers.end(), [](const PeerEntry& e) { return e.refusals > 0; });
    });
}

std::shared_ptr<quic::PeerConn> open_connection(const PeerEntry& entry) {
    if (!entry.connection || entry.connection->close_reason()) return nullptr;
    return entry.connection;
}

bool protocol_accepted(App& app, const PublicKey& node) {
    // No entry gives false, while an entry whose hello has not arrived yet is accepted.
    auto ok = on_entry(app, node, [](PeerEntry& e) { return !e.hello_info || e.hello_info->second == protocol_version; });
    return ok && *ok;
}

std::optional<std::optional<std::chrono::steady_clock::duration>> apply_hello_fields(
    App& app, const PublicKey& node, std::string app_text, uint32_t proto,
    std::optional<std::vector<std::string>> codecs, int64_t now_us) {
    return on_entry(app, node, [&](PeerEntry& e) -> std::optional<std::chrono::steady_clock::duration> {
        std::optional<std::chrono::steady_clock::duration> joined;
        bool recent = false;
        if (e.last_seen_us) {
            // A contact time from far off never wraps into "recent".
            recent = sub_saturating(now_us, *e.last_seen_us) <= 59'999'999;
        }
        // Recent means under 60 s since the last contact. With now at 100,000,000 µs and last seen
        // at 40,000,000, the gap is 60,000,000, over 59,999,999, so the hello counts as a joining
        // and reports the time since the entry was created.
        if (!recent) joined = MonoClock::now() - e.created;
        // Overwritten only after the recent check, which must read the previous last_seen_us.
        e.hello_info = std::make_pair(std::move(app_text), proto);
        e.last_seen_us = now_us;
        e.peer_codecs = std::move(codecs);
        return joined;
    });
}

bool apply_hello_maps(App& app, const PublicKey& node, const Json& hello) {
    return on_entry(app, node, [&](PeerEntry& e) {
               // Each hello replaces the maps and asks wholesale, and a missing or non-array
               // "asks" clears them.
               e.have = count_map(field(hello, "have"));
               e.have_reported = true;
               e.logs = count_map(field(hello, "logs"));
               const Json& asks = field(hello, "asks");
               e.asks = asks.is_array() ? std::vector<Json>(asks.begin(), asks.end()) : std::vector<Json>();
               return true;
           })
        .has_value();
}

AdoptResult adopt_connection(App& app, const PublicKey& node, std::shared_ptr<quic::PeerConn> conn) {
    const PublicKey own = app.identity.public_key();
    return app.peers.with([&](std::vector<PeerEntry>& peers) {
        PeerEntry* e = find_entry(peers, node);
        if (!e || !conn) return AdoptResult{};
        std::shared_ptr<quic::PeerConn> old = open_connection(*e);
        // With no open connection, or the same one again, the new one goes in directly and nothing
        // is displaced.
        if (!old || same_conn(old, conn)) {
            e->connection = std::move(conn);
            return AdoptResult{Adopted::installed, nullptr};
        }
        const bool own_smaller = std::lexicographical_compare(own.begin(), own.end(), node.begin(), node.end());
        const bool new_accepted = conn->side() == quic::Side::accepted;
        const bool old_accepted = old->side() == quic::Side::accepted;
        // The connection dialed by the smaller id wins. If our id is smaller, the new one wins
        // only when we dialed it and the old one was accepted. If theirs is smaller, it wins only
        // when it was accepted and we dialed the old one. Two connections from the same side keep
        // the old one.
        bool new_wins = new_accepted != own_smaller && old_accepted == own_smaller;
        // set_hello_conn records this id, and the connection the hellos went over stays even where
        // the rule above would replace it.
        if (e->hello_conn && *e->hello_conn == old->id()) new_wins = false;
        if (new_wins) {
            e->connection = std::move(conn);
            return AdoptResult{Adopted::installed, std::move(old)};
        }
        return AdoptResult{Adopted::kept_old, std::move(old)};
    });
}

std::optional<bool> session_ended(App& app, const PublicKey& node, const std::shared_ptr<quic::PeerConn>& ended,
                                  bool closed_duplicate, bool closed_not_member,
                                  std::chrono::steady_clock::duration lasted) {
    const int64_t now_us = corrected_now_us();
    return on_entry(app, node, [&](PeerEntry& e) {
        std::shared_ptr<quic::PeerConn> cur = open_connection(e);
        // A duplicate close extends the streak only when no other open connection has taken over;
        // any other close resets the streak to 0.
        e.duplicate_closes = closed_duplicate && (!cur || same_conn(cur, ended)) ? add_saturating(e.duplicate_closes, 1) : 0;
        // A not-member close adds a refusal, and a session of 10 s or more clears the refusals; a
        // shorter ordinary session leaves the count as it is.
        if (closed_not_member) e.refusals = add_saturating(e.refusals, 1);
        else if (lasted >= std::chrono::seconds(10)) e.refusals = 0;
        // Compares the stored connection even when it is closed, so an ended connection is always
        // cleared from its entry. A session that ended on a connection no longer stored touches
        // only the counters above.
        if (same_conn(e.connection, ended)) {
            e.connection.reset();
            e.member_session.reset();
            e.sharing.reset();
            e.speaking = false;
            e.mic_status.reset();
            if (lasted >= std::chrono::seconds(10)) {
                e.last_seen_us = now_us;
                e.failures = 0;
            } else {
                e.failures = add_saturating(e.failures, 1);
            }
        }
        // True only on the second close in a row; a third gives false again, so the caller hears
        // of the streak once.
        return e.duplicate_closes == 2;
    });
}

std::optional<DialStatus> dial_status(App& app, const PublicKey& node) {
    return on_entry(app, node, [](PeerEntry& e) {
        return DialStatus{e.failures, e.refusals, e.hello_info && e.hello_info->second != protocol_version};
    });
}

bool count_failed_try(App& app, const PublicKey& node) {
    // The comma expression bumps the count and yields true, so has_value tells whether the entry
    // existed; the setters below use the same pattern.
    return on_entry(app, node, [](PeerEntry& e) { return e.failures = add_saturating(e.failures, 1), true; }).has_value();
}

bool set_peer_offset(App& app, const PublicKey& node, int64_t offset_us) {
    return on_entry(app, node, [&](PeerEntry& e) { return e.offset_us = offset_us, true; }).has_value();
}

std::optional<std::map<std::string, uint64_t>> peer_logs(App& app, const PublicKey& node) {
    return on_entry(app, node, [](PeerEntry& e) { return e.logs; });
}

bool set_hello_conn(App& app, const PublicKey& node, const quic::PeerConn& conn) {
    const uint64_t id = conn.id();
    return on_entry(app, node, [&](PeerEntry& e) { return e.hello_conn = id, true; }).has_value();
}

bool set_member_session(App& app, const PublicKey& node, std::optional<Json> session) {
    return on_entry(app, node, [&](PeerEntry& e) { return e.member_session = std::move(session), true; }).has_value();
}

bool note_live_request(App& app, const PublicKey& node) {
    return on_entry(app, node, [](PeerEntry& e) { return e.live_watch_at = MonoClock::now(), true; }).has_value();
}

bool set_peer_asks(App& app, const PublicKey& node, std::vector<Json> asks) {
    return on_entry(app, node, [&](PeerEntry& e) { return e.asks = std::move(asks), true; }).has_value();
}

bool set_peer_codecs(App& app, const PublicKey& node, std::optional<std::vector<std::string>> codecs) {
    return on_entry(app, node, [&](PeerEntry& e) { return e.peer_codecs = std::move(codecs), true; }).has_value();
}

std::optional<bool> set_speaking(App& app, const PublicKey& node, bool on, std::optional<Json> mic) {
    return on_entry(app, node, [&](PeerEntry& e) {
        bool before = e.speaking;
        e.speaking = on;
        // A call without mic status keeps the one already stored.
        if (mic) e.mic_status = std::move(mic);
        return before;
    });
}

std::optional<bool> peer_mark(App& app, const PublicKey& node, Instant at) {
    return on_entry(app, node, [&](PeerEntry& e) {
        std::optional<Instant> old = e.mark_at;
        e.prev_mark_at = old;
        e.mark_at = at;
        if (!old) return true;
        // A mark earlier than the previous one gives a zero gap, hence false. With the previous
        // mark at 10 s, a mark at 75 s gives 65 s and returns true, while one at 5 s returns
        // false.
        auto gap = at > *old ? at - *old : Instant::duration::zero();
        return gap >= std::chrono::seconds(60);
    });
}

bool set_display_name(App& app, const PublicKey& node, const std::string& name, bool force) {
    return on_entry(app, node, [&](PeerEntry& e) {
               if (e.name.empty() || force) e.name = name;
               return true;
           })
        .has_value();
}

}  // namespace qvn::net
