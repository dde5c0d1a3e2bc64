// Real sound between two qvn in one room: A records its microphone from a PulseAudio server that
// the test starts ("real_capture"), the test plays tones into it, and B's own state shows whether
// A speaks and how loud A's microphone is. Afterwards A's voice track holds the tone, its
// loudness and the pieces' "lus". A sound server that dies mid-recording leaves silence in the
// recording without a gap, and a new one brings the sound back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "e2e/qvn_process.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "support/media_tools.hpp"
#include "support/pulse_server.hpp"
#include "support/tools.hpp"

namespace qvn::e2e {
namespace {

const Json speaking_tone = Json{{"level", 0.9}, {"muted", false}, {"found", true}};

// What `pc`'s own state shows of member `id`: {"speaking", "mic"}.
Json member_view(const QvnProcess& pc, const std::string& id) {
    Json state = pc.state();
    const Json* p = peer_in(state, id);
    if (!p) return nullptr;
    return Json{{"speaking", field(*p, "speaking")}, {"mic", field(*p, "mic")}};
}

// The voice track folders of `pc`'s part of `set`, one per capture.
std::vector<fs::path> voice_folders(const QvnProcess& pc, const std::string& room, const std::string& set) {
    std::vector<fs::path> out;
    auto folder = room_path(pc.data_dir(), room);
    if (!folder) return out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*folder / "recordings" / set / pc.id(), ec))
        if (fs::exists(e.path() / "m" / "init.mp4")) out.push_back(e.path() / "m");
    return out;
}

// The piece numbers of a track folder, in rising order.
std::vector<uint32_t> piece_numbers(const fs::path& folder) {
    std::vector<uint32_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() == 10 && name.ends_with(".m4s")) out.push_back(static_cast<uint32_t>(std::stoul(name.substr(0, 6))));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The track's sound as 16-bit mono at 48 kHz.
std::vector<int16_t> decoded(const fs::path& folder) {
    const std::string pcm = test::run_shell(test::track_stream(folder) +
                                            " | ffmpeg -v error -i - -map 0:a:0 -ac 1 -ar 48000 -f s16le - 2>/dev/null");
    std::vector<int16_t> out(pcm.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

// Stretches of 100 ms by their peak: loud (the 0.5 tone), quiet (the 0.01 tone) or silent.
struct Stretches {
    std::vector<char> kinds;  // 'L', 'q', '0', or '?' between them
    size_t count(char k) const { return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), k)); }
};
Stretches stretches(const std::vector<int16_t>& pcm) {
    Stretches s;
    for (size_t at = 0; at + 4800 <= pcm.size(); at += 4800) {
        int peak = 0;
        for (size_t i = at; i < at + 4800; ++i) peak = std::max(peak, std::abs(int(pcm[i])));
        const double p = peak / 32768.0;
        s.kinds.push_back(p > 0.4 ? 'L' : (p > 0.005 && p < 0.02) ? 'q' : p < 0.0005 ? '0' : '?');
    }
    return s;
}

// The rate of the loud stretches by rising zero crossings: the median over spans of 500 ms inside
// them, so that a span the recorder had to pad under load does not count.
double loud_hz(const std::vector<int16_t>& pcm, const Stretches& s) {
    std::vector<double> rates;
    size_t run = 0;  // interior loud windows in a row, up to the current one
    for (size_t k = 1; k + 1 < s.kinds.size(); ++k) {
        const bool interior = s.kinds[k - 1] == 'L' && s.kinds[k] == 'L' && s.kinds[k + 1] == 'L';
        run = interior ? run + 1 : 0;
        if (run < 5) continue;
        run = 0;
        const size_t from = (k - 4) * 4800, to = (k + 1) * 4800;
        size_t crossings = 0;
        for (size_t i = from + 1; i < to; ++i) crossings += pcm[i - 1] < 0 && pcm[i] >= 0;
        rates.push_back(double(crossings) * 48000.0 / double(to - from - 1));
    }
    if (rates.empty()) return 0;
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

class Sound : public JoinedRoomTest {
protected:
    Sound() : JoinedRoomTest("qvn-e2e-sound") {}
    void SetUp() override {
        QVN_NEED_TOOL(static_cast<bool>(require_ffmpeg()) && test::pulse_tools_present(), "ffmpeg or pulseaudio");
        ASSERT_TRUE(pulse_.start()) << pulse_.failure();
        pc_env_ = pulse_.client_env();
        JoinedRoomTest::SetUp();
        if (HasFatalFailure()) return;
        std::ofstream(a_->data_dir() / "real_capture") << "";
    }
    // A records its microphone "qvn_mic", as its list names it, unmuted.
    void a_records_the_microphone() {
        ASSERT_EQ(a_->op("set_mix", Json{{"kind", "mic"}, {"volume", 1.0}, {"muted", false}}).status, 200);
        Json mics;
        ASSERT_TRUE(eventually(
            [&] {
                mics = a_->op("list_mics").body;
                return mics.is_array() && !mics.empty();
            },
            10s))
            << mics.dump();
        std::string id;
        for (const Json& m : mics)
            if (string_field(m, "id") == std::string("qvn_mic")) id = "qvn_mic";
        ASSERT_EQ(id, "qvn_mic") << mics.dump();
        ASSERT_EQ(a_->op("set_mic", Json{{"id", id}}).status, 200);
        ASSERT_TRUE(eventually([&] { return knows_its_encoders(*a_); }, 60s)) << a_->log_text();  // one part
        OpAnswer started = a_->op("start_recording", Json::object(), 30s);
        ASSERT_EQ(started.status, 200) << started.raw;
        started_at_ = std::chrono::steady_clock::now();
        set_ = string_field(field(a_->state(), "active_set"), "id").value_or("");
        ASSERT_FALSE(set_.empty());
        // A's microphone is found, and B hears so.
        ASSERT_TRUE(eventually([&] { return field(field(member_view(*b_, a_->id()), "mic"), "found") == Json(true); }, 15s))
            << member_view(*b_, a_->id()).dump() << "\n" << a_->log_text();
    }
    bool b_shows_a(bool speaking, const Json& mic, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                Json v = member_view(*b_, a_->id());
                return field(v, "speaking") == Json(speaking) && field(v, "mic") == mic;
            },
            limit, 20ms);
    }
    // A stops; its voice track folder once the part has ended.
    fs::path stop_and_get_voice() {
        EXPECT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
        EXPECT_TRUE(eventually([&] { return !own_records(*a_, room_, "rec_end").empty(); }, 20s)) << a_->log_text();
        auto folders = voice_folders(*a_, room_, set_);
        EXPECT_EQ(folders.size(), 1u) << "one part all through";
        return folders.empty() ? fs::path() : folders.front();
    }
    std::vector<Json> voice_segs() const {
        std::vector<Json> out;
        for (const Json& r : own_records(*a_, room_, "seg"))
            if (r["series"] == "m" && r["set"] == set_) out.push_back(r);
        return out;
    }

    test::PulseServer pulse_{dir_.path / "pulse"};
    std::string set_;
    std::chrono::steady_clock::time_point started_at_;
};

TEST_F(Sound, MembersSeeWhoSpeaksAndTheRecordingCarriesTheTone) {
    a_records_the_microphone();
    ASSERT_FALSE(HasFatalFailure());

    // The tone: within a second of being heard (the player itself takes a moment to start).
    const pid_t loud = pulse_.play("qvn_voice", "0.5*sin(2*PI*440*t)");
    ASSERT_GT(loud, 0);
    ASSERT_TRUE(b_shows_a(true, speaking_tone, 2s)) << member_view(*b_, a_->id()).dump();
    // A stretch of tone for the recording: a second more than the 2 s checked below, since the
    // player's start and its stop's cut-off both shorten what the capture gets.
    std::this_thread::sleep_for(3s);
    pulse_.stop_player(loud);
    EXPECT_TRUE(b_shows_a(false, Json{{"level", 0.0}, {"muted", false}, {"found", true}}, 1s))
        << member_view(*b_, a_->id()).dump();

    // A quiet microphone is not speaking, but its level shows.
    const pid_t quiet = pulse_.play("qvn_voice", "0.01*sin(2*PI*440*t)");
    EXPECT_TRUE(b_shows_a(false, Json{{"level", 0.3}, {"muted", false}, {"found", true}}, 2s))
        << member_view(*b_, a_->id()).dump();
    const auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < quiet_until) {
        ASSERT_EQ(field(member_view(*b_, a_->id()), "speaking"), Json(false));
        std::this_thread::sleep_for(50ms);
    }
    pulse_.stop_player(quiet);

    // Muted: the members see it, and the recording gets silence.
    ASSERT_EQ(a_->op("set_mix", Json{{"kind", "mic"}, {"volume", 1.0}, {"muted", true}}).status, 200);
    const pid_t muted = pulse_.play("qvn_voice", "0.5*sin(2*PI*440*t)");
    EXPECT_TRUE(b_shows_a(false, Json{{"level", 0.0}, {"muted", true}, {"found", true}}, 1s))
        << member_view(*b_, a_->id()).dump();
    std::this_thread::sleep_for(3s);
    pulse_.stop_player(muted);

    const fs::path voice = stop_and_get_voice();
    ASSERT_FALSE(voice.empty());
    const std::vector<int16_t> pcm = decoded(voice);
    const Stretches s = stretches(pcm);
    const std::string kinds(s.kinds.begin(), s.kinds.end());
    EXPECT_GE(s.count('L'), 20u) << kinds;
    EXPECT_GE(s.count('q'), 12u) << kinds;
    EXPECT_NEAR(loud_hz(pcm, s), 440.0, 4.4) << kinds;
    // The muted stretch is silence up to the end.
    const size_t last_quiet = kinds.rfind('q');
    ASSERT_NE(last_quiet, std::string::npos);
    const std::string after = kinds.substr(last_quiet + 1);
    // The part's last fragment may end before the stop: at least a second of the muted tone is in.
    EXPECT_GE(after.size(), 12u) << kinds;
    EXPECT_EQ(after.find_first_not_of('0', 2), std::string::npos) << "after the quiet tone: " << after;

    // Loudness: the recording against the tone itself (both channels), and the pieces' values.
    const double tone = test::ebur128_lufs("ffmpeg -nostats -f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000' -t 5");
    const double recorded = test::ebur128_lufs(test::track_stream(voice) + " | ffmpeg -nostats -i -");
    EXPECT_NEAR(recorded, tone, 1.0);
    std::vector<int64_t> lus;
    for (const Json& seg : voice_segs())
        if (seg.contains("lus"))
            for (const Json& v : seg["lus"]) lus.push_back(v.get<int64_t>());
    const size_t tone_values = static_cast<size_t>(std::count_if(lus.begin(), lus.end(), [](int64_t v) { return v >= -7 && v <= -5; }));
    const size_t quiet_values = static_cast<size_t>(std::count_if(lus.begin(), lus.end(), [](int64_t v) { return v >= -43 && v <= -37; }));
    // One value every 100 ms of the tone; a stretch's first windows hold silence too.
    EXPECT_GE(tone_values + 5, s.count('L')) << kinds;
    // Edges give a few values in between; the muted stretch gives none.
    EXPECT_LE(lus.size(), tone_values + quiet_values + 12);
    EXPECT_LE(lus.size(), s.count('L') + s.count('q') + s.count('?') + 12) << "no values for silence";
}

TEST_F(Sound, ALostSoundServerLeavesSilenceWithoutAGapAndANewOneBringsTheSoundBack) {
    a_records_the_microphone();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(pulse_.play("qvn_voice", "0.5*sin(2*PI*440*t)"), 0);
    ASSERT_TRUE(b_shows_a(true, speaking_tone, 2s)) << member_view(*b_, a_->id()).dump();

    pulse_.kill();
    auto missing = [&] { return field(field(a_->state(), "capture"), "missing"); };
    auto no_mic = [&] {
        const Json m = missing();
        return m.is_array() && std::count(m.begin(), m.end(), Json("no_mic")) > 0;
    };
    EXPECT_TRUE(eventually(no_mic, 3s)) << missing().dump();
    EXPECT_TRUE(b_shows_a(false, Json{{"level", 0.0}, {"muted", false}, {"found", false}}, 3s))
        << member_view(*b_, a_->id()).dump();
    std::this_thread::sleep_for(3s);

    // A new server on the same socket.
    ASSERT_TRUE(pulse_.start()) << pulse_.failure();
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_GT(pulse_.play("qvn_voice", "0.5*sin(2*PI*440*t)"), 0);
    EXPECT_TRUE(b_shows_a(true, speaking_tone, 6s)) << member_view(*b_, a_->id()).dump() << "\n" << a_->log_text();
    EXPECT_LE(std::chrono::steady_clock::now() - restarted, 6s);
    std::this_thread::sleep_for(1s);

    const int64_t stopped_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    const fs::path voice = stop_and_get_voice();
    ASSERT_FALSE(voice.empty());
    const std::vector<uint32_t> numbers = piece_numbers(voice);
    ASSERT_FALSE(numbers.empty());
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1) << "no gap in the pieces";
    // The server was gone for over three seconds: a track without the silence would be that much
    // shorter than the time from its first piece to the stop. The last fragment may end up to a
    // second before the stop.
    int64_t first_us = INT64_MAX;
    for (const Json& seg : voice_segs())
        if (auto t = int_field(seg, "t_us")) first_us = std::min(first_us, *t);
    ASSERT_NE(first_us, INT64_MAX);
    const double wall = double(stopped_us - first_us) / 1e6;
    const double track = test::track_seconds(voice, "a");
    EXPECT_GT(track, wall - 1.5);
    EXPECT_LT(track, wall + 0.5);
}

}  // namespace
}  // namespace qvn::e2e
