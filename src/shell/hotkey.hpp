#pragma once
// The mark hotkey: one system-wide shortcut that adds a mark to this PC's recording from any
// program. It is registered only while this PC records, so the keys stay free otherwise.
//
// Locks: the hotkey lock (App::hotkey_mark) and the taken lock (App::hotkey_taken) are never
// held together here; only the state snapshot takes both, hotkey first.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/shortcut.hpp"
#include "platform/host.hpp"

namespace qvn {

struct App;

inline constexpr std::string_view unknown_shortcut_text = "Unknown shortcut.";
inline constexpr std::string_view shortcut_needs_modifier_text = "Use Ctrl or Alt with a key.";
inline constexpr std::string_view shortcut_in_use_text = "Another app uses that shortcut.";
inline constexpr std::string_view shortcut_reserved_text = "That shortcut is reserved. Choose another one.";

// Unregisters every shortcut, then registers `keys` when they are usable and `active`; the
// host's error text when registering failed.
std::optional<std::string> apply_mark_shortcut(Host& host, std::string_view keys, bool active);

// Applies `keys` as the recording state says and, while recording, records in `taken` whether
// registering failed (logged with its reason).
void register_hotkey(App& app, std::string_view keys);

// The body of set_hotkey: checks, tries the keys once, keeps them (registered only while
// recording), saves the settings and rebuilds the menu bar.
Status set_hotkey_setting(App& app, std::string_view action, std::string_view keys);

// A press of a registered shortcut: the mark when it is the mark key.
void on_hotkey(App& app, const Shortcut& pressed);

// The mark operation and, unless the main window is in front, the notice "Moment marked".
void mark_from_shell(App& app);

}  // namespace qvn
