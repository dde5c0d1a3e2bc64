#pragma once
// Reading recorded media through the ffmpeg program: key frames as small raw pictures with their
// times, and the voice as one loudness level per block.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "extensions/job.hpp"
#include "extensions/table.hpp"
#include "platform/process.hpp"

namespace qvn::ext {

// What the thread that streams a track's files into ffmpeg found: nothing when every file went in.
struct FeedState;

// A started ffmpeg and, when it reads a piped input, the state of its feeding thread.
struct FfmpegProcess {
    JobChild child;
    std::shared_ptr<FeedState> feed;
};

// The arguments after the program: -hide_banner -y, the input options, -i with the only part's
// path or "pipe:0", -map 0:<stream>, the output arguments.
std::vector<std::string> ffmpeg_arguments(const Media& media, const std::vector<std::string>& input_options,
                                          const std::vector<std::string>& output_args);

// Starts ffmpeg at idle priority. With other than exactly one part its standard input is a pipe
// that a thread of its own fills with the parts back to back and then closes.
Result<FfmpegProcess> spawn_ffmpeg(const std::string& ffmpeg, const Media& media,
                                   const std::vector<std::string>& input_options,
                                   const std::vector<std::string>& output_args, Stdio out, Stdio err);

// Waits for ffmpeg's end: "ffmpeg stopped with exit code: 1" (or "... with signal 9") unless it
// exited with 0; then an error naming the first file that could not be read or fed to it.
Status wait_ffmpeg(FfmpegProcess& process);

// The number after the first "pts_time:" of a log line, when it reads whole as a decimal number.
std::optional<double> parse_pts_time(std::string_view line);

// The loudness of one block of 16-bit samples in dB: 10 log10 of the mean square of s / 32768,
// never below -100 (digital silence is -100).
double block_level(std::span<const int16_t> samples);

// Called with each key frame's time in seconds and its picture (yuv444p, 3 * width * height
// bytes, valid during the call only).
using FrameAnalyser = std::function<void(double t, std::span<const uint8_t> picture)>;

// Decodes the key frames of the job's picture through `filter` (which must make width x height
// pictures), hands each one to the analyser and reports t / duration_s as progress.
Status read_key_frames(const Job& job, std::string_view filter, int width, int height,
                       const FrameAnalyser& analyser, const ProgressSink& progress);

// The same, collecting the analyser's results in frame order; nothing of them on an error.
template <class R>
Result<std::vector<R>> read_key_frame_results(const Job& job, std::string_view filter, int width, int height,
                                              const std::function<R(double, std::span<const uint8_t>)>& analyser,
                                              const ProgressSink& progress) {
    std::vector<R> results;
    auto status = read_key_frames(
        job, filter, width, height,
        [&](double t, std::span<const uint8_t> picture) { results.push_back(analyser(t, picture)); }, progress);
    if (!status) return Error{status.error()};
    return results;
}

// Decodes `media` to mono at `sample_rate` and appends one level per whole block of
// `block` samples to `levels` (kept on an error too), reporting levels * 0.5 / duration_s.
Status read_voice_levels(const Job& job, const Media& media, int sample_rate, size_t block,
                         std::vector<double>& levels, const ProgressSink& progress);

}  // namespace qvn::ext
