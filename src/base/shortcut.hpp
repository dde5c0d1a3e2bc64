#pragma once
// Keyboard shortcut texts such as "Ctrl+Alt+F8": "+"-separated tokens, white space around a token
// ignored, letter case ignored; modifier names and exactly one key. The one parser for the mark
// hotkey setting, the menu accelerators and the system-wide shortcut.

#include <optional>
#include <string>
#include <string_view>

namespace qvn {

struct Shortcut {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    std::string key;     // canonical name: "A", "7", "F8", "Space", "Comma", "Numpad1", ...
    std::string keysym;  // the X keysym name of the key: "a", "7", "F8", "space", "comma", "KP_1", ...
    bool operator==(const Shortcut& other) const {
        return ctrl == other.ctrl && alt == other.alt && shift == other.shift && super == other.super &&
               key == other.key;
    }
};

// Nothing when a token is neither a modifier nor a key name, a token is empty, or the text holds
// no key or a second key.
std::optional<Shortcut> parse_shortcut(std::string_view text);

inline constexpr std::string_view default_mark_keys = "Ctrl+Alt+F8";

// Parses, has a key, and holds at least one of Ctrl, Alt and Super (Shift alone is not enough).
bool is_usable_mark_shortcut(std::string_view text);

// The shortcut of "Ctrl+Alt+K" or "Ctrl+Alt+M" in any spelling: the window keeps both for itself,
// so a stored mark key of either is replaced by the default at start.
bool is_reserved_mark_shortcut(std::string_view text);

}  // namespace qvn
