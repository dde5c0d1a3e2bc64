#pragma once
// Desktop notices and the join chime. Notices are never shown in test mode (QVN_TEST), are held
// back while the user looks at the main window, and are dropped when the desktop cannot show them.
//
// The join-notice queue (App::join_notices) gathers members who came online into one notice: a
// batch is due in the first shell round at least 5 seconds after its first entry.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "platform/host.hpp"

namespace qvn {

// The App's host, when it has one.
Host* host_of(App& app);

// One desktop notification with exactly this title and body; nothing in test mode.
void notify(std::string_view title, std::string_view body);

// The user is looking at the main window: it exists, is visible, not minimised (an unknown state
// counts as not minimised) and focused.
bool main_window_in_front(const WindowFacts& main);
bool main_window_in_front(App& app);

// The join-request notice is held back only while the main window is visible and not minimised
// (a minimised state that cannot be read holds it back too); focus does not matter.
bool join_request_held_back(const WindowFacts& main);

// Queues a member who came online, unless it has been followed for 9 seconds or less, join
// notices are off, or no real room is open.
void queue_join_notice(App& app, const std::string& id, const std::string& name, uint64_t known_seconds);

// The caller holds the queue's lock. While the user looks, the queue is emptied and nothing is due;
// otherwise, once 5 whole seconds have passed since the first entry, every entry is taken out and
// answered in queue order with each id once.
std::vector<JoinNotice> take_due_joins(std::vector<JoinNotice>& queue, bool looking, Instant now);

// "{name} joined {room}", "{a} and {b} joined {room}" or "{a}, {b} and {n} more joined {room}" in
// the language, each placeholder filled in one pass (a name holding "{room}" stays as written).
std::string join_notice_text(std::string_view language, const std::vector<std::string>& names,
                             std::string_view room);

// Placeholders filled left to right in one pass; inserted values are never scanned again.
std::string fill_placeholders(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values);

// The body of a join-request notice: the open room's name, with " · " and the recording time
// while this PC records; empty without a real room.
std::string shell_time_text(App& app);
// The same from its parts: a room name (nothing without a real room) and the recording's start
// and the corrected time now (nothing without a session).
std::string shell_time_text(const std::optional<std::string>& room, std::optional<int64_t> start_us, int64_t now_us);

// The chime: a WAV image of two tones (784 Hz, then 988 Hz, 0.14 s each, 48 kHz mono 16-bit),
// made once.
const std::shared_ptr<const std::string>& join_chime_wav();
// Plays it without waiting; nothing in test mode.
void play_join_chime();

}  // namespace qvn
