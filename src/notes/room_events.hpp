#pragma once
// The room's one list of events. Each member's log holds only that member's events; this joins
// them, names each one "<author>/<id>", moves its times onto this PC's clock, leaves out what the
// room deleted or hid and the results of analysis runs that are no longer current, and orders
// the rest by time. The window state, the local API, the board, chapters and exports read
// events only through it.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "rooms/views.hpp"

namespace qvn {

// Recording id -> the newest ai_del time of any member, on this PC's clock.
using HideTable = std::unordered_map<std::string, int64_t>;

// (runner's member id, run number).
using RunKey = std::pair<std::string, int64_t>;
struct RunKeyHash {
    size_t operator()(const RunKey& key) const noexcept;
};
using RunSet = std::unordered_set<RunKey, RunKeyHash>;

// The current analysis runs of the room. The jobs code plugs its reader in at start; until then
// no run is current, so no analysis result is listed.
using AnalysisRunsSource = std::function<std::vector<RunKey>(const std::vector<MemberDigest>&)>;
void set_analysis_runs_source(AnalysisRunsSource source);
RunSet run_set(const std::vector<MemberDigest>& digests);

HideTable hide_table(const std::vector<MemberDigest>& digests);

// The member's events that are not deleted and not hidden, in log order, each with "key" and
// "author" and its times moved onto this PC's clock.
std::vector<Json> digest_events_iter(const MemberDigest& member, const HideTable& hide);

// A user event, or an analysis result of a current run.
bool is_current_result(const RunSet& runs, const Json& event);

// The room's events. With `shown`, only those digests' events are listed and their runs count,
// while hiding and deleted recordings still come from `room`.
std::vector<Json> room_events(const std::vector<MemberDigest>& room, const std::vector<MemberDigest>* shown = nullptr);

// The event's integer `local_us`, when it has one.
std::optional<int64_t> event_local_us(const Json& event);

}  // namespace qvn
