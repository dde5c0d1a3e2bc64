#pragma once
// Two services of the desktop session, usable with or without a window: desktop notifications
// (the freedesktop notification server, through libnotify) and playing a short sound from memory
// (GStreamer). Both are fire and forget: a failure is dropped and the caller goes on.

#include <memory>
#include <string>
#include <string_view>

namespace qvn {

// Shows one notification with this title and body, and returns once it has been handed to the
// notification server (or dropped). The body is escaped when the server reads markup in bodies,
// so names in it show as written. Any thread.
void show_desktop_notice(std::string_view title, std::string_view body);

// `text` with "&", "<" and ">" written as markup entities.
std::string escape_markup(std::string_view text);

// Plays a WAV image on a thread of its own and returns at once; a sound that cannot be played is
// dropped (no default sound in its place).
void play_sound_async(std::shared_ptr<const std::string> wav);

}  // namespace qvn
