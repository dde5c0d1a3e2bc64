#pragma once
// The recorder's live capture as the piece server reads it: the recorder's own view, or a stand-in
// that tests put in its place.

#include <functional>
#include <optional>

#include "app/app.hpp"
#include "record/recorder.hpp"

namespace qvn::net {

using LiveRecordingSource = std::function<std::optional<LiveRecordingInfo>(App&)>;
// Replaces the recorder's view (tests); an empty source puts the recorder's back.
void set_live_recording_source(LiveRecordingSource source);
// The capture this PC records now, if any.
std::optional<LiveRecordingInfo> live_recording_info(App& app);

}  // namespace qvn::net
