/*
 * Builds a fresh App for each media test and records a capture of this PC into its one open room.
 * SetUp makes a temporary data folder, points the log there, gives the App a new signing key and
 * registers a room whose only member is this PC. record() has ffmpeg write real tracks through the
 * piece writer, and each record it produces is appended to this PC's log of the room. TearDown
 * stops the log before it deletes the folder.
 */
#pragma once
// A fresh App on a temporary data folder with one open room, and a capture of this PC recorded
// into it by ffmpeg through the piece writer, its records in this PC's log of the room.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "diag/log.hpp"
#include "net/listings.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/room.hpp"
#include "support/media_tools.hpp"
#include "support/recorded_tracks.hpp"

namespace qvn::testing {

namespace fs = std::filesystem;

// Eight hex digits; the same room id is used for every path and room record the tests build.
inline constexpr std::string_view room_id = "0a1b2c3d";

// mkdtemp replaces the XXXXXX in place and fails with null, so a failure returns an empty path,
// which SetUp rejects with an assertion.
inline fs::path make_temp_folder(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

class MediaFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_folder("qvn-media");
        ASSERT_FALSE(dir_.empty());
        // Each test generates a new key, so me_, this PC's id text, differs from one test to the
        // next.
        app_ = std::make_shared<App>(SigningKey::generate());
        app_->data_dir = dir_;
        // The log goes into the temporary folder, which is where log_text() reads log.txt.
        ASSERT_TRUE(log_testing::point_log_at(dir_));
        me_ = own_id_text(*app_);
        Room room;
        room.id = std::string(room_id);
        room.members = {me_};
        // The room id given after the list makes this room the open one.
        app_->rooms.set(RoomList{{room}, std::string(room_id)});
    }
    void TearDown() override {
        log_testing::stop_log();
        // Uses the error_code overload so a folder that cannot be removed does not throw out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Records `seconds` of this PC's capture `capture` into recording `set` (ended when `end`).
    void record(const std::string& set, const std::string& capture, int seconds, int keyframe_seconds, bool end) {
        // The capture id is a start time in milliseconds: "1780000000000" gives start_us
        // 1780000000000000.
        const int64_t start_us = int64_t(std::stoll(capture)) * 1000;
        test::TrackRecording spec{dir_, me_, std::string(room_id), set, capture, start_us, seconds, keyframe_seconds,
                                  [&](const std::string& room, const Json& record) {
                                      // EXPECT rather than ASSERT, because this runs inside a
                                      // callback that returns nothing.
                                      EXPECT_TRUE(append_room_record(*app_, room, record));
                                  }};
        Status made = test::record_test_tracks(spec);
        ASSERT_TRUE(made) << made.error();
        if (end)
            ASSERT_TRUE(append_room_record(*app_, room_id,
                                           make_rec_end_record(room_id, set, false, start_us + seconds * 1'000'000ll)));
    }
    fs::path track(const std::string& set, const std::string& capture, const std::string& t) const {
        // An empty path stands for a capture folder that could not be resolved.
        return capture_dir(*app_, room_id, set, me_, capture, t).value_or(fs::path());
    }
    std::string log_text() const {
        std::ifstream in(dir_ / "log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    std::shared_ptr<App> app_;
    std::string me_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    // Parent folders are created first, and any existing file is overwritten; a failed write is
    // not reported.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace qvn::testing
