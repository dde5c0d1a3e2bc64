// One qvn in test mode records through its local API: the test picture and tones become pieces
// whose seg records match them and that play back as the picture and the tones they were; an
// ffmpeg that is killed is replaced with the back-off, one that is stopped is killed at the stop,
// and a qvn killed mid-recording leaves whole pieces once it starts again. Everything checked is
// what this PC shows: its state, its log, its folders.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <set>

#include "e2e/qvn_process.hpp"
#include "base/files.hpp"
#include "record/pieces.hpp"
#include "roomlog/log.hpp"
#include "support/media_tools.hpp"

namespace qvn::e2e {
namespace {

const Json display_1 = Json{{"kind", "display"}, {"index", 1}};

// ffmpeg processes whose parent is `parent`.
std::vector<pid_t> ffmpeg_children(pid_t parent) {
    // Reads /proc/<pid>/stat for every numeric entry. The command name sits between the first '('
    // and the last ')', found with rfind because the name itself may contain ')'.
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::string stat = read_file_text(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != "ffmpeg") continue;
        char state = 0;
        int ppid = 0;
        // After the ')' come the state and then the parent pid. Zombies are left out, so a killed
        // ffmpeg that has not been reaped yet does not count.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
            out.push_back(std::stoi(name));
    }
    return out;
}

// An error, such as a missing directory, ends the walk quietly and answers whatever was found up
// to then.
std::vector<fs::path> part_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".part") out.push_back(it->path());
    return out;
}

class Capture : public RoomTest {
protected:
    Capture() : RoomTest("qvn-e2e-cap") {}
    void SetUp() override {
        QVN_REQUIRE_MEDIA_TOOLS();
        RoomTest::SetUp();
        // Stops if the base fixture already failed, so no PC is started in a broken room.
        if (HasFatalFailure()) return;
        pc_ = &start_pc("a");
        OpAnswer room = pc_->op("create_room", Json{{"name", "Team"}});
        ASSERT_EQ(room.status, 200) << room.raw;
        room_ = room.body.get<std::string>();
        // These cases expect one picture part from the start.
        ASSERT_TRUE(eventually([&] { return knows_its_encoders(*pc_); }, 60s)) << pc_->log_text();
    }

    Json capture() const { return field(pc_->state(), "capture"); }
    std::string set_id() const { return string_field(field(pc_->state(), "active_set"), "id").value_or(""); }

    // The capture start lines so far: (capture id, ffmpeg's process id).
    std::vector<std::pair<std::string, pid_t>> starts() const {
        // Matches both the display start lines and the "voice only" ones, and answers them in log
        // order. The regex is static, so it is compiled only once.
        static const std::regex line("capture (\\d+) started: .*process (\\d+)");
        std::vector<std::pair<std::string, pid_t>> out;
        const std::string text = pc_->log_text();
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
            out.emplace_back((*it)[1], std::stoi((*it)[2]));
        return out;
    }
    bool logged(const std::string& text) const { return pc_->log_text().find(text) != std::string::npos; }

    // Answers an empty path when capture_dir finds no folder, so the checks that follow fail on a
    // missing file.
    fs::path track_dir(const std::string& set, const std::string& capture_id, const char* track) const {
        return capture_dir(pc_->data_dir(), room_, set, pc_->id(), capture_id, track).value_or(fs::path());
    }

    // Every seg record of the recording names a piece of its size and SHA-256, every piece on
    // disk has one, and no ".part" is left. Answers the captures that recorded pieces.
    std::set<std::string> expect_whole_pieces(const std::string& set) {
        std::set<std::string> captures;
        std::set<fs::path> named;
        for (const Json& seg : own_records(*pc_, room_, "seg")) {
            if (seg["set"] != set) continue;
            const std::string capture_id = seg["capture"].get<std::string>();
            captures.insert(capture_id);
            // A seg whose series is "v" lives in the v folder; every other series is looked up in
            // m.
            fs::path file = track_dir(set, capture_id, seg["series"].get<std::string>() == "v" ? "v" : "m") /
                            piece_name(seg["n"].get<uint32_t>());
            named.insert(file);
            auto hash = hash_file(file);
            EXPECT_TRUE(hash.ok()) << file;
            // A piece that cannot be hashed has already been reported, so its size and hash are
            // not compared.
            if (!hash) continue;
            EXPECT_EQ(seg["size"], hash->size) << file;
            EXPECT_EQ(seg["sha256"], hash->sha256) << file;
        }
        auto folder = recording_dir(pc_->data_dir(), room_, set);
        EXPECT_TRUE(folder.has_value());
        std::error_code ec;
        // The check also runs the other way: every .m4s under the recording must have been named
        // by a seg record.
        for (auto it = fs::recursive_directory_iterator(*folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().extension() == ".m4s") EXPECT_TRUE(named.count(it->path())) << it->path() << " has no seg";
        }
        // Looks for ".part" files under every room, not just this recording.
        EXPECT_TRUE(part_files(pc_->data_dir() / "rooms").empty());
        return captures;
    }

    // Starts a recording of display 1 and waits until its part works.
    void record_display() {
        ASSERT_EQ(pc_->op("set_source", Json{{"source", display_1}}).status, 200);
        ASSERT_EQ(pc_->op("start_recording", Json::object(), 30s).status, 200);
        // The start op answers before ffmpeg is up; "working" turns true only once the capture
        // runs.
        ASSERT_TRUE(eventually([&] { return capture()["working"] == Json(true); }, 20s)) << pc_->log_text();
    }

    QvnProcess* pc_ = nullptr;
    std::string room_;
};

TEST_F(Capture, TheTestPictureAndTonesBecomeCheckedPiecesThatPlayBack) {
    record_display();
    const Json shown = capture();
    EXPECT_EQ(shown["sharing"], true);
    EXPECT_TRUE(same_value(shown["quality"], Json{{"id", "high"}, {"width", 1280}, {"height", 720}, {"fps", 30},
                                                  {"kbps", 12442}, {"codec", "h264"}}))
        << shown.dump();
    OpAnswer mark = pc_->op("mark");
    EXPECT_EQ(mark.status, 200) << mark.raw;
    // A mark answers an integer while recording. After the stop, the same op is refused.
    EXPECT_TRUE(mark.body.is_number_integer()) << mark.raw;

    const std::string set = set_id();
    // The 12 s here is what the track lengths below are checked against, within 1 s.
    std::this_thread::sleep_for(12s);  // the length of the recording under test
    ASSERT_EQ(pc_->op("stop_recording", Json::object(), 30s).status, 200);
    EXPECT_EQ(string_field(pc_->op("mark").body, "error"), "Start recording first.");
    // The stop must leave no ffmpeg child behind.
    EXPECT_TRUE(ffmpeg_children(pc_->pid()).empty());

    const auto captures = expect_whole_pieces(set);
    ASSERT_EQ(captures.size(), 1u);
    const std::string capture_id = *captures.begin();
    const fs::path v = track_dir(set, capture_id, "v"), m = track_dir(set, capture_id, "m");

    // ffprobe reads the video track as one stream produced by track_stream.
    const Json streams = parse_json(test::run_shell(test::track_stream(v) +
                                                    " | ffprobe -v error -select_streams v -show_entries "
                                                    "stream=width,height,r_frame_rate -of json -"))
                             .value_or(Json());
    const Json& video = field(streams, "streams")[0];
    EXPECT_EQ(video["width"], 1280) << streams.dump();
    EXPECT_EQ(video["height"], 720);
    EXPECT_EQ(video["r_frame_rate"], "30/1");
    EXPECT_NEAR(test::track_seconds(v, "v"), 12.0, 1.0);
    EXPECT_NEAR(test::track_seconds(m, "a"), 12.0, 1.0);
    // The picture track carries a 440 Hz tone and the voice track 880 Hz, each allowed 1% off.
    EXPECT_NEAR(test::tone_hz(v), 440.0, 4.4);
    EXPECT_NEAR(test::tone_hz(m), 880.0, 8.8);
}

TEST_F(Capture, WithoutASourceOnlyTheVoiceIsRecorded) {
    ASSERT_EQ(pc_->op("start_recording", Json::object(), 30s).status, 200);
    ASSERT_TRUE(eventually([&] { return capture()["working"] == Json(true); }, 20s)) << pc_->log_text();
    EXPECT_EQ(capture()["sharing"], false);
    EXPECT_TRUE(logged("started: voice only, process")) << pc_->log_text();
    const std::string set = set_id();
    ASSERT_TRUE(eventually([&] { return !own_records(*pc_, room_, "seg").empty(); }, 20s));
    ASSERT_EQ(pc_->op("stop_recording", Json::object(), 30s).status, 200);
    const auto captures = expect_whole_pieces(set);
    ASSERT_EQ(captures.size(), 1u);
    for (const Json& seg : own_records(*pc_, room_, "seg")) EXPECT_EQ(seg["series"], "m");
    // Without a source, not even the picture folder is created.
    EXPECT_FALSE(fs::exists(track_dir(set, *captures.begin(), "v")));
}

TEST_F(Capture, AKilledEncoderIsReplacedAfterTheBackOff) {
    record_display();
    const std::string set = set_id();
    // The retry waits double each time: 1, 2, then 4 s.
    const std::vector<std::string> waits = {"1", "2", "4"};
    for (size_t round = 0; round < waits.size(); ++round) {
        // The starts so far are the first capture plus one replacement per earlier round.
        ASSERT_EQ(starts().size(), round + 1);
        const auto [capture_id, pid] = starts().back();
        // Killed once its first piece is being written, so every capture leaves one.
        const fs::path v = track_dir(set, capture_id, "v");
        // Killing only after piece 1's .part exists makes every capture leave at least one piece.
        ASSERT_TRUE(eventually([&] { return fs::exists(part_path(v / piece_name(1))); }, 20s)) << pc_->log_text();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        const std::string status = "Capture problem: the video encoder stopped. Retrying in " + waits[round] + " s.";
        EXPECT_TRUE(eventually([&] { return capture()["status"] == Json(status); }, 10s, 20ms))
            << capture().dump() << pc_->log_text();
        EXPECT_TRUE(logged("capture " + capture_id + " stopped: the encoder ended")) << pc_->log_text();
        // The replacement capture must start, adding one more start line.
        ASSERT_TRUE(eventually([&] { return starts().size() == round + 2; }, 20s)) << pc_->log_text();
    }
    const fs::path last = track_dir(set, starts().back().first, "v");
    ASSERT_TRUE(eventually([&] { return fs::exists(part_path(last / piece_name(1))); }, 20s)) << pc_->log_text();
    ASSERT_EQ(pc_->op("stop_recording", Json::object(), 30s).status, 200);
    // Four captures, the first and its three replacements, each recorded whole pieces.
    EXPECT_EQ(expect_whole_pieces(set).size(), 4u);
}

TEST_F(Capture, AStoppedEncoderIsKilledTenSecondsIntoTheStop) {
    record_display();
    const std::string set = set_id();
    ASSERT_TRUE(eventually([&] { return !own_records(*pc_, room_, "seg").empty(); }, 20s));
    const pid_t pid = starts().back().second;
    // SIGSTOP freezes ffmpeg, so it cannot finish on its own and the stop has to wait out its
    // limit. 9.5 s allows a little slack under ten.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    OpAnswer stopped = pc_->op("stop_recording", Json::object(), 30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(stopped.status, 200) << stopped.raw;
    EXPECT_GE(took, 9500ms);
    EXPECT_TRUE(logged("ffmpeg did not finish in time, killing it")) << pc_->log_text();
    EXPECT_TRUE(ffmpeg_children(pc_->pid()).empty());
    // kill with signal 0 fails once the process no longer exists.
    EXPECT_NE(::kill(pid, 0), 0) << "the stopped ffmpeg is gone";
    expect_whole_pieces(set);
}

TEST_F(Capture, AfterQvnIsKilledMidRecordingTheRestartLeavesWholePieces) {
    record_display();
    const std::string set = set_id();
    // At least two pieces are finished before qvn is killed.
    ASSERT_TRUE(eventually([&] { return own_records(*pc_, room_, "seg").size() >= 2; }, 30s));
    const pid_t ffmpeg = starts().back().second;
    ASSERT_EQ(::kill(pc_->pid(), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return ::kill(ffmpeg, 0) != 0; }, 10s)) << "ffmpeg dies with the app";
    // The file is removed, so the restarted PC's address is not read from the dead run's file.
    fs::remove(pc_->data_dir() / "api.json");  // the killed run's, which names its dead port
    ASSERT_TRUE(restart_pc(*pc_, "a"));
    expect_whole_pieces(set);
    bool ended = false;
    // After the restart, an own rec_end record must exist for the recording that was cut off.
    for (const Json& r : own_records(*pc_, room_, "rec_end")) ended = ended || r["set"] == set;
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qvn::e2e
