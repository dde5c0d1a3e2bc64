/*
 * Keeps two process-wide transfer lists: a map of running piece transfers keyed by a counter id,
 * and a deque of finished entries capped at flow_list_max. note_flow adds a running entry and
 * returns a FlowGuard. The guard's destructor moves that entry into the finished list, and
 * append_flow chooses its result by looking at the newest matching entry. note_transfer later
 * marks a received piece "hash fail", and note_slow_send counts running entries per peer for a
 * throttled warning. Each list has its own mutex, and slow_lock guards the throttle.
 */
#include "net/flow.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/throttle.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "net/peer_requests.hpp"

namespace qvn::net {

namespace {

struct Lists {
    std::mutex flow_lock;
    std::deque<Json> flows;
    std::mutex running_lock;
    std::map<uint64_t, Json> running;
    std::atomic<uint64_t> next_id{1};
    std::mutex slow_lock;
    Throttle slow_noted{std::chrono::seconds(30)};
};

Lists& lists() {
    static Lists* l = new Lists;  // guards of detached tasks may still end during exit
    return *l;
}

bool same_key(const Json& a, const Json& b, std::string_view key) {
    const Json& x = field(a, key);
    const Json& y = field(b, key);
    // Two missing or null fields match, so room-log entries, which lack capture, series and n,
    // compare on dir and owner alone.
    if (x.is_null() && y.is_null()) return true;
    return same_value(x, y);
}

bool same_transfer(const Json& a, const Json& b) {
    // "peer" is not compared, so a piece fetched again from another member still matches its
    // earlier attempt.
    for (std::string_view key : {"dir", "owner", "capture", "series", "n"})
        if (!same_key(a, b, key)) return false;
    return true;
}

void append_flow(Json entry, bool complete) {
    Lists& l = lists();
    std::lock_guard lock(l.flow_lock);
    std::string result = "partial";
    if (complete) {
        result = "ok";
        // The scan goes newest first and stops at the first match. For example, an earlier
        // "partial" or "hash fail" for piece 7 makes a complete transfer of piece 7 a "retry",
        // while an earlier "ok", or no match at all, leaves it "ok".
        for (auto it = l.flows.rbegin(); it != l.flows.rend(); ++it)
            if (same_transfer(*it, entry)) {
                if (field(*it, "result") != Json("ok")) result = "retry";
                break;
            }
    }
    entry["result"] = result;
    l.flows.push_back(std::move(entry));
    while (l.flows.size() > flow_list_max) l.flows.pop_front();
}

std::string piece_kind(uint32_t n, const std::string& series, bool live) {
    // Piece 0 is init.mp4, whatever its series.
    if (n == 0) return "init";
    if (live) return series == "m" ? "live voice" : "live picture";
    return series == "m" ? "history voice" : "history picture";
}

}  // namespace

void record_flow(std::string_view dir, const quic::NodeId& peer, std::string_view owner, uint64_t bytes) {
    if (bytes == 0) return;
    // Room-log flows are always passed as complete, so they end up as "ok" or "retry", never
    // "partial".
    append_flow(Json{{"dir", dir}, {"peer", short_id(quic::node_id_hex(peer))}, {"owner", short_id(owner)},
                     {"kind", "log"}},
                true);
}

PieceFlowBase piece_flow_base(const quic::NodeId& peer, const Json& request) {
    PieceFlowBase base;
    base.series = text_of(request, "series");
    base.live = flag_of(request, "live");
    base.entry = Json{{"peer", short_id(quic::node_id_hex(peer))},
                      {"owner", short_id(text_of(request, "owner"))},
                      {"capture", text_of(request, "capture")},
                      {"series", base.series}};
    return base;
}

std::unique_ptr<FlowGuard> note_flow(std::string_view dir, uint32_t n, const PieceFlowBase& base) {
    Json entry = base.entry;
    entry["dir"] = dir;
    entry["n"] = n;
    entry["kind"] = piece_kind(n, base.series, base.live);
    Lists& l = lists();
    // fetch_add gives unique ids across threads without a lock. The id lets a guard erase exactly
    // its own entry even when two running entries have identical fields.
    const uint64_t id = l.next_id.fetch_add(1);
    {
        std::lock_guard lock(l.running_lock);
        l.running.emplace(id, entry);
    }
    return std::make_unique<FlowGuard>(std::move(entry), id);
}

FlowGuard::~FlowGuard() {
    Lists& l = lists();
    {
        std::lock_guard lock(l.running_lock);
        l.running.erase(id_);
    }
    // A guard whose owner never set complete is listed as "partial".
    append_flow(std::move(entry_), complete);
}

void note_transfer(std::string_view owner, std::string_view capture, std::string_view series, uint32_t n) {
    Json probe{{"dir", "in"}, {"owner", short_id(owner)}, {"capture", capture}, {"series", series}, {"n", n}};
    Lists& l = lists();
    std::lock_guard lock(l.flow_lock);
    // Newest first, so a piece fetched several times marks only its latest attempt.
    for (auto it = l.flows.rbegin(); it != l.flows.rend(); ++it)
        if (same_transfer(*it, probe)) {
            (*it)["result"] = "hash fail";
            return;
        }
    // A piece with no listed entry, for example one pushed out past flow_list_max, gets a new
    // entry, always of a history kind.
    probe["kind"] = piece_kind(n, std::string(series), false);
    probe["result"] = "hash fail";
    l.flows.push_back(std::move(probe));
    while (l.flows.size() > flow_list_max) l.flows.pop_front();
}

void note_slow_send(const PieceFlowBase& base, std::chrono::steady_clock::duration took) {
    if (took < std::chrono::milliseconds(1500)) return;
    const std::string peer = text_of(base.entry, "peer");
    Lists& l = lists();
    size_t queued = 0;
    {
        std::lock_guard lock(l.running_lock);
        // Running entries for this peer are counted in either direction, because dir is not
        // compared.
        for (const auto& [id, entry] : l.running)
            if (field(entry, "peer") == Json(peer)) ++queued;
    }
    Throttle::Outcome outcome;
    {
        std::lock_guard lock(l.slow_lock);
        // Only the throttle check happens under the lock; formatting and logging happen after it
        // is released.
        outcome = throttle_check(l.slow_noted, peer, std::chrono::steady_clock::now());
    }
    if (!outcome.pass) return;
    const std::string line = fmt::format("slow send to {}: one write took {} ms, {} sends queued for it", peer,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), queued);
    log_warn("net", "{}", throttled_message(line, outcome.held_back));
}

std::vector<Json> flow_list() {
    Lists& l = lists();
    std::lock_guard lock(l.flow_lock);
    // A copy is returned, so callers read it without holding flow_lock.
    return {l.flows.begin(), l.flows.end()};
}

std::vector<Json> running_flows() {
    Lists& l = lists();
    std::lock_guard lock(l.running_lock);
    std::vector<Json> out;
    for (const auto& [id, entry] : l.running) out.push_back(entry);
    return out;
}

void reset_flows() {
    Lists& l = lists();
    {
        std::lock_guard lock(l.flow_lock);
        l.flows.clear();
    }
    std::lock_guard lock(l.running_lock);
    l.running.clear();
}

}  // namespace qvn::net
