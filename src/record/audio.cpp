/*
 * Captures two sound tracks, each on its own detached thread: track 0 from an application target
 * and track 1 from a microphone. spawn_sound_capture advances the track's slot generation and
 * starts run_sound_thread, which calls TrackCapture::pass until its stop flag is set or the
 * program exits. pass opens the source, retrying at most once per sound_retry, and reads float
 * samples into queue_. hand_over converts them to 16-bit PCM and passes them on. All handing over
 * goes through as_current_sound_thread, which drops the work of a thread whose generation has been
 * replaced.
 */
#include "record/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/exit_phase.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "record/feeds.hpp"
#include "record/recorder.hpp"

namespace qvn {

namespace {

// Any track other than 0 uses slot 1.
size_t index_of(int track) { return track == 0 ? 0 : 1; }

void run_sound_thread(std::shared_ptr<App> app, int track, std::string target, uint64_t generation,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> ended) {
    {
        // The capture lives in an inner scope, so its stream is destroyed before ended is set.
        TrackCapture capture(
            *app, track, std::move(target), generation, sound_source_ptr(),
            [](App& a, int t, Bytes chunk) { sound_chunk_in(a, t, chunk); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
        while (!stop->load() && !is_exiting()) capture.pass(MonoClock::now(), *stop);
    }
    // Tells spawn_sound_capture that this thread has exited, so the same target can be started
    // again.
    ended->store(true);
}

}  // namespace

bool uses_test_capture(const App& app) { return is_test_mode() && !test_switch(app.data_dir, "real_capture"); }

// "self" gives a target with no pid; anything else must be a decimal pid above zero with an
// optional '+'. For example, "+1234" gives 1234, while "", "0", "12a" and "4294967296" give
// nullopt. The check after each digit keeps value below 2^32 × 10, so it can't overflow.
std::optional<AppSoundTarget> parse_app_sound_target(std::string_view text) {
    if (text == "self") return AppSoundTarget{};
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return AppSoundTarget{static_cast<uint32_t>(value)};
}

std::string app_sound_target(const AppSoundTarget& target) {
    return target.pid ? std::to_string(*target.pid) : std::string("self");
}

PassLevels convert_sound(std::vector<uint8_t>& queue, bool muted, double volume, std::vector<uint8_t>& out) {
    // Only whole frames are converted; the bytes of a partial frame stay queued for the next pass.
    const size_t whole = queue.size() / float_frame_bytes * float_frame_bytes;
    const float gain = static_cast<float>(volume);
    PassLevels levels;
    // Each 4-byte float becomes 2 output bytes.
    out.reserve(out.size() + whole / 2);
    for (size_t at = 0; at < whole; at += sizeof(float)) {
        float x;
        std::memcpy(&x, queue.data() + at, sizeof x);
        const float s = x * gain;
        // A sample that is not a number is taken as silence.
        const float c = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
        levels.peak = std::max(levels.peak, std::fabs(c));
        if (std::fabs(s) >= 1.0f) levels.clips += 1;
        int16_t sample = 0;
        // When muted, the levels are still measured but zeros are written. A value of 0.5 gives
        // 16383, because the conversion truncates 16383.5. The bytes go out low byte first.
        if (!muted) sample = static_cast<int16_t>(std::clamp(c * 32767.0f, -32768.0f, 32767.0f));
        const auto bits = static_cast<uint16_t>(sample);
        out.push_back(static_cast<uint8_t>(bits & 0xff));
        out.push_back(static_cast<uint8_t>(bits >> 8));
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<ptrdiff_t>(whole));
    return levels;
}

// peak holds the bits of a float. The compare-exchange raises it only to a larger value and
// reloads seen when it fails; a NaN never passes the comparison.
void raise_sound_peak(std::atomic<uint32_t>& peak, float value) {
    uint32_t seen = peak.load();
    while (true) {
        float current;
        std::memcpy(&current, &seen, sizeof current);
        if (!(value > current)) return;
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        if (peak.compare_exchange_weak(seen, bits)) return;
    }
}

bool as_current_sound_thread(App& app, int track, uint64_t generation, const std::function<void()>& work) {
    RecorderState& r = app.recorder;
    // Under the track's handover mutex, work runs only while the slot's generation still equals
    // the caller's, and the check and the work are not interleaved with another capture thread of
    // the same track.
    std::lock_guard g(r.sound_handover[index_of(track)]);
    const bool current =
        r.sound_slots[index_of(track)].with([&](const SoundSlot& slot) { return slot.generation == generation; });
    if (current) work();
    return current;
}

TrackCapture::TrackCapture(App& app, int track, std::string target, uint64_t generation,
                           std::shared_ptr<SoundSource> source, ChunkIn chunk_in, Sleep sleep)
    : app_(app),
      track_(track),
      target_(std::move(target)),
      generation_(generation),
      source_(std::move(source)),
      chunk_in_(std::move(chunk_in)),
      sleep_(std::move(sleep)) {}

TrackCapture::~TrackCapture() = default;

bool TrackCapture::attempt(Instant now, const std::atomic<bool>& stop) {
    last_attempt_ = now;
    const char* label = sound_track_label(track_);
    std::optional<std::string> name;
    // Assigned on both branches below before it is checked.
    Result<std::unique_ptr<SoundStream>> opened = error("");
    if (track_ == 0) {
        auto target = parse_app_sound_target(target_);
        if (!target) return false;  // nothing to capture; looked at again every 5 s
        opened = source_->open_app(*target);
    } else {
        auto mic = source_->open_mic(target_);
        if (mic) {
            name = std::move(mic->name);
            opened = std::move(mic->stream);
        } else {
            opened = error(mic.error());
        }
    }
    if (!opened) {
        log_debug("audio", "{} sound source unavailable: {}", label, opened.error());
        return false;
    }
    stream_ = std::move(*opened);
    // Only microphones report a name, and it is not published once stopping.
    if (track_ == 1 && name && !stop.load())
        (void)as_current_sound_thread(app_, track_, generation_, [&] { app_.recorder.mic_in_use.set(*name); });
    log_info("audio", "{} sound capture started", label);
    return true;
}

void TrackCapture::pass(Instant now, const std::atomic<bool>& stop) {
    if (!stream_) {
        // The first attempt is immediate. Sleeping when nothing is due or the open fails keeps the
        // loop from spinning.
        const bool due = !last_attempt_ || now - *last_attempt_ > sound_retry;
        if (!(due && attempt(now, stop))) sleep_(sound_pass);
    } else if (Status read = stream_->read(queue_, sound_pass); !read) {
        log_info("audio", "{} sound capture stopped: {}", sound_track_label(track_), read.error());
        stream_.reset();
        queue_.clear();
    }
    if (stop.load()) return;
    // Runs even without a stream, so a lost microphone's name is cleared.
    hand_over();
}

void TrackCapture::hand_over() {
    RecorderState& r = app_.recorder;
    // Mix settings are read on each pass, so volume and mute changes apply at the next pass.
    const MixEntry mix = mix_entry(r, track_);
    out_.clear();
    const PassLevels levels = convert_sound(queue_, mix.muted, mix.volume, out_);
    (void)as_current_sound_thread(app_, track_, generation_, [&] {
        if (track_ == 1 && !stream_) r.mic_in_use.with([](std::string& name) { name.clear(); });
        raise_sound_peak(r.sound_peak[index_of(track_)], levels.peak);
        r.sound_clips[index_of(track_)].fetch_add(levels.clips);
        chunk_in_(app_, track_, out_);
    });
}

void spawn_sound_capture(const std::shared_ptr<App>& app, int track, std::string target) {
    app->recorder.sound_slots[index_of(track)].with([&](SoundSlot& slot) {
        // A live thread already on the same target is left alone. Otherwise the old thread is told
        // to stop, and the new generation makes its later hand-overs fail the check.
        if (slot.ended && !slot.ended->load() && slot.target == target) return;
        if (slot.stop) slot.stop->store(true);
        slot.generation += 1;
        slot.target = target;
        slot.stop = std::make_shared<std::atomic<bool>>(false);
        slot.ended = std::make_shared<std::atomic<bool>>(false);
        // If the thread can't start, ended is set so a later call tries again.
        try {
            std::thread(run_sound_thread, app, track, std::move(target), slot.generation, slot.stop, slot.ended)
                .detach();
        } catch (const std::system_error& e) {
            // The next round tries again.
            slot.ended->store(true);
            log_warn("audio", "{} sound capture could not start: {}", sound_track_label(track), e.what());
        }
    });
}

void follow_sound_targets(const std::shared_ptr<App>& app, const std::string& game_target) {
    spawn_sound_capture(app, 0, game_target);
    spawn_sound_capture(app, 1, app->recorder.mic.get());
}

Json list_microphones() {
    Json out = Json::array();
    auto mics = sound_source_ptr()->list_mics();
    // A failed listing yields an empty array.
    if (!mics) return out;
    for (const MicEntry& m : *mics) out.push_back(Json{{"id", m.id}, {"name", m.name}, {"default", m.is_default}});
    return out;
}

}  // namespace qvn
