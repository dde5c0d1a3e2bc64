#pragma once
// The levels thread: about 30 times a second it takes the peaks and full-scale counts that the
// sound threads keep, decides whether the player is speaking (the microphone live and above 0.02
// within the last 300 ms), tells the members the speaking state and the microphone's level, mute
// and presence (on a change, otherwise at most every 250 ms and at least every 5 s), notes
// clipping episodes of each track in the diagnostics, sends the shown window the raw levels, and
// keeps the instant the microphone last gave any sound.
//
// The rounds take their instants from the caller and reach the members, the window and the notes
// through LevelsIo, so a test drives them on its own clock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "base/json.hpp"

namespace qvn {

struct LevelsState {
    std::optional<Instant> last_heard;
    bool speaking = false;  // as last reported
    float level_peak = 0;
    Instant last_check{};
    struct Sent {
        Instant at{};
        int level = 0;
        bool muted = false;
        bool found = false;
    };
    std::optional<Sent> last_sent;
    struct Clipping {
        uint64_t count = 0;  // full-scale samples of the current episode
        std::optional<Instant> start;
        std::optional<Instant> last_clip;  // the last round with 3 or more
    };
    std::array<Clipping, 2> clipping{};
    bool shown_before = true;
    bool silent_before = false;
};

struct LevelsIo {
    std::function<void(const Json& message)> send_to_members;
    std::function<void(std::string_view event, const Json& payload)> emit;
    std::function<void(Instant at, std::string_view text)> note;
    // Whether test tones stand in for the sound server (the microphone then always counts as found).
    std::function<bool()> test_capture;
};
// The members through the room code's hook, the App's window, its diagnostic notes.
LevelsIo app_levels_io(const std::shared_ptr<App>& app);

// The level sent for a peak: 0 to 10 (tenths of full scale in dB over -60 dB).
int mic_level(float peak);

// One round at `now`.
void levels_round(App& app, LevelsState& state, Instant now, const LevelsIo& io);

// Thread body: rounds every 33 ms until the exit.
void levels_thread(std::shared_ptr<App> app);

}  // namespace qvn
