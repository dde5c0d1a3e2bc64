#pragma once
// Chapters: the matches of a recording, found from the match marks of the match-detection
// extension (analysis results tagged "match", the start marks also "start"). Chapters go by the
// tags, not by the result kinds.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace qvn {

struct Chapter {
    uint64_t n = 0;               // from 1
    double from = 0;              // seconds since the recording's start
    std::optional<double> to;     // absent for the open last chapter of a live recording
    bool operator==(const Chapter&) const = default;
};

// The event's `local_us` when it is a match start (want_starts) or a match end (otherwise).
std::optional<int64_t> match_edge_time(const Json& event, bool want_starts);

// The spans (from, to) in seconds: each end (ascending, repeats and ends at or before the
// previous one skipped) begins at the earliest start at least 120 s before it and not before the
// previous end, else at the previous end (0 at first).
std::vector<std::pair<double, double>> chapters_from_ends(std::vector<double> ends, const std::vector<double>& starts);

// The chapters of one recording's events. `start_us` is the recording's start on this PC's
// clock; `live` while a member still records it; `length_s` its end (or now) minus its start.
std::vector<Chapter> recording_chapters(const std::vector<Json>& events, int64_t start_us, bool live, double length_s);

}  // namespace qvn
