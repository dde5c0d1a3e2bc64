// Apex match detection over a long 1080p recording: ffmpeg's decoding of the key frames into
// composed pictures alone (a reader that only counts them), then the analysis alone (the
// per-picture flags and the span fold) over the same number of pictures, in the same run.
// The recording is generated once with ffmpeg (a key frame every second, 10-second pieces).
//
//   bench_apex_match [--minutes N]   (default 60)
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

#include "extensions/apex_fights.hpp"
#include "extensions/apex_matches.hpp"
#include "extensions/ffmpeg_path.hpp"
#include "extensions/media.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qvn::ext;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool generate(const std::string& ffmpeg, const fs::path& dir, int minutes) {
    // One frame a second, each a key frame: the decoder sees what -skip_frame nokey leaves of a
    // real recording with a key frame every second, and the file is made in reasonable time.
    std::string cmd = ffmpeg + " -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=1 -t " +
                      std::to_string(minutes * 60) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -x264-params keyint=1 -b:v 8M"
                      " -f hls -hls_segment_type fmp4 -hls_time 10 -hls_playlist_type vod"
                      " -hls_fmp4_init_filename init.mp4 -hls_segment_filename '" +
                      (dir / "%d.m4s").string() + "' '" + (dir / "list.m3u8").string() + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::string ffmpeg = find_ffmpeg();
    if (ffmpeg.find('/') == std::string::npos) {
        std::printf("ffmpeg is missing\n");
        return 1;
    }
    std::string tmpl = (fs::temp_directory_path() / "qvn-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;

    std::printf("generating %d minutes of 1080p pieces with ffmpeg...\n", minutes);
    auto g0 = Clock::now();
    if (!generate(ffmpeg, dir, minutes)) {
        std::printf("ffmpeg failed\n");
        fs::remove_all(dir);
        return 1;
    }
    Job job;
    job.extension = "apex-matches";
    job.duration_s = minutes * 60.0;
    job.picture.parts = {(dir / "init.mp4").string()};
    for (int i = 0; fs::exists(dir / (std::to_string(i) + ".m4s")); ++i) {
        job.picture.parts.push_back((dir / (std::to_string(i) + ".m4s")).string());
    }
    job.picture.stream = "v:0";
    job.ffmpeg = ffmpeg;
    std::printf("  %zu pieces in %.1f s\n", job.picture.parts.size() - 1, seconds_since(g0));

    // Decoding alone: the reader hands over each picture and the analyser only keeps a copy of
    // the first few hundred (distinct content for the analysis pass).
    constexpr size_t kept_pictures = 600;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<double> times;
    auto d0 = Clock::now();
    auto read = read_key_frames(
        job, match_filter, match_picture_width, match_picture_height,
        [&](double t, std::span<const uint8_t> picture) {
            if (pictures.size() < kept_pictures) pictures.emplace_back(picture.begin(), picture.end());
            times.push_back(t);
        },
        nullptr);
    const double decode_s = seconds_since(d0);
    if (!read) {
        std::printf("reading failed: %s\n", read.error().c_str());
        fs::remove_all(dir);
        return 1;
    }
    const size_t frames = times.size();
    if (frames == 0 || pictures.empty()) {
        std::printf("no key frames\n");
        fs::remove_all(dir);
        return 1;
    }

    // Analysis alone over the same number of pictures, cycling through the kept ones; best of 3.
    double analyse_s = 1e300;
    size_t spans = 0;
    for (int round = 0; round < 3; ++round) {
        auto a0 = Clock::now();
        std::vector<MatchFrame> flags;
        flags.reserve(frames);
        for (size_t i = 0; i < frames; ++i) {
            flags.push_back(matches_frame_flags(times[i], pictures[i % pictures.size()]));
        }
        spans = match_spans(flags).size();
        analyse_s = std::min(analyse_s, seconds_since(a0));
    }

    // The fight analyser for comparison, on pictures of its own size (content repeated).
    std::vector<uint8_t> fight(fight_picture_bytes);
    for (size_t i = 0; i < fight.size(); ++i) fight[i] = pictures[0][i % pictures[0].size()];
    auto f0 = Clock::now();
    size_t notices = 0;
    for (size_t i = 0; i < frames; ++i) notices += fights_frame_flags(times[i], fight).kind != NoticeKind::none;
    const double fight_s = seconds_since(f0);

    std::printf("key frames: %zu (%.0f s of recording), spans found: %zu\n", frames, job.duration_s, spans);
    std::printf("ffmpeg decoding alone:  %9.1f frames/s  (%.2f s)\n", frames / decode_s, decode_s);
    std::printf("match analysis alone:   %9.1f frames/s  (%.4f s, %.2f us a picture)\n", frames / analyse_s,
                analyse_s, analyse_s / frames * 1e6);
    std::printf("analysis / decoding:    %9.4f  (target under 0.1)\n", analyse_s / decode_s);
    std::printf("fight analysis alone:   %9.1f frames/s  (%.2f us a picture, %zu notices)\n", frames / fight_s,
                fight_s / frames * 1e6, notices);
    fs::remove_all(dir);
    return 0;
}
