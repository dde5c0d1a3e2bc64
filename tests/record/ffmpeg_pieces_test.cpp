// ffmpeg's fragmented MP4 over loopback into the output reader, as a capture part gets it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record/pieces.hpp"
#include "record/temp_dir.hpp"
#include "rooms/paths.hpp"
#include "support/media_tools.hpp"

// Passed to posix_spawnp so ffmpeg inherits the test's environment, PATH included.
extern char** environ;

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Opens a loopback listener on a kernel-chosen port, stores the port in `port` and returns the
// socket, or -1 if any step fails.
int loopback_listener(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    port = ntohs(addr.sin_port);
    return fd;
}

// ffmpeg writes 6 s of a 30 fps test pattern with a 30-frame GOP as key-frame fragmented MP4 to
// loopback. output_reader accepts that connection on its own thread, stores init.mp4 and numbered
// pieces under the capture's "v" folder, and appends a "seg" record for each piece. The test
// checks each piece's size and SHA-256, the durations and start times, and that the pieces play
// back as one stream.
TEST(FfmpegPieces, OutputReaderWritesCheckedPiecesThatPlayBack) {
    QVN_REQUIRE_MEDIA_TOOLS();
    test::TempDir dir;
    const std::string room = "0a1b2c3d", set = "2026-10-19 21-30-00", member(64, 'e'), capture = "1700000000000";
    std::vector<Json> records;
    std::mutex records_lock;
    PieceEnv env;
    env.data_dir = dir.path();
    env.member_id = member;
    // The reader thread calls append_room_record, so records are collected under a mutex.
    env.session = [&] { return std::optional(SessionView{room, set, "bob", std::nullopt, false}); };
    env.set_is_open = [](const std::string&, const std::string&) { return false; };
    env.append_room_record = [&](const std::string&, const Json& r) {
        std::lock_guard g(records_lock);
        records.push_back(r);
    };
    auto part = std::make_shared<CapturePart>();
    part->room_id = room;
    part->capture_id = capture;
    // Anchors the part at the current monotonic time with a wall time of 1700000000000000 µs.
    part->set_time_anchor({std::chrono::steady_clock::now(), 1'700'000'000'000'000});

    uint16_t port = 0;
    int listener = loopback_listener(port);
    ASSERT_GE(listener, 0);
    std::thread reader(output_reader, part, std::cref(env), 0, listener);

    const std::string target = "tcp://127.0.0.1:" + std::to_string(port);
    // -nostdin keeps ffmpeg off the test's terminal; -t 6 fixes the length the duration checks
    // expect.
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=30", "-t", "6", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-movflags",
                                     "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", target};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    part->stopping = true;  // ends the accept loop too, should ffmpeg never have connected
    reader.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const fs::path v = *capture_dir(dir.path(), room, set, member, capture, "v");
    ASSERT_TRUE(fs::exists(v / "init.mp4"));
    std::vector<Json> segs;
    for (const auto& r : records) {
        if (r["k"] == "seg") segs.push_back(r);
    }
    ASSERT_EQ(segs.size(), 2u);  // six 1-second fragments: 4 + 2
    int64_t total_us = 0;
    for (const auto& seg : segs) {
        fs::path file = v / piece_name(seg["n"].get<uint32_t>());
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(seg["size"], fs::file_size(file));
        std::string sum = test::run_shell("sha256sum " + test::quoted(file));
        // sha256sum prints the 64-character hex digest first, and that must equal the record's
        // sha256.
        EXPECT_EQ(sum.substr(0, 64), seg["sha256"].get<std::string>());
        total_us += seg["d_us"].get<int64_t>();
    }
    // The piece durations must add up to 6 s within 0.1 s.
    EXPECT_NEAR(double(total_us), 6e6, 1e5);
    // The second piece starts exactly where the first ends.
    EXPECT_EQ(segs[1]["t_us"].get<int64_t>() - segs[0]["t_us"].get<int64_t>(), segs[0]["d_us"].get<int64_t>());

    // The init segment and the pieces in number order make one playable stream of the full length.
    std::string last = test::run_shell("cd " + test::quoted(v) +
                                 " && cat init.mp4 0*.m4s | ffprobe -v error -select_streams v -show_entries "
                                 "packet=pts_time,duration_time -of csv=p=0 - | tail -n 1");
    // The last video packet's time plus its duration must reach 6 s within 50 ms, so no piece is
    // missing or out of order.
    double pts = 0, dur = 0;
    ASSERT_EQ(std::sscanf(last.c_str(), "%lf,%lf", &pts, &dur), 2) << last;
    EXPECT_NEAR(pts + dur, 6.0, 0.05);
}

}  // namespace
}  // namespace qvn
