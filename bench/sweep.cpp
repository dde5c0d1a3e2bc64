// The data-folder sweep on a large folder: one room whose log holds 100,000 piece records, and
// 200,000 files below it (the logged pieces and as many of deleted recordings), all two days old.
// Prints the time and the peak memory of find_leftovers next to a bare lstat walk of the same
// folder; the target is at most twice the walk's time. The folder is made once in the temporary
// folder and reused by later runs of the same size.
//
//   bench_sweep [files, default 200000]

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "roomlog/signing.hpp"
#include "rooms/paths.hpp"
#include "rooms/sweep.hpp"
#include "support/bench_tiny.hpp"

using namespace qvn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view folder_format = "1";
constexpr const char* room_id = "bench-room";
constexpr uint64_t pieces_per_track = 1000;

void make_folder(const fs::path& folder, uint64_t files) {
    const SigningKey key = SigningKey::generate();
    const fs::path room = folder / "rooms" / room_id;
    const fs::path log = room / "logs" / (key.node_id() + ".log");
    fs::create_directories(log.parent_path());
    std::vector<uint8_t> bytes;
    const timespec old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
    // Half the files are pieces the log names; the other half belong to sets no record names.
    for (uint64_t i = 0; i < files; ++i) {
        const bool logged = i < files / 2;
        const uint64_t k = logged ? i : i - files / 2;
        const std::string set = fmt::format("{}-{:04}", logged ? "kept" : "gone", k / (2 * pieces_per_track));
        const std::string track = (k / pieces_per_track) % 2 ? "m" : "v";
        const uint32_t n = uint32_t(k % pieces_per_track + 1);
        if (logged) {
            Json record = make_seg_record("1790000000000000", track, n, set, 0, 2'000'000, 1000, std::string(64, 'a'));
            auto frame = room_log_frame(key, room_id, bytes.size(), record);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        const fs::path dir = room / "recordings" / set / key.node_id() / "1790000000000000" / track;
        if (n == 1) fs::create_directories(dir);
        const fs::path file = dir / piece_name(n);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, "piece", 5) != 5) std::exit(1);
        ::futimens(fd, old);
        ::close(fd);
    }
    if (!append_log_bytes(log, bytes)) std::exit(1);
}

fs::path ready_folder(uint64_t files) {
    const fs::path folder = fs::temp_directory_path() / fmt::format("qvn-bench-sweep-{}", files);
    std::ifstream in(folder / "complete");
    std::string format;
    if (in >> format && format == folder_format) return folder;
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::printf("making %llu files in %s (once)\n", (unsigned long long)files, folder.c_str());
    make_folder(folder, files);
    std::ofstream(folder / "complete") << folder_format;
    return folder;
}

// The floor: every entry listed and lstat'ed, nothing judged.
uint64_t lstat_walk(const fs::path& dir) {
    uint64_t count = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path p = dir / std::string(name);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        ++count;
        if (S_ISDIR(st.st_mode)) count += lstat_walk(p);
    }
    ::closedir(d);
    return count;
}

double best_of(int runs, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

long peak_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t files = argc > 1 ? std::max<uint64_t>(2, std::strtoull(argv[1], nullptr, 10))
                                    : test::bench_size<uint64_t>(200'000, 2'000);
    const fs::path folder = ready_folder(files);
    CleanupInput input{folder, {room_id}};
    const auto cut = std::chrono::system_clock::now();

    uint64_t entries = lstat_walk(folder);  // warms the cache for both
    const double walk = best_of(3, [&] { entries = lstat_walk(folder); });
    const long before_kb = peak_kb();
    size_t found = 0;
    const double sweep = best_of(3, [&] { found = find_leftovers(input, cut, folder).size(); });
    const long after_kb = peak_kb();
    // The part of the sweep that reads the room's signed log whole: judging one logged piece
    // builds the room's index from it.
    fs::path logged_piece;
    for (const auto& log : fs::directory_iterator(folder / "rooms" / room_id / "logs"))
        logged_piece = fs::path("rooms") / room_id / "recordings" / "kept-0000" / log.path().stem() /
                       "1790000000000000" / "v" / piece_name(1);
    std::vector<std::string> components;
    for (const auto& part : logged_piece) components.push_back(part.string());
    const double log_read = best_of(3, [&] {
        SweepContext context(input, cut);
        (void)sweep_path(context, folder / logged_piece, components);
    });

    std::printf("data folder: %llu files, %llu entries, %llu piece records\n", (unsigned long long)files,
                (unsigned long long)entries, (unsigned long long)(files / 2));
    std::printf("lstat walk:     %8.1f ms\n", walk * 1e3);
    std::printf("find_leftovers: %8.1f ms  (%zu leftovers)\n", sweep * 1e3, found);
    std::printf("  of it reading the room log: %8.1f ms\n", log_read * 1e3);
    std::printf("peak memory:    %8.1f MB (%+.1f MB during the sweeps)\n", after_kb / 1024.0,
                (after_kb - before_kb) / 1024.0);
    std::printf("sweep / walk: %.2f (target at most 2)\n", sweep / walk);
    return 0;
}
