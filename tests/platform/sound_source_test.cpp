// The sound server's source against a PulseAudio server of the test's own: the microphone list,
// a microphone by name or the default, the game sound of one process tree against the whole
// PC's, and a server that goes away. Tones are told apart by their rate (zero crossings).

#include "platform/sound_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

struct Heard {
    double hz = 0;
    float peak = 0;     // the median of the sounding blocks' peaks
    float loudest = 0;  // the largest sample of all
};

// What `stream` delivers over `span` (the left channel): its rate and peak. With `await_sound`,
// the span starts 200 ms after the first sound (a player takes a moment to start), at most 5 s on.
Result<Heard> listen(SoundStream& stream, std::chrono::milliseconds span, bool await_sound = true) {
    std::vector<uint8_t> queue;
    std::vector<float> left;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> from;
    if (!await_sound) from = Clock::now();
    const auto give_up = Clock::now() + 5s;
    while (from ? Clock::now() < *from + span : Clock::now() < give_up) {
        if (Status ok = stream.read(queue, 20ms); !ok) return error(ok.error());
        const size_t whole = queue.size() / 8 * 8;
        for (size_t at = 0; at < whole; at += 8) {
            float l;
            std::memcpy(&l, queue.data() + at, 4);
            if (!from && std::fabs(l) > 0.01f) from = Clock::now() + 200ms;
            if (from && Clock::now() >= *from) left.push_back(l);
        }
        queue.erase(queue.begin(), queue.begin() + static_cast<ptrdiff_t>(whole));
    }
    // By 10 ms blocks: a player starved under load leaves silent stretches, and the edges around
    // them may overshoot or jump in phase, so only whole sounding blocks count (no run of 0.5 ms
    // near zero; the tone crosses zero far faster), the peak is their median and the rate comes
    // from the median time between rising zero crossings, which a few broken periods cannot move.
    Heard heard;
    std::vector<float> peaks;
    std::vector<double> periods;
    std::optional<double> last_rise;
    for (size_t at = 0; at + 480 <= left.size(); at += 480) {
        float peak = 0;
        size_t quiet_run = 0, longest_quiet = 0;
        for (size_t i = at; i < at + 480; ++i) {
            const float a = std::fabs(left[i]);
            peak = std::max(peak, a);
            heard.loudest = std::max(heard.loudest, a);
            quiet_run = a < 0.02f ? quiet_run + 1 : 0;
            longest_quiet = std::max(longest_quiet, quiet_run);
        }
        if (peak < 0.05f || longest_quiet >= 24) {
            last_rise.reset();
            continue;
        }
        peaks.push_back(peak);
        for (size_t i = std::max<size_t>(at, 1); i < at + 480; ++i) {
            if (!(left[i - 1] < 0 && left[i] >= 0)) continue;
            const double rise = double(i - 1) + double(-left[i - 1]) / double(left[i] - left[i - 1]);
            if (last_rise) periods.push_back(rise - *last_rise);
            last_rise = rise;
        }
    }
    if (!periods.empty()) {
        std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
        heard.hz = 48000.0 / periods[periods.size() / 2];
    }
    if (!peaks.empty()) {
        std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
        heard.peak = peaks[peaks.size() / 2];
    }
    return heard;
}

class PulseSource : public ::testing::Test {
protected:
    void SetUp() override {
        QVN_NEED_TOOL(test::pulse_tools_present(), "pulseaudio, pactl or ffmpeg");
        ASSERT_TRUE(server_.start()) << server_.failure();
        ::setenv("PULSE_SERVER", server_.address().c_str(), 1);
        source_ = make_pulse_sound_source();
    }
    void TearDown() override { ::unsetenv("PULSE_SERVER"); }

    test::TempDir dir_{"qvn-pulse"};
    test::PulseServer server_{dir_.path / "pulse"};
    std::shared_ptr<SoundSource> source_;
};

TEST_F(PulseSource, TheMicrophonesAreTheSourcesThatMonitorNothing) {
    auto mics = source_->list_mics();
    ASSERT_TRUE(mics) << mics.error();
    ASSERT_EQ(mics->size(), 1u);
    EXPECT_EQ((*mics)[0].id, "qvn_mic");
    EXPECT_FALSE((*mics)[0].name.empty());
    EXPECT_TRUE((*mics)[0].is_default);
}

TEST_F(PulseSource, AMicrophoneByNameOrTheDefaultHearsItsInput) {
    ASSERT_GT(server_.play("qvn_voice", "0.5*sin(2*PI*440*t)"), 0);
    for (const char* id : {"qvn_mic", "", "no_such_source"}) {
        auto mic = source_->open_mic(id);
        ASSERT_TRUE(mic) << id << ": " << mic.error();
        ASSERT_TRUE(mic->name.has_value()) << id;
        auto heard = listen(*mic->stream, 1000ms);
        ASSERT_TRUE(heard) << heard.error();
        EXPECT_NEAR(heard->hz, 440, 10) << id;
        EXPECT_NEAR(heard->peak, 0.5, 0.02) << id;
    }
}

TEST_F(PulseSource, AProcessTreeIsHeardAloneAndSelfHearsEveryPlayer) {
    const pid_t tree = server_.play("qvn_game", "0.5*sin(2*PI*440*t)", 0, true);
    ASSERT_GT(tree, 0);
    ASSERT_GT(server_.play("qvn_game", "0.3*sin(2*PI*1000*t)"), 0);
    // The tree's own player is its child: it is found by its parents.
    auto game = source_->open_app(AppSoundTarget{static_cast<uint32_t>(tree)});
    ASSERT_TRUE(game) << game.error();
    auto heard = listen(**game, 1000ms);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_NEAR(heard->hz, 440, 10);
    EXPECT_NEAR(heard->peak, 0.5, 0.02);

    auto all = source_->open_app(AppSoundTarget{});
    ASSERT_TRUE(all) << all.error();
    auto mixed = listen(**all, 1000ms);
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_GT(mixed->loudest, 0.7) << "both players at once";

    // A process that plays nothing (the sound server itself) opens all the same and stays silent.
    auto quiet = source_->open_app(AppSoundTarget{static_cast<uint32_t>(server_.pid())});
    ASSERT_TRUE(quiet) << quiet.error();
    auto none = listen(**quiet, 300ms, false);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->loudest, 0.0f);
}

TEST_F(PulseSource, AProcessTreeThatStartsPlayingLaterIsHeard) {
    // This test's process plays nothing yet; its player comes after the stream is open.
    auto game = source_->open_app(AppSoundTarget{static_cast<uint32_t>(::getpid())});
    ASSERT_TRUE(game) << game.error();
    ASSERT_GT(server_.play("qvn_game", "0.5*sin(2*PI*440*t)"), 0);
    auto heard = listen(**game, 1000ms);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_NEAR(heard->hz, 440, 10);
    EXPECT_NEAR(heard->peak, 0.5, 0.02);
}

TEST_F(PulseSource, ALostServerIsAReadError) {
    auto mic = source_->open_mic("");
    ASSERT_TRUE(mic) << mic.error();
    server_.kill();
    std::vector<uint8_t> queue;
    Status read;
    for (int i = 0; i < 100 && read; ++i) read = mic->stream->read(queue, 20ms);
    EXPECT_FALSE(read);
    EXPECT_FALSE(source_->open_mic(""));
    auto mics = source_->list_mics();
    EXPECT_FALSE(mics);
}

}  // namespace
}  // namespace qvn
