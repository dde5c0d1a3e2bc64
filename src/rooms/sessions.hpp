#pragma once
// Recording sessions: the one recording this PC takes part in (the App's recording slot), how the
// room's recording starts and stops, and this PC's part of it.
//
// A part starts only through start_part, which creates the Session when none exists, and ends
// only through end_part, which takes the whole Session out and writes its rec_end record. Starting
// the room's recording (begin_recording) starts this PC's part and tells the members with a "rec"
// start notice; stopping it (end_recording) ends the part as a stop and sends the stop notice. The
// members' PCs start and end their own parts from those notices and from the hello.
//
// Locks: start_part holds the recording lock while it reads the open room's id (the rooms lock),
// so of two concurrent starts exactly one creates the session; everything else copies the
// session under the recording lock and works on the copy with no lock held.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "rooms/room.hpp"

namespace qvn {

struct App;

inline constexpr std::string_view debrief_being_recorded = "A debrief is being recorded.";
inline constexpr std::string_view game_being_recorded = "A game is being recorded.";
inline constexpr std::string_view watch_to_record_debrief = "Watch a recording together to record its debrief.";
inline constexpr std::string_view disk_almost_full_text = "The disk is almost full.";
inline constexpr std::string_view recording_id_not_valid = "The recording id is not valid.";

// What the sessions call in the subsystems above the rooms; plugged in at start. Empty hooks are
// what a PC without that service has.
struct SessionHooks {
    // Nothing when ffmpeg is ready, else the refusal for the user. Empty: counted as ready.
    std::function<Status()> ffmpeg_ready;
    // The Watch Party's record of its shared view at the start of a recording. Empty: no party.
    std::function<void(App&, int64_t t_us)> append_party_record;
    // This PC's capture of its part: started once the new Session is stored, stopped once it was
    // taken out and before its rec_end record is written. Empty: the part records nothing.
    std::function<void(App&, const Session&)> start_capture;
    std::function<void(App&, const Session&, bool stop)> stop_capture;
};
SessionHooks& session_hooks();

// --- Recording ids

// The local time of `start_us` moved on by k seconds, as "YYYY-MM-DD hh-mm-ss" (the PC's offset
// from UTC added).
std::string recording_id_at(int64_t start_us, int64_t k, int64_t utc_offset_s);
// The first of those ids (k = 0, 1, ...) that is not in `used` and for which `folder_present`
// says no.
std::string free_recording_id(int64_t start_us, int64_t utc_offset_s, const std::set<std::string>& used,
                              const std::function<bool(const std::string&)>& folder_present);

// --- The session

// Under the recording lock: takes the Session out, leaving none; with an id only when the
// session's id is that id.
std::optional<Session> take_session(App& app, std::optional<std::string_view> set = std::nullopt);

// Starts the room's recording from this PC (a debrief of the recording the Watch Party shows, or
// a game): this PC's part, its layout record, the start notice to the members and the window's
// "session" event. Refusals, in order: "Join a room first.", debrief_being_recorded,
// game_being_recorded, watch_to_record_debrief, then those of start_part. A start while this PC
// already records in the room (same kind) or in another room changes nothing and succeeds.
Status begin_recording(App& app, bool debrief);

// Ends this PC's part as a stop and, when there was one, sends the stop notice and the window's
// "session" end event. Never refuses.
void end_recording(App& app);

// Starts this PC's part of a recording in the open room. Refuses an id or `of` that is not a safe
// id, the video tools' refusal and disk_almost_full_text; true when this call created the
// Session, false when one exists already or `room` is not the open room. The first part after an
// update takes the capture source and microphone state the update left.
Result<bool> start_part(App& app, std::string_view room, std::string_view set, std::string_view by,
                        int64_t start_us, bool voice, std::optional<std::string> of);

// Ends this PC's part: takes the Session out (with `set`, only that recording's) and writes its
// rec_end record with `stop`. Sends nothing and emits no event. True when a part ended.
bool end_part(App& app, bool stop, std::optional<std::string> set = std::nullopt);

// Writes the layout record (the `layout` setting) of the running recording, when it is one of the
// open room.
void write_layout(App& app);

// The window event "session": {"action","by","set","voice"}.
void session_event(App& app, std::string_view action, std::string_view by, bool voice, std::string_view set);

}  // namespace qvn
