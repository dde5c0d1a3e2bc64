// The part supervisor on a test's clock and with a fake start: which change ends a part and with
// which reason, the 500 ms clock rule and the 30 s continuation at their edges, the back-off and
// the judgement of encoders that stop on their own.

#include "record/supervisor.hpp"

#include <gtest/gtest.h>

#include "record/recorder.hpp"
#include "record/log_fixture.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

constexpr int64_t start_us = 1'700'000'000'000'000;

// Stands in for everything the supervisor asks of the app, with plain fields a test sets: a clock,
// what is wanted, the picture source, the playable codecs, the session, the encoder and a scripted
// start failure. It also records each capture request, each ended part and the flags each stopper
// got.
class FakeNeeds final : public SupervisorNeeds {
public:
    explicit FakeNeeds(RecorderState& recorder) : recorder_(recorder) {}

    Instant t = MonoClock::now();
    int64_t corrected = start_us;
    // By default a non-voice capture of room "room" is wanted.
    std::optional<WantedCapture> wanted = WantedCapture{"room", false};
    std::optional<ScreenTarget> gfx;
    bool gfx_ok = true;
    std::vector<std::string> codecs{"h264"};
    bool session = true;
    EncoderChoice encoder{"libx264", "h264", 1.0};
    std::vector<std::string> broken;
    std::optional<std::string> start_error;
    std::vector<CaptureRequest> requests;
    std::vector<std::shared_ptr<CapturePart>> ended;
    std::vector<std::pair<bool, bool>> stop_flags;  // (kill now, may continue)

    // Both clocks move on together.
    void advance(std::chrono::microseconds d) {
        t += d;
        corrected += d.count();
    }
    // The stopper threads of ended parts are done.
    void finish_stoppers() {
        // Marks every stopper done; until then the supervisor starts no new part, as the tests
        // below show.
        recorder_.stoppers.with([](std::vector<StopperThread>& list) {
            for (auto& s : list) s.done->store(true);
        });
    }

    Instant now() override { return t; }
    int64_t corrected_now_us() override { return corrected; }
    std::optional<WantedCapture> wants_recording() override { return wanted; }
    std::optional<ScreenTarget> gfx_source() override { return gfx; }
    bool gfx_valid(const ScreenTarget&) override { return gfx_ok; }
    std::vector<std::string> codecs_all_can_play() override { return codecs; }
    bool in_recording_session() override { return session; }
    EncoderChoice pick_encoder(const std::vector<std::string>&) override { return encoder; }
    // Refuses libx264 and any name already marked, returning false. Any other name is added to
    // broken and gives true.
    bool mark_encoder_broken(const std::string& name) override {
        if (name == "libx264" || std::find(broken.begin(), broken.end(), name) != broken.end()) return false;
        broken.push_back(name);
        return true;
    }
    // Records the request first, then fails with start_error when it is set. Otherwise it builds a
    // part as a real start would: its capture id is the count of requests and its quality is the
    // one in effect. Its size follows the preset width unless it is voice only, and its time
    // anchor pairs the two clocks.
    Result<std::shared_ptr<CapturePart>> start_capture(CaptureRequest request) override {
        requests.push_back(request);
        if (start_error) return error(*start_error);
        auto part = std::make_shared<CapturePart>();
        part->room_id = request.room_id;
        part->capture_id = std::to_string(requests.size());
        part->voice_only = request.voice_only;
        part->continued = request.continuation.has_value();
        part->gfx = request.gfx;
        part->quality = quality_in_effect(recorder_);
        part->encoder = encoder.name;
        part->codec = encoder.codec;
        if (!request.voice_only) {
            const PictureSize s =
                part_picture_size(request.source_width, request.source_height, preset_width(part->quality));
            part->width = s.width;
            part->height = s.height;
        }
        part->set_time_anchor(TimeAnchor{t, corrected});
        return part;
    }
    void start_stopper(std::shared_ptr<CapturePart> part, bool kill_now, bool may_continue) override {
        ended.push_back(part);
        stop_flags.emplace_back(kill_now, may_continue);
        StopperThread stopper;  // running until finish_stoppers
        recorder_.stoppers.with([&](std::vector<StopperThread>& list) { list.push_back(std::move(stopper)); });
    }

private:
    RecorderState& recorder_;
};

class Supervisor : public test::LoggedTest {
protected:

    // One supervisor pass with the picture size the source reports, 1280 × 720 unless given;
    // nullopt means no picture. Returns the live part or null.
    std::shared_ptr<CapturePart> tick(std::optional<PictureSize> size = PictureSize{1280, 720}) {
        return part_supervisor(recorder_, needs_, size);
    }
    // A game part of 1280 x 720 that has started.
    std::shared_ptr<CapturePart> live_game_part() {
        auto part = tick();
        EXPECT_TRUE(part);
        return part;
    }
    // Looks for a stop reason in the log text.
    bool stopped_with(const std::string& reason) const {
        return log_text().find("stopped: " + reason) != std::string::npos;
    }

    RecorderState recorder_;
    FakeNeeds needs_{recorder_};
};

// A drift of exactly half a second either way leaves the part running, while 500,001 µs either way
// ends it. Only a drift strictly above 500,000 µs counts. Each drift runs on its own recorder and
// fake.
TEST_F(Supervisor, TheClockCountsAsSetOnlyBeyondHalfASecondOfDrift) {
    for (int64_t drift : {500'000, -500'000, 500'001, -500'001}) {
        RecorderState recorder;
        FakeNeeds needs(recorder);
        auto part = part_supervisor(recorder, needs, PictureSize{1280, 720});
        ASSERT_TRUE(part);
        needs.advance(10s);
        needs.corrected += drift;
        auto after = part_supervisor(recorder, needs, PictureSize{1280, 720});
        const bool restarted = std::llabs(drift) > 500'000;
        EXPECT_EQ(after == nullptr, restarted) << drift;
        EXPECT_EQ(needs.ended.size(), restarted ? 1u : 0u) << drift;
    }
    EXPECT_TRUE(stopped_with("the clock was set"));
}

// The continuation's second field lies ended_ago_us before the corrected now. 29.9 s in the same
// room gives a continued request; exactly 30 s, or another room, does not. Either way the
// supervisor takes the continuation out of the recorder.
TEST_F(Supervisor, ALastCaptureEndedUnder30SecondsAgoIsContinued) {
    struct Case {
        int64_t ended_ago_us;
        std::string room;
        bool continued;
    };
    for (const Case& c : {Case{29'900'000, "room", true}, Case{30'000'000, "room", false},
                          Case{29'900'000, "other", false}}) {
        RecorderState recorder;
        FakeNeeds needs(recorder);
        recorder.continuation.set(Continuation{c.room, needs.corrected - c.ended_ago_us, needs.corrected - 1'000});
        ASSERT_TRUE(part_supervisor(recorder, needs, PictureSize{1280, 720}));
        ASSERT_EQ(needs.requests.size(), 1u);
        EXPECT_EQ(needs.requests[0].continuation.has_value(), c.continued) << c.ended_ago_us << " " << c.room;
        EXPECT_FALSE(recorder.continuation.get()) << "the record is taken either way";
    }
}

// A voice-only part survives a lower quality, another encoder, the end of the session and a
// picture appearing. It ends only when a picture capture is wanted instead.
TEST_F(Supervisor, AVoiceOnlyPartIgnoresQualityEncoderAndSizeButNotAPicture) {
    needs_.wanted = WantedCapture{"room", true};
    auto part = tick(std::nullopt);
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->voice_only);
    recorder_.quality.set("light");
    needs_.encoder = {"h264_nvenc", "h264", 1.0};
    needs_.session = false;
    EXPECT_EQ(tick(PictureSize{2560, 1440}), part);
    needs_.wanted = WantedCapture{"room", false};
    EXPECT_EQ(tick(PictureSize{2560, 1440}), nullptr);
    EXPECT_TRUE(stopped_with("what is captured changed"));
}

// In a session the part keeps running through a quality change and a size change. When the session
// ends, the quality differs from the part's high, so the part ends. The next part starts only once
// the stoppers finish and takes the light width: 1280 × 720 becomes 960 × 540. Outside a session a
// size change ends it.
TEST_F(Supervisor, ASessionKeepsItsPartThroughQualityAndSizeChanges) {
    auto part = live_game_part();
    recorder_.quality.set("light");
    EXPECT_EQ(tick(PictureSize{1000, 1000}), part);
    needs_.session = false;
    EXPECT_EQ(tick(PictureSize{1280, 720}), nullptr);
    EXPECT_TRUE(stopped_with("the quality changed"));

    needs_.finish_stoppers();
    auto standby = tick(PictureSize{1280, 720});  // light: 960 x 540
    ASSERT_TRUE(standby);
    EXPECT_EQ(standby->width, 960u);
    EXPECT_EQ(tick(PictureSize{1000, 1000}), nullptr);
    EXPECT_TRUE(stopped_with("the picture size changed"));
}

// In a session the part keeps h264 while h264 stays among the playable codecs, even though the
// picked encoder is now hevc. Once h264 drops out, the part ends.
TEST_F(Supervisor, InASessionTheEncoderChangesOnlyWhenItsCodecIsNoLongerPlayable) {
    auto part = live_game_part();
    needs_.encoder = {"hevc_nvenc", "hevc", 0.7};
    needs_.codecs = {"hevc", "h264"};
    EXPECT_EQ(tick(), part);
    needs_.codecs = {"hevc"};
    EXPECT_EQ(tick(), nullptr);
    EXPECT_TRUE(stopped_with("the encoder changed"));
}

// Each failed start sets the status with the wait, doubling from 1 to 16 s and holding at 30 s. A
// tick 1 ms before the wait ends does not try; the tick at the full wait, at the top of the next
// round, does.
TEST_F(Supervisor, FailedStartsBackOffUpTo30Seconds) {
    needs_.start_error = "ffmpeg is not installed yet";
    for (const char* wait : {"1", "2", "4", "8", "16", "30", "30"}) {
        EXPECT_EQ(tick(), nullptr);
        EXPECT_EQ(recorder_.status.get(), std::string("Capture problem: ffmpeg is not installed yet. Retrying in ") + wait + " s.");
        const size_t tries = needs_.requests.size();
        needs_.advance(std::chrono::seconds(std::stoi(wait)) - 1ms);
        EXPECT_EQ(tick(), nullptr);
        EXPECT_EQ(needs_.requests.size(), tries) << "no start before the wait is over";
        needs_.advance(1ms);
    }
}

// The helper starts a part, lets it run for the given time and ends its encoder. Two 5 s failures
// followed by a 120 s run reset the count: the 120 s part counts as the first failure, with a 1 s
// back-off. Two more short failures make three in a row. h264_nvenc is then marked broken, the
// switch is logged and the back-off restarts with problem_count 1.
TEST_F(Supervisor, AnEncoderIsSwitchedAfterThreeFailuresInARowNotAfterAPartThatRanWell) {
    needs_.encoder = {"h264_nvenc", "h264", 1.0};
    auto fail = [&](std::chrono::seconds ran) {
        // Earlier parts' stoppers must be done before a new part can start.
        needs_.finish_stoppers();
        auto part = live_game_part();
        {
            std::lock_guard g(part->timing.lock);
            part->timing.value.started = needs_.t;
        }
        needs_.advance(ran);
        part->encoder_ended = true;
        EXPECT_EQ(tick(), nullptr);
        // 40 s is beyond the 30 s longest wait, so the next start is not held back.
        needs_.advance(40s);  // past any back-off
    };
    fail(5s);
    fail(5s);
    fail(120s);  // it had run well: the count starts again
    EXPECT_EQ(recorder_.failed_encoder.get(), (FailedEncoder{"h264_nvenc", 1}));
    EXPECT_TRUE(needs_.broken.empty());
    EXPECT_EQ(recorder_.status.get(), "Capture problem: the video encoder stopped. Retrying in 1 s.");
    fail(5s);
    fail(5s);
    EXPECT_EQ(needs_.broken, std::vector<std::string>{"h264_nvenc"});
    EXPECT_NE(log_text().find("h264_nvenc failed 3 times, switching to the next encoder"), std::string::npos);
    EXPECT_EQ(recorder_.problem_count.load(), 1u) << "the switch starts the back-off again";
    EXPECT_TRUE(stopped_with("the encoder ended"));
}

// Stepping down moves the quality from high to standard. An encoder that ended and fell behind
// stops with its own reason and sets no status, and its stopper kills at once without continuing.
// The next part starts at once, without back-off, at standard.
TEST_F(Supervisor, AnEncoderThatFellBehindIsReplacedAtOnceAtTheLowerQuality) {
    auto part = live_game_part();
    EXPECT_EQ(part->quality, "high");
    step_down_quality(recorder_, *part);
    part->fell_behind = true;
    part->encoder_ended = true;
    EXPECT_EQ(tick(), nullptr);
    EXPECT_TRUE(stopped_with("the encoder fell behind"));
    EXPECT_EQ(recorder_.status.get(), "");
    EXPECT_EQ(needs_.stop_flags.back(), std::make_pair(true, false));
    needs_.finish_stoppers();
    auto next = tick();
    ASSERT_TRUE(next) << "no back-off";
    EXPECT_EQ(next->quality, "standard");
}

// A running stopper of an ended part blocks any new start, even 80 s later, so there is still one
// request in all. Once the stopper is done a part starts, and the done stopper is removed from the
// list.
TEST_F(Supervisor, NoNewPartWhileTheOldOnesFfmpegRuns) {
    auto part = live_game_part();
    part->encoder_ended = true;
    needs_.advance(40s);
    EXPECT_EQ(tick(), nullptr);
    needs_.advance(40s);
    EXPECT_EQ(tick(), nullptr);
    EXPECT_EQ(needs_.requests.size(), 1u);
    needs_.finish_stoppers();
    EXPECT_TRUE(tick());
    EXPECT_TRUE(recorder_.stoppers.with([](const std::vector<StopperThread>& list) { return list.empty(); }))
        << "finished stoppers are let go";
}

// With a display as the picture source, the part captures through ffmpeg. When that encoder ends,
// "gfxcapture" is marked broken and the switch to capture in the app is logged. The stopper kills
// at once and may continue, and no back-off status is set.
TEST_F(Supervisor, FfmpegsOwnCaptureThatFailsIsNotUsedAgainAndMayBeContinued) {
    needs_.gfx = ScreenTarget{GfxSourceKind::display, 1};
    auto part = live_game_part();
    ASSERT_TRUE(part->gfx);
    part->encoder_ended = true;
    EXPECT_EQ(tick(), nullptr);
    EXPECT_EQ(needs_.broken, std::vector<std::string>{"gfxcapture"});
    EXPECT_NE(log_text().find("capture 1 by ffmpeg gave no picture, capturing in the app instead"), std::string::npos);
    EXPECT_EQ(needs_.stop_flags.back(), std::make_pair(true, true));
    EXPECT_EQ(recorder_.status.get(), "") << "not a counted failure";
}

// With picture_wanted_since 2999 ms ago and no picture, nothing starts. At 3 s a voice-only part
// starts and runs while no picture comes, and the first picture ends it.
TEST_F(Supervisor, ASessionWithoutAPictureFallsBackToVoiceAfterThreeSeconds) {
    recorder_.picture_wanted_since.set(needs_.t - 2999ms);
    EXPECT_EQ(tick(std::nullopt), nullptr);
    EXPECT_TRUE(needs_.requests.empty());
    recorder_.picture_wanted_since.set(needs_.t - 3s);
    auto voice = tick(std::nullopt);
    ASSERT_TRUE(voice);
    EXPECT_TRUE(voice->voice_only);
    EXPECT_EQ(tick(std::nullopt), voice) << "it goes on while no picture comes";
    EXPECT_EQ(tick(PictureSize{1280, 720}), nullptr) << "a picture ends it";
}

// Once nothing is wanted the part ends, and a continuation set later is dropped at the next tick.
TEST_F(Supervisor, NothingWantedEndsThePartAndForgetsTheContinuation) {
    auto part = live_game_part();
    needs_.wanted.reset();
    EXPECT_EQ(tick(), nullptr);
    EXPECT_TRUE(stopped_with("what is captured changed"));
    recorder_.continuation.set(Continuation{"room", start_us, start_us});
    EXPECT_EQ(tick(), nullptr);
    EXPECT_FALSE(recorder_.continuation.get());
}

// The last frame is from t0 and passes come every 100 ms. Once no new picture has come for a
// quarter second, each pass puts that same buffer in the part's slot, from about 300 ms through
// 1000 ms, so 7 or 8 repeats depending on the boundary. A last frame of another size gives a black
// frame of the part's 4 × 2 instead. A voice-only part and a part captured through ffmpeg get
// nothing.
TEST(RepeatPicture, AfterAQuarterSecondWithoutPicturesOneRepeatAPass) {
    RecorderState recorder;
    auto part = std::make_shared<CapturePart>();
    part->width = 4;
    part->height = 2;
    const Instant t0 = MonoClock::now();
    auto picture = std::make_shared<std::vector<uint8_t>>(nv12_size(4, 2), 99);
    recorder.last_frame.set(LastFrame{picture, 4, 2, t0});
    Nv12Frame black;
    int repeats = 0;
    for (int pass = 1; pass <= 10; ++pass) {  // passes every 100 ms over one second
        // The slot is cleared each pass so that a repeat shows as a filled slot.
        part->frame_slot.reset();
        repeat_picture(recorder, part, black, t0 + pass * 100ms);
        if (part->frame_slot) {
            EXPECT_EQ(part->frame_slot, picture) << "the same buffer, not a copy";
            ++repeats;
        }
    }
    EXPECT_GE(repeats, 7);
    EXPECT_LE(repeats, 8);

    recorder.last_frame.set(LastFrame{picture, 8, 8, t0});  // the window was resized
    part->frame_slot.reset();
    repeat_picture(recorder, part, black, t0 + 1s);
    ASSERT_TRUE(part->frame_slot);
    EXPECT_EQ(*part->frame_slot, *black_nv12_frame(4, 2));

    for (auto kind : {0, 1}) {
        auto other = std::make_shared<CapturePart>();
        if (kind == 0) other->voice_only = true;
        else other->gfx = ScreenTarget{GfxSourceKind::window, 7};
        recorder.last_frame.set(LastFrame{picture, 4, 2, t0});
        repeat_picture(recorder, other, black, t0 + 1s);
        EXPECT_FALSE(other->frame_slot) << kind;
    }
}

// A part without a time anchor and without any piece leaves no continuation, and the earlier one
// is dropped. With a time anchor of 5,000, both track ends fall back to it, giving
// Continuation{"room", 5,000, 5,000}. With the last argument false, the stored continuation is not
// touched.
TEST(PartStopper, AContinuationNeedsBothTrackEnds) {
    RecorderState recorder;
    recorder.continuation.set(Continuation{"old", 1, 1});
    CapturePart part;
    part.room_id = "room";
    part_stopper(part, recorder, false, true);
    EXPECT_FALSE(recorder.continuation.get()) << "no piece and no start";
    CapturePart started;
    started.room_id = "room";
    started.set_time_anchor({MonoClock::now(), 5'000});
    part_stopper(started, recorder, true, true);
    EXPECT_EQ(recorder.continuation.get(), (Continuation{"room", 5'000, 5'000}));
    part_stopper(part, recorder, false, false);
    EXPECT_TRUE(recorder.continuation.get()) << "without may-continue it is left alone";
}

// Without a process the CPU time is 0. While another thread holds the process lock, the call
// returns empty rather than waiting. It runs on a second thread because this one holds the lock.
TEST(FfmpegCpuMs, DoesNotWaitForAStopHoldingTheProcessSlot) {
    CapturePart part;
    EXPECT_EQ(ffmpeg_cpu_ms(part), 0u);
    std::lock_guard g(part.process.lock);
    std::optional<uint64_t> during;
    std::thread([&] { during = ffmpeg_cpu_ms(part); }).join();
    EXPECT_FALSE(during);
}

// Without any output the result is false. Once started, it turns true only strictly after 60 s. A
// stall clears it just past t0 + 119 s: pictures go in while output has been awaited for more than
// 10 s. With the last picture older than 2 s, the wait for output is not counted and the result is
// true again.
TEST(RecorderOverdue, RunningWellMeansOutputForOverAMinuteWithoutAStall) {
    const Instant t0 = Instant{} + 1000s;
    CaptureTiming t;
    EXPECT_FALSE(recorder_overdue(t, t0 + 120s)) << "no output yet";
    t.started = t0;
    EXPECT_FALSE(recorder_overdue(t, t0 + 60s));
    EXPECT_TRUE(recorder_overdue(t, t0 + 60s + 1us));
    t.last_picture = t0 + 119s;
    t.output_awaited_since = t0 + 109s;
    EXPECT_TRUE(recorder_overdue(t, t0 + 119s)) << "10 s without output is still working";
    EXPECT_FALSE(recorder_overdue(t, t0 + 119s + 1us));
    t.last_picture = t0 + 100s;  // no picture for more than 2 s: the input is not flowing
    EXPECT_TRUE(recorder_overdue(t, t0 + 119s + 1us));
}

}  // namespace
}  // namespace qvn
