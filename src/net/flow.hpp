#pragma once
// The traffic flow lists: one entry per finished transfer of room-log bytes or of a recording
// piece between this PC and a member, and the piece transfers still running. The diagnostics
// count them per direction, kind and result.
//
// Entries: {"dir","peer","owner","kind"} plus, for pieces, "capture", "series" and "n"; "result"
// is added when an entry is listed: "ok", "retry" (a complete transfer whose newest listed match
// did not go through whole), "partial" (cut off), later "hash fail" for a received piece that
// failed its check. Process-wide, in memory only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include "base/json.hpp"
#include "quic/endpoint.hpp"

namespace qvn::net {

inline constexpr size_t flow_list_max = 1500;

// One finished room-log transfer ("in" pulled, "out" served); nothing for 0 bytes.
void record_flow(std::string_view dir, const quic::NodeId& peer, std::string_view owner, uint64_t bytes);

// What the entries of one "follow" stream share.
struct PieceFlowBase {
    Json entry;          // {"peer","owner","capture","series"}
    std::string series;
    bool live = false;
};
PieceFlowBase piece_flow_base(const quic::NodeId& peer, const Json& request);

// One piece transfer in the running list. It leaves the list and enters the flow list when it
// ends (also by an error or a cancelled task), as complete when `complete` was set.
class FlowGuard {
public:
    FlowGuard(Json entry, uint64_t id) : entry_(std::move(entry)), id_(id) {}
    FlowGuard(const FlowGuard&) = delete;
    FlowGuard& operator=(const FlowGuard&) = delete;
    ~FlowGuard();
    bool complete = false;

private:
    Json entry_;
    uint64_t id_;
};

std::unique_ptr<FlowGuard> note_flow(std::string_view dir, uint32_t n, const PieceFlowBase& base);

// A received piece failed its check: the newest matching "in" entry becomes "hash fail", or one
// is added.
void note_transfer(std::string_view owner, std::string_view capture, std::string_view series, uint32_t n);

// A write of one chunk that took 1.5 s or more is logged as a warning, at most once in 30 s per
// member; the next line says how many were held back.
void note_slow_send(const PieceFlowBase& base, std::chrono::steady_clock::duration took);

std::vector<Json> flow_list();      // finished entries, oldest first
std::vector<Json> running_flows();  // in progress
void reset_flows();                 // tests
}  // namespace qvn::net
