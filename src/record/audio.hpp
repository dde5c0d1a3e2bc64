#pragma once
// Sound capture: the game sound (track 0, "app") and the microphone (track 1, "mic"), each on a
// thread of its own that lives until a new target replaces it. Every pass (at most 20 ms) reads
// what the sound source delivered, applies the mix's volume and mute, turns the float samples
// into 16-bit stereo at 48 kHz, raises the track's peak and full-scale count for the levels
// thread, and hands the chunk to the recorder, also when it is empty (the recorder pads silence
// from it). A stream that fails ends; a new one is tried at most once per 5 seconds.
//
// A replaced thread ends at its next pass; until then its chunks are dropped, so a switch never
// feeds a track from two threads: each slot has a generation, and only the current generation
// hands over, under the track's hand-over lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "platform/sound_source.hpp"
#include "record/media.hpp"

namespace qvn {

inline constexpr std::chrono::milliseconds sound_pass{20};
inline constexpr std::chrono::seconds sound_retry{5};

// Test mode without the switch "real_capture": ffmpeg's test tones stand in for the sound server
// and the sound threads do not run. With the switch a test records the real sound server.
bool uses_test_capture(const App& app);

inline const char* sound_track_label(int track) { return track == 0 ? "app" : "mic"; }

// "self", or decimal digits (optionally led by "+") of a process id that fits 32 bits and is not
// 0; none for anything else.
std::optional<AppSoundTarget> parse_app_sound_target(std::string_view text);
// "self" or the decimal process id.
std::string app_sound_target(const AppSoundTarget& target);

// One pass's largest absolute sample (after the volume, limited to 1) and its samples at or
// beyond full scale.
struct PassLevels {
    float peak = 0;
    uint32_t clips = 0;
};
// Takes the whole 8-byte frames from the front of `queue` (a partial frame stays) and appends
// them to `out` as 16-bit samples: x x volume, limited to -1..1, x 32767, truncated; zeros when
// muted, which keeps the levels.
PassLevels convert_sound(std::vector<uint8_t>& queue, bool muted, double volume, std::vector<uint8_t>& out);
// Raises the stored peak (a float's bit pattern) to `value` when that is larger.
void raise_sound_peak(std::atomic<uint32_t>& peak, float value);

// Runs `work` under the track's hand-over lock when `generation` is still the track's current
// one; false (nothing run) for a replaced thread.
bool as_current_sound_thread(App& app, int track, uint64_t generation, const std::function<void()>& work);

// The body of one track's thread, a pass at a time.
class TrackCapture {
public:
    using ChunkIn = std::function<void(App&, int track, Bytes chunk)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    TrackCapture(App& app, int track, std::string target, uint64_t generation, std::shared_ptr<SoundSource> source,
                 ChunkIn chunk_in, Sleep sleep);
    ~TrackCapture();
    TrackCapture(const TrackCapture&) = delete;
    TrackCapture& operator=(const TrackCapture&) = delete;

    // One pass at `now`: while not running an attempt when due (else a 20 ms sleep); while
    // running one read of at most 20 ms; then, unless `stop` is set meanwhile, the hand-over.
    void pass(Instant now, const std::atomic<bool>& stop);
    bool running() const { return stream_ != nullptr; }

private:
    bool attempt(Instant now, const std::atomic<bool>& stop);
    void hand_over();

    App& app_;
    int track_;
    std::string target_;
    uint64_t generation_;
    std::shared_ptr<SoundSource> source_;
    ChunkIn chunk_in_;
    Sleep sleep_;
    std::unique_ptr<SoundStream> stream_;
    std::optional<Instant> last_attempt_;
    std::vector<uint8_t> queue_;
    std::vector<uint8_t> out_;
};

// Keeps a thread that runs for the same target; otherwise asks the old one to stop (it is not
// waited for) and starts a new one of the next generation.
void spawn_sound_capture(const std::shared_ptr<App>& app, int track, std::string target);

// The capture thread's sound step: the game sound follows the target's text ("" without a
// target), the microphone the chosen one.
void follow_sound_targets(const std::shared_ptr<App>& app, const std::string& game_target);

// The `list_mics` answer: [{"id","name","default"}], empty when the list cannot be read.
Json list_microphones();

}  // namespace qvn
