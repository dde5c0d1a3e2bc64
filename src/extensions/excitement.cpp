/*
 * Finds moments where one voice's half-second levels jump well above its usual loud speech. Silent
 * blocks are dropped and the rest are sorted, then split into a quiet class and a loud class at
 * the split with the greatest between-class score. Voices without enough loud speech or without a
 * clear gap are rejected, and a threshold is set 12 dB over the loud median. run_excitement shifts
 * the times by voice.start_s onto the picture's timeline.
 */
#include "extensions/excitement.hpp"

#include <algorithm>

#include "extensions/media.hpp"
#include "extensions/table.hpp"

namespace qvn::ext {

namespace {

constexpr double block_s = 0.5;
constexpr double silence_db = -100;
constexpr double shortest_loud_s = 10;
constexpr double least_class_gap_db = 10;
constexpr double above_median_db = 12;
constexpr size_t window_blocks = 8;
constexpr size_t loud_in_window = 5;
constexpr double least_spacing_s = 60;

}  // namespace

std::vector<double> excitement_times(const std::vector<double>& levels) {
    std::vector<double> sorted;
    for (double l : levels) {
        // A level of exactly -100 counts as silence.
        if (l > silence_db) sorted.push_back(l);
    }
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // Fewer than two sounding blocks cannot be split into two classes.
    if (n < 2) return {};

    double total = 0;
    for (double v : sorted) total += v;

    // Two classes: the split with the greatest between-class score; the first of equal ones.
    size_t k = 1;
    double best = -1;
    double below = 0;
    for (size_t l = 1; l < n; ++l) {
        below += sorted[l - 1];
        double q = below / static_cast<double>(l);
        double p = (total - below) / static_cast<double>(n - l);
        double d = q - p;
        // Score is l(n-l)(q-p)^2. For sorted {-40, -38, -10, -8}, l=1 and l=3 each score about
        // 1365, while l=2 gives 4 x 30^2 = 3600, so k is 2.
        double score = static_cast<double>((n - l) * l) * d * d;
        if (score > best) {
            best = score;
            k = l;
        }
    }

    const size_t h = n - k;
    // The loud class needs at least 20 blocks, which is 10 s.
    if (static_cast<double>(h) * block_s < shortest_loud_s) return {};
    double quiet_sum = 0, loud_sum = 0;
    for (size_t i = 0; i < k; ++i) quiet_sum += sorted[i];
    for (size_t i = k; i < n; ++i) loud_sum += sorted[i];
    if (loud_sum / static_cast<double>(h) - quiet_sum / static_cast<double>(k) < least_class_gap_db) return {};
    // sorted[k + h/2] is the loud class's median (the upper one when h is even).
    const double threshold = sorted[k + h / 2] + above_median_db;

    std::vector<double> times;
    const size_t count = levels.size();
    for (size_t i = 0; i < count; ++i) {
        if (levels[i] < threshold) continue;
        size_t loud = 0;
        // The window covers up to 8 blocks from i, i included; near the end it is shorter and so
        // harder to pass.
        for (size_t j = i; j < std::min(i + window_blocks, count); ++j) {
            if (levels[j] >= threshold) ++loud;
        }
        if (loud < loud_in_window) continue;
        double t = static_cast<double>(i) * block_s;
        // A candidate within 60 s of the last kept time is dropped, not merged.
        if (!times.empty() && t - times.back() < least_spacing_s) continue;
        times.push_back(t);
    }
    return times;
}

Result<Output> run_excitement(const Job& job, const ProgressSink& progress) {
    Output out;
    if (job.voice.parts.empty()) return out;
    std::vector<double> levels;
    auto read = read_voice_levels(job, job.voice, 8000, 4000, levels, progress);
    if (!read) return Error{read.error()};
    for (double t : excitement_times(levels)) {
        out.events.push_back(make_found("excitement", "Excitement", {"excitement"}, t + job.voice.start_s));
    }
    out.tags = make_tag_map({{"excitement", "Excitement"}});
    return out;
}

}  // namespace qvn::ext
