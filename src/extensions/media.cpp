/*
 * Runs ffmpeg on a recording's files and reads back what it writes: raw key-frame pictures paired
 * with the frame times from its showinfo log lines, or 16-bit mono samples folded into one
 * loudness level per block. spawn_ffmpeg builds the command line. When a track has other than one
 * part, it also starts a detached thread that streams the parts into ffmpeg's input and reports
 * through a shared FeedState. read_key_frames adds a second detached thread that turns the log
 * into a TimeChannel of times, and its frame loop takes one time per picture, in arrival order.
 * Each successful run ends in wait_ffmpeg, which checks the exit status and then the feeder's
 * outcome.
 */
#include "extensions/media.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "base/text.hpp"
#include "extensions/fd_io.hpp"

namespace qvn::ext {

// Shared by the feeding thread and wait_ffmpeg. The feeder writes both fields once, under the
// mutex, as its last step, and wait_ffmpeg reads failure only after done has turned true.
struct FeedState {
    std::mutex mutex;
    std::condition_variable changed;
    // Set only after the feeder has closed the input pipe, so a waiter that sees it knows ffmpeg's
    // input has ended.
    bool done = false;
    std::string failure;  // names the file that did not go in whole
};

namespace {

// Only the file's name: the error goes into room records that other members read.
std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Copies the parts into ffmpeg's input; the first failure stops the feeding and is recorded.
void feed_parts(std::vector<std::string> parts, UniqueFd pipe, std::shared_ptr<FeedState> state) {
    // A write to a pipe that ffmpeg has closed must fail with EPIPE here, not end the process.
    sigset_t pipe_signal;
    // pthread_sigmask changes only this thread's mask; the other threads keep the process's own
    // handling of SIGPIPE.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::string failure;
    // One 64 KiB buffer serves every part; each chunk is written whole before the next read.
    std::vector<char> buf(1 << 16);
    for (const std::string& path : parts) {
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            failure = fmt::format("could not open {}: {}", file_name(path), os_error_text(errno));
            break;
        }
        for (;;) {
            ssize_t n = ::read(file.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = fmt::format("could not read {}: {}", file_name(path), os_error_text(errno));
                break;
            }
            if (n == 0) break;
            auto wrote = write_all(pipe.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
            if (!wrote) {
                failure = fmt::format("ffmpeg did not take all of {}: {}", file_name(path), wrote.error());
                break;
            }
        }
        // A failure inside the read loop only leaves the inner loop, so this check also skips the
        // remaining parts: with parts a, b and c and b unreadable, c is never opened.
        if (!failure.empty()) break;
    }
    // Closing the write end is what gives ffmpeg the end of its input. It happens before done is
    // published, on success and on failure alike.
    pipe.reset();
    std::lock_guard lock(state->mutex);
    state->failure = std::move(failure);
    state->done = true;
    state->changed.notify_all();
}

// Frame times from ffmpeg's log, one message per showinfo frame line (nothing for a time that
// does not read), from the log reader to the frame loop.
class TimeChannel {
public:
    // notify_one is enough because the frame loop in read_key_frames is the only receiver here.
    void send(std::optional<double> t) {
        std::lock_guard lock(mutex_);
        queue_.push_back(t);
        changed_.notify_one();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_one();
    }
    // Nothing (the outer optional) once the sender is gone and every message has been taken.
    std::optional<std::optional<double>> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
        // Messages queued before close are still handed out; only an empty, closed queue gives
        // nothing.
        if (queue_.empty()) return std::nullopt;
        auto t = queue_.front();
        queue_.pop_front();
        return t;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<double>> queue_;
    bool closed_ = false;
};

// Reads the log to its end. Lines are taken lossily, so a stray byte in a file name or a tag never
// stops the times (and ffmpeg is never left blocked on a full log pipe).
void read_showinfo_times(UniqueFd err, std::shared_ptr<TimeChannel> channel) {
    // Bytes past 64 KiB on one line are dropped, but the rest of the line is still consumed up to
    // its line feed, so the next line starts in the right place.
    constexpr size_t longest_kept_line = 1 << 16;
    std::string line;
    char buf[8192];
    auto finish_line = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = lossy_utf8(line);
        // Only lines carrying both markers become messages, one message per line, with no value
        // when parse_pts_time fails. This keeps pictures and times paired one to one.
        if (text.find("Parsed_showinfo") != std::string::npos && text.find("pts_time:") != std::string::npos) {
            channel->send(parse_pts_time(text));
        }
        line.clear();
    };
    for (;;) {
        ssize_t n = ::read(err.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the log; the channel is closed either way.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                finish_line();
            } else if (line.size() < longest_kept_line) {
                line.push_back(buf[i]);
            }
        }
    }
    // A last line with no line feed is still examined.
    if (!line.empty()) finish_line();
    err.reset();
    // Closing lets receive return nothing once the queued times are used up, which the frame loop
    // takes as times running out.
    channel->close();
}

void report(const Job& job, double done_s, const ProgressSink& progress) {
    // No progress is sent when the duration is not positive or there is no sink; otherwise t = 30
    // of a 120 s job reports 0.25.
    if (job.duration_s > 0 && progress) progress(done_s / job.duration_s);
}

}  // namespace

std::vector<std::string> ffmpeg_arguments(const Media& media, const std::vector<std::string>& input_options,
                                          const std::vector<std::string>& output_args) {
    std::vector<std::string> args = {"-hide_banner", "-y"};
    args.insert(args.end(), input_options.begin(), input_options.end());
    args.push_back("-i");
    // A single part is opened by ffmpeg from its path; any other count gives "-i pipe:0" and the
    // parts arrive joined on standard input. A stream of "v:0" gives "-map 0:v:0".
    args.push_back(media.parts.size() == 1 ? media.parts[0] : "pipe:0");
    args.push_back("-map");
    args.push_back("0:" + media.stream);
    args.insert(args.end(), output_args.begin(), output_args.end());
    return args;
}

Result<FfmpegProcess> spawn_ffmpeg(const std::string& ffmpeg, const Media& media,
                                   const std::vector<std::string>& input_options,
                                   const std::vector<std::string>& output_args, Stdio out, Stdio err) {
    // Only a path containing a slash is checked beforehand, so a missing file gives "program not
    // found"; a bare name is left to spawn_in_job.
    if (ffmpeg.find('/') != std::string::npos) {
        std::error_code ec;
        if (!std::filesystem::exists(ffmpeg, ec)) return error("program not found");
    }
    Command command(ffmpeg, ffmpeg_arguments(media, input_options, output_args));
    // This also holds for zero parts: the feeder then opens nothing and closes the pipe at once.
    bool piped_input = media.parts.size() != 1;
    command.in = piped_input ? Stdio::piped : Stdio::null;
    command.out = out;
    command.err = err;
    auto child = spawn_in_job(std::move(command), idle_priority);
    if (!child) return Error{child.error()};
    FfmpegProcess process{std::move(*child), nullptr};
    if (piped_input) {
        process.feed = std::make_shared<FeedState>();
        try {
            // std::thread keeps its own copy of the parts, and the thread takes over the pipe's
            // write end. Being detached, its end is seen only through FeedState.
            std::thread(feed_parts, media.parts, process.child.take_stdin(), process.feed).detach();
        } catch (const std::system_error& e) {
            // The piped input would have no writer, so the started job is stopped before the error
            // is returned.
            terminate_job(process.child);
            return error(fmt::format("could not start feeding ffmpeg: {}", e.what()));
        }
    }
    return process;
}

Status wait_ffmpeg(FfmpegProcess& process) {
    process.child.take_stdin().reset();
    ExitStatus status = process.child.wait();
    // The exit status is checked first, so a non-zero exit is reported ahead of any feeding
    // failure.
    if (!status.success()) return error("ffmpeg stopped with " + exit_status_text(status));
    if (process.feed) {
        // ffmpeg has ended, so the feeder's next write fails at once; only a stuck read can hold it.
        std::unique_lock lock(process.feed->mutex);
        // A feeder that has not finished within ten seconds becomes an error even though ffmpeg
        // exited with 0.
        if (!process.feed->changed.wait_for(lock, std::chrono::seconds(10), [&] { return process.feed->done; })) {
            return error("the recording's files could not be fed to ffmpeg in time");
        }
        if (!process.feed->failure.empty()) return error(process.feed->failure);
    }
    return {};
}

std::optional<double> parse_pts_time(std::string_view line) {
    auto at = line.find("pts_time:");
    if (at == std::string_view::npos) return std::nullopt;
    // 9 is the length of "pts_time:". In "n:3 pts_time: 1.2 duration:1", rest starts at " 1.2",
    // and the two scans below cut out the word "1.2".
    std::string_view rest = line.substr(at + 9);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t next = pos;
        if (!is_white_space(next_char(rest, next))) break;
        pos = next;
    }
    size_t end = pos;
    while (end < rest.size()) {
        size_t next = end;
        if (is_white_space(next_char(rest, next))) break;
        end = next;
    }
    std::string_view word = rest.substr(pos, end - pos);
    if (word.empty()) return std::nullopt;
    // A decimal number only: sign, digits, fraction, exponent; no "inf", "nan" or hex.
    std::string_view digits = word;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    // "-0.5" and ".5" pass this check; "inf", "nan" and a lone "-" do not.
    if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.')) {
        return std::nullopt;
    }
    // std::from_chars accepts a leading minus but not a plus, so "+2.5" is read from "2.5".
    if (word[0] == '+') word.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
    // The whole word must be used: "1.5s" stops before the "s" and gives nothing, and "0x10" stops
    // after the "0".
    if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
    return value;
}

double block_level(std::span<const int16_t> samples) {
    if (samples.empty()) return -100;
    double sum = 0;
    for (int16_t s : samples) {
        // A sample of -32768 gives -1, so a full-scale block has mean square 1, which is 0 dB;
        // samples of 16384 give 0.25, about -6.02 dB.
        double x = s / 32768.0;
        sum += x * x;
    }
    double m = sum / static_cast<double>(samples.size());
    if (m <= 0) return -100;
    return std::max(10 * std::log10(m), -100.0);
}

Status read_key_frames(const Job& job, std::string_view filter, int width, int height,
                       const FrameAnalyser& analyser, const ProgressSink& progress) {
    // Skipping non-key frames at the decoder avoids decoding pictures that select=key would drop
    // anyway. The info log level is what lets showinfo's lines through.
    std::vector<std::string> input = {"-v", "info", "-discard", "nokey", "-skip_frame", "nokey"};
    // showinfo comes last, so each logged frame is exactly a picture on the output; passthrough
    // keeps frames from being duplicated or dropped for a frame rate.
    std::vector<std::string> output = {"-an",     "-vf", fmt::format("select=key,{},format=yuv444p,showinfo", filter),
                                       "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv444p",
                                       "pipe:1"};
    auto started = spawn_ffmpeg(job.ffmpeg, job.picture, input, output, Stdio::piped, Stdio::piped);
    if (!started) return Error{started.error()};
    FfmpegProcess& process = *started;

    auto channel = std::make_shared<TimeChannel>();
    try {
        std::thread(read_showinfo_times, process.child.take_stderr(), channel).detach();
    } catch (const std::system_error& e) {
        terminate_job(process.child);
        return error(fmt::format("could not start reading ffmpeg's log: {}", e.what()));
    }

    UniqueFd pictures = process.child.take_stdout();
    // yuv444p has three full planes, so 64 x 36 gives 3 * 64 * 36 = 6912 bytes. Each factor is
    // widened to size_t before multiplying.
    std::vector<uint8_t> picture(static_cast<size_t>(3) * static_cast<size_t>(width) * static_cast<size_t>(height));
    bool times_ran_out = false;
    while (read_exact(pictures.get(), reinterpret_cast<char*>(picture.data()), picture.size())) {
        auto message = channel->receive();
        // A picture with no time left means the log and the pictures no longer pair up, so the run
        // is stopped.
        if (!message) {
            times_ran_out = true;
            break;
        }
        if (!*message) continue;  // a frame line whose time does not read: only this picture goes
        double t = **message;
        analyser(t, picture);
        report(job, t, progress);
    }
    // Let go of the pictures first, so that an ffmpeg still writing fails instead of blocking.
    pictures.reset();
    if (times_ran_out) {
        terminate_job(process.child);
        return error("ffmpeg wrote pictures without frame times");
    }
    return wait_ffmpeg(process);
}

Status read_voice_levels(const Job& job, const Media& media, int sample_rate, size_t block,
                         std::vector<double>& levels, const ProgressSink& progress) {
    std::vector<std::string> input = {"-v", "error"};
    // Mono signed 16-bit little-endian samples on standard output, with no video.
    std::vector<std::string> output = {"-vn", "-ac", "1", "-ar", std::to_string(sample_rate), "-f", "s16le", "pipe:1"};
    auto started = spawn_ffmpeg(job.ffmpeg, media, input, output, Stdio::piped, Stdio::null);
    if (!started) return Error{started.error()};
    FfmpegProcess& process = *started;

    UniqueFd samples = process.child.take_stdout();
    std::vector<char> bytes(2 * block);
    std::vector<int16_t> values(block);
    while (read_exact(samples.get(), bytes.data(), bytes.size())) {
        for (size_t i = 0; i < block; ++i) {
            auto lo = static_cast<uint8_t>(bytes[2 * i]);
            auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
            // Bytes 0x34 0x12 give 0x1234 = 4660; bytes 0x00 0x80 give 0x8000, which reads as
            // -32768.
            values[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
        }
        levels.push_back(block_level(values));
        // Each block counts as half a second here, so 10 levels report 5 s of progress.
        report(job, static_cast<double>(levels.size()) * 0.5, progress);
    }
    // Closing the read end first means an ffmpeg still writing fails instead of blocking the wait.
    samples.reset();
    return wait_ffmpeg(process);
}

}  // namespace qvn::ext
