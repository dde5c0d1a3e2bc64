/*
 * Keeps the Watch Party state guarded by the party lock and moves it between this PC and the
 * members. Outgoing messages are built from a snapshot of the open room's record counts, taken
 * before the lock, then merged into heads while the message is formed under it; the timer resends
 * when counts changed or four whole seconds passed. Incoming messages count only for the
 * snapshot's room: the sender is noted, and a newer view of the same recording replaces the held
 * one after its time is moved onto this clock. Every outside effect goes through party_io, and
 * sends and wake-ups run after the lock is released.
 */
#include "net/party.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/saturating.hpp"
#include "net/broadcast.hpp"
#include "net/peer_table.hpp"
#include "net/runtime.hpp"
#include "roomlog/signing.hpp"
#include "rooms/room.hpp"

namespace qvn::net {

namespace {

// Ten view keys; with seq, stamp and origin they make the thirteen keys every held view carries.
constexpr std::string_view view_keys[] = {"set",   "playing", "live", "pos_s", "at_us",
                                          "rate",  "focus",   "mode", "slots", "order"};

// The "heads" field of a party message: member id to record count.
Json heads_json(const Heads& heads) {
    Json out = Json::object();
    for (const auto& [member, count] : heads) out[member] = count;
    return out;
}

}  // namespace

// --- Shared views and their versions

ViewVersion read_view_version(const Json& view) {
    // Missing or wrongly typed keys fall back to 0 or empty, so a view without version keys
    // compares only by these defaults.
    ViewVersion v;
    v.seq = uint_field(view, "seq").value_or(0);
    v.stamp = int_field(view, "stamp").value_or(0);
    v.origin = string_field(view, "origin").value_or("");
    return v;
}

// Lexicographic: {seq 3, stamp 10} is less than {seq 4, stamp 0} because seq decides first; stamp,
// then origin, only break ties.
bool version_less(const ViewVersion& a, const ViewVersion& b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.origin < b.origin;  // byte order; a prefix sorts first
}

// The version comes only from the arguments, never from `view`, so a sender's own seq, stamp and
// origin keys are replaced by the values the caller read or chose.
Json read_shared_view(const Json& view, uint64_t seq, int64_t stamp, std::string_view origin) {
    Json out = Json::object();
    out["seq"] = seq;
    out["stamp"] = stamp;
    out["origin"] = std::string(origin);
    for (std::string_view key : view_keys) out[std::string(key)] = field(view, key);
    return out;
}

// The offset is the other clock minus ours, so at_us 5,000,000 with offset 200,000 becomes
// 4,800,000; a non-object or a view without at_us is left as it is.
void move_view_to_clock(Json& view, int64_t offset_us) {
    if (!view.is_object()) return;
    auto it = view.find("at_us");
    if (it == view.end()) return;
    if (auto at = as_int(*it)) *it = sub_saturating(*at, offset_us);
}

// Heads, head_grown and members describe one room's logs; dropping them on a switch keeps old
// counts from marking this PC behind in the new room. shared, max_seq and last_sent are kept.
void party_set_room(PartyState& party, std::string_view room) {
    if (party.room == room) return;
    party.room = std::string(room);
    party.heads.clear();
    party.head_grown.clear();
    party.members.clear();
}

// Counts only rise: with heads alice=5, a count of 3 or 5 changes nothing (head_grown included),
// while 7 sets heads to 7 and head_grown to now.
void merge_party_heads(PartyState& party, const Heads& counts, Instant now) {
    for (const auto& [member, count] : counts) {
        auto it = party.heads.find(member);
        if (it != party.heads.end() && it->second >= count) continue;
        party.heads[member] = count;
        party.head_grown[member] = now;
    }
}

// Negative or non-integer values are skipped; a non-object gives an empty map.
Heads read_text_map(const Json& value) {
    Heads out;
    if (!value.is_object()) return out;
    for (const auto& [key, v] : value.items())
        if (auto n = as_uint(v)) out[key] = *n;
    return out;
}

// --- Sends

std::optional<PartySnapshot> party_snapshot(App& app) {
    // Without an open room nothing is sent or merged by the callers.
    auto room = active_room_id(app);
    if (!room) return std::nullopt;
    return PartySnapshot{*room, member_record_counts(member_log_digests(app, *room))};
}

// Built once on first use; tests replace the functions in place.
PartyIo& party_io() {
    static PartyIo io{
        [](App& app, const Json& message) { send_to_members(app, message); },
        [](App& app) { app.live_wake.raise(); },
        [](App& app) { return party_snapshot(app); },
    };
    return io;
}

void send_party_state(App& app, const PartySnapshot& snapshot) {
    // One lock hold switches the room, raises heads with this PC's own counts and notes the send
    // with those counts, which party_timer_round compares against.
    Json message = app.party.with([&](PartyState& party) {
        const Instant now = mono_now();
        party_set_room(party, snapshot.room);
        merge_party_heads(party, snapshot.heads, now);
        party.last_sent.emplace(now, snapshot.heads);
        return Json{{"t", "party"},
                    {"room", party.room},
                    {"shared", party.shared},
                    {"heads", heads_json(snapshot.heads)},
                    {"typing", party.typing}};
    });
    // Sent after the lock is released; an empty send function is skipped.
    if (auto& send = party_io().send) send(app, message);
}

void party_send_now(App& app) {
    // `on` is checked first so the snapshot, which takes other locks, is not read while the party
    // is off.
    if (!app.party.with([](const PartyState& party) { return party.on; })) return;
    auto snapshot = party_io().snapshot(app);
    if (!snapshot) return;
    send_party_state(app, *snapshot);
}

void party_timer_round(App& app) {
    if (!app.party.with([](const PartyState& party) { return party.on; })) return;
    auto snapshot = party_io().snapshot(app);
    if (!snapshot) return;
    // The party may have been left while the counts were read.
    const bool due = app.party.with([&](const PartyState& party) {
        if (!party.on) return false;
        if (!party.last_sent) return true;
        const auto& [at, counts] = *party.last_sent;
        // With a one-second tick, a resend lands on the first round at or past 4 whole seconds
        // after the last send.
        return whole_seconds(at, mono_now()) >= party_resend_after_s || counts != snapshot->heads;
    });
    if (due) send_party_state(app, *snapshot);
}

void start_party_timer(std::shared_ptr<App> app) {
    // The coroutine owns a copy of the App pointer, keeping the App alive while it runs; the loop
    // ends only when a timer wait fails.
    spawn_peer_task([](std::shared_ptr<App> app) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(party_tick);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            party_timer_round(*app);
        }
    }(std::move(app)));
}

// --- Received messages

bool on_party_message(App& app, const std::string& sender, const Json& message, int64_t offset_us) {
    // The snapshot is read before the party lock is taken, because it takes the room-list and
    // digest locks; without an open room the message is ignored and false returned.
    auto snapshot = party_io().snapshot(app);
    if (!snapshot) return false;
    bool adopted = false;
    bool behind = false;
    app.party.with([&](PartyState& party) {
        const Instant now = mono_now();
        if (string_field(message, "room") == snapshot->room) {
            party_set_room(party, snapshot->room);
            const Json& incoming = field(message, "shared");
            Heads heads = read_text_map(field(message, "heads"));
            // Only the room's logs count: another id would only make labels and wake-ups.
            std::erase_if(heads, [&](const auto& entry) { return !snapshot->heads.contains(entry.first); });
            const ViewVersion version = read_view_version(incoming);
            // The sender is noted even while the party is off, and max_seq rises too, so a later
            // own act numbers above every seq seen. typing is set only by JSON true.
            party.members[sender] = PartyMember{now, field(incoming, "set"), heads, field(message, "typing") == Json(true)};
            party.max_seq = std::max(party.max_seq, version.seq);
            if (party.on) {
                merge_party_heads(party, heads, now);
                const Json& held_set = field(party.shared, "set");
                // Adopted only when both views name the same recording and the incoming version is
                // strictly newer, so a repeated message or a different recording never replaces
                // the held view.
                if (held_set.is_string() && incoming.is_object() && field(incoming, "set") == held_set &&
                    version_less(read_view_version(party.shared), version)) {
                    // Kept as this PC's own views are: the thirteen keys, nothing else of the sender's.
                    Json view = read_shared_view(incoming, version.seq, version.stamp, version.origin);
                    move_view_to_clock(view, offset_us);
                    party.shared = std::move(view);
                    adopted = true;
                }
            }
        }
        // Runs for every message, including one for another room, over the heads merged so far:
        // heads bob=12 with own bob=10 (absent counts 0) marks this PC behind.
        for (const auto& [member, count] : party.heads) {
            auto own = snapshot->heads.find(member);
            if (count > (own == snapshot->heads.end() ? 0 : own->second)) behind = true;
        }
    });
    // The wake runs after the party lock is released.
    if (behind)
        if (auto& wake = party_io().wake_sync) wake(app);
    return adopted;
}

// --- The operations' changes

void party_join(App& app, bool on, const std::string& room, const Json& view, int64_t now_us) {
    const std::string own = own_id_text(app);
    app.party.with([&](PartyState& party) {
        // last_sent is cleared in both cases so the next timer round sends; leaving returns at
        // once, keeping room, shared and heads.
        party.on = on;
        party.last_sent.reset();
        if (!on) return;
        party_set_room(party, room);
        // The stamp is minus the join time, so among seq-0 views an earlier join is newer: joins
        // at 1,000 and 2,000 µs give stamps -1,000 and -2,000. Any act, seq 1 or more, beats both.
        party.shared = read_shared_view(view, 0, sub_saturating<int64_t>(0, now_us), own);
    });
}

bool party_act(App& app, const Json& view, Instant act, int64_t now_us) {
    const std::string own = own_id_text(app);
    return app.party.with([&](PartyState& party) {
        if (party.on) {
            // With max_seq 7 the view gets seq 8, above every seq this PC has seen.
            party.max_seq = add_saturating(party.max_seq, 1);
            party.shared = read_shared_view(view, party.max_seq, now_us, own);
        }
        // last_act is noted even while the party is off.
        party.last_act = act;
        // A last push later than this act counts as no time passed.
        const bool push = !party.last_push || act - *party.last_push >= party_push_gap;
        // last_push moves only on a push: after a push at 0 ms, acts at 100 and 200 ms return
        // false and one at 260 ms returns true.
        if (push) party.last_push = act;
        return push;
    });
}

void party_off(App& app) {
    app.party.with([](PartyState& party) {
        party.on = false;
        // shared, heads and members are kept; only `on` and the last send change.
        party.last_sent.reset();
    });
}

std::optional<Json> party_draw_message(App& app, const Json& stroke) {
    auto room = active_room_id(app);
    // The room is read before the party lock is taken.
    if (!room) return std::nullopt;
    if (!app.party.with([](const PartyState& party) { return party.on; })) return std::nullopt;
    return Json{{"t", "draw"}, {"room", *room}, {"stroke", stroke}};
}

// --- Peer requests

std::optional<std::string> answer_party(App& app, const PublicKey& sender, const Json& request) {
    const int64_t offset = app.peers.with([&](std::vector<PeerEntry>& peers) -> int64_t {
        const PeerEntry* entry = find_entry(peers, sender);
        // A sender without an entry or a known offset counts as 0, its clock taken as equal to
        // ours.
        return entry && entry->offset_us ? *entry->offset_us : 0;
    });
    const std::string from = node_id_of(sender);
    // The event, carrying the sender's node id, fires only when the view was adopted; the answer
    // is "ok" either way.
    if (on_party_message(app, from, request, offset)) emit_event(app, "party", Json(from));
    return std::string("ok");
}

std::optional<std::string> answer_draw(App& app, const PublicKey& sender, const Json& request) {
    const Json& room = field(request, "room");
    // The room must be a text naming the open room; otherwise there is no answer.
    if (!room.is_string() || !is_open_room(app, room.get<std::string>())) return std::nullopt;
    if (!app.party.with([](const PartyState& party) { return party.on; })) return std::nullopt;
    // The stroke is passed to the window as received.
    emit_event(app, "draw", Json{{"from", node_id_of(sender)}, {"stroke", field(request, "stroke")}});
    return std::string("ok");
}

}  // namespace qvn::net
