#pragma once
// A recording's span on this PC's clock, from its members' parts and their clock offsets. Every
// sum and difference saturates: the parts come from other members' logs.

#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "rooms/views.hpp"

namespace qvn {

// The earliest part start on this clock; 0 for a recording without parts.
int64_t recording_start_us(const RoomRecording& recording);
// Not stopped, and a part without an end whose member is online.
bool recording_is_live(const RoomRecording& recording);
// The latest part end (else its newest piece, else its start) on this clock; none while live or
// without parts.
std::optional<int64_t> recording_end_us(const RoomRecording& recording);
// The event belongs to the recording by its `set`, or, without one, by a moment inside the span.
bool event_in_recording(const Json& event, const RoomRecording& recording);

}  // namespace qvn
