// Recording the real screen: A ("real_capture") runs on a private Xvfb with a sound server of the
// test. A program of the test shows four coloured quadrants and a moving square and plays the game
// tone; the recorded track gives the colours, the movement and the tone back, the voice track the
// microphone's tone. A killed X server ends the game part and leaves a voice-only one, and a new
// server on the same display brings the pictures back; an encoder that stops answering is stopped
// and replaced one quality lower; a full-screen window in front whose program stops shows as
// stalled and frozen until it goes on.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "e2e/qvn_process.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "support/media_tools.hpp"
#include "support/pulse_server.hpp"
#include "support/test_picture.hpp"
#include "support/tools.hpp"
#include "support/xvfb.hpp"

namespace qvn::e2e {
namespace {

using test::kQuadrants;
using test::Rgb;

// The recorded frame of a video track at `seconds`, as RGB rows; empty when none decodes.
struct Frame {
    int width = 0, height = 0;
    std::string rgb;
    Rgb at(int x, int y) const {
        const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
    }
};
Frame frame_at(const fs::path& folder, double seconds) {
    Frame f;
    const std::string size = test::run_shell(test::track_stream(folder) +
                                             " | ffprobe -v error -select_streams v:0 -show_entries "
                                             "stream=width,height -of csv=p=0 - 2>/dev/null");
    if (std::sscanf(size.c_str(), "%d,%d", &f.width, &f.height) != 2) return {};
    f.rgb = test::run_shell(test::track_stream(folder) + " | ffmpeg -v error -i - -map 0:v:0 -vf " +
                            test::quoted(fmt::format("select=gte(t\\,{})", seconds)) +
                            " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    if (f.rgb.size() != size_t(f.width) * size_t(f.height) * 3) return {};
    return f;
}

// The colour at each quadrant's middle, and whether all four are within ±12 per channel.
std::string quadrant_text(const Frame& f, bool& all_near) {
    all_near = !f.rgb.empty();
    std::string text;
    if (f.rgb.empty()) return "no frame";
    for (int i = 0; i < 4; ++i) {
        const Rgb c = f.at(f.width / 4 + (i % 2) * f.width / 2, f.height / 4 + (i / 2) * f.height / 2);
        const Rgb& want = kQuadrants[i];
        all_near = all_near && std::abs(c.r - want.r) <= 12 && std::abs(c.g - want.g) <= 12 && std::abs(c.b - want.b) <= 12;
        text += fmt::format("({},{},{}) ", c.r, c.g, c.b);
    }
    return text;
}

// The mean difference of the two frames' rows of the square's path.
double square_row_change(const Frame& a, const Frame& b) {
    if (a.rgb.empty() || a.rgb.size() != b.rgb.size()) return 0;
    const int from = a.height / 2 - a.height / 60, to = a.height / 2 + a.height / 60;
    double sum = 0;
    size_t n = 0;
    for (int y = from; y < to; ++y)
        for (int x = 0; x < a.width * 3; ++x, ++n)
            sum += std::abs(int(uint8_t(a.rgb[size_t(y) * a.width * 3 + x])) - int(uint8_t(b.rgb[size_t(y) * a.width * 3 + x])));
    return n ? sum / double(n) : 0;
}

// The frames of the track's last `seconds` that differ from the one before (repeats dropped).
int distinct_frames(const fs::path& folder, double seconds) {
    const double end = test::track_seconds(folder, "v");
    if (end < seconds) return 0;
    const std::string count = test::run_shell(
        test::track_stream(folder) + " | ffmpeg -v error -i - -map 0:v:0 -vf " +
        test::quoted(fmt::format("select=gte(t\\,{:.3f}),mpdecimate", end - seconds)) +
        " -f framecrc - 2>/dev/null | grep -vc '^#'");
    return std::atoi(count.c_str());
}

double tone_lufs(int hz) {
    return test::ebur128_lufs(fmt::format(
        "ffmpeg -nostats -f lavfi -i 'aevalsrc=0.5*sin(2*PI*{0}*t)|0.5*sin(2*PI*{0}*t):s=48000' -t 5", hz));
}

class ScreenRecording : public RoomTest {
protected:
    ScreenRecording() : RoomTest("qvn-e2e-screen") {}
    void SetUp() override {
        QVN_NEED_TOOL(testing::xvfb_installed(), "Xvfb");
        QVN_NEED_TOOL(static_cast<bool>(require_ffmpeg()) && test::pulse_tools_present() && test::on_path("ffplay") &&
                          test::on_path("ffprobe") && test::on_path("xdotool"),
                      "ffmpeg, ffplay, ffprobe, xdotool or pulseaudio");
        x_ = std::make_unique<testing::Xvfb>(screen_);
        ASSERT_FALSE(x_->display().empty());
        display_ = x_->display();
        ASSERT_TRUE(pulse_.start()) << pulse_.failure();
        RoomTest::SetUp();
        if (HasFatalFailure()) return;
        // A on the desktop and the sound server, recording them from its start; B windowless, only
        // to be in the room.
        fs::create_directories(dir_.path / "a" / "data");
        std::ofstream(dir_.path / "a" / "data" / "real_capture") << "";
        pc_env_ = pulse_.client_env();
        pc_env_.push_back({"DISPLAY", display_});
        // A window of A's own would end A with its X server (GDK does so).
        if (windowless_) pc_args_ = {"--windowless"};
        a_ = &start_pc("a");
        pc_env_ = {};
        pc_args_ = {};
        b_ = &start_pc("b");
        join_and_connect(*a_, *b_);
        if (HasFatalFailure()) return;
        room_ = string_field(field(a_->state(), "room"), "id").value_or("");
        ASSERT_FALSE(room_.empty());
        ASSERT_EQ(a_->op("set_mix", Json{{"kind", "mic"}, {"volume", 1.0}, {"muted", false}}).status, 200);
        ASSERT_EQ(a_->op("set_mix", Json{{"kind", "app"}, {"volume", 1.0}, {"muted", false}}).status, 200);
        ASSERT_EQ(a_->op("set_mic", Json{{"id", "qvn_mic"}}).status, 200);
    }
    void TearDown() override {
        RoomTest::TearDown();
        if (picture_) terminate_job(*picture_);
        picture_.reset();
        x_.reset();
    }

    // The picture program, raised above A's own window; it is listed once it shows.
    void show_picture(const std::string& title, int w, int h, const std::string& tone_before = "") {
        auto child = spawn_in_job(test::picture_command(display_, title, w, h, tone_before), 0);
        ASSERT_TRUE(child) << child.error();
        picture_ = std::move(*child);
        Json list;
        ASSERT_TRUE(eventually(
            [&] {
                list = a_->op("list_sources").body;
                for (const Json& e : list)
                    if (string_field(e, "name") == title + " (window)") return true;
                return false;
            },
            30s, 200ms))
            << list.dump();
        raise(title);
    }
    void raise(const std::string& title) {
        test::run_shell("DISPLAY=" + display_ + " xdotool search --name " + test::quoted(title) +
                        " windowraise >/dev/null 2>&1");
    }
    Json capture() const { return field(a_->state(), "capture"); }
    void start_recording(const Json& source) {
        ASSERT_EQ(a_->op("set_source", Json{{"source", source}}).status, 200);
        ASSERT_TRUE(eventually([&] { return knows_its_encoders(*a_); }, 60s)) << a_->log_text();
        OpAnswer started = a_->op("start_recording", Json::object(), 30s);
        ASSERT_EQ(started.status, 200) << started.raw;
        set_ = string_field(field(a_->state(), "active_set"), "id").value_or("");
        ASSERT_FALSE(set_.empty());
        ASSERT_TRUE(eventually([&] { return field(capture(), "sharing") == Json(true); }, 30s))
            << capture().dump() << "\n" << a_->log_text();
    }
    // A's track folders of `series` in the set, one per part, in the order they began.
    std::vector<fs::path> tracks(const std::string& series) const {
        std::vector<fs::path> out;
        auto folder = room_path(a_->data_dir(), room_);
        if (!folder) return out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(*folder / "recordings" / set_ / a_->id(), ec))
            if (fs::exists(e.path() / series / "init.mp4")) out.push_back(e.path() / series);
        std::sort(out.begin(), out.end());
        return out;
    }
    bool recorded_for(double seconds, std::chrono::seconds limit) {
        return eventually(
            [&] {
                auto v = tracks("v");
                return !v.empty() && test::track_seconds(v.back(), "v") >= seconds;
            },
            limit, 1s);
    }
    std::vector<Json> own_records(std::string_view kind) const { return e2e::own_records(*a_, room_, kind); }
    void stop_recording() {
        EXPECT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
        EXPECT_TRUE(eventually([&] { return !own_records("rec_end").empty(); }, 30s)) << a_->log_text();
    }
    bool log_has(const std::string& text) const { return a_->log_text().find(text) != std::string::npos; }

    bool windowless_ = false;
    std::string screen_ = "1920x1080x24";
    std::unique_ptr<testing::Xvfb> x_;
    std::string display_;
    test::PulseServer pulse_{dir_.path / "pulse"};
    std::optional<JobChild> picture_;
    QvnProcess* a_ = nullptr;
    QvnProcess* b_ = nullptr;
    std::string room_, set_;
};

TEST_F(ScreenRecording, TheDisplayIsRecordedWithItsColoursMovementAndBothTones) {
    show_picture("Test game", 1920, 1080);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(pulse_.play("qvn_game", "0.5*sin(2*PI*1000*t)"), 0);
    ASSERT_GT(pulse_.play("qvn_voice", "0.5*sin(2*PI*440*t)"), 0);
    start_recording(Json{{"kind", "display"}, {"index", 1}});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(recorded_for(12, 90s)) << a_->log_text();
    stop_recording();

    // One picture part all through (a voice-only part may come first while the encoders are probed).
    const auto v = tracks("v");
    ASSERT_EQ(v.size(), 1u);
    const std::vector<fs::path> m = {v[0].parent_path() / "m"};
    const Frame early = frame_at(v[0], 4), late = frame_at(v[0], 4.5);
    bool near = false;
    const std::string colours = quadrant_text(early, near);
    EXPECT_TRUE(near) << colours;
    EXPECT_GT(square_row_change(early, late), 1.0) << "the square moves between frames";
    EXPECT_NEAR(test::median_tone_hz(v[0]), 1000.0, 10.0);
    EXPECT_NEAR(test::median_tone_hz(m[0]), 440.0, 4.4);
    EXPECT_NEAR(test::ebur128_lufs(test::track_stream(v[0]) + " | ffmpeg -nostats -i - -map 0:a:0"), tone_lufs(1000), 1.0);
    EXPECT_NEAR(test::ebur128_lufs(test::track_stream(m[0]) + " | ffmpeg -nostats -i - -map 0:a:0"), tone_lufs(440), 1.0);
}

TEST_F(ScreenRecording, AWindowIsRecordedWithOnlyItsOwnTone) {
    // The window's program starts the 1 kHz tone as its child; another program plays 300 Hz.
    const std::string tone = "ffmpeg -v error -nostdin -re -f lavfi -i 'aevalsrc=0.5*sin(2*PI*1000*t):s=48000' -f pulse "
                             "-buffer_duration 40 -device qvn_game 'game tone' & ";
    std::string with_server = "PULSE_SERVER=" + test::quoted(pulse_.address()) + " " + tone;
    show_picture("Windowed game", 960, 540, with_server);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(pulse_.play("qvn_game", "0.5*sin(2*PI*300*t)"), 0);
    start_recording(Json{{"kind", "window"}, {"exe", "ffplay"}, {"title", "Windowed game"}});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(string_field(field(capture(), "source"), "title"), std::string("Windowed game")) << capture().dump();
    EXPECT_TRUE(recorded_for(8, 90s)) << a_->log_text();
    stop_recording();

    const auto v = tracks("v");
    ASSERT_EQ(v.size(), 1u);
    bool near = false;
    const std::string colours = quadrant_text(frame_at(v[0], 3), near);
    EXPECT_TRUE(near) << colours;
    EXPECT_NEAR(test::median_tone_hz(v[0]), 1000.0, 10.0) << "the window's own tone, not the other program's";
}

// A small screen: the capture rate must be good before the server goes, even on a loaded machine.
class LostDisplayRecording : public ScreenRecording {
protected:
    LostDisplayRecording() {
        windowless_ = true;
        screen_ = "640x360x24";
    }
};

TEST_F(LostDisplayRecording, AKilledXServerEndsTheGamePartAndANewOneBringsThePicturesBack) {
    show_picture("Test game", 640, 360);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(pulse_.play("qvn_voice", "0.5*sin(2*PI*440*t)"), 0);
    start_recording(Json{{"kind", "display"}, {"index", 1}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(recorded_for(6, 60s)) << a_->log_text();
    // The rate can only fall from a good one: the last 5 s recorded must hold about 26 new
    // pictures a second (a loaded machine may never get there, and then no line is due).
    int distinct = 0;
    const bool good_rate = eventually(
        [&] {
            distinct = distinct_frames(tracks("v").back(), 5);
            return distinct >= 130;
        },
        60s, 1s);

    x_->kill_now(true);
    terminate_job(*picture_);
    picture_.reset();
    EXPECT_TRUE(eventually(
        [&] {
            const Json c = capture();
            return field(c, "source_lost") == Json(true) && field(c, "sharing") == Json(false) &&
                   field(c, "working") == Json(true);
        },
        30s))
        << capture().dump() << "\n" << a_->log_text();
    EXPECT_TRUE(eventually([&] { return log_has("what is captured changed"); }, 10s)) << a_->log_text();
    if (good_rate)
        EXPECT_TRUE(eventually([&] { return log_has("capture rate fell from "); }, 30s)) << a_->log_text();
    else
        std::cout << "the capture never reached a good rate here (" << distinct
                  << " new pictures in 5 s); its fall is not checked\n";
    // The voice goes on in a part of its own.
    EXPECT_TRUE(eventually([&] { return tracks("m").size() >= 2; }, 30s)) << a_->log_text();
    EXPECT_EQ(tracks("v").size(), 1u) << "the voice-only part has no picture";

    // A new server on the display: the pictures are back within 5 s.
    x_ = std::make_unique<testing::Xvfb>(screen_, display_);
    ASSERT_EQ(x_->display(), display_);
    EXPECT_TRUE(eventually([&] { return field(capture(), "sharing") == Json(true); }, 5s))
        << capture().dump() << "\n" << a_->log_text();
    EXPECT_TRUE(eventually([&] { return tracks("v").size() == 2; }, 30s)) << a_->log_text();
    stop_recording();

    // The game part ended whole: each piece reads after the init segment, none is left unfinished,
    // and the whole track decodes.
    const auto v = tracks("v");
    ASSERT_GE(v.size(), 1u);
    EXPECT_GE(test::track_seconds(v[0], "v"), 3.0);
    const std::string pieces = test::run_shell(
        "cd " + test::quoted(v[0]) +
        " && for p in 0*.m4s; do e=$(cat init.mp4 \"$p\" | ffprobe -v error -show_entries packet=pts_time -of csv=p=0 - "
        "2>&1 >/dev/null) && [ -z \"$e\" ] || echo \"$p: $e\"; done; ls *.part 2>/dev/null");
    EXPECT_EQ(pieces, "") << "pieces that do not read, or were left unfinished";
    const std::string errors = test::run_shell(test::track_stream(v[0]) + " | ffmpeg -v error -i - -f null - 2>&1");
    EXPECT_EQ(errors, "");
}

TEST_F(ScreenRecording, AnEncoderThatStopsAnsweringIsStoppedAndReplacedOneQualityLower) {
    show_picture("Test game", 1920, 1080);
    ASSERT_FALSE(HasFatalFailure());
    start_recording(Json{{"kind", "display"}, {"index", 1}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(recorded_for(2, 60s)) << a_->log_text();
    const Json quality = field(capture(), "quality");

    // A's encoder: its ffmpeg child that writes the picture track.
    pid_t encoder = -1;
    for (const auto& [pid, name] : list_processes()) {
        if (name != "ffmpeg") continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        int parent = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 2, "%*c %d", &parent) == 1 &&
            parent == a_->pid())
            encoder = static_cast<pid_t>(pid);
    }
    ASSERT_GT(encoder, 0);
    ::kill(encoder, SIGSTOP);
    const bool stopped_line = eventually([&] { return log_has("produced nothing for 10 s, stopping it"); }, 40s, 200ms);
    ::kill(encoder, SIGCONT);  // if A has not ended it by then
    EXPECT_TRUE(stopped_line) << a_->log_text();
    EXPECT_TRUE(eventually(
        [&] {
            const Json c = capture();
            const Json q = field(c, "quality");
            return field(c, "sharing") == Json(true) &&
                   (field(q, "id") != field(quality, "id") || field(q, "kbps") < field(quality, "kbps"));
        },
        40s))
        << quality.dump() << " " << capture().dump() << "\n" << a_->log_text();
    EXPECT_TRUE(eventually([&] { return tracks("v").size() >= 2; }, 30s)) << a_->log_text();
    stop_recording();
}

TEST_F(ScreenRecording, AStoppedFullScreenWindowInFrontShowsStalledAndFrozenUntilItGoesOn) {
    QVN_NEED_TOOL(test::on_path("xprop"), "xprop");
    show_picture("Test game", 1920, 1080);
    ASSERT_FALSE(HasFatalFailure());
    // No window manager runs here: the test names the window in front as one would.
    const std::string id = test::run_shell("DISPLAY=" + display_ + " xdotool search --name 'Test game' 2>/dev/null | head -n 1");
    ASSERT_FALSE(id.empty());
    test::run_shell("DISPLAY=" + display_ + " xprop -root -f _NET_ACTIVE_WINDOW 32i -set _NET_ACTIVE_WINDOW " +
                    std::to_string(std::stoul(id)) + " 2>&1");
    start_recording(Json{{"kind", "window"}, {"exe", "ffplay"}, {"title", "Test game"}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(recorded_for(2, 60s)) << a_->log_text();
    EXPECT_EQ(field(capture(), "stalled"), Json(false));

    ::kill(picture_->pid(), SIGSTOP);
    const bool frozen = eventually(
        [&] {
            const Json c = capture();
            return field(c, "stalled") == Json(true) && field(c, "frozen") == Json(true);
        },
        30s, 200ms);
    const Json seen = capture();
    ::kill(picture_->pid(), SIGCONT);
    EXPECT_TRUE(frozen) << seen.dump() << "\n" << a_->log_text();
    EXPECT_TRUE(log_has("the captured window stopped updating: no frame used for 5 s")) << a_->log_text();
    EXPECT_TRUE(eventually(
        [&] {
            const Json c = capture();
            return field(c, "stalled") == Json(false) && field(c, "frozen") == Json(false);
        },
        30s, 200ms))
        << capture().dump();
    EXPECT_TRUE(eventually([&] { return log_has("the captured window is updating again after"); }, 10s)) << a_->log_text();
    stop_recording();
}

}  // namespace
}  // namespace qvn::e2e
