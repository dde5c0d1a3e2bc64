#pragma once
// A joined room in which A holds a finished recording of its own, made while A was stopped (and B
// may join it, its capture starting later, made while B was stopped): ffmpeg
// renders testsrc2 (picture, track "v") and a sine (voice, track "m") as fragmented MP4 into the
// piece writer's output readers, as a capture part does, and the rec, cap, seg and rec_end records
// are signed into A's log of the room with A's own key.bin. A is started again afterwards, so the
// room learns of the recording through the ordinary sync rounds.
//
// Under CI a missing ffmpeg fails the test; elsewhere it is skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/identity.hpp"
#include "e2e/qvn_process.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "support/recorded_tracks.hpp"

namespace qvn::e2e {

// What the recording left on the recording PC.
struct MadeRecording {
    std::string set;      // the recording id
    std::string capture;  // the capture id
    int64_t start_us = 0; // the capture's start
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

struct Progress {
    uint64_t have = 0, total = 0;
    bool complete() const { return total > 0 && have == total; }
};
// The recording's progress as `pc`'s own window shows it.
inline Progress progress_of(const QvnProcess& pc, const std::string& set) {
    Json state = pc.state();
    const Json* view = set_in(state, set);
    if (!view) return {};
    const Json& p = field(*view, "progress");
    auto count = [&](std::string_view key) {
        const Json& v = field(p, key);
        return v.is_number_unsigned() ? v.get<uint64_t>() : uint64_t(0);
    };
    return {count("have"), count("total")};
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

    using Append = std::function<void(const std::string& room, const Json& record)>;

    // Stops `pc`, records `seconds` of test pictures and sound into its data folder under the open
    // room, ends the recording, lets `before_start` sign more records, and starts it again. With
    // `debrief_of` the recording is a debrief of that recording. Check HasFatalFailure after it.
    MadeRecording record_while_stopped(QvnProcess& pc, const std::string& name, int seconds = 6,
                                       std::function<void(MadeRecording&, const Append&)> before_start = {},
                                       std::optional<std::string> debrief_of = std::nullopt) {
        // Ids are made of the start's second: a second recording waits for a second of its own.
        auto now_us = [] {
            return int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        };
        int64_t start_us = now_us();
        while (made_ids_.contains(recording_id_at(start_us))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            start_us = now_us();
        }
        made_ids_.insert(recording_id_at(start_us));
        return record_stopped(pc, name, recording_id_at(start_us), start_us, "", seconds, std::move(before_start),
                              std::move(debrief_of));
    }

    // The same for a member who joined `joined`'s recording, started by `starter`: its capture
    // begins `late_us` after the first one's.
    MadeRecording join_while_stopped(QvnProcess& pc, const std::string& name, const MadeRecording& joined,
                                     const std::string& starter, int64_t late_us, int seconds,
                                     std::function<void(MadeRecording&, const Append&)> before_start = {}) {
        return record_stopped(pc, name, joined.set, joined.start_us + late_us, starter, seconds,
                              std::move(before_start), std::nullopt);
    }

    bool game_sound_ = false;  // track "v" carries a game sound beside the microphone's track "m"

private:
    MadeRecording record_stopped(QvnProcess& pc, const std::string& name, const std::string& set, int64_t start_us,
                                 const std::string& by, int seconds,
                                 std::function<void(MadeRecording&, const Append&)> before_start,
                                 std::optional<std::string> debrief_of) {
        MadeRecording made;
        const std::string room = room_of(pc);
        EXPECT_FALSE(room.empty());
        pc.stop();

        auto key = load_identity_key(pc.data_dir());
        EXPECT_TRUE(key) << (key ? "" : key.error());
        if (!key) return made;
        made.set = set;
        made.start_us = start_us;
        made.capture = std::to_string(start_us / 1000);
        const fs::path log = log_of(pc, room, pc.id());

        std::mutex lock;
        auto append = [&](const std::string& r, const Json& given) {
            std::lock_guard g(lock);
            Json record = given;
            if (debrief_of && record["k"] == "rec") record["of"] = *debrief_of;
            auto appended = append_room_log_record(log, key->key, r, record);
            EXPECT_TRUE(appended) << (appended ? "" : appended.error());
            made.records.push_back(record);
        };
        test::TrackRecording tracks{pc.data_dir(), pc.id(), room, made.set, made.capture, start_us, seconds, 1, append};
        tracks.game_sound = game_sound_;
        tracks.by = by;
        Status recorded = test::record_test_tracks(tracks);
        EXPECT_TRUE(recorded) << (recorded ? "" : recorded.error());

        append(room, make_rec_end_record(room, made.set, false, start_us + int64_t(seconds) * 1'000'000));
        if (before_start) before_start(made, append);
        EXPECT_GT(made.segs("v"), 0u);
        EXPECT_GT(made.segs("m"), 0u);
        EXPECT_TRUE(restart_pc(pc, name));
        return made;
    }

    std::set<std::string> made_ids_;
};

}  // namespace qvn::e2e
