#pragma once
// Diagnostic notes: short facts from the peer code, the watcher and the recorder, with the seconds
// since the instant their task started. Each goes to the application log at the info level and to
// the App's recent notes that diagnostics show. Any thread.

#include <string_view>

#include "app/app.hpp"

namespace qvn {

// Logs "<text> (+<seconds>s)" (two decimals) and keeps it among the App's recent notes, the
// oldest dropped past recent_notes_kept.
void debug_note(App& app, Instant since, std::string_view text);

}  // namespace qvn
