/*
 * Derives a recording's start, end and liveness on this PC's clock from its players. Each player's
 * times are moved through its offset, and event_in_recording uses the resulting span to decide
 * whether an event falls inside the recording.
 */
#include "rooms/recording_span.hpp"

#include <algorithm>

#include "rooms/times.hpp"

namespace qvn {

int64_t recording_start_us(const RoomRecording& recording) {
    if (recording.players.empty()) return 0;
    int64_t start = INT64_MAX;
    // Each start is moved onto this clock before the minimum is taken.
    for (const RecordingPlayer& p : recording.players) start = std::min(start, on_this_clock(p.start_us, p.offset_us));
    return start;
}

bool recording_is_live(const RoomRecording& recording) {
    if (recording.stopped) return false;
    return std::any_of(recording.players.begin(), recording.players.end(),
                       [](const RecordingPlayer& p) { return !p.end_us && p.online; });
}

std::optional<int64_t> recording_end_us(const RoomRecording& recording) {
    // A live recording has no end yet.
    if (recording.players.empty() || recording_is_live(recording)) return std::nullopt;
    int64_t end = INT64_MIN;
    for (const RecordingPlayer& p : recording.players) {
        int64_t t = p.start_us;
        if (p.end_us) {
            t = *p.end_us;
        } else {
            const auto& ends = p.tally.ends;
            // A player without an end falls back to the later of its two tally ends. With neither,
            // its start counts.
            if (ends[0] && ends[1]) t = std::max(*ends[0], *ends[1]);
            else if (ends[0]) t = *ends[0];
            else if (ends[1]) t = *ends[1];
        }
        end = std::max(end, on_this_clock(t, p.offset_us));
    }
    return end;
}

bool event_in_recording(const Json& event, const RoomRecording& recording) {
    auto set = event.find("set");
    // A non-null `set` decides alone; a non-string value never matches.
    if (set != event.end() && !set->is_null()) return set->is_string() && set->get<std::string>() == recording.id;
    auto local = event.find("local_us");
    if (local == event.end() || !local->is_number_integer()) return false;
    // An unsigned value above INT64_MAX is refused before the signed read.
    if (local->is_number_unsigned() && local->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    const int64_t t = local->get<int64_t>();
    if (t < 0 || t < recording_start_us(recording)) return false;
    auto end = recording_end_us(recording);
    // With no end, every moment from the start on counts.
    return !end || t <= *end;
}

}  // namespace qvn
