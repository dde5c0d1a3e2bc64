#pragma once
// A joined room in which A holds a finished recording of its own, made while A was stopped: ffmpeg
// renders testsrc2 (picture, track "v") and a sine (voice, track "m") as fragmented MP4 into the
// piece writer's output readers, as a capture part does, and the rec, cap, seg and rec_end records
// are signed into A's log of the room with A's own key.bin. A is started again afterwards, so the
// room learns of the recording through the ordinary sync rounds.
//
// Under CI a missing ffmpeg fails the test; elsewhere it is skipped.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "app/identity.hpp"
#include "e2e/qvn_process.hpp"
#include "record/ffmpeg.hpp"
#include "record/pieces.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"

extern char** environ;

namespace qvn::e2e {

// What the recording left on the recording PC.
struct MadeRecording {
    std::string set;      // the recording id
    std::string capture;  // the capture id
    std::vector<Json> records;  // as signed into the log, in order
    // The track folder of `track` on the recording PC.
    fs::path folder(const QvnProcess& pc, const std::string& room, const std::string& track) const {
        return capture_dir(pc.data_dir(), room, set, pc.id(), capture, track).value_or(fs::path());
    }
    size_t segs(const std::string& track) const {
        size_t n = 0;
        for (const Json& r : records) n += r["k"] == "seg" && r["series"] == track;
        return n;
    }
};

// A loopback listener for ffmpeg's output; -1 on failure.
inline int loopback_listener(uint16_t& port) {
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

// "year-month-day hours-minutes-seconds" of a wall-clock time in microseconds (UTC).
inline std::string recording_id_at(int64_t us) {
    std::time_t t = std::time_t(us / 1'000'000);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
    return buf;
}

class RecordedRoomTest : public JoinedRoomTest {
protected:
    using JoinedRoomTest::JoinedRoomTest;

    // Skips without ffmpeg, and fails under CI.
    void SetUp() override {
        if (!require_ffmpeg()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "ffmpeg is missing";
            GTEST_SKIP() << "no ffmpeg on this machine";
        }
        JoinedRoomTest::SetUp();
    }

    // Stops `pc`, records `seconds` of test pictures and sound into its data folder under the open
    // room, and starts it again. Check HasFatalFailure after it.
    MadeRecording record_while_stopped(QvnProcess& pc, const std::string& name, int seconds = 6) {
        MadeRecording made;
        const std::string room = room_of(pc);
        EXPECT_FALSE(room.empty());
        pc.stop();

        auto key = load_identity_key(pc.data_dir());
        EXPECT_TRUE(key) << (key ? "" : key.error());
        if (!key) return made;
        const int64_t start_us = int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
        made.set = recording_id_at(start_us);
        made.capture = std::to_string(start_us / 1000);
        const fs::path log = log_of(pc, room, pc.id());

        std::mutex lock;
        std::atomic<bool> rec_written{false};
        PieceEnv env;
        env.data_dir = pc.data_dir();
        env.member_id = pc.id();
        env.session = [&] { return std::optional(SessionView{room, made.set, pc.id(), std::nullopt, false}); };
        env.set_is_open = [&](const std::string&, const std::string&) { return rec_written.load(); };
        env.append_room_record = [&](const std::string& r, const Json& record) {
            std::lock_guard g(lock);
            auto appended = append_room_log_record(log, key->key, r, record);
            EXPECT_TRUE(appended) << (appended ? "" : appended.error());
            if (record["k"] == "rec") rec_written = true;
            made.records.push_back(record);
        };
        auto part = std::make_shared<CapturePart>();
        part->room_id = room;
        part->capture_id = made.capture;
        part->set_time_anchor({std::chrono::steady_clock::now(), start_us});

        uint16_t v_port = 0, m_port = 0;
        const int v_listener = loopback_listener(v_port);
        const int m_listener = loopback_listener(m_port);
        EXPECT_TRUE(v_listener >= 0 && m_listener >= 0);
        std::thread v_reader(output_reader, part, std::cref(env), 0, v_listener);
        std::thread m_reader(output_reader, part, std::cref(env), 1, m_listener);

        const std::string length = std::to_string(seconds);
        std::vector<std::string> args = {
            ffmpeg_exe_path(), "-hide_banner", "-loglevel", "error", "-nostdin",
            "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", length,
            "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p",
            "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
            "tcp://127.0.0.1:" + std::to_string(v_port),
            "-map", "1:a", "-t", length, "-c:a", "aac", "-ac", "2", "-frag_duration", "1000000",
            "-movflags", "empty_moov+default_base_moof", "-f", "mp4",
            "tcp://127.0.0.1:" + std::to_string(m_port)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
        part->stopping = true;  // ends the accept loops too, should ffmpeg never have connected
        v_reader.join();
        m_reader.join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg failed";

        env.append_room_record(room, make_rec_end_record(room, made.set, false, start_us + int64_t(seconds) * 1'000'000));
        EXPECT_GT(made.segs("v"), 0u);
        EXPECT_GT(made.segs("m"), 0u);
        EXPECT_TRUE(restart_pc(pc, name));
        return made;
    }
};

}  // namespace qvn::e2e
