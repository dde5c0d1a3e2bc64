#pragma once
// What the recorder answers about capturing: what this PC should capture now (from the recording
// session, the open room, the shared source, who watches and the disk), the codecs every member
// can play, and the window's capture object with its quality and what a recording lacks.
//
// Everything reads shared state under its locks, one at a time, and changes nothing.

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"

namespace qvn {

// The capture this PC should run now: the room its pieces go to, and whether it has no picture.
struct WantedCapture {
    std::string room;
    bool voice_only = false;
    bool operator==(const WantedCapture&) const = default;
};

// During a recording session its room, with pictures when a usable source is shared (and, in a
// voice recording, somebody watches), else voice only; outside one the open room with pictures
// while somebody watches and a usable source is shared; never while the disk is almost full.
std::optional<WantedCapture> wanted_capture(App& app, bool watched);
// Somebody watches when this PC's window or a connected member asked for its live picture less
// than 10 whole seconds ago.
bool somebody_watches(App& app, Instant now);
std::optional<WantedCapture> wants_recording(App& app);
// Whether this PC would offer a live picture if somebody watched.
bool wanted_capture_flag(App& app);

// This PC's codec list narrowed to what every connected member that announced a list can play,
// in this PC's order.
std::vector<std::string> codecs_all_can_play(App& app);

// {"id","width","height","fps","kbps","codec"} of the chosen quality (the live part's own values
// while one records pictures).
Json quality_json(App& app);
// "screen" (no source shared outside a debrief), then "no_mic", "muted" or "silent".
std::vector<std::string> capture_missing(App& app);
// The window state's capture object.
Json capture_state_json(App& app, const Json& live);

}  // namespace qvn
