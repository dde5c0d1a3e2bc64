// Folder export at "original" next to bare ffmpeg: a recording of two members (picture and voice
// each, pieces of 2 s) exported through the export's job runner (pipes fed from the pieces,
// progress read, files moved into place), and the same pieces joined by bare
// `ffmpeg -f concat ... -c copy` runs (at the same lower priority) in the same process. Prints both times and their ratio
// (target at most 1.2), then the time of the same export at "standard".
//
//   bench_export [seconds]   (default 600)
//
// The bare runs read init+piece files made beforehand (not timed), since a piece alone is no file
// ffmpeg can open. Build without sanitizers for meaningful figures.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "media/export.hpp"
#include "media/export_plan.hpp"
#include "net/track_files.hpp"
#include "record/encoders.hpp"
#include "record/ffmpeg.hpp"
#include "rooms/paths.hpp"
#include "support/bench_tiny.hpp"
#include "support/recorded_tracks.hpp"
#include "support/media_tools.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qvn;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr const char* room_id = "0a1b2c3d";
constexpr const char* set_id = "2026-10-19 21-30-00";

ExportCapture capture_of(const fs::path& folder, bool picture, int seconds) {
    ExportCapture c;
    c.pieces = track_piece_list(folder, false);
    c.codec = "h264";
    c.start_s = 0;
    c.end_s = seconds;
    c.has_picture = picture;
    c.has_sound = !picture;
    c.width = picture ? 320 : 0;
    c.height = picture ? 240 : 0;
    for (size_t i = 1; i < c.pieces.size(); ++i) c.times.push_back({2.0 * double(i - 1), 2.0 * double(i)});
    return c;
}

// The bare run: one concat list of init+piece files, stream copied.
Status bare_concat(const std::string& ffmpeg, const std::vector<TrackFile>& pieces, const fs::path& work,
                   const std::string& name, double& seconds) {
    std::string init;
    {
        std::ifstream in(pieces.at(0).path, std::ios::binary);
        init.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string list = "ffconcat version 1.0\n";
    for (size_t i = 1; i < pieces.size(); ++i) {
        const fs::path file = work / (name + "-" + std::to_string(i) + ".mp4");
        std::ifstream in(pieces[i].path, std::ios::binary);
        std::ofstream out(file, std::ios::binary);
        out << init << in.rdbuf();
        list += "file '" + file.string() + "'\n";
    }
    const fs::path list_file = work / (name + ".ffconcat");
    std::ofstream(list_file) << list;
    // At the export's own lower priority, so that a busy machine weighs on both alike.
    const std::string command = "nice -n 10 " + test::quoted(fs::path(ffmpeg)) +
                                " -hide_banner -loglevel error -y -nostats -f concat -safe 0 -i " +
                                test::quoted(list_file) + " -map 0 -c copy -movflags +faststart -f mp4 " +
                                test::quoted(work / (name + "-out.mp4"));
    const auto t0 = Clock::now();
    int rc = std::system(command.c_str());
    seconds += seconds_since(t0);
    if (rc != 0) return error("bare ffmpeg failed for " + name);
    return {};
}

Status timed_export(App& app, const std::vector<ExportMember>& members, Quality quality, double duration,
                    const fs::path& out, const fs::path& staging, double& seconds) {
    std::vector<ExportJob> jobs;
    const EncoderPicker pick = [](const std::vector<std::string>& codecs) { return pick_encoder(codecs); };
    for (const ExportMember& m : members) {
        jobs.push_back(export_filter_graph(m, true, out / (m.name + ".mp4"),
                                           staging / ("part-" + std::to_string(jobs.size()) + ".mp4"), duration,
                                           quality, pick));
        jobs.push_back(export_filter_graph(m, false, out / (m.name + " voice.m4a"),
                                           staging / ("part-" + std::to_string(jobs.size()) + ".m4a"), duration,
                                           quality, pick));
    }
    std::error_code ec;
    fs::create_directories(out, ec);
    fs::create_directories(staging, ec);
    app.running_export.set(RunningExport{std::nullopt, room_id, set_id, false});
    const auto t0 = Clock::now();
    Status ran = export_job(app, set_id, jobs, staging, {out, true});
    seconds = seconds_since(t0);
    clear_export_state(app);
    return ran;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : test::bench_size(600, 10);
    const std::string ffmpeg = ffmpeg_exe_path();
    if (!fs::path(ffmpeg).is_absolute()) {
        std::fprintf(stderr, "no ffmpeg\n");
        return 1;
    }
    char pattern[] = "/tmp/qvn-bench-export-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    App app(SigningKey::generate());
    app.data_dir = dir;
    (void)log_testing::point_log_at(dir);

    std::vector<ExportMember> members;
    for (int i = 0; i < 2; ++i) {
        const std::string member(64, char('a' + i));
        const std::string capture = std::to_string(1780000000000 + i);
        test::TrackRecording spec{dir, member, room_id, set_id, capture, 1'780'000'000'000'000 + i, seconds, 2, {}};
        if (Status made = test::record_test_tracks(spec); !made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return 1;
        }
        ExportMember m;
        m.name = std::string("member ") + char('a' + i);
        m.id = member;
        m.picture_captures.push_back(capture_of(*capture_dir(dir, room_id, set_id, member, capture, "v"), true, seconds));
        m.voice_captures.push_back(capture_of(*capture_dir(dir, room_id, set_id, member, capture, "m"), false, seconds));
        members.push_back(std::move(m));
    }

    double bare = 0;
    const fs::path work = dir / "bare";
    fs::create_directories(work);
    for (const ExportMember& m : members) {
        for (const ExportCapture* c : {&m.picture_captures[0], &m.voice_captures[0]}) {
            const std::string name = m.id.substr(0, 1) + (c->has_picture ? "v" : "m");
            if (Status s = bare_concat(ffmpeg, c->pieces, work, name, bare); !s) {
                std::fprintf(stderr, "%s\n", s.error().c_str());
                return 1;
            }
        }
    }
    double original = 0, standard = 0;
    if (Status s = timed_export(app, members, Quality::original, seconds, dir / "original", dir / "export", original);
        !s) {
        std::fprintf(stderr, "original: %s\n", s.error().c_str());
        return 1;
    }
    if (Status s = timed_export(app, members, Quality::standard, seconds, dir / "standard", dir / "export", standard);
        !s) {
        std::fprintf(stderr, "standard: %s\n", s.error().c_str());
        return 1;
    }
    std::printf("recording: 2 members, %d s, pieces of 2 s\n", seconds);
    std::printf("bare ffmpeg concat copy: %.3f s\n", bare);
    std::printf("export original: %.3f s (%.2fx bare, target <= 1.2x)\n", original, bare > 0 ? original / bare : 0.0);
    std::printf("export standard: %.3f s\n", standard);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
