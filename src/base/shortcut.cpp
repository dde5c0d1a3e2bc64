/*
 * Parses shortcut text such as "Ctrl+Shift+PageUp" into modifier flags, a canonical key name and
 * an X keysym name. parse_shortcut splits on '+', trims and upper-cases each token, and sets a
 * flag for each modifier word. Every other token goes to key_of, which accepts letters, digits, F1
 * to F24, the KEY and DIGIT prefixed forms and the named_keys table. The two mark-shortcut checks
 * parse first, so they judge the parsed form rather than the spelling.
 */
#include "base/shortcut.hpp"

#include <array>

#include "base/text.hpp"

namespace qvn {
namespace {

struct NamedKey {
    std::string_view name;    // canonical
    std::string_view keysym;  // X keysym name
    std::array<std::string_view, 3> aliases;  // upper case, besides the upper-case name
};

// Keys other than letters, digits and F1..F24.
constexpr NamedKey named_keys[] = {
    {"Space", "space", {}},
    {"Enter", "Return", {"RETURN"}},
    {"Escape", "Escape", {"ESC"}},
    {"Tab", "Tab", {}},
    {"Backspace", "BackSpace", {}},
    {"Delete", "Delete", {"DEL"}},
    {"Insert", "Insert", {}},
    {"Home", "Home", {}},
    {"End", "End", {}},
    {"PageUp", "Page_Up", {}},
    {"PageDown", "Page_Down", {}},
    {"Up", "Up", {"ARROWUP"}},
    {"Down", "Down", {"ARROWDOWN"}},
    {"Left", "Left", {"ARROWLEFT"}},
    {"Right", "Right", {"ARROWRIGHT"}},
    {"Comma", "comma", {","}},
    {"Period", "period", {"."}},
    {"Minus", "minus", {"-"}},
    {"Equal", "equal", {"="}},
    {"Semicolon", "semicolon", {";"}},
    {"Quote", "apostrophe", {"'"}},
    {"Backquote", "grave", {"`"}},
    {"Slash", "slash", {"/"}},
    {"Backslash", "backslash", {"\\"}},
    {"BracketLeft", "bracketleft", {"["}},
    {"BracketRight", "bracketright", {"]"}},
    {"Numpad0", "KP_0", {}},
    {"Numpad1", "KP_1", {}},
    {"Numpad2", "KP_2", {}},
    {"Numpad3", "KP_3", {}},
    {"Numpad4", "KP_4", {}},
    {"Numpad5", "KP_5", {}},
    {"Numpad6", "KP_6", {}},
    {"Numpad7", "KP_7", {}},
    {"Numpad8", "KP_8", {}},
    {"Numpad9", "KP_9", {}},
    {"NumpadAdd", "KP_Add", {}},
    {"NumpadSubtract", "KP_Subtract", {}},
    {"NumpadMultiply", "KP_Multiply", {}},
    {"NumpadDivide", "KP_Divide", {}},
    {"NumpadDecimal", "KP_Decimal", {}},
    {"NumpadEnter", "KP_Enter", {}},
    {"PrintScreen", "Print", {}},
    {"Pause", "Pause", {}},
    {"ScrollLock", "Scroll_Lock", {}},
    {"CapsLock", "Caps_Lock", {}},
    {"NumLock", "Num_Lock", {}},
    {"MediaPlayPause", "XF86AudioPlay", {}},
    {"MediaStop", "XF86AudioStop", {}},
    {"MediaTrackNext", "XF86AudioNext", {}},
    {"MediaTrackPrevious", "XF86AudioPrev", {}},
    {"AudioVolumeUp", "XF86AudioRaiseVolume", {}},
    {"AudioVolumeDown", "XF86AudioLowerVolume", {}},
    {"AudioVolumeMute", "XF86AudioMute", {}},
};

// Only ASCII letters change, so the named-key comparison ignores case for ASCII only.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Canonical name and keysym of a key token (already upper case), or nothing.
std::optional<std::pair<std::string, std::string>> key_of(const std::string& token) {
    auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (token.size() == 1 && letter(token[0]))
        return std::pair{token, std::string(1, static_cast<char>(token[0] - 'A' + 'a'))};
    if (token.size() == 1 && digit(token[0])) return std::pair{token, token};
    // KEYA and DIGIT5 reduce to A and 5 by recursing on their last character.
    if (token.size() == 4 && token.starts_with("KEY") && letter(token[3])) return key_of(token.substr(3));
    if (token.size() == 6 && token.starts_with("DIGIT") && digit(token[5])) return key_of(token.substr(5));
    if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F') {
        int n = 0;
        for (size_t i = 1; i < token.size(); ++i) {
            if (!digit(token[i])) return std::nullopt;
            n = n * 10 + (token[i] - '0');
        }
        // Only F1 to F24 without a leading zero: F0, F01 and F25 are refused.
        if (token[1] == '0' || n < 1 || n > 24) return std::nullopt;
        return std::pair{token, token};
    }
    for (const NamedKey& k : named_keys) {
        bool hit = upper(k.name) == token;
        // Empty alias slots are skipped, since the alias arrays are padded with empty strings.
        for (std::string_view alias : k.aliases) hit = hit || (!alias.empty() && alias == token);
        if (hit) return std::pair{std::string(k.name), std::string(k.keysym)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut s;
    bool have_key = false;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        std::string token = upper(trim_white_space(raw));
        // An empty part, as in Ctrl++K or a trailing '+', makes the whole text invalid.
        if (token.empty()) return std::nullopt;
        // Modifier words may repeat: Ctrl+Control+K just sets ctrl once.
        if (token == "CTRL" || token == "CONTROL" || token == "CMDORCTRL" || token == "CMDORCONTROL" ||
            token == "COMMANDORCTRL" || token == "COMMANDORCONTROL") {
            s.ctrl = true;
        } else if (token == "ALT" || token == "OPTION") {
            s.alt = true;
        } else if (token == "SHIFT") {
            s.shift = true;
        } else if (token == "SUPER" || token == "CMD" || token == "COMMAND") {
            s.super = true;
        } else {
            auto key = key_of(token);
            // Exactly one key is allowed: A+B fails here, as does any token key_of does not know.
            if (!key || have_key) return std::nullopt;
            have_key = true;
            s.key = std::move(key->first);
            s.keysym = std::move(key->second);
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Modifiers alone, as in Ctrl+Shift, are not a shortcut.
    if (!have_key) return std::nullopt;
    return s;
}

bool is_usable_mark_shortcut(std::string_view text) {
    auto s = parse_shortcut(text);
    // Shift alone does not make a mark shortcut usable: Shift+K is refused, Ctrl+K accepted.
    return s && (s->ctrl || s->alt || s->super);
}

bool is_reserved_mark_shortcut(std::string_view text) {
    auto s = parse_shortcut(text);
    // The text is compared with the parsed forms of Ctrl+Alt+K and Ctrl+Alt+M rather than with
    // their spelling; both always parse, so the dereferences hold.
    return s && (*s == *parse_shortcut("Ctrl+Alt+K") || *s == *parse_shortcut("Ctrl+Alt+M"));
}

}  // namespace qvn
