#pragma once
// The capture thread: one per process, a round every 500 ms. It follows the chosen source and
// turns it into a capture target, learns whether the room wants a picture, decides how the picture
// is taken (by ffmpeg itself, or by the app through the screen source) and stops, starts or keeps
// the screen-capture session so that it matches. It never ends a part itself: it sets flags that
// the supervisor reads.
//
// The session's lock is held for the whole reconcile step, including the stop of a capture (at
// most 2 s, then the worker is abandoned) and the start of the next; the frame handler never
// takes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "base/json.hpp"
#include "platform/screen_source.hpp"
#include "record/encoders.hpp"
#include "record/nv12.hpp"
#include "record/watchdog.hpp"

namespace qvn {

// What a source resolves to on this PC.
struct CaptureTarget {
    enum class Kind { display, window, test };
    Kind kind = Kind::test;
    std::optional<ScreenTarget> screen;  // none for the test picture
    std::string label;                   // "Display 1", "{title} ({exe})", "Test picture"
    std::string exe;                     // "" for a display, "Test tone" for the test picture
    std::string sound_target;            // "self" or a process id
    uint64_t identity = 0;               // the window handle, the display index, 0 for the test
    std::string kind_text() const;
};

// The target of a source value (null or not found: none). In test mode a display is the test
// picture; `previous` is the last target's identity, so the same window is found again.
std::optional<CaptureTarget> resolve_source(const Json& source, std::optional<uint64_t> previous);

// An in-app capture of a display or window with the frame handler; a start without the border is
// tried first, and its refusal becomes the warning of a second start with the default border.
struct ScreenStart {
    std::optional<std::string> warning;
    Result<std::unique_ptr<ScreenCapture>> capture = error("not started");
};
ScreenStart start_screen_capture(const ScreenTarget& target, const std::shared_ptr<App>& app);

// What the thread keeps between rounds.
struct CaptureRoundState {
    // How a source is found on this PC (resolve_source unless a test puts another).
    std::function<std::optional<CaptureTarget>(const Json&, std::optional<uint64_t>)> resolve = resolve_source;
    // Whether ffmpeg was found and its encoders probed.
    std::function<bool()> encoders_ready = [] { return usable_encoders() != nullptr; };
    // The sound step: the game sound follows the target's sound text, the microphone the chosen one
    // (follow_sound_targets unless a test puts another; empty: no sound threads).
    std::function<void(const std::shared_ptr<App>&, const std::string& game_target)> follow_sound;
    bool resolved = false;
    Json previous_source;
    Instant last_resolve{};
    std::optional<CaptureTarget> target;
    WatchdogState watchdog;
};

// One round at `now`.
void capture_round(const std::shared_ptr<App>& app, CaptureRoundState& state, Instant now);

// Thread body: starts the supervisor tick, then runs the rounds until the exit.
void capture_thread(std::shared_ptr<App> app);

// The round's watch over the live part: once it gives output and is not starved its problem text
// is cleared; after a minute running well the failure count and the failing encoder start over.
void watch_live_part(App& app, Instant now);

}  // namespace qvn
