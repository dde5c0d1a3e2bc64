// Start-up's room-log check on a large data folder: 10 rooms with a log of 100,000 records each,
// their digests saved. Before: every log CRC-checked from byte 0 up to its digest head, then the
// tail (what start-up did while the head only named a byte count). After: the head's last frame
// checked against the log, then only the tail (repair_room_logs as start-up runs it). Prints both.
// The folder is made once in the temporary folder and reused by later runs of the same size.
//
//   bench_startup_logs [records per room, default 100000] [rooms, default 10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/data.hpp"
#include "roomlog/digest.hpp"
#include "notes/events.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"

using namespace qvn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Changing how the folder is made changes this, so an older folder is made again.
constexpr std::string_view folder_format = "1";

std::vector<fs::path> member_logs(const fs::path& folder) {
    std::vector<fs::path> logs;
    for (const auto& room : fs::directory_iterator(folder / "rooms"))
        for (const auto& log : fs::directory_iterator(room.path() / "logs"))
            if (log.path().extension() == ".log") logs.push_back(log.path());
    std::sort(logs.begin(), logs.end());
    return logs;
}

// One author's log of `records` typical records (mostly pieces, some notes), and its digest file.
void make_room(const fs::path& folder, unsigned index, uint64_t records) {
    const std::string room = fmt::format("{:08x}", 0xb0000000u + index);
    const SigningKey key = SigningKey::generate();
    const fs::path log = folder / "rooms" / room / "logs" / (key.node_id() + ".log");
    fs::create_directories(log.parent_path());
    std::vector<uint8_t> bytes;
    const int64_t base = 1'790'000'000'000'000;
    for (uint64_t i = 0; i < records; ++i) {
        const int64_t t = base + int64_t(i) * 2'000'000;
        const std::string set = fmt::format("2026-10-19 21-{:02}-00", 10 + (i / 5000) % 50);
        Json record = i % 10 == 3 ? make_event_record(int64_t(i), "note", "push b after the second rotate #macro", nullptr,
                                                      Json::object())
                                  : make_seg_record("1790000000000000", i % 2 ? "v" : "m", i, set, t, 2'000'000,
                                                    1'048'576 + i, std::string(64, 'a'));
        auto frame = room_log_frame(key, room, bytes.size(), record);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    if (!append_log_bytes(log, bytes)) std::exit(1);
    DigestCache cache;
    if (!write_digest(log, *load_digest(cache, log))) std::exit(1);
}

fs::path ready_folder(uint64_t records, unsigned rooms) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("qvn-bench-startup-{}x{}", rooms, records);
    const fs::path marker = folder / "complete";
    std::ifstream in(marker);
    std::string format;
    if (in >> format && format == folder_format) return folder;
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::printf("making %u rooms x %llu records in %s (once)\n", rooms, (unsigned long long)records, folder.c_str());
    std::vector<std::thread> makers;
    const unsigned at_once = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned first = 0; first < rooms; first += at_once) {
        for (unsigned r = first; r < std::min(rooms, first + at_once); ++r) makers.emplace_back(make_room, folder, r, records);
        for (auto& m : makers) m.join();
        makers.clear();
    }
    std::ofstream(marker) << folder_format;
    return folder;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What start-up did before: the head's byte count, then a walk from 0 that proves the frames end
// there.
void walk_from_zero(const std::vector<fs::path>& logs) {
    for (const fs::path& log : logs) {
        const uint64_t from = read_digest_head(log).value_or(0);
        (void)repair_log_tail(log, from, {}, RepairStart::unchecked);
    }
}

double best_of(int runs, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        work();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t records = argc > 1 ? std::max<uint64_t>(1, std::strtoull(argv[1], nullptr, 10)) : 100'000;
    const unsigned rooms = argc > 2 ? unsigned(std::max(1, std::atoi(argv[2]))) : 10;
    const fs::path folder = ready_folder(records, rooms);
    const auto logs = member_logs(folder);
    uint64_t total = 0;
    for (const fs::path& log : logs) total += fs::file_size(log);

    // Both read the same files from the page cache: the figures compare the work, not the disk.
    walk_from_zero(logs);
    const double before = best_of(3, [&] { walk_from_zero(logs); });
    size_t cuts = 0;
    const double after = best_of(3, [&] { cuts += repair_room_logs(folder).size(); });

    std::printf("data folder: %zu rooms x %llu records, %.1f MB of logs, digests saved\n", logs.size(),
                (unsigned long long)records, double(total) / 1e6);
    std::printf("start-up log check, before (CRC walk from byte 0): %8.1f ms  %7.0f MB/s\n", before * 1e3,
                double(total) / 1e6 / before);
    std::printf("start-up log check, after (digest head checked):   %8.1f ms\n", after * 1e3);
    std::printf("after / before: %.4f\n", after / before);
    if (cuts != 0) {
        std::printf("the repair cut %zu logs of a folder that had nothing to cut\n", cuts);
        return 1;
    }
    return 0;
}
