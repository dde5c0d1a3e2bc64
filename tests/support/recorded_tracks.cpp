#include "support/recorded_tracks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "record/ffmpeg.hpp"
#include "record/pieces.hpp"

extern char** environ;

namespace qvn::test {

namespace {

// A loopback listener for ffmpeg's output; -1 on failure.
int loopback_listener(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

Status record_test_tracks(const TrackRecording& spec) {
    std::mutex lock;
    std::atomic<bool> rec_written{false};
    PieceEnv env;
    env.data_dir = spec.data_dir;
    env.member_id = spec.member_id;
    env.session = [&] { return std::optional(SessionView{spec.room, spec.set, spec.by.empty() ? spec.member_id : spec.by, std::nullopt, false}); };
    env.set_is_open = [&](const std::string&, const std::string&) { return rec_written.load(); };
    env.append_room_record = [&](const std::string& room, const Json& record) {
        std::lock_guard g(lock);
        if (spec.append) spec.append(room, record);
        if (record["k"] == "rec") rec_written = true;
    };
    auto part = std::make_shared<CapturePart>();
    part->room_id = spec.room;
    part->capture_id = spec.capture;
    part->set_time_anchor({std::chrono::steady_clock::now(), spec.start_us});

    uint16_t v_port = 0, m_port = 0;
    const int v_listener = loopback_listener(v_port);
    const int m_listener = loopback_listener(m_port);
    if (v_listener < 0 || m_listener < 0) return error("no loopback listener");
    std::thread v_reader(output_reader, part, std::cref(env), 0, v_listener);
    std::thread m_reader(output_reader, part, std::cref(env), 1, m_listener);

    const std::string length = std::to_string(spec.seconds);
    const std::string gop = std::to_string(30 * spec.keyframe_seconds);
    std::vector<std::string> args = {
        ffmpeg_exe_path(), "-hide_banner", "-loglevel", "error", "-nostdin",
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", length,
        "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-g", gop, "-keyint_min", gop,
        "-sc_threshold", "0", "-pix_fmt", "yuv420p",
        "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
        "tcp://127.0.0.1:" + std::to_string(v_port),
        "-map", "1:a", "-t", length, "-c:a", "aac", "-ac", "2", "-frag_duration", "1000000",
        "-movflags", "empty_moov+default_base_moof", "-f", "mp4",
        "tcp://127.0.0.1:" + std::to_string(m_port)};
    if (spec.game_sound) {
        args.insert(std::find(args.begin(), args.end(), "-movflags"), {"-map", "2:a", "-c:a", "aac", "-ac", "2"});
        args.insert(std::find(args.begin(), args.end(), "-t"),
                    {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    part->stopping = true;  // ends the accept loops too, should ffmpeg never have connected
    v_reader.join();
    m_reader.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return error("ffmpeg failed");
    return {};
}

}  // namespace qvn::test
