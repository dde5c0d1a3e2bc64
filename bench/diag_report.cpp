// Figures for the diagnostics report of a PC with a long log and no connections: how long one
// report takes, and its connection section alone.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "ops/diag_report.hpp"
#include "support/bench_tiny.hpp"
#include "support/temp_dir.hpp"

int main() {
    // The app gets this fresh folder as its data folder, and the long log is written into the same
    // folder as log.txt.
    qvn::test::TempDir dir("qvn-bench-report");
    auto app = std::make_shared<qvn::App>(qvn::SigningKey::generate());
    app->data_dir = dir.path;
    {
        const size_t target = qvn::test::bench_size(4u << 20, 64u << 10);
        std::ofstream log(dir.path / "log.txt", std::ios::binary);
        std::string line = "2026-12-15 20:00:00.123  INFO qo_mirrowen::net: connected over https://relay.example.com/\n";
        std::string warn = "2026-12-15 20:00:00.456  WARN qo_mirrowen::record: wrote /home/ann/x.mkv slowly\n";
        for (size_t written = 0, i = 0; written < target; ++i) {
            // Every tenth line (i = 0, 10, 20, ...) is the warning; writing stops once the byte
            // count reaches 4 MiB (64 KiB tiny).
            const std::string& l = i % 10 == 0 ? warn : line;
            log << l;
            written += l.size();
        }
    }
    const int runs = qvn::test::bench_tiny() ? 1 : 5;
    size_t size = 0;
    auto start = std::chrono::steady_clock::now();
    // Both figures are averaged over the runs; `size` keeps the size of the last report made.
    for (int i = 0; i < runs; ++i) size = qvn::diagnostics_report(*app, std::nullopt).size();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    start = std::chrono::steady_clock::now();
    // The connection section is timed on its own, its text discarded.
    for (int i = 0; i < runs; ++i) (void)qvn::connection_report(*app);
    double c = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    std::printf("diagnostics report: %.3f s each (%zu bytes); connection report: %.4f s each\n", s, size, c);
    return 0;
}
