// Thumbnails and track indexes: the thumbnail worker's full pass over 50 finished recordings next
// to bare ffmpeg runs (at the same lower priority) that take one picture from the same init segment
// and piece; and the index of a two-hour track (900 pieces of 8 s), cold and from the piece start
// cache.
//
//   bench_thumbnails [recordings] [index pieces]   (default 50 and 900)
//
// The recordings are one ffmpeg-made capture copied under new recording and capture ids, with
// their records in this PC's log. Build without sanitizers for meaningful figures.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "media/stream.hpp"
#include "media/thumbs.hpp"
#include "net/listings.hpp"
#include "net/track_files.hpp"
#include "platform/process.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "support/bench_tiny.hpp"
#include "support/recorded_tracks.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qvn;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr const char* room_id = "0a1b2c3d";

std::string set_of(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-10-19 21-%02d-%02d", i / 60, i % 60);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const int recordings = argc > 1 ? std::atoi(argv[1]) : test::bench_size(50, 3);
    const uint32_t index_pieces = argc > 2 ? uint32_t(std::atoi(argv[2])) : test::bench_size(900u, 20u);
    const std::string ffmpeg = ffmpeg_exe_path();
    if (!fs::path(ffmpeg).is_absolute()) {
        std::fprintf(stderr, "no ffmpeg\n");
        return 1;
    }
    char pattern[] = "/tmp/qvn-bench-thumbs-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    App app(SigningKey::generate());
    app.data_dir = dir;
    (void)log_testing::point_log_at(dir);
    const std::string me = own_id_text(app);
    Room room;
    room.id = room_id;
    room.members = {me};
    app.rooms.set(RoomList{{room}, std::string(room_id)});

    // One capture of 16 s (two pieces of picture), made once.
    std::vector<Json> records;
    const std::string capture0 = "1780000000000";
    test::TrackRecording spec{dir, me, room_id, set_of(0), capture0, 1'780'000'000'000'000, 16, 2,
                              [&](const std::string&, const Json& r) { records.push_back(r); }};
    if (Status made = test::record_test_tracks(spec); !made) {
        std::fprintf(stderr, "%s\n", made.error().c_str());
        return 1;
    }
    records.push_back(make_rec_end_record(room_id, set_of(0), false, 1'780'000'016'000'000));
    const fs::path source_v = *capture_dir(dir, room_id, set_of(0), me, capture0, "v");
    const fs::path source_m = *capture_dir(dir, room_id, set_of(0), me, capture0, "m");

    // The copies: new ids in the records and the folders.
    std::vector<fs::path> inputs;
    for (int i = 1; i <= recordings; ++i) {
        const std::string set = set_of(i), capture = std::to_string(1780000000000ll + i * 100000);
        for (Json r : records) {
            if (r.contains("set")) r["set"] = set;
            if (r.contains("capture")) r["capture"] = capture;
            (void)append_room_record(app, room_id, r);
        }
        for (const auto& [from, track] : {std::pair(source_v, "v"), std::pair(source_m, "m")}) {
            const fs::path to = *capture_dir(dir, room_id, set, me, capture, track);
            fs::create_directories(to);
            fs::copy(from, to, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        }
        // What the bare run reads: the same init segment and middle piece, as one file.
        const fs::path v = *capture_dir(dir, room_id, set, me, capture, "v");
        const fs::path input = dir / ("bare-" + std::to_string(i) + ".mp4");
        auto bytes = read_pieces_range({{v / "init.mp4", fs::file_size(v / "init.mp4")},
                                        {v / "000001.m4s", fs::file_size(v / "000001.m4s")}},
                                       0, UINT64_MAX);
        std::FILE* f = std::fopen(input.c_str(), "wb");
        if (f && bytes) std::fwrite(bytes->data(), 1, bytes->size(), f);
        if (f) std::fclose(f);
        inputs.push_back(input);
    }
    net::forget_listing(dir);

    // The worker's full pass.
    ThumbnailPass pass;
    auto t0 = Clock::now();
    (void)thumbnail_cycle(app, pass, ffmpeg, MonoClock::now());
    const double worker_s = seconds_since(t0);
    int made = 0;
    for (int i = 1; i <= recordings; ++i) made += fs::exists(thumbnail_path(dir / "rooms" / room_id, set_of(i)));

    // Bare ffmpeg on the same bytes, prepared beforehand.
    t0 = Clock::now();
    for (size_t i = 0; i < inputs.size(); ++i) {
        Command command(ffmpeg, thumbnail_ffmpeg_args(inputs[i], dir / ("bare-" + std::to_string(i) + ".jpg")));
        // At the worker's priority: on a busy machine a lower priority alone would make the difference.
        (void)run_captured(std::move(command), below_normal_priority, std::chrono::seconds(30));
    }
    const double bare_s = seconds_since(t0);
    const double worker_rate = made / worker_s, bare_rate = recordings / bare_s;
    std::printf("thumbnails: %d of %d made in %.2f s = %.1f/s; bare ffmpeg %.1f/s; ratio %.2f (target >= 0.80)\n",
                made, recordings, worker_s, worker_rate, bare_rate, worker_rate / bare_rate);

    // A two-hour track: the first picture piece copied under 900 numbers.
    const fs::path long_track = dir / "long" / "v";
    fs::create_directories(long_track);
    fs::copy_file(source_v / "init.mp4", long_track / "init.mp4");
    for (uint32_t n = 1; n <= index_pieces; ++n) fs::copy_file(source_v / "000001.m4s", long_track / piece_name(n));
    net::forget_listing(long_track);
    t0 = Clock::now();
    const std::string cold = track_index(piece_start_cache(), long_track, false, 0);
    const double cold_ms = seconds_since(t0) * 1000;
    const int rounds = 20;
    t0 = Clock::now();
    size_t length = 0;
    for (int i = 0; i < rounds; ++i) length += track_index(piece_start_cache(), long_track, false, 0).size();
    const double cached_ms = seconds_since(t0) * 1000 / rounds;
    std::printf("index of %u pieces: cold %.1f ms, cached %.2f ms (%zu bytes)\n", index_pieces, cold_ms, cached_ms,
                length / rounds);

    log_testing::stop_log();
    fs::remove_all(dir);
    return made == recordings && cold.size() == length / rounds ? 0 : 1;
}
