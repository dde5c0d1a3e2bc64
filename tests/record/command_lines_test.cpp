/*
 * Builds each expected ffmpeg argument list from small section builders joined with cat, and
 * compares it with what ffmpeg_game_inputs, ffmpeg_voice_only and ffmpeg_gfxcapture_inputs return.
 * The table cases cover the branches for encoder, continuation offset, test mode and capture kind,
 * plus the frame-shift arithmetic and the gfxcapture device and choice helpers. The last test runs
 * the test-mode game command with this machine's ffmpeg. It listens on two loopback ports, waits
 * for both outputs to connect and send a "moof" box, then writes 'q' to ffmpeg's stdin and waits
 * for it to exit.
 */
#include "record/command_lines.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "record/ffmpeg.hpp"
#include "support/tools.hpp"

namespace qvn {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Encoders passed into the builders; only their names reach the expected arguments, and the hevc
// one also brings the hvc1 tag in the expected output.
const EncoderChoice x264{"libx264", "h264", 1.0};
const EncoderChoice hevc_nvenc{"hevc_nvenc", "hevc", 0.7};
const EncoderChoice h264_nvenc{"h264_nvenc", "h264", 1.0};

// Every expected command starts with these four arguments, and VideoEncoderArgsAndPrefix shows
// ffmpeg_command builds the same shape with a chosen log level.
Args prefix() { return {"-hide_banner", "-loglevel", "warning", "-y"}; }
// Flattens the given lists in order into one vector, so an expected command reads as its sections
// in sequence.
Args cat(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// Expected input for one raw PCM stream that ffmpeg reads from a loopback TCP port: signed 16-bit
// little-endian, 48000 Hz, two channels.
Args sound_in(int port) {
    return {"-thread_queue_size", "512", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i",
            "tcp://127.0.0.1:" + std::to_string(port)};
}
// Expected microphone output: the stream picked by `map` is encoded as AAC and sent as fragmented
// MP4 to a loopback port, with fragments cut every 1000000 microseconds (one second) rather than
// on key frames.
Args voice_out(const std::string& map, int port) {
    return {"-map", map, "-c:a", "aac", "-b:a", "128k", "-metadata:s:a:0", "title=Microphone", "-movflags",
            "empty_moov+default_base_moof+skip_trailer", "-frag_duration", "1000000", "-f", "mp4",
            "tcp://127.0.0.1:" + std::to_string(port)};
}
// Expected game output: the encoder without B-frames, a 30-frame GOP and the bitrate, then
// encoder-specific `extra`, a forced key frame every second, and AAC game audio in fragmented MP4
// where frag_keyframe starts a fragment at each key frame.
Args game_out(const std::string& encoder, Args extra, int port) {
    return cat({{"-c:v", encoder, "-bf", "0", "-g", "30", "-b:v", "6000k"}, extra,
                {"-force_key_frames", "expr:gte(t,n_forced*1)", "-c:a", "aac", "-b:a", "128k", "-metadata:s:a:0",
                 "title=Game", "-movflags", "frag_keyframe+empty_moov+default_base_moof+skip_trailer", "-f", "mp4",
                 "tcp://127.0.0.1:" + std::to_string(port)}});
}
// Colour tags on fed and test-mode pictures; bt470 matches the bt470bg colourspace that the
// gfxcapture filter chain sets with setparams.
const Args bt709{"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"};
const Args bt470{"-colorspace", "bt470bg", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"};
// Fed pictures arrive as raw NV12 1280x720 frames at 30 fps on stdin ("-"), which is why these
// commands pipe stdin.
const Args rawvideo{"-framerate", "30", "-thread_queue_size", "512", "-f", "rawvideo", "-pix_fmt", "nv12",
                    "-video_size", "1280x720", "-i", "-"};
// Test mode replaces stdin pictures and both sound ports with three lavfi inputs that -re paces in
// real time: a 1920x1080 test pattern and two sine tones.
const Args test_inputs{"-re", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                       "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                       "-re", "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000"};
// Input 0's video and input 1's audio go to the game output; input 2's audio reaches the voice
// output through voice_out("2:a").
const Args maps{"-map", "0:v", "-map", "1:a"};
const Args test_scale{"-vf", "scale=1280:720:flags=fast_bilinear,format=yuv420p"};

// One row of the game-command table; offset is passed to ffmpeg_game_inputs as it stands, and
// expected is the whole argument list.
struct GameCase {
    const char* name;
    EncoderChoice encoder;
    std::optional<PartOffset> offset;
    bool test_mode;
    Args expected;
};

// Without an offset the command sets "-r 30". Any non-zero offset replaces that with a setpts
// filter that keeps frame 0 at 0 and adds continuation_frame_shift frames to every later PTS, plus
// -fps_mode vfr. In test mode the setpts filter is its own -vf ahead of the scale filter. Encoders
// differ only in extras: libx264 gets -preset ultrafast, hevc_nvenc gets -tag:v hvc1, and
// h264_nvenc gets nothing.
TEST(CommandLines, GameCommandBranches) {
    // Fed layout: stdin pictures are input 0, the game sound port 4001 is input 1 and the
    // microphone port 4002 is input 2.
    const Args fed = cat({rawvideo, sound_in(4001), sound_in(4002), maps});
    const GameCase cases[] = {
        {"new capture", x264, std::nullopt, false,
         cat({prefix(), fed, {"-r", "30"}, bt709, game_out("libx264", {"-preset", "ultrafast"}, 5001),
              voice_out("2:a", 5002)})},
        {"zero offset counts as none", h264_nvenc, 0ns, false,
         cat({prefix(), fed, {"-r", "30"}, bt709, game_out("h264_nvenc", {}, 5001), voice_out("2:a", 5002)})},
        {"0.02 s offset shifts by 0 frames", x264, 20ms, false,
         cat({prefix(), fed, {"-vf", "setpts='if(eq(N,0),0,PTS+0)'", "-fps_mode", "vfr"}, bt709,
              game_out("libx264", {"-preset", "ultrafast"}, 5001), voice_out("2:a", 5002)})},
        {"1.5 s offset shifts by 44 frames, hevc tagged", hevc_nvenc, 1500ms, false,
         cat({prefix(), fed, {"-vf", "setpts='if(eq(N,0),0,PTS+44)'", "-fps_mode", "vfr"}, bt709,
              game_out("hevc_nvenc", {"-tag:v", "hvc1"}, 5001), voice_out("2:a", 5002)})},
        {"test mode", x264, std::nullopt, true,
         cat({prefix(), test_inputs, maps, test_scale, {"-r", "30"}, bt709,
              game_out("libx264", {"-preset", "ultrafast"}, 5001), voice_out("2:a", 5002)})},
        {"test mode with offset keeps both filters", x264, 1s, true,
         cat({prefix(), test_inputs, maps, {"-vf", "setpts='if(eq(N,0),0,PTS+29)'"}, test_scale,
              {"-fps_mode", "vfr"}, bt709, game_out("libx264", {"-preset", "ultrafast"}, 5001),
              voice_out("2:a", 5002)})},
    };
    for (const auto& c : cases) {
        // Sizes, bitrate and ports stay fixed for every row, so any difference in args comes from
        // encoder, offset or test mode alone.
        Command cmd = ffmpeg_game_inputs({1920, 1080}, {1280, 720}, 6000, c.encoder, 4001, 4002, 5001, 5002, c.offset,
                                         c.test_mode);
        EXPECT_EQ(cmd.program, ffmpeg_exe_path()) << c.name;
        EXPECT_EQ(cmd.args, c.expected) << c.name;
        // Fed commands pipe stdin and stderr but not stdout; the gfxcapture command below pipes
        // stdout for its -progress output instead.
        EXPECT_EQ(cmd.in, Stdio::piped) << c.name;
        EXPECT_EQ(cmd.err, Stdio::piped) << c.name;
        EXPECT_NE(cmd.out, Stdio::piped) << c.name;
    }
}

// The expected values match rounding offset times 30 fps half away from zero, subtracting one, and
// never going below zero. For example, 10 s gives 300 - 1 = 299, 1.5 s gives 45 - 1 = 44, 20 ms
// gives round(0.6) = 1, then 0, and -5 s gives 0.
TEST(CommandLines, FrameShift) {
    EXPECT_EQ(continuation_frame_shift(0ns), 0u);
    EXPECT_EQ(continuation_frame_shift(20ms), 0u);
    EXPECT_EQ(continuation_frame_shift(50ms), 1u);  // 1.5 rounds away from zero to 2
    EXPECT_EQ(continuation_frame_shift(-5s), 0u);
    EXPECT_EQ(continuation_frame_shift(10s), 299u);
}

// With no picture input, the sound port is input 0 and is mapped as 0:a; test mode swaps it for
// the 880 Hz lavfi tone.
TEST(CommandLines, VoiceOnly) {
    Command normal = ffmpeg_voice_only(4100, 5100, false);
    EXPECT_EQ(normal.args, cat({prefix(), sound_in(4100), voice_out("0:a", 5100)}));
    Command test = ffmpeg_voice_only(4100, 5100, true);
    EXPECT_EQ(test.args, cat({prefix(), {"-re", "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000"},
                              voice_out("0:a", 5100)}));
    EXPECT_EQ(test.in, Stdio::piped);
    EXPECT_EQ(test.err, Stdio::piped);
}

// The window handle goes into hwnd=. setpts subtracts the last argument from RTCTIME, which is in
// microseconds, and divides by TB*1000000 to turn elapsed microseconds into time-base units.
// Because ffmpeg captures the picture itself, the two sound ports become inputs 0 and 1, so game
// audio is 0:a and the voice is 1:a. The h264_nvenc choice selects the 0x10de vendor device.
TEST(CommandLines, GfxcaptureCommand) {
    Command cmd = ffmpeg_gfxcapture_inputs(GfxSourceKind::window, 655360, {1280, 720}, 6000, h264_nvenc, 4001, 4002,
                                           5001, 5002, 1760000000123456);
    Args expected = cat({prefix(),
                         {"-init_hw_device", "d3d11va=g:,vendor_id=0x10de", "-filter_hw_device", "g", "-progress",
                          "pipe:1"},
                         sound_in(4001), sound_in(4002),
                         {"-filter_complex",
                          "gfxcapture=hwnd=655360:width=1280:height=720:resize_mode=scale_aspect:capture_border=1:"
                          "max_framerate=60,setpts=(RTCTIME-1760000000123456)/(TB*1000000),"
                          "setparams=colorspace=bt470bg:color_primaries=bt709:color_trc=bt709:range=tv[v]",
                          "-map", "[v]", "-map", "0:a", "-r", "30"},
                         bt470, game_out("h264_nvenc", {}, 5001), voice_out("1:a", 5002)});
    EXPECT_EQ(cmd.args, expected);
    EXPECT_EQ(cmd.out, Stdio::piped);
    EXPECT_EQ(cmd.in, Stdio::piped);

    // A display source uses hmonitor= in place of hwnd=; only the start of the filter text is
    // checked here.
    Command display = ffmpeg_gfxcapture_inputs(GfxSourceKind::display, 65537, {1280, 720}, 6000, h264_nvenc, 1, 2, 3,
                                               4, 0);
    auto filter = std::find(display.args.begin(), display.args.end(), "-filter_complex");
    ASSERT_NE(filter, display.args.end());
    EXPECT_TRUE(filter[1].starts_with("gfxcapture=hmonitor=65537:")) << filter[1];
}

// The device text takes a vendor id from the encoder suffix (_nvenc, _amf, _qsv). Any other name,
// including an upper-case one, gets the bare device, so matching is case-sensitive.
// gfxcapture_wanted is false when its first argument is true, when "gfxcapture" is in the broken
// list, or when the encoder is libx264; a broken entry for some other encoder does not block it.
TEST(CommandLines, GfxcaptureDeviceAndChoice) {
    EXPECT_EQ(gfxcapture_device_text("hevc_nvenc"), "d3d11va=g:,vendor_id=0x10de");
    EXPECT_EQ(gfxcapture_device_text("hevc_amf"), "d3d11va=g:,vendor_id=0x1002");
    EXPECT_EQ(gfxcapture_device_text("h264_qsv"), "d3d11va=g:,vendor_id=0x8086");
    EXPECT_EQ(gfxcapture_device_text("libx264"), "d3d11va=g:");
    EXPECT_EQ(gfxcapture_device_text("H264_NVENC"), "d3d11va=g:");

    EXPECT_TRUE(gfxcapture_wanted(false, "av1_nvenc", {"h264_amf"}));
    EXPECT_FALSE(gfxcapture_wanted(true, "av1_nvenc", {}));
    EXPECT_FALSE(gfxcapture_wanted(false, "av1_nvenc", {"gfxcapture"}));
    EXPECT_FALSE(gfxcapture_wanted(false, "libx264", {}));
    // This ffmpeg has no gfxcapture filter: pictures are always fed.
    EXPECT_FALSE(use_gfxcapture({"h264", "hevc", "av1"}));
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// Owns a loopback listening socket and the port the kernel assigned to it.
struct Listener {
    UniqueFd fd;
    uint16_t port = 0;
};

Listener listen_local() {
    Listener l;
    l.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(l.fd.get(), 1);
    socklen_t len = sizeof addr;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
    return l;
}

// Reads from the connection until `needle` shows up or the deadline passes.
bool read_until(int fd, std::string_view needle, std::chrono::steady_clock::time_point deadline) {
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 50 ms steps so the deadline is checked again even when no data arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream or a read error ends the search unsuccessfully.
        if (n <= 0) return false;
        // Keeps every byte seen so far, so a needle split across two reads still matches.
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The test-mode game command runs as it is with this machine's ffmpeg and writes fragmented MP4
// on both outputs.
TEST(CommandLines, TestModeGameCommandRuns) {
    // Skips the test when no ffmpeg is available.
    QVN_NEED_TOOL(require_ffmpeg().ok(), "ffmpeg");
    Listener game = listen_local(), voice = listen_local();
    // Small sizes and a low bitrate keep the run light, and ports 1 and 2 are never used because
    // test mode reads lavfi sources. A 1 s offset exercises the setpts filter together with the
    // scale filter.
    Command cmd = ffmpeg_game_inputs({640, 360}, {320, 180}, 800, x264, 1, 2, game.port, voice.port, 1s, true);
    auto child = spawn_in_job(cmd, 0);
    ASSERT_TRUE(child.ok()) << child.error();
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Waiting stops on the deadline or when ffmpeg exits, so a failing ffmpeg cannot stall the
    // test.
    auto stop = [&] { return std::chrono::steady_clock::now() > deadline || !child->running(); };
    auto game_conn = wait_for_local_connection(game.fd.get(), stop);
    ASSERT_TRUE(game_conn.has_value());
    auto voice_conn = wait_for_local_connection(voice.fd.get(), stop);
    ASSERT_TRUE(voice_conn.has_value());
    // The init segment comes first, then a fragment (a second of media).
    EXPECT_TRUE(read_until(game_conn->get(), "moof", deadline));
    EXPECT_TRUE(read_until(voice_conn->get(), "moof", deadline));
    // ffmpeg treats 'q' on stdin as a request to finish; the command pipes stdin so this byte can
    // be written.
    ASSERT_EQ(::write(child->stdin_fd(), "q", 1), 1);
    // Gives ffmpeg 10 s to exit before it is terminated; a status is expected either way.
    auto status = wait_or_terminate(*child, 10s);
    ASSERT_TRUE(status.has_value());
}

}  // namespace
}  // namespace qvn
