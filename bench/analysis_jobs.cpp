// Analysis jobs through the job loop against the same jobs run directly: 8 finished recordings of
// 5 minutes each (testsrc2 picture, sine voice, 10-second pieces) in this PC's log of an open
// room, excitement on with this PC as runner. Every job goes straight to `qvn --extension run`,
// one after another, before and after the job loop runs them round by round with its 2-second
// pauses. Target: the loop's time less its pauses within 1.10 times the direct time (the mean of
// the two direct passes).
//
//   bench_analysis_jobs [--recordings N] [--minutes M]   (default 8 and 5; QVN_BENCH_TINY=1: 2 of 0.2)
//
// The workers are the qvn next to this build's bench folder. Build without sanitizers for
// meaningful figures.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "jobs/choices.hpp"
#include "jobs/descriptions.hpp"
#include "jobs/extension_process.hpp"
#include "jobs/job_loop.hpp"
#include "jobs/job_runner.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/digest.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "support/bench_tiny.hpp"
#include "support/built_in_extensions.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qvn;

namespace {

constexpr std::string_view room_id = "be0c4a11";
constexpr const char* extension_id = "excitement";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One track's pieces: init.mp4 and 000001.m4s on, with each piece's length from the playlist.
struct PieceTrack {
    fs::path dir;
    std::vector<int64_t> lengths_us;
};

bool generate(const std::string& ffmpeg, const fs::path& dir, const std::string& input, const std::string& codec,
              double seconds, PieceTrack& track) {
    fs::create_directories(dir);
    const std::string cmd = ffmpeg + " -hide_banner -loglevel error -nostdin -f lavfi -i " + input + " -t " +
                            fmt::format("{}", seconds) + " " + codec +
                            " -f hls -hls_segment_type fmp4 -hls_time 10 -hls_playlist_type vod -start_number 1"
                            " -hls_fmp4_init_filename init.mp4 -hls_segment_filename '" +
                            (dir / "%06d.m4s").string() + "' '" + (dir / "list.m3u8").string() + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream list(dir / "list.m3u8");
    for (std::string line; std::getline(list, line);)
        if (line.rfind("#EXTINF:", 0) == 0) track.lengths_us.push_back(int64_t(std::atof(line.c_str() + 8) * 1e6));
    track.dir = dir;
    return !track.lengths_us.empty();
}

// Links the pieces into the capture's track folder and gives their seg records.
std::vector<Json> place(App& app, const std::string& set, const std::string& capture, const char* series,
                        const PieceTrack& track, int64_t start_us) {
    std::vector<Json> segs;
    const fs::path folder = *capture_dir(app, room_id, set, own_id_text(app), capture, series);
    fs::create_directories(folder);
    fs::create_hard_link(track.dir / init_segment_name, folder / init_segment_name);
    int64_t t = start_us;
    for (size_t i = 0; i < track.lengths_us.size(); ++i) {
        const std::string name = piece_name(uint32_t(i + 1));
        fs::create_hard_link(track.dir / name, folder / name);
        segs.push_back(make_seg_record(capture, series, i + 1, set, t, track.lengths_us[i], fs::file_size(folder / name),
                                       ""));
        t += track.lengths_us[i];
    }
    return segs;
}

size_t own_records(App& app) {
    return read_log_frames(*room_log_path(app, room_id, own_id_text(app)), 0).records.size();
}

size_t done_jobs(App& app) {
    size_t done = 0;
    for (const Json& r : read_log_frames(*room_log_path(app, room_id, own_id_text(app)), 0).records)
        done += r["k"] == "job" && r["state"] == "done";
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    int recordings = test::bench_size(8, 2);
    double minutes = test::bench_size(5.0, 0.2);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--recordings") == 0) recordings = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(0.1, std::atof(argv[i + 1]));
    }
    // This program is no extension worker: the built-in table stands in for the described list.
    test::use_built_in_extensions();
    const std::vector<ext::Extension>& described = described_extensions();

    const std::string ffmpeg = ffmpeg_exe_path();
    if (!require_ffmpeg()) {
        std::printf("ffmpeg is missing\n");
        return 1;
    }
    auto self = own_executable_path();
    const fs::path qvn = self ? fs::path(*self).parent_path().parent_path() / "qvn" : fs::path();
    if (!fs::exists(qvn)) {
        std::printf("no qvn next to the bench folder\n");
        return 1;
    }
    std::string tmpl = (fs::temp_directory_path() / "qvn-bench-jobs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;

    std::printf("generating %.1f minutes of pieces with ffmpeg...\n", minutes);
    PieceTrack picture, voice;
    if (!generate(ffmpeg, dir / "source" / "v", "testsrc2=size=320x240:rate=30",
                  "-c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p", minutes * 60, picture) ||
        !generate(ffmpeg, dir / "source" / "m", "sine=frequency=440:sample_rate=48000", "-c:a aac -ac 2",
                  minutes * 60, voice)) {
        std::printf("ffmpeg failed\n");
        return 1;
    }

    auto app = std::make_shared<App>(SigningKey::generate());
    app->data_dir = dir / "data";
    fs::create_directories(app->data_dir);
    (void)log_testing::point_log_at(app->data_dir);
    const std::string me = own_id_text(*app);
    Room room;
    room.id = std::string(room_id);
    room.name = "Bench";
    room.members = {me};
    app->rooms.set(RoomList{{room}, std::string(room_id)});

    // Finished recordings, the newest ending a minute ago.
    const int64_t now = corrected_now_us();
    int64_t length_us = 0;
    for (int64_t l : picture.lengths_us) length_us += l;
    for (int i = 0; i < recordings; ++i) {
        const int64_t end = now - int64_t(i + 1) * 60'000'000;
        const int64_t start = end - length_us;
        const std::string set = fmt::format("2026-01-01 00-00-{:02}", i);
        const std::string capture = std::to_string(start / 1000);
        std::vector<Json> records = {make_rec_record(room_id, set, start, me, false, std::nullopt, Json::object()),
                                     make_cap_record(room_id, capture, start, nullptr, nullptr, Json::object())};
        for (Json& seg : place(*app, set, capture, "v", picture, start)) records.push_back(std::move(seg));
        for (Json& seg : place(*app, set, capture, "m", voice, start)) records.push_back(std::move(seg));
        records.push_back(make_rec_end_record(room_id, set, false, end));
        for (const Json& r : records)
            if (!append_room_record(*app, room_id, r)) return 1;
    }
    const ext::Extension& extension = *find_described(described, extension_id);
    (void)append_room_record(*app, room_id, plugin_record(extension, me, {}, true, corrected_now_us()));

    // The same jobs as the loop will run, straight to the worker in turn.
    JobRoom snapshot = read_job_room(*app, room_id, member_log_digests(*app, room_id));
    std::vector<JobFile> files = round_job_files(*app, snapshot);
    if (int(files.size()) != recordings) {
        std::printf("the loop lists %zu files, not %d\n", files.size(), recordings);
        return 1;
    }
    // Run once to bring the pieces into the page cache, then before and after the loop, so that a
    // machine whose load drifts weighs on both alike.
    auto run_directly = [&]() -> std::optional<double> {
        const auto direct_start = Clock::now();
        for (const JobFile& file : files)
            for (const RunItem& item : file.run_items) {
                ext::Job job;
                job.extension = extension_id;
                job.duration_s = double(item.end_us - item.start_us) / 1e6;
                job.picture = item.picture;
                job.voice = item.voice;
                job.ffmpeg = ffmpeg;
                auto process = run_extension_program(qvn.string(), job);
                if (!process) return std::nullopt;
                ExtensionMessages messages = extension_reader_thread(process->child.take_stdout());
                for (;;) {
                    ext::ExtensionMessage m;
                    auto got = messages.receive_for(std::chrono::seconds(600), m);
                    if (got != ExtensionChannel::Wait::message || std::holds_alternative<ext::Output>(m)) break;
                }
                process->child.wait();
            }
        return seconds_since(direct_start);
    };
    if (!run_directly()) return 1;
    const std::optional<double> direct_before = run_directly();
    if (!direct_before) return 1;

    // Through the loop, with its pauses between rounds.
    jobs_testing::set_runner_settings(RunnerSettings{qvn.string(), std::chrono::seconds(600)});
    const size_t records_before = own_records(*app);
    const auto loop_start = Clock::now();
    int pauses = 0;
    for (;;) {
        job_loop_round(*app);
        if (int(done_jobs(*app)) >= recordings) break;
        if (seconds_since(loop_start) > 3600) {
            std::printf("the loop did not finish within an hour\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ++pauses;
    }
    const double loop_s = seconds_since(loop_start);
    const double working_s = loop_s - 2.0 * pauses;
    const size_t records = own_records(*app) - records_before;
    // What a round costs by itself: the same room with every job done.
    const auto idle_start = Clock::now();
    for (int i = 0; i < 3; ++i) job_loop_round(*app);
    const double idle_round_s = seconds_since(idle_start) / 3;
    const std::optional<double> direct_after = run_directly();
    if (!direct_after) return 1;
    const double direct_s = (*direct_before + *direct_after) / 2;
    // What a job's own records cost: a claim, nine progress records and a done, each synced.
    const auto appends_start = Clock::now();
    for (int i = 0; i < 11; ++i)
        (void)append_room_record(*app, room_id, job_record("progress", "bench@/x/y/z", 1, Json{{"progress", 0.1}}));
    const double appends_s = seconds_since(appends_start);

    std::printf("recordings: %d of %.1f min, excitement\n", recordings, minutes);
    std::printf("direct:  %.2f s, %.3f jobs/s (%.2f s before the loop, %.2f s after)\n", direct_s, recordings / direct_s,
                *direct_before, *direct_after);
    std::printf("loop:    %.2f s, %.3f jobs/s, %d pauses of 2 s, %.2f s without them\n", loop_s, recordings / loop_s,
                pauses, working_s);
    std::printf("records per job: %.1f\n", double(records) / recordings);
    std::printf("a round without a job: %.3f s; the 11 records of one job: %.3f s\n", idle_round_s, appends_s);
    const double ratio = working_s / direct_s;
    if (test::bench_tiny())
        std::printf("loop/direct: %.3f (tiny run, no target)\n", ratio);
    else
        std::printf("loop/direct: %.3f (target <= 1.10: %s)\n", ratio, ratio <= 1.10 ? "met" : "MISSED");
    log_testing::stop_log();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
