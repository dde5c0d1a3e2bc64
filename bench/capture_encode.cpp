// Screen capture into the encoder, on a private Xvfb of 1920x1080 that shows the test picture at
// 60 Hz: ffmpeg grabbing the display itself (x11grab) against our grab (the X11 screen source),
// the frame handler's conversion to NV12 and a frame writer into ffmpeg's standard input, both
// into the game line's encoder options, first at 60 fps and then at 30 (the product's rate). For
// each run it prints the frames a second, the frames missed on the schedule and the processor
// time per frame (ours + ffmpeg's); for each pair our fps over x11grab's (target: at least 0.9).
//
//   bench_capture_encode [seconds]     (20 s a run; QVN_BENCH_TINY=1: 1 s)

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/pipe_size.hpp"
#include "platform/process.hpp"
#include "platform/screen_source_x11.hpp"
#include "record/frame_handler.hpp"
#include "support/bench_tiny.hpp"
#include "support/media_tools.hpp"
#include "support/test_picture.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace qvn;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1920, kHeight = 1080;

struct Run {
    double fps = 0;
    long missed = 0;
    double cpu_ms_ours = 0;
    double cpu_ms_ffmpeg = 0;
    double new_fps = -1;  // ours: the frames a second with a changed picture
};

// The encoder options of the game line (libx264, the encoder every machine has), at `rate`.
std::vector<std::string> encoder_options(int rate) {
    return {"-r", std::to_string(rate), "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
            "-color_range", "tv", "-c:v", "libx264", "-bf", "0", "-g", "30", "-b:v", "12442k", "-preset",
            "ultrafast", "-f", "null", "-"};
}

// The last value of `key=` in ffmpeg's -progress output.
long progress_value(const std::string& text, const std::string& key) {
    const size_t at = text.rfind("\n" + key + "=");
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

double own_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

std::optional<Run> x11grab(const std::string& display, int rate, int seconds) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                                     "-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(rate),
                                     "-video_size", "1920x1080", "-i", display + ".0", "-t", std::to_string(seconds)};
    for (auto& a : encoder_options(rate)) args.push_back(a);
    Command c("ffmpeg", args);
    c.env = {{"DISPLAY", display}};
    c.in = Stdio::null;
    c.out = Stdio::piped;
    c.err = Stdio::null;
    auto child = spawn_in_job(std::move(c), 0);
    if (!child) return std::nullopt;
    const std::string progress = read_all(child->stdout_fd());
    child->wait();
    // Frames that went out, less the repeats ffmpeg made for grabs that came late, plus those it dropped.
    const long frames = progress_value(progress, "frame");
    const long grabbed = frames - progress_value(progress, "dup_frames") + progress_value(progress, "drop_frames");
    Run r;
    r.fps = double(grabbed) / seconds;
    r.missed = std::max(0L, long(rate) * seconds - grabbed);
    r.cpu_ms_ffmpeg = grabbed ? child->cpu_time().count() / 1000.0 / double(grabbed) : 0;
    return r;
}

// The frame handler's side of a part, as in the product: each new picture is converted on the
// capture's worker and put into a one-frame mailbox; the frame writer, a thread of its own, writes
// the newest frame at `rate` frames a second against a fixed base, the last one again when no new
// one came, so the grab never waits for ffmpeg.
struct Mailbox {
    std::mutex lock;
    std::condition_variable wake;
    Nv12Frame frame;
    bool stop = false;
};

// Frames written and how many of them were new.
struct Written {
    long frames = 0;
    long fresh = 0;
};

Written write_frames(Mailbox& box, int fd, int rate) {
    Written w;
    Nv12Frame frame;
    {
        std::unique_lock g(box.lock);
        box.wake.wait(g, [&] { return box.frame || box.stop; });
    }
    const auto base = Clock::now();
    while (true) {
        {
            std::lock_guard g(box.lock);
            if (box.stop) break;
            if (box.frame) {
                frame = std::move(box.frame);
                w.fresh += 1;
            }
        }
        if (!write_all(fd, std::span<const uint8_t>(frame->data(), frame->size()))) break;
        w.frames += 1;
        const auto deadline = base + std::chrono::nanoseconds(w.frames * 1'000'000'000LL / rate);
        std::unique_lock g(box.lock);
        box.wake.wait_until(g, deadline, [&] { return box.stop; });
    }
    return w;
}

std::optional<Run> ours(int rate, int seconds) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                                     "-framerate", std::to_string(rate), "-f", "rawvideo", "-pix_fmt", "nv12",
                                     "-video_size", "1920x1080", "-i", "-"};
    for (auto& a : encoder_options(rate)) args.push_back(a);
    Command c("ffmpeg", args);
    c.in = Stdio::piped;
    c.out = Stdio::piped;
    c.err = Stdio::null;
    auto child = spawn_in_job(std::move(c), 0);
    if (!child) return std::nullopt;
    UniqueFd in = child->take_stdin();
    widen_pipe(in.get(), nv12_size(kWidth, kHeight));
    std::string progress;
    std::thread reader([&] { progress = read_all(child->stdout_fd()); });

    Mailbox box;
    Written written;
    std::thread writer([&, fd = in.get()] { written = write_frames(box, fd, rate); });
    std::atomic<long> handed{0};
    Nv12Scratch scratch;
    auto source = make_x11_screen_source();
    ScreenCaptureSettings settings;
    settings.min_interval = std::chrono::nanoseconds(1'000'000'000 / rate);
    const double cpu_before = own_cpu_ms();
    auto capture = source->start(ScreenTarget{GfxSourceKind::display, 1}, settings, [&](const ScreenPicture& picture) {
        Nv12Frame frame = bgra_to_nv12(picture, kWidth, kHeight, scratch);
        {
            std::lock_guard g(box.lock);
            box.frame = std::move(frame);
        }
        box.wake.notify_one();
        handed += 1;
    });
    auto end_writer = [&] {
        {
            std::lock_guard g(box.lock);
            box.stop = true;
        }
        box.wake.notify_one();
        writer.join();
    };
    if (!capture) {
        std::fprintf(stderr, "our capture did not start: %s\n", capture.error().c_str());
        end_writer();
        in.reset();
        reader.join();
        child->wait();
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)(*capture)->stop(std::chrono::seconds(5));
    end_writer();
    const double cpu_ours = own_cpu_ms() - cpu_before;
    in.reset();
    reader.join();
    child->wait();
    // A grab that found the picture unchanged is as current as one of x11grab's: the writer's
    // repeat then shows what the screen shows. New frames that a newer one replaced in the mailbox
    // before the writer took them are missed.
    const long unchanged = std::max(0L, long((*capture)->pictures_taken()) - handed.load());
    const long current = written.fresh + unchanged;
    Run r;
    r.fps = double(current) / seconds;
    r.missed = std::max(0L, long(rate) * seconds - current);
    r.new_fps = double(written.fresh) / seconds;
    r.cpu_ms_ours = current ? cpu_ours / double(current) : 0;
    r.cpu_ms_ffmpeg = current ? child->cpu_time().count() / 1000.0 / double(current) : 0;
    (void)progress;
    return r;
}

void print(const char* name, int rate, const Run& r) {
    std::printf("%-8s at %2d fps: %6.1f fps, %5ld frames missed, CPU %.2f ms a frame (ours %.2f + ffmpeg %.2f)", name,
                rate, r.fps, r.missed, r.cpu_ms_ours + r.cpu_ms_ffmpeg, r.cpu_ms_ours, r.cpu_ms_ffmpeg);
    if (r.new_fps >= 0) std::printf(", %.1f of them changed", r.new_fps);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    if (!qvn::testing::xvfb_installed() || !test::on_path("ffmpeg") || !test::on_path("ffplay")) {
        std::printf("capture_encode: Xvfb, ffmpeg or ffplay missing\n");
        return ci ? 1 : 0;
    }
    int seconds = test::bench_size(20, 1);
    if (argc > 1) seconds = std::max(1, std::atoi(argv[1]));

    qvn::testing::Xvfb x("1920x1080x24");
    if (x.display().empty()) {
        std::printf("capture_encode: Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    auto picture = spawn_in_job(test::picture_command(x.display(), "Bench picture", kWidth, kHeight), 0);
    if (!picture) {
        std::printf("capture_encode: the picture did not start: %s\n", picture.error().c_str());
        return 1;
    }
    // The picture shows once a window of that title is mapped.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool shown = false;
    while (!shown && Clock::now() < deadline) {
        if (auto desktop = read_x11_desktop())
            for (const auto& w : desktop->windows) shown = shown || w.title == "Bench picture";
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int code = shown ? 0 : 1;
    if (!shown) std::printf("capture_encode: the picture did not show\n");
    for (int rate : {60, 30}) {
        if (!shown) break;
        auto theirs = x11grab(x.display(), rate, seconds);
        auto mine = ours(rate, seconds);
        if (!theirs || !mine) {
            std::printf("capture_encode: a run at %d fps failed\n", rate);
            code = 1;
            continue;
        }
        print("x11grab", rate, *theirs);
        print("ours", rate, *mine);
        const double ratio = theirs->fps > 0 ? mine->fps / theirs->fps : 0;
        std::printf("ours / x11grab at %d fps: %.2f (target >= 0.90)%s\n", rate, ratio,
                    test::bench_tiny() ? " (tiny run: not judged)" : "");
    }
    terminate_job(*picture);
    return code;
}
