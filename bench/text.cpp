// Figures for the shared helpers: the corrected clock, clean_line and the atomic file write.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "platform/fs.hpp"
#include "support/bench_tiny.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the elapsed time as a double, so callers can divide it by a round count without losing
// the fraction.
double ns_since(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

}  // namespace

int main() {
    const int clock_rounds = qvn::test::bench_size(1'000'000, 1000);
    // Every timed result is added into sink, and sink decides the exit code at the end, so the
    // timed calls have a result that is used.
    uint64_t sink = 0;
    auto start = Clock::now();
    for (int i = 0; i < clock_rounds; ++i) sink += static_cast<uint64_t>(qvn::corrected_now_us());
    std::printf("corrected_now_us: %.1f ns each\n", ns_since(start) / clock_rounds);

    // The input has leading and trailing spaces, a zero-width space, one letter with four stacked
    // combining accents and CJK text, all cut to 24 by clean_line.
    std::string name = "  Ünïcödé name\u200B with e\u0301\u0301\u0301\u0301 marks and 日本語  ";
    const int line_rounds = qvn::test::bench_size(200'000, 200);
    start = Clock::now();
    for (int i = 0; i < line_rounds; ++i) sink += static_cast<uint64_t>(qvn::clean_line(name, 24).size());
    std::printf("clean_line (%zu bytes): %.1f ns each\n", name.size(), ns_since(start) / line_rounds);

    char tmpl[] = "/tmp/qvn-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    std::filesystem::path target = std::filesystem::path(tmpl) / "settings.json";
    std::string bytes(500, 'x');
    std::vector<double> ms;
    // n is fixed in the loop's own declaration, so bench_size is asked once rather than on every
    // pass.
    for (int i = 0, n = qvn::test::bench_size(200, 10); i < n; ++i) {
        start = Clock::now();
        if (!qvn::write_file_atomically(target, bytes)) return 1;
        ms.push_back(ns_since(start) / 1e6);
    }
    // Sorting lets the percentiles be read by index: with 200 writes p50 is ms[100] and p99 is
    // ms[198], and with 10 writes p99 is ms[9], the slowest.
    std::sort(ms.begin(), ms.end());
    std::printf("write_file_atomically 500 B (%s): p50 %.3f ms, p99 %.3f ms\n", tmpl, ms[ms.size() / 2],
                ms[ms.size() * 99 / 100]);
    std::filesystem::remove_all(tmpl);
    // Failures have already returned 1; exit 2 happens only if the sum lands exactly on 42.
    return sink == 42 ? 2 : 0;
}
