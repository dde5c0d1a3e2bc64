#pragma once
// A capture recorded the way a capture part records it, without the application: ffmpeg renders
// testsrc2 pictures (track "v", with an 880 Hz game sound when asked) and a 440 Hz sine (track "m")
// as fragmented MP4 into the piece writer's output readers, which cut them into init.mp4 and numbered pieces under the data folder
// and hand every rec, cap and seg record to `append`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn::test {

struct TrackRecording {
    std::filesystem::path data_dir;
    std::string member_id;  // 64 lowercase hex
    std::string room;
    std::string set;        // the recording id
    std::string capture;    // the capture id
    int64_t start_us = 0;   // the capture's time anchor
    int seconds = 6;
    int keyframe_seconds = 1;  // one fragment per key frame
    std::function<void(const std::string& room, const Json& record)> append;
    bool game_sound = false;  // track "v" carries a sound of its own beside the microphone's
    std::string by = {};      // who started the recording; empty: this member
};

// Runs ffmpeg (ffmpeg_exe_path) to its end; an error when it failed.
Status record_test_tracks(const TrackRecording& spec);

}  // namespace qvn::test
