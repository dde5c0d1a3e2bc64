// Figures for hiding private names and addresses: a synthetic log of 10 MiB (URLs, addresses,
// folders, node ids) hidden once.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/hide.hpp"
#include "support/bench_tiny.hpp"

int main() {
    // 10 MiB of log, or 64 KiB when the bench runs tiny; the text grows a whole line at a time, so
    // it ends slightly past this size.
    const size_t target = qvn::test::bench_size(10u << 20, 64u << 10);
    const std::string own(64, 'a');
    // Both names are 64 characters; the first log line carries only the first 10 characters of
    // this one, while the fourth line carries the other name whole.
    const std::string other = std::string(63, 'b') + "7";
    const std::vector<std::string> names{own, other};
    const std::string lines[] = {
        "2026-12-15 20:00:00.123 INFO net connected to " + other.substr(0, 10) + " over https://relay.example.com:443/\n",
        "2026-12-15 20:00:00.456 WARN record wrote /home/ann/videos/scrim/part-0001.mkv at 12.5 MB/s\n",
        "2026-12-15 20:00:01.789 DEBUG quic path 192.168.1.20:5000 -> [2001:db8::1:2:3]:443 rtt 12.0 ms\n",
        "2026-12-15 20:00:02.000 INFO rooms member " + own + " joined room 0.65.0\n",
    };
    std::string text;
    for (size_t i = 0; text.size() < target; ++i) text += lines[i % 4];
    // Only the hiding is timed, not the building of the text.
    auto start = std::chrono::steady_clock::now();
    std::string hidden = qvn::hide_private(text, "/home/ann", names, {"/srv/qvn"});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Printing the output size also shows how far the hiding changed the text's length.
    std::printf("hide_private: %.2f MiB in %.3f s (%.1f MiB/s), %zu bytes out\n", text.size() / 1048576.0, s,
                text.size() / 1048576.0 / s, hidden.size());
    return 0;
}
