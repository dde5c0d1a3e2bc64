#pragma once
// The main window's menu bar: five menus with fixed item ids, built whole in the UI language and
// rebuilt when the language or the mark hotkey changes. Between rebuilds only two items change:
// the recording item's label and the mark item's enabled state, which the shell thread sets.
//
// Threads: any. The recording-items lock is held while a build swaps in its bar and while the
// shell thread changes the two items, so the two never interleave on one bar.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/host.hpp"

namespace qvn {

struct App;

// The label of the recording item: "Stop debrief", "Stop recording" or "Start recording".
std::string_view recording_item_text(bool recording, bool debrief);

// The whole bar in `language`. The mark item carries `mark_keys` as its accelerator when that is
// a usable shortcut, and is enabled only while recording.
MenuBar menu_bar_model(std::string_view language, bool recording, bool debrief, std::string_view mark_keys);

// Builds the bar from the App's state and sets it on the main window; the framework's error when
// it cannot. Replaces the pair of items the shell thread updates.
Status build_menu_bar(Host& host, App& app);

// Under the recording-items lock, when a bar was built: sets the recording item's label and the
// mark item's enabled state. False when no bar has been built yet.
bool update_recording_items(Host& host, std::string_view label, bool mark_enabled);

}  // namespace qvn
