/*
 * Derives a recording's chapters from point events tagged "match", with times taken in seconds
 * from the recording start. Each end tag closes a chapter, and that chapter starts at the earliest
 * start tag after the previous end lying at least 120 s before its own end. Without such a start
 * it begins at the previous end. A live recording that runs past the last end gets an open chapter
 * after it.
 */
#include "notes/chapters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rooms/times.hpp"

namespace qvn {

namespace {

constexpr double shortest_match_s = 120.0;

bool has_tag(const Json& tags, std::string_view tag) {
    if (!tags.is_array()) return false;
    return std::any_of(tags.begin(), tags.end(), [&](const Json& t) { return t.is_string() && t == tag; });
}

// The least start not below `floor` that also satisfies `ok`, if any.
template <class Ok>
std::optional<double> least_start(const std::vector<double>& starts, double floor, Ok ok) {
    std::optional<double> best;
    for (double s : starts) {
        // NaN starts and starts before the floor are never chosen.
        if (std::isnan(s) || s < floor || !ok(s)) continue;
        if (!best || s < *best) best = s;
    }
    return best;
}

}  // namespace

std::optional<int64_t> match_edge_time(const Json& event, bool want_starts) {
    auto local = int_field(event, "local_us");
    // Only events with local_us, a plugin and no end_us count as edges.
    if (!local || field(event, "plugin").is_null() || !field(event, "end_us").is_null()) return std::nullopt;
    const Json& tags = field(event, "tags");
    // Both kinds need the "match" tag; the "start" tag decides which kind an event is.
    if (!has_tag(tags, "match") || has_tag(tags, "start") != want_starts) return std::nullopt;
    return local;
}

std::vector<std::pair<double, double>> chapters_from_ends(std::vector<double> ends, const std::vector<double>& starts) {
    // Total order: a NaN end (there should be none) sorts last and is then never above `previous`.
    std::sort(ends.begin(), ends.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    std::vector<std::pair<double, double>> spans;
    double previous = 0;
    for (double e : ends) {
        // Ends that do not lie after the previous one are skipped, including duplicates and ends
        // at or before 0. For example, ends 300, 300, 500 with starts 100, 350 give (100, 300) and
        // (350, 500).
        if (!(e > previous)) continue;
        auto from = least_start(starts, previous, [&](double s) { return e - s >= shortest_match_s; });
        // Without a suitable start the chapter begins at the previous end, so chapters follow on
        // without a gap.
        spans.emplace_back(from.value_or(previous), e);
        previous = e;
    }
    return spans;
}

std::vector<Chapter> recording_chapters(const std::vector<Json>& events, int64_t start_us, bool live, double length_s) {
    std::vector<double> starts, ends;
    for (const Json& event : events) {
        // Times are microseconds since start_us, found by saturating subtraction and turned into
        // seconds.
        if (auto t = match_edge_time(event, true)) starts.push_back(double(sub_saturating(*t, start_us)) / 1e6);
        if (auto t = match_edge_time(event, false)) ends.push_back(double(sub_saturating(*t, start_us)) / 1e6);
    }
    std::vector<Chapter> chapters;
    // Chapters are numbered from 1.
    for (auto& [from, to] : chapters_from_ends(ends, starts)) chapters.push_back({chapters.size() + 1, from, to});
    // An open chapter is added only when live, when at least one chapter exists and when the
    // length is past its end. Its start is the earliest start at or after that end, with no 120 s
    // check, or that end itself.
    if (live && !chapters.empty() && length_s > *chapters.back().to) {
        const double last_to = *chapters.back().to;
        auto from = least_start(starts, last_to, [](double) { return true; });
        chapters.push_back({chapters.size() + 1, from.value_or(last_to), std::nullopt});
    }
    return chapters;
}

}  // namespace qvn

