// Recording pieces: box reading of a long recording's pieces next to a plain sequential read of
// the same files, and the splitter + piece writer (files and SHA-256) next to bare SHA-256 of the
// same bytes. The input is generated once with ffmpeg into a temporary folder.
//
//   bench_record_pieces [--minutes N]   (default 10; 120 for a two-hour recording)
//
// Build without sanitizers for meaningful figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record/media.hpp"
#include "record/pieces.hpp"
#include "rooms/paths.hpp"

// Passed to posix_spawnp, so ffmpeg gets this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qvn;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Spawns ffmpeg from PATH to make a test-pattern video with a sine tone, minutes * 60 seconds
// long, as fragmented MP4. Returns true only when ffmpeg exits normally with status 0.
bool generate(const fs::path& out, int minutes) {
    std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
        "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
        std::to_string(minutes * 60), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-b:v", "4M",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f",
        "mp4", "-y", out.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The buffer is sized from file_size and then shrunk to the bytes actually read. A file that
// cannot be opened gives an empty vector.
std::vector<uint8_t> read_all(const fs::path& p) {
    std::vector<uint8_t> out(fs::file_size(p));
    int fd = ::open(p.c_str(), O_RDONLY);
    size_t done = 0;
    while (fd >= 0 && done < out.size()) {
        ssize_t r = ::read(fd, out.data() + done, out.size() - done);
        if (r <= 0) break;
        done += size_t(r);
    }
    if (fd >= 0) ::close(fd);
    out.resize(done);
    return out;
}

// Reads every file through once; answers the bytes read.
uint64_t sequential_read(const std::vector<fs::path>& files) {
    // The 1 MiB buffer is static, so every call reuses it. Files that fail to open are skipped and
    // add nothing to the total.
    static std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ssize_t r;
        while ((r = ::read(fd, buf.data(), buf.size())) > 0) total += uint64_t(r);
        ::close(fd);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    // The check i + 1 < argc means --minutes counts only with a value after it. A non-number
    // parses as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string tmpl = (fs::temp_directory_path() / "qvn-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, which is why the path is taken from
    // tmpl afterwards.
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    const fs::path stream_path = dir / "stream.mp4";

    std::printf("generating %d minutes of fragmented MP4 with ffmpeg...\n", minutes);
    auto g0 = Clock::now();
    if (!generate(stream_path, minutes)) {
        std::printf("ffmpeg failed or is missing\n");
        fs::remove_all(dir);
        return 1;
    }
    // The whole stream is held in memory. The MP4 file is removed so the folder later holds only
    // the written pieces.
    const std::vector<uint8_t> stream = read_all(stream_path);
    fs::remove(stream_path);
    const double mb = double(stream.size()) / 1e6;
    std::printf("  %.1f MB in %.1f s\n", mb, seconds_since(g0));

    // Piece writer: splitter + pieces on disk with their running SHA-256.
    const std::string room = "0a1b2c3d", set = "bench", member(64, 'f'), capture = "1700000000000";
    uint64_t records = 0;
    PieceEnv env;
    env.data_dir = dir;
    env.member_id = member;
    // The session always reports the same room and set, and the set always counts as open. Room
    // records are only counted, never stored.
    env.session = [&] { return std::optional(SessionView{room, set, "bench", std::nullopt, false}); };
    env.set_is_open = [](const std::string&, const std::string&) { return true; };
    env.append_room_record = [&](const std::string&, const Json&) { ++records; };

    // Each figure keeps the best, that is the smallest, time of the three rounds.
    double best_writer = 1e9, best_sha = 1e9;
    for (int round = 0; round < 3; ++round) {
        // Removing the previous round's pieces makes each round write from scratch.
        fs::remove_all(dir / "rooms");
        CapturePart part;
        part.room_id = room;
        part.capture_id = capture;
        part.set_time_anchor({Clock::now(), 1'700'000'000'000'000});
        FragmentSplitter splitter;
        auto t0 = Clock::now();
        // Feeds the stream in 64 KiB slices; splitter carries across calls so a fragment can span
        // slices. A split error ends the feed early.
        for (size_t off = 0; off < stream.size(); off += 65536) {
            size_t n = std::min<size_t>(65536, stream.size() - off);
            auto chunks = split_fragments(splitter, Bytes(stream.data() + off, n));
            if (!chunks) break;
            for (const auto& c : *chunks) take_media_chunk(part, env, 0, c);
        }
        {
            // Track 0's last piece is finished while holding that track's lock, so it is on disk
            // before the timer stops.
            std::lock_guard g(part.tracks[0].lock);
            finish_piece(part, env, 0, part.tracks[0].value, false, 0);
        }
        best_writer = std::min(best_writer, seconds_since(t0));

        t0 = Clock::now();
        Sha256 sha;
        sha.update(stream);
        // volatile keeps the hash from being optimised away, so the SHA-256 work is really timed.
        volatile auto hex = sha.finish_hex();
        (void)hex;
        best_sha = std::min(best_sha, seconds_since(t0));
    }
    std::printf("piece writer (split, write, SHA-256): %8.1f MB/s\n", mb / best_writer);
    std::printf("bare SHA-256 of the same bytes:      %8.1f MB/s   ratio %.2fx\n", mb / best_sha,
                best_writer / best_sha);

    // Box reading of the pieces next to a sequential read of the same files (page cache warm).
    const fs::path track = *capture_dir(dir, room, set, member, capture, "v");
    std::vector<fs::path> pieces;
    for (const auto& e : fs::directory_iterator(track)) {
        // Only names that piece_number accepts are kept. They are sorted so every read goes in the
        // same order.
        if (piece_number(e.path().filename().string())) pieces.push_back(e.path());
    }
    std::sort(pieces.begin(), pieces.end());
    // This first untimed pass warms the page cache and yields the byte count.
    const uint64_t bytes = sequential_read(pieces);
    double best_read = 1e9, best_boxes = 1e9;
    uint64_t fragments = 0;
    // The two reads alternate over five rounds, and each keeps its best time.
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        (void)sequential_read(pieces);
        best_read = std::min(best_read, seconds_since(t0));
        t0 = Clock::now();
        fragments = 0;
        for (const auto& p : pieces) {
            // fragments is reset each round, so the printed count comes from the last round only.
            if (auto r = read_file_fragments(p)) fragments += r->times.size();
        }
        best_boxes = std::min(best_boxes, seconds_since(t0));
    }
    const double piece_mb = double(bytes) / 1e6;
    std::printf("%zu pieces, %llu fragments, %.1f MB\n", pieces.size(), static_cast<unsigned long long>(fragments),
                piece_mb);
    std::printf("box reading (read_file_fragments):  %8.1f MB/s\n", piece_mb / best_boxes);
    std::printf("plain sequential read:              %8.1f MB/s   ratio %.2fx\n", piece_mb / best_read,
                best_boxes / best_read);

    fs::remove_all(dir);
    return 0;
}
